// Width scaler 1440 -> 1920: the grid encoder's "hd_scaler" for this pair of widths.
#include "scale_kernel.h"

namespace qvvfilter {
namespace detail {

class VideoUnitImpl1440to1920 final : public ScaledUnit {
 public:
  using ScaledUnit::ScaledUnit;
};

class Scale1440to1920 final : public Scaler<qvvfilter::Scale1440to1920, VideoUnitImpl1440to1920,
                                            1440, 1920, Shape3to4Luma, Shape3to4Chroma> {
 public:
  Scale1440to1920() : Scaler("Scale1440to1920") {}
};

}  // namespace detail

boost::intrusive_ptr<Scale1440to1920> Scale1440to1920::CreateInstance() {
  return qvstream::AdoptNew<Scale1440to1920>(new detail::Scale1440to1920());
}

}  // namespace qvvfilter
