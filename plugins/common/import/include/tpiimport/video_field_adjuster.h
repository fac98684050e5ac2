// Shifts decoded frames by one field when their field order differs from the one asked for:
// every output frame is woven from one field of a frame and the other field of the next.
// Transparent when the orders agree, the source does not say, or progressive is asked for.
// Frame modes: 0 top field first, 1 bottom field first, 2 progressive.
#pragma once

#include <memory>

#include "qvvideo/video.h"

namespace tpiimport {

class VideoFieldAdjuster : public qvvideo::VideoSource {
 public:
  // What the last source frame becomes while shifting: woven with itself (one of its fields
  // shown twice), or handed out as it is.
  enum class LastFrame { kWoven, kAsIs };
  static boost::intrusive_ptr<VideoFieldAdjuster> CreateInstance(
      LastFrame last = LastFrame::kWoven);
  virtual void Connect(const qvvideo::VideoSourcePtr& source) = 0;
  virtual void SetFrameMode(int32_t mode) = 0;
  // The source's frames are planar 4:2:2 (a luma plane of the unit's lines and stride, then
  // two chroma planes of as many lines of half the stride); woven frames are then too. Set
  // before activation.
  virtual void SetPlanar422(bool planar) = 0;
  // True while the output frames are rebuilt one field later than the source's (set at
  // activation).
  virtual bool IsShifting() const = 0;
};
using VideoFieldAdjusterPtr = boost::intrusive_ptr<VideoFieldAdjuster>;

namespace detail {

class VideoFieldAdjuster : public tpiimport::VideoFieldAdjuster {
 public:
  class VideoInfo : public qvvideo::HasFrameMode, public qvvideo::HasFrameSize {
   public:
    VideoInfo(int32_t mode, qvvideo::VideoInfoPtr source)
        : mode_(mode), source_(std::move(source)) {}
    void QueryFrameRate(boost::intrusive_ptr<qvvideo::HasFrameRate>& f) override { f.reset(); }
    void QueryAspectRatio(boost::intrusive_ptr<qvvideo::HasAspectRatio>& f) override { f.reset(); }
    int32_t GetFrameMode() const override { return mode_; }
    qvvideo::FrameSize GetFrameSize() const override;

   private:
    int32_t mode_;
    qvvideo::VideoInfoPtr source_;
  };

  class VideoUnit : public qvvideo::VideoUnit {
   public:
    VideoUnit(qvvideo::VideoUnitPtr a, qvvideo::VideoUnitPtr b,
              boost::intrusive_ptr<VideoInfo> info, int32_t mode, bool planar);
    int32_t GetLineCount() const override { return lines_; }
    int32_t GetLineOffset() const override { return 0; }
    uint8_t* GetData() const override { return buffer_.get(); }
    int32_t GetStride() const override { return stride_; }
    qvvideo::Region GetRegion() const override { return a_->GetRegion(); }
    void GetInfo(qvvideo::VideoInfoPtr& info) const override { info = info_; }

   private:
    qvvideo::VideoUnitPtr a_, b_;
    boost::intrusive_ptr<VideoInfo> info_;
    std::unique_ptr<uint8_t[]> buffer_;
    int32_t lines_ = 0;
    int32_t stride_ = 0;
  };

  explicit VideoFieldAdjuster(LastFrame last) : last_(last) {}
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override;
  void Activate() override;
  void Inactivate() override;
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override;
  void GetInfo(qvvideo::VideoInfoPtr& info) override;
  void Connect(const qvvideo::VideoSourcePtr& source) override { source_ = source; }
  void SetFrameMode(int32_t mode) override { mode_ = mode; }
  void SetPlanar422(bool planar) override { planar_ = planar; }
  bool IsShifting() const override { return static_cast<bool>(own_info_); }

 private:
  LastFrame last_;
  qvvideo::VideoSourcePtr source_;
  boost::intrusive_ptr<VideoInfo> own_info_;
  int32_t mode_ = 0;
  bool planar_ = false;
  qvvideo::VideoUnitPtr previous_;
  bool ended_ = false;
};

}  // namespace detail
}  // namespace tpiimport
