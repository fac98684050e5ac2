// The internal MPEG path of IMX, HDV and XDCAM HD tracks: the pre-parser hands each sample's
// bytes to the media library's MPEG decoder and keeps whether each is shown; the after-decoder
// numbers the decoded pictures and drops those whose sample is not shown (the hidden samples of
// an edit list). The decoder hands out pictures in display order while the samples arrive in
// decode order, so the pre-parser numbers the samples in display order: a B picture is shown
// as it comes, an I or P picture only when the next one of those (or the end) comes.
#include <boost/thread/mutex.hpp>
#include <map>

#include "qvqt2/exceptions.h"
#include "qvqt2/qt_video_decoders.h"

namespace qvqt2 {
namespace detail {

class ContinuousBufferUnit : public qvstream::ContinuousBufferUnit {
 public:
  explicit ContinuousBufferUnit(QtVideoMediaUnitPtr source) : source_(std::move(source)) {}
  uint8_t* GetBuffer() const override { return source_->GetBuffer(); }
  uint32_t GetSize() const override { return source_->GetSize(); }

 private:
  QtVideoMediaUnitPtr source_;
};

class QtVideoInternalMpegPreParser : public qvqt2::QtVideoInternalMpegPreParser {
 public:
  void SetSource(const boost::intrusive_ptr<QtVmuSource>& source) override { upstream_ = source; }
  bool TakeDisplayFlag(uint64_t number) override {
    boost::mutex::scoped_lock lock(mutex_);
    auto it = shown_.find(number);
    if (it == shown_.end())
      throw QTRunTimeException(1019, "The frame order is mixed up",
                               "{1130DF09-F227-49ad-8950-401F92FC6323}",
                               "qvqt2\\modules\\qt_video_internal_mpeg_preparser", __LINE__);
    const bool shown = it->second;
    shown_.erase(it);
    return shown;
  }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (upstream_) sources.push_back(upstream_);
  }
  void Activate() override {
    {
      boost::mutex::scoped_lock lock(mutex_);
      shown_.clear();
    }
    counter_ = 0;
    held_ = false;
    ended_ = false;
    pending_.reset();
    qvstream::MediaUnitPtr first;
    NextUnit(first);
    pending_ = first;
  }
  void Inactivate() override {}
  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    unit = nullptr;
    if (pending_) {
      unit = std::move(pending_);
      return;
    }
    if (ended_ || !upstream_) return;
    QtVideoMediaUnitPtr sample = upstream_->PullAs<QtVideoMediaUnit>();
    // A hidden B picture is no one's reference: it is not decoded at all. The decoder drops
    // the leading B pictures of an open group whose earlier reference it never saw, which
    // would shift the numbering of every picture after them.
    while (sample && !sample->IsDisplayed() && IsBPicture(sample->GetBuffer(), sample->GetSize()))
      sample = upstream_->PullAs<QtVideoMediaUnit>();
    if (!sample) {
      ended_ = true;
      boost::mutex::scoped_lock lock(mutex_);
      if (held_) shown_[++counter_] = heldShown_;
      held_ = false;
      return;
    }
    const bool shown = sample->IsDisplayed();
    {
      boost::mutex::scoped_lock lock(mutex_);
      if (IsBPicture(sample->GetBuffer(), sample->GetSize())) {
        shown_[++counter_] = shown;
      } else {
        if (held_) shown_[++counter_] = heldShown_;
        held_ = true;
        heldShown_ = shown;
      }
    }
    unit = new ContinuousBufferUnit(sample);
  }

 private:
  // The coding type of the sample's first picture header; a sample without one counts as a
  // reference picture.
  static bool IsBPicture(const uint8_t* b, uint32_t size) {
    for (uint32_t i = 0; i + 5 < size; ++i)
      if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] == 0)
        return ((b[i + 5] >> 3) & 7) == 3;
    return false;
  }

  boost::intrusive_ptr<QtVmuSource> upstream_;
  qvstream::MediaUnitPtr pending_;
  bool ended_ = false;
  bool held_ = false, heldShown_ = false;  // the I or P picture not yet shown
  uint64_t counter_ = 0;
  std::map<uint64_t, bool> shown_;
  boost::mutex mutex_;
};

class QtVideoInternalMpegAfterDecoder : public qvqt2::QtVideoInternalMpegAfterDecoder {
 public:
  explicit QtVideoInternalMpegAfterDecoder(QtVideoInternalMpegPreParserPtr preParser)
      : preParser_(std::move(preParser)) {}
  void SetSource(const qvmpeg::PulldownVideoSourcePtr& decoder) override { decoder_ = decoder; }
  void GetInfo(boost::intrusive_ptr<qvvideo::VideoInfo>& info) override { info = info_; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (decoder_) sources.push_back(decoder_);
  }
  void Activate() override {
    counter_ = 0;
    ended_ = false;
    qvstream::MediaUnitPtr first;
    NextUnit(first);
    pending_ = first;
  }
  void Inactivate() override {}
  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    unit = nullptr;
    if (pending_) {
      unit = std::move(pending_);
      return;
    }
    if (ended_ || !decoder_) return;
    for (;;) {
      qvmpeg::PulldownVideoUnitPtr picture = decoder_->NextTypedUnit();
      if (!picture) {
        ended_ = true;
        return;
      }
      if (!info_) picture->GetInfo(info_);
      if (preParser_->TakeDisplayFlag(++counter_)) {
        unit = picture;
        return;
      }
    }
  }

 private:
  qvmpeg::PulldownVideoSourcePtr decoder_;
  QtVideoInternalMpegPreParserPtr preParser_;
  qvvideo::VideoInfoPtr info_;
  qvstream::MediaUnitPtr pending_;
  uint64_t counter_ = 0;
  bool ended_ = false;
};

}  // namespace detail

boost::intrusive_ptr<QtVideoInternalMpegPreParser> QtVideoInternalMpegPreParser::CreateInstance() {
  return new detail::QtVideoInternalMpegPreParser();
}
boost::intrusive_ptr<QtVideoInternalMpegAfterDecoder>
QtVideoInternalMpegAfterDecoder::CreateInstance(const QtVideoInternalMpegPreParserPtr& preParser) {
  return new detail::QtVideoInternalMpegAfterDecoder(preParser);
}

}  // namespace qvqt2
