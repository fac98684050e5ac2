// Width scaler 1440 -> 1280: the grid encoder's "hd_scaler" for this pair of widths.
#include "scale_kernel.h"

namespace qvvfilter {
namespace detail {

class VideoUnitImpl1440to1280 final : public ScaledUnit {
 public:
  using ScaledUnit::ScaledUnit;
};

class Scale1440to1280 final : public Scaler<qvvfilter::Scale1440to1280, VideoUnitImpl1440to1280,
                                            1440, 1280, Shape9to8, Shape9to8> {
 public:
  Scale1440to1280() : Scaler("Scale1440to1280") {}
};

}  // namespace detail

boost::intrusive_ptr<Scale1440to1280> Scale1440to1280::CreateInstance() {
  return qvstream::AdoptNew<Scale1440to1280>(new detail::Scale1440to1280());
}

}  // namespace qvvfilter
