// Width scaler 1280 -> 960: the grid encoder's "hd_scaler" for this pair of widths.
#include "scale_kernel.h"

namespace qvvfilter {
namespace detail {

class VideoUnitImpl1280to960 final : public ScaledUnit {
 public:
  using ScaledUnit::ScaledUnit;
};

class Scale1280to960 final : public Scaler<qvvfilter::Scale1280to960, VideoUnitImpl1280to960, 1280,
                                           960, Shape4to3, Shape4to3> {
 public:
  Scale1280to960() : Scaler("Scale1280to960") {}
};

}  // namespace detail

boost::intrusive_ptr<Scale1280to960> Scale1280to960::CreateInstance() {
  return qvstream::AdoptNew<Scale1280to960>(new detail::Scale1280to960());
}

}  // namespace qvvfilter
