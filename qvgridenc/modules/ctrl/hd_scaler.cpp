// The width change of a segment graph: picks the fixed-ratio scaler for the source and target
// widths when it is activated and hands on its frames.
#include <boost/format.hpp>
#include <stdexcept>

#include "qvgridenc/graph_builder.h"
#include "qvvfilter/scalers.h"

namespace qvgridenc {
namespace {

// Returns null for a pair of widths that is not listed, such as 960 to 1440 or two equal widths;
// Activate turns that into an error.
qvvfilter::VideoFilterSourcePtr MakeScaler(int32_t from, int32_t to) {
  using namespace qvvfilter;
  if (from == 1280 && to == 1440) return Scale1280to1440::CreateInstance();
  if (from == 1280 && to == 1920) return Scale1280to1920::CreateInstance();
  if (from == 1280 && to == 960) return Scale1280to960::CreateInstance();
  if (from == 1440 && to == 1280) return Scale1440to1280::CreateInstance();
  if (from == 1440 && to == 1920) return Scale1440to1920::CreateInstance();
  if (from == 1920 && to == 1280) return Scale1920to1280::CreateInstance();
  if (from == 1920 && to == 1440) return Scale1920to1440::CreateInstance();
  if (from == 960 && to == 1280) return Scale960to1280::CreateInstance();
  return nullptr;
}

class HdScalerImpl : public HdScaler {
 public:
  void Connect(const qvvideo::VideoSourcePtr& source) override { upstream_ = source; }
  // Only the width of source chooses the scaler. Its height does not change and is used just for
  // the error text. The values take effect at the next Activate.
  void SetSize(qvvideo::FrameSize source, int32_t target_width) override {
    from_ = source;
    to_ = target_width;
  }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (upstream_) sources.push_back(upstream_);
  }
  // Connect and SetSize must come first. The scaler is connected before it is activated, because
  // activation may already ask its source for information.
  void Activate() override {
    if (!upstream_) throw std::logic_error("[HdScaler::Activate] source is not connected.");
    scaler_ = MakeScaler(from_.width, to_);
    if (!scaler_)
      throw std::logic_error(
          (boost::format("[HdScaler::Activate] (%d x %d) -> (%d x %d) is not supported") %
           from_.width % from_.height % to_ % from_.height)
              .str());
    scaler_->Connect(upstream_);
    scaler_->SafeActivate();
  }
  // Also does nothing harmful when Activate never got as far as a scaler. Dropping it makes the
  // next Activate choose afresh.
  void Inactivate() override {
    if (scaler_) scaler_->SafeInactivate();
    scaler_.reset();
  }
  // Without an active scaler the caller gets null here, and likewise from NextUnit.
  void GetInfo(qvvideo::VideoInfoPtr& info) override {
    info.reset();
    if (scaler_) scaler_->GetInfo(info);
  }
  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    unit.reset();
    if (scaler_) scaler_->GetNextUnit(unit);
  }

 private:
  qvvideo::VideoSourcePtr upstream_;
  qvvideo::FrameSize from_;
  int32_t to_ = 0;
  qvvfilter::VideoFilterSourcePtr scaler_;
};

}  // namespace

boost::intrusive_ptr<HdScaler> HdScaler::CreateInstance() {
  return new HdScalerImpl;
}

}  // namespace qvgridenc
