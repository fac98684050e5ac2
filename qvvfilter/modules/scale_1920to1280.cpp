// Width scaler 1920 -> 1280: the grid encoder's "hd_scaler" for this pair of widths.
#include "scale_kernel.h"

namespace qvvfilter {
namespace detail {

class VideoUnitImpl1920to1280 final : public ScaledUnit {
 public:
  using ScaledUnit::ScaledUnit;
};

class Scale1920to1280 final : public Scaler<qvvfilter::Scale1920to1280, VideoUnitImpl1920to1280,
                                            1920, 1280, Shape3to2Luma, Shape3to2Chroma> {
 public:
  Scale1920to1280() : Scaler("Scale1920to1280") {}
};

}  // namespace detail

boost::intrusive_ptr<Scale1920to1280> Scale1920to1280::CreateInstance() {
  return qvstream::AdoptNew<Scale1920to1280>(new detail::Scale1920to1280());
}

}  // namespace qvvfilter
