// Width scaler 1280 -> 1920: the grid encoder's "hd_scaler" for this pair of widths.
#include "scale_kernel.h"

namespace qvvfilter {
namespace detail {

class VideoUnitImpl1280to1920 final : public ScaledUnit {
 public:
  using ScaledUnit::ScaledUnit;
};

class Scale1280to1920 final : public Scaler<qvvfilter::Scale1280to1920, VideoUnitImpl1280to1920,
                                            1280, 1920, Shape2to3, Shape2to3> {
 public:
  Scale1280to1920() : Scaler("Scale1280to1920") {}
};

}  // namespace detail

boost::intrusive_ptr<Scale1280to1920> Scale1280to1920::CreateInstance() {
  return qvstream::AdoptNew<Scale1280to1920>(new detail::Scale1280to1920());
}

}  // namespace qvvfilter
