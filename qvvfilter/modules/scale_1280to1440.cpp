// Width scaler 1280 -> 1440: the grid encoder's "hd_scaler" for this pair of widths.
#include "scale_kernel.h"

namespace qvvfilter {
namespace detail {

class VideoUnitImpl1280to1440 final : public ScaledUnit {
 public:
  using ScaledUnit::ScaledUnit;
};

class Scale1280to1440 final : public Scaler<qvvfilter::Scale1280to1440, VideoUnitImpl1280to1440,
                                            1280, 1440, Shape8to9, Shape8to9> {
 public:
  Scale1280to1440() : Scaler("Scale1280to1440") {}
};

}  // namespace detail

boost::intrusive_ptr<Scale1280to1440> Scale1280to1440::CreateInstance() {
  return qvstream::AdoptNew<Scale1280to1440>(new detail::Scale1280to1440());
}

}  // namespace qvvfilter
