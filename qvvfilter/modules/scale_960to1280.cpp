// Width scaler 960 -> 1280: the grid encoder's "hd_scaler" for this pair of widths.
#include "scale_kernel.h"

namespace qvvfilter {
namespace detail {

class VideoUnitImpl960to1280 final : public ScaledUnit {
 public:
  using ScaledUnit::ScaledUnit;
};

class Scale960to1280 final : public Scaler<qvvfilter::Scale960to1280, VideoUnitImpl960to1280, 960,
                                           1280, Shape3to4Luma, Shape3to4Chroma> {
 public:
  Scale960to1280() : Scaler("Scale960to1280") {}
};

}  // namespace detail

boost::intrusive_ptr<Scale960to1280> Scale960to1280::CreateInstance() {
  return qvstream::AdoptNew<Scale960to1280>(new detail::Scale960to1280());
}

}  // namespace qvvfilter
