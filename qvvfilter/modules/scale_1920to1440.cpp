// Width scaler 1920 -> 1440: the grid encoder's "hd_scaler" for this pair of widths.
#include "scale_kernel.h"

namespace qvvfilter {
namespace detail {

class VideoUnitImpl1920to1440 final : public ScaledUnit {
 public:
  using ScaledUnit::ScaledUnit;
};

class Scale1920to1440 final : public Scaler<qvvfilter::Scale1920to1440, VideoUnitImpl1920to1440,
                                            1920, 1440, Shape4to3, Shape4to3> {
 public:
  Scale1920to1440() : Scaler("Scale1920to1440") {}
};

}  // namespace detail

boost::intrusive_ptr<Scale1920to1440> Scale1920to1440::CreateInstance() {
  return qvstream::AdoptNew<Scale1920to1440>(new detail::Scale1920to1440());
}

}  // namespace qvvfilter
