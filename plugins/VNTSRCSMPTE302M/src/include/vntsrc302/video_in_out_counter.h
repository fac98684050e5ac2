// The two elements that place delivered frames between the in and out points: the counter on
// the coded stream reads ahead at activation to learn how many fields before the in point are
// to be skipped after decoding and where the first frame lies, and records where the decode
// times jump (missing pictures); the filter on the decoded frames drops the skipped fields and
// stops after the fields that fit before the out point.
#pragma once

#include <deque>
#include <limits>
#include <mutex>

#include "qvmpeg/mpeg_video.h"
#include "qvvideo/video.h"
#include "tpiimport/target.h"

namespace vntsrc302 {

class VideoInOutCounter : public qvmpeg::MpegVideoSource {
 public:
  explicit VideoInOutCounter(const tpiimport::ImportTiming* timing) : timing_(timing) {}
  void Connect(const qvmpeg::MpegVideoSourcePtr& source) { source_ = source; }
  void SetInPoint(int64_t t) { in_ = t; }
  void SetOutPoint(int64_t t) { out_ = t; }
  // The first picture's clock in the reader's time, where in and out points count pictures
  // from.
  void SetFirstPictureClock(int64_t t) { first_picture_clock_ = t; }
  // A selection (an in point or an out point) is timed from the first picture; only a whole
  // file keeps the streams' offsets on the file's clocks.
  bool FromFirstPicture() const { return in_ > 0 || out_ >= 0; }
  int64_t GetStartTime() const { return earliest_ > in_ ? earliest_ - in_ : 0; }
  // The presentation time, as the stream gives it, of the first picture delivered; false
  // before an activation found one.
  bool GetFirstPictureTime(int64_t& t) const {
    t = first_time_;
    return first_time_ != std::numeric_limits<int64_t>::max();
  }
  int32_t GetSkipFields() const { return skip_fields_; }
  // Fields from the first frame to the out point; -1 without out point.
  int64_t GetFieldsToDeliver() const;
  bool HasGap();
  std::pair<int64_t, int64_t> PopGap();
  int64_t GetFrameDuration() const { return d_; }
  qvvideo::Rational GetFrameRate() const { return rate_; }

  void GetSources(std::vector<qvstream::ElementPtr>& sources) override;
  void Activate() override;
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override;
  void GetInfo(qvmpeg::MpegElmInfoPtr& info) override;

  // t rounded to the nearest field of frames lasting d.
  static int64_t Snap(int64_t t, int64_t d);

 private:
  int64_t in_ = 0;
  int64_t out_ = -1;
  int64_t first_picture_clock_ = 0;
  int64_t earliest_ = 0;
  int64_t first_time_ = std::numeric_limits<int64_t>::max();
  int64_t s0_ = 0;
  int64_t expected_ = 0;
  bool source_ended_ = false;
  int32_t skip_fields_ = 0;
  std::mutex gap_mutex_;
  std::deque<std::pair<int64_t, int64_t>> gaps_;
  int64_t d_ = 0;
  qvvideo::Rational rate_{0, 1};
  const tpiimport::ImportTiming* timing_;
  std::deque<qvmpeg::MpegVideoUnitPtr> read_ahead_;
  qvmpeg::MpegVideoSourcePtr source_;
};
using VideoInOutCounterPtr = boost::intrusive_ptr<VideoInOutCounter>;

class VideoInOutFilter : public qvvideo::VideoSource {
 public:
  explicit VideoInOutFilter(VideoInOutCounterPtr counter) : counter_(std::move(counter)) {}
  void Connect(const qvvideo::VideoSourcePtr& source) { source_ = source; }
  void GetSources(std::vector<qvstream::ElementPtr>& sources) override;
  void Activate() override;
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override;
  void GetInfo(qvvideo::VideoInfoPtr& info) override;

 private:
  VideoInOutCounterPtr counter_;
  qvvideo::VideoSourcePtr source_;
  bool end_ = false;
  int64_t delivered_ = 0;
  int64_t limit_ = -1;
};
using VideoInOutFilterPtr = boost::intrusive_ptr<VideoInOutFilter>;

}  // namespace vntsrc302
