// The time stamps of a decoder (or of the grid-decoding result source) as a stream of their own.
#include "qvqt2/qt_video_decoders.h"

namespace qvqt2 {
namespace detail {

class QtTimeStampSource : public qvqt2::QtTimeStampSource {
 public:
  explicit QtTimeStampSource(int32_t track) : track_(track) {}
  void SetGridSource(const qvipcapp::IpcVideoSourcePtr& source) override {
    grid_ = source;
    if (grid_) grid_->EnableTimeStamps();
  }
  void SetDecoder(const QtVideoDecoderPtr& decoder) override {
    decoder_ = decoder;
    if (decoder_) decoder_->EnableTimeStamps();
  }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (decoder_)
      sources.push_back(decoder_);
    else if (grid_)
      sources.push_back(grid_);
  }
  void Activate() override {}
  void Inactivate() override {}
  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    if (decoder_)
      unit = decoder_->NextTimeStampUnit();
    else if (grid_)
      unit = grid_->NextTimeStamp();
    else
      unit = nullptr;
  }

 private:
  [[maybe_unused]] int32_t track_;  // the movie track it was made for
  QtVideoDecoderPtr decoder_;
  qvipcapp::IpcVideoSourcePtr grid_;
};

}  // namespace detail

boost::intrusive_ptr<QtTimeStampSource> QtTimeStampSource::CreateInstance(int32_t track) {
  return new detail::QtTimeStampSource(track);
}

}  // namespace qvqt2
