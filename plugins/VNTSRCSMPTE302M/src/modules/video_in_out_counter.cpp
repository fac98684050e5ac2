// Video in/out counter and filter.
#include "vntsrc302/video_in_out_counter.h"

#include <algorithm>
#include <limits>

#include "qverror/exceptions.h"

namespace vntsrc302 {

namespace {
constexpr const char* kSource = "src\\video_in_out_counter";

int64_t TimeOf(const qvmpeg::MpegVideoUnit& u, bool decode) {
  if (decode && (u.GetTimeFlags() & qvmpeg::kTimeDTS)) return u.GetDTS();
  return u.GetPTS();
}
}  // namespace

namespace {
int64_t FloorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
}  // namespace

// Rounded down, not toward zero: decode times before the first picture are negative.
int64_t VideoInOutCounter::Snap(int64_t t, int64_t d) {
  if (d <= 0) return t;
  return FloorDiv(d * FloorDiv(FloorDiv(4 * t, d) + 1, 2) + 1, 2);
}

void VideoInOutCounter::GetSources(std::vector<qvstream::ElementPtr>& sources) {
  if (source_) sources.push_back(source_);
}

void VideoInOutCounter::GetInfo(qvmpeg::MpegElmInfoPtr& info) {
  info.reset();
  if (source_) static_cast<qvmpeg::MpegElmSource&>(*source_).GetInfo(info);
}

void VideoInOutCounter::Activate() {
  if (!source_)
    throw qverror::LogicException("[VideoInOutCounter::Activate] source not connected.", kSource,
                                  44);
  qvmpeg::MpegVideoInfoPtr info = source_->GetVideoInfo();
  if (!info)
    throw qverror::InvalidParameterException(
        "MpegVideoInfo", "NULL",
        "[VideoInOutCounter::Activate] unable to get MpegVideoinfo from source.", kSource, 48);
  rate_ = info->GetFrameRate();
  d_ = static_cast<int64_t>(qvvideo::FrameCountToTime(1, rate_));
  source_ended_ = false;
  earliest_ = first_time_ = std::numeric_limits<int64_t>::max();
  skip_fields_ = 0;
  // A new activation reads from a new in point (frame requests move it): what an earlier one
  // left unread, or gaps nobody took, belong to the old position.
  read_ahead_.clear();
  {
    std::lock_guard<std::mutex> lock(gap_mutex_);
    gaps_.clear();
  }
  int found = 0;
  // B pictures that follow the first I picture but are shown before it (an open GOP where
  // reading started) have nothing to be predicted from: the decoder drops them, so they are
  // neither skipped nor delivered.
  bool seen_i = false, past_leading = false;
  int64_t first_i = 0;
  // From an in or out point pictures are counted on the frame grid of the first picture's own
  // time: the file's clocks start with its earliest stream, which may lead the pictures by
  // more than half a frame (AAC's priming) or by seconds. A whole file keeps the streams'
  // offsets.
  const bool selection = FromFirstPicture();
  const int64_t origin = selection ? first_picture_clock_ : 0;
  while (found < 2) {
    qvmpeg::MpegVideoUnitPtr u = source_->NextTypedUnit();
    if (!u) {
      source_ended_ = true;
      break;
    }
    read_ahead_.push_back(u);
    const int64_t r = Snap(u->GetPTS() - origin, d_);
    const int type = u->GetPictureCodingType();
    if (!seen_i) {
      if (type == 1) {
        seen_i = true;
        first_i = r;
      }
    } else if (!past_leading) {
      if (type == 3 && r < first_i) continue;
      past_leading = true;
    }
    // A picture is skipped when its place on that grid lies before the in point (without
    // one, only a picture over before the start).
    const int64_t place = selection ? u->GetPTS() - origin + d_ / 2 : u->GetPTS() + d_;
    if (place <= in_) {
      skip_fields_ += u->GetDisplayFieldCount();
      found = 0;
      continue;
    }
    ++found;
    first_time_ = std::min(first_time_, u->GetPTS());
    if (r <= earliest_) {
      earliest_ = r;
      s0_ = Snap(TimeOf(*u, true), d_);
    }
  }
  // Nothing at or after the in point: the first frame lies nowhere, so start at the in point.
  if (earliest_ == std::numeric_limits<int64_t>::max()) earliest_ = in_;
  expected_ = s0_;
}

void VideoInOutCounter::NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) {
  out.reset();
  qvmpeg::MpegVideoUnitPtr u;
  if (!read_ahead_.empty()) {
    u = read_ahead_.front();
    read_ahead_.pop_front();
  } else if (source_ended_) {
    source_ended_ = false;
    expected_ = s0_;
    return;
  } else {
    u = source_->NextTypedUnit();
  }
  if (u && !(timing_ && timing_->GetTimingMode() == tpiimport::kTimingFreeRun)) {
    const int64_t t = Snap(TimeOf(*u, true), d_);
    if (t > expected_) {
      std::lock_guard<std::mutex> lock(gap_mutex_);
      gaps_.push_back({expected_ - s0_, t - s0_});
      expected_ = t;
    }
    expected_ += (u->GetDisplayFieldCount() * d_) / 2;
  }
  out = u;
}

int64_t VideoInOutCounter::GetFieldsToDeliver() const {
  if (out_ < 0) return -1;
  int64_t span = out_ - std::max(in_, earliest_);
  if (timing_ && timing_->GetTimingMode() == tpiimport::kTimingFreeRun &&
      timing_->GetTimingOffset() < 0)
    span += int64_t{timing_->GetTimingOffset()} * tpiimport::kTicksPerMs;
  return d_ > 0 ? span * 2 / d_ : -1;
}

bool VideoInOutCounter::HasGap() {
  std::lock_guard<std::mutex> lock(gap_mutex_);
  return !gaps_.empty();
}

std::pair<int64_t, int64_t> VideoInOutCounter::PopGap() {
  std::lock_guard<std::mutex> lock(gap_mutex_);
  if (gaps_.empty()) return {0, 0};
  auto g = gaps_.front();
  gaps_.pop_front();
  return g;
}

void VideoInOutFilter::GetSources(std::vector<qvstream::ElementPtr>& sources) {
  if (source_) sources.push_back(source_);
}

void VideoInOutFilter::GetInfo(qvvideo::VideoInfoPtr& info) {
  info.reset();
  if (source_) source_->GetInfo(info);
}

void VideoInOutFilter::Activate() {
  end_ = false;
  delivered_ = 0;
  limit_ = counter_ ? counter_->GetFieldsToDeliver() : -1;
  int64_t n = counter_ ? counter_->GetSkipFields() : 0;
  if (!source_) return;
  qvvideo::VideoInfoPtr info = source_->GetVideoInfo();
  boost::intrusive_ptr<qvvideo::HasFrameRate> fr;
  if (info) info->QueryFrameRate(fr);
  if (fr && counter_ && counter_->GetFrameRate().numerator() > 0 &&
      fr->GetFrameRate().numerator() > 0) {
    // Inverse telecine from 29.97 to 23.976 turns five fields into four.
    if (fr->GetFrameRate() / counter_->GetFrameRate() == qvvideo::Rational(4, 5))
      n = (n * 4 + 2) / 5;
  }
  while (n > 0) {
    if (!source_->NextTypedUnit()) {
      end_ = true;
      break;
    }
    n -= 2;
  }
}

void VideoInOutFilter::NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) {
  out.reset();
  if (end_) {
    end_ = false;
    return;
  }
  if (!source_) return;
  if (limit_ < 0 || delivered_ < limit_) {
    qvvideo::VideoUnitPtr u = source_->NextTypedUnit();
    if (u) delivered_ += 2;
    out = u;
  }
}

}  // namespace vntsrc302
