// The demuxer's branches: each connects itself when given the demuxer and forwards its pulls.
#include "qvqt2/exceptions.h"
#include "qvqt2/qt_demuxer_branch.h"

namespace qvqt2 {
namespace detail {

// Adapts a demuxer to separate pull streams for compressed video, decoded video, time stamps and
// PCM sound, and adds a filter that shifts time stamps to begin at zero. SetDemuxer stores the
// demuxer and registers the branch with it; from then on NextUnit asks the demuxer for units. The
// two video branches and the sound branch pull one unit early in Activate to learn the format and
// park it in pending_, which the next NextUnit hands out first. So SetDemuxer must come before
// Activate, and Activate before GetVmuInfo or GetInfo has anything to give.
class QtCompressedVideoBranch : public qvqt2::QtCompressedVideoBranch {
 public:
  QtCompressedVideoBranch(int32_t track, int32_t an, int32_t ad, int32_t field, double gamma)
      : track_(track), an_(an), ad_(ad), field_(field), gamma_(gamma) {}
  bool IsDecodedStream() override { return false; }
  int32_t GetStreamKind() override { return 1; }
  int32_t GetStreamIndex() override { return track_; }
  bool GetMixFlag() override { return false; }
  // Without a demuxer this answers false and leaves info as it was.
  bool GetStreamInfo(QtStreamInfo& info) override {
    return demuxer_ && demuxer_->GetStreamInfo(1, track_, info);
  }
  QtVmuInfoPtr GetVmuInfo() override { return vmu_; }
  std::pair<int32_t, int32_t> GetAspectRatio() override { return {an_, ad_}; }
  int32_t GetFieldCode() override { return field_; }
  double GetGamma() override { return gamma_; }
  // The demuxer must not be null: the other methods test demuxer_ first, but the connect call goes
  // straight through the pointer.
  void SetDemuxer(const QtDemuxerPtr& demuxer) override {
    demuxer_ = demuxer;
    demuxer_->ConnectCompressedVideoBranch(this);
  }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (demuxer_) sources.push_back(demuxer_);
  }
  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    // The move empties pending_, so the parked unit is delivered once and the following call pulls
    // from the demuxer.
    if (pending_) {
      unit = std::move(pending_);
      return;
    }
    unit = demuxer_ ? demuxer_->PullCompressedVideoUnit(track_) : nullptr;
  }
  // Pulls through NextUnit rather than from the demuxer directly, so activating again before
  // anything was read takes back the parked unit and skips no sample.
  void Activate() override {
    qvstream::MediaUnitPtr first;
    NextUnit(first);
    auto* vmu = dynamic_cast<QtVideoMediaUnit*>(first.get());
    // No first sample: an empty stream.
    pending_ = vmu ? first : nullptr;
    // An empty stream leaves vmu_ untouched: null on a first activation, the earlier info on a
    // later one.
    if (vmu) vmu_ = vmu->GetVmuInfo();
  }
  void Inactivate() override {}

 private:
  int32_t track_;
  QtDemuxerPtr demuxer_;
  QtVmuInfoPtr vmu_;
  // Holds at most one unit; null means nothing is waiting.
  qvstream::MediaUnitPtr pending_;
  int32_t an_, ad_, field_;
  double gamma_;
};

class QtUncompressedVideoBranch : public qvqt2::QtUncompressedVideoBranch {
 public:
  QtUncompressedVideoBranch(int32_t track, int32_t w, int32_t h, uint32_t format, int32_t an,
                            int32_t ad, int32_t field, double gamma)
      : track_(track),
        w_(w),
        h_(h),
        format_(format),
        an_(an),
        ad_(ad),
        field_(field),
        gamma_(gamma) {}
  bool IsDecodedStream() override { return true; }
  int32_t GetStreamKind() override { return 1; }
  int32_t GetStreamIndex() override { return track_; }
  bool GetMixFlag() override { return true; }
  bool GetStreamInfo(QtStreamInfo& info) override {
    if (!demuxer_) return false;
    // Track -1 asks for the movie's video as a whole; any other value is passed on as a track.
    return track_ == -1 ? demuxer_->GetMovieStreamInfo(1, info, true)
                        : demuxer_->GetStreamInfo(1, track_, info);
  }
  int32_t GetWidth() override { return w_; }
  int32_t GetHeight() override { return h_; }
  uint32_t GetPixelFormat() override { return format_; }
  int32_t GetAspectNumerator() override { return an_; }
  int32_t GetAspectDenominator() override { return ad_; }
  int32_t GetFieldCode() override { return field_; }
  double GetGamma() override { return gamma_; }
  void SetDemuxer(const QtDemuxerPtr& demuxer) override {
    demuxer_ = demuxer;
    demuxer_->ConnectUncompressedVideoBranch(this);
  }
  // Gives null until Activate has read a first frame.
  void GetInfo(boost::intrusive_ptr<qvvideo::VideoInfo>& info) override { info = info_; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (demuxer_) sources.push_back(demuxer_);
  }
  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    if (pending_) {
      unit = std::move(pending_);
      return;
    }
    unit = demuxer_ ? demuxer_->PullVideoUnit(track_) : nullptr;
  }
  void Activate() override {
    qvstream::MediaUnitPtr first;
    NextUnit(first);
    auto* frame = dynamic_cast<qvvideo::VideoUnit*>(first.get());
    // Unlike in the compressed branch, an empty stream is an error here: no first unit, or one
    // that is not a VideoUnit, ends activation with code 1016 and leaves info_ as it was.
    if (!frame)
      throw QTRunTimeException(1016, "There is an error when decode video stream",
                               "{9D8C1CB4-B458-4ad6-B630-11D54E51A0FF}",
                               "qvqt2\\modules\\qt_uncompressed_video_branch", __LINE__);
    // The frame was pulled just to learn its format, so it is kept as the first one to deliver.
    pending_ = first;
    frame->GetInfo(info_);
  }
  void Inactivate() override {}

 private:
  int32_t track_;
  QtDemuxerPtr demuxer_;
  qvvideo::VideoInfoPtr info_;
  qvstream::MediaUnitPtr pending_;
  int32_t w_, h_;
  uint32_t format_;
  int32_t an_, ad_, field_;
  double gamma_;
};

class QtTimeStampBranch : public qvqt2::QtTimeStampBranch {
 public:
  explicit QtTimeStampBranch(int32_t track) : track_(track) {}
  bool IsDecodedStream() override { return true; }
  int32_t GetStreamKind() override { return 5; }
  int32_t GetStreamIndex() override { return track_; }
  bool GetMixFlag() override { return true; }
  // Time stamps have no stream info: the answer is false for every track and the argument is not
  // written.
  bool GetStreamInfo(QtStreamInfo&) override { return false; }
  void SetDemuxer(const QtDemuxerPtr& demuxer) override {
    demuxer_ = demuxer;
    demuxer_->ConnectTimeStampBranch(this);
  }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (demuxer_) sources.push_back(demuxer_);
  }
  // No format has to be learned from a first unit, so nothing is parked and each call goes
  // straight to the demuxer.
  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    unit = demuxer_ ? demuxer_->PullTimeStampUnit(track_) : nullptr;
  }
  void Activate() override {}
  void Inactivate() override {}

 private:
  int32_t track_;
  QtDemuxerPtr demuxer_;
};

class QtTimeStampModifySource : public qvqt2::QtTimeStampModifySource {
 public:
  void SetSource(const qvtimestamp::TimeStampSourcePtr& source) override { source_ = source; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (source_) sources.push_back(source_);
  }
  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    // Cleared first, so both early returns hand back null rather than leave the caller's old unit
    // in place.
    unit = nullptr;
    if (!source_) return;
    qvtimestamp::TimeStampUnitPtr ts = source_->NextTypedUnit();
    if (!ts) return;
    int64_t start = ts->GetStartTime();
    // -1 marks an offset not yet known. The first unit after Activate supplies it and so comes out
    // starting at 0.
    if (offset_ == -1) offset_ = start;
    // A stream that already starts at 0 needs no shift, so its units pass through as they are.
    if (offset_ == 0) {
      unit = ts;
      return;
    }
    // Start and end move by the same amount, which keeps the duration. With offset 1000, a unit
    // from 3000 to 4000 becomes 2000 to 3000. One that begins before the offset is held at 0: 400
    // to 900 becomes 0 to 500.
    int64_t moved = start > offset_ ? start - offset_ : 0;
    unit = qvtimestamp::TimeStampUnit::CreateInstance(moved, ts->GetEndTime() + (moved - start),
                                                      ts->GetTimeScale());
  }
  // Forgets the offset, so each run is shifted by its own first unit.
  void Activate() override { offset_ = -1; }
  void Inactivate() override {}

 private:
  qvtimestamp::TimeStampSourcePtr source_;
  int64_t offset_ = -1;
};

class QtUncompressedAudioBranch : public qvqt2::QtUncompressedAudioBranch {
 public:
  QtUncompressedAudioBranch(int32_t track, bool mix, int32_t channels, int32_t bits, int32_t rate,
                            int32_t mask)
      : track_(track), mix_(mix), channels_(channels), bits_(bits), rate_(rate), mask_(mask) {}
  int32_t GetStreamIndex() override { return track_; }
  bool GetMixFlag() override { return mix_; }
  bool GetStreamInfo(QtStreamInfo& info) override {
    return demuxer_ && demuxer_->GetStreamInfo(0, track_, info);
  }
  int32_t GetChannels() override { return channels_; }
  int32_t GetBitsPerSample() override { return bits_; }
  int32_t GetSampleRate() override { return rate_; }
  int32_t GetChannelMask() override { return mask_; }
  void SetDemuxer(const QtDemuxerPtr& demuxer) override {
    demuxer_ = demuxer;
    demuxer_->ConnectAudioBranch(this);
  }
  void GetInfo(boost::intrusive_ptr<qvpcm::PcmInfo>& info) override { info = info_; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override {
    if (demuxer_) sources.push_back(demuxer_);
  }
  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    if (pending_) {
      unit = std::move(pending_);
      return;
    }
    // The pull takes no track number; track_ serves only GetStreamIndex and GetStreamInfo.
    unit = demuxer_ ? demuxer_->PullAudioUnit() : nullptr;
  }
  void Activate() override {
    qvstream::MediaUnitPtr first;
    NextUnit(first);
    // No first unit (a range without sound): the stream is empty and keeps the format it had.
    auto* pcm = dynamic_cast<qvpcm::IlvPcmUnit*>(first.get());
    if (!pcm) return;
    pcm->GetInfo(info_);
    pending_ = first;
  }
  void Inactivate() override {}

 private:
  int32_t track_;
  bool mix_;
  int32_t channels_, bits_, rate_, mask_;
  qvpcm::PcmInfoPtr info_;
  QtDemuxerPtr demuxer_;
  qvstream::MediaUnitPtr pending_;
};

}  // namespace detail

// Callers see the public qvqt2 classes, and the classes of the same names in detail implement
// them, hence the explicit qualification. The new object goes straight into the intrusive_ptr,
// which takes the reference that keeps it alive.
boost::intrusive_ptr<QtCompressedVideoBranch> QtCompressedVideoBranch::CreateInstance(
    int32_t track, int32_t an, int32_t ad, int32_t field, double gamma) {
  return new detail::QtCompressedVideoBranch(track, an, ad, field, gamma);
}
boost::intrusive_ptr<QtUncompressedVideoBranch> QtUncompressedVideoBranch::CreateInstance(
    int32_t track, int32_t w, int32_t h, uint32_t format, int32_t an, int32_t ad, int32_t field,
    double gamma) {
  return new detail::QtUncompressedVideoBranch(track, w, h, format, an, ad, field, gamma);
}
boost::intrusive_ptr<QtTimeStampBranch> QtTimeStampBranch::CreateInstance(int32_t track) {
  return new detail::QtTimeStampBranch(track);
}
boost::intrusive_ptr<QtTimeStampModifySource> QtTimeStampModifySource::CreateInstance() {
  return new detail::QtTimeStampModifySource();
}
boost::intrusive_ptr<QtUncompressedAudioBranch> QtUncompressedAudioBranch::CreateInstance(
    int32_t track, bool mix, int32_t channels, int32_t bits, int32_t rate, int32_t mask) {
  return new detail::QtUncompressedAudioBranch(track, mix, channels, bits, rate, mask);
}

}  // namespace qvqt2
