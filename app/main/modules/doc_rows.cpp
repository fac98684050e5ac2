// Source rows of the document.
#include "tv3app/doc_rows.h"

#include "platform/strings.h"
#include "tv3app/strings.h"
#include "vntkrnl/vntkrnl.h"

namespace tv3app {

namespace {

std::string TimeCodeText(int64_t time, const FrameDuration& d, bool drop) {
  char buf[32] = {};
  FrameDuration copy = d;
  // The text has the shape of a time code, so a time that cannot be formatted still fills the
  // column.
  if (!FormatTimeCode(buf, time, copy, drop)) return "--:--:--;--";
  return buf;
}

std::string Labelled(const std::string& label, const std::string& value) {
  return label + ":" + value;
}

}  // namespace

SourceRow MakeSourceRow(const SourceFacts& f, bool drop) {
  SourceRow row;
  row.name = f.name;
  const std::string length_label = LoadText(IDS_LENGTH);
  FrameDuration one_second;
  one_second.Clear();
  // A source without video has no frame rate, so its time code counts with a frame of one second,
  // 27000000 ticks. For video the length is set again below.
  one_second.Set(27000000, 1);
  row.length = f.has_duration ? Labelled(length_label, TimeCodeText(f.duration, one_second, drop))
                              : Labelled("--", "--");
  row.format = " ";
  if (f.has_video) {
    const int64_t n = f.frame_duration.f[0].num, d = f.frame_duration.f[0].den;
    // The frame duration is a fraction in 27 MHz ticks: 1080000/1 gives 25 fps, 27027000/30 gives
    // 29.97.
    const double fps = n == 0 ? 0.0 : double(d) * 27000000.0 / double(n);
    // Only the pair 0/1 stands for no frame duration.
    const bool has_fd = d != 1 || n != 0;
    if (f.has_duration && has_fd) {
      row.length = Labelled(length_label, TimeCodeText(f.duration, f.frame_duration, drop));
    } else if (f.has_duration) {
      // Without a frame duration no time code can be counted, so the ticks become plain hours,
      // minutes and seconds: 27000 ticks make a millisecond.
      int64_t s = f.duration / 27000 / 1000;
      row.length = Labelled(length_label, platform::Format("%d:%02d:%02d", int(s / 3600),
                                                           int(s / 60 % 60), int(s % 60)));
    } else {
      row.length = Labelled("--", "--");
    }
    if (!f.video_format_ok) {
      row.format = has_fd ? platform::Format(LoadText(IDS_FORMAT_RATE).c_str(), fps, f.frame_count)
                          : std::string();
    } else if (has_fd) {
      row.format = platform::Format(LoadText(IDS_FORMAT_FULL).c_str(), f.width, f.height, fps,
                                    f.frame_count);
    } else {
      row.format = platform::Format(LoadText(IDS_FORMAT_SIZE).c_str(), f.width, f.height);
    }
  }
  return row;
}

// A null source gives empty facts with a cleared frame duration, which MakeSourceRow can still
// turn into a row.
SourceFacts ReadSourceFacts(CVNTSrcModule* src) {
  SourceFacts f;
  f.frame_duration.Clear();
  if (!src) return f;
  char name[521] = {};
  // The buffer is zeroed and one byte longer than the size passed, so the name stays terminated
  // even when it fills all 520.
  src->GetName(name, 520);
  f.name = name;
  f.has_duration = src->HasDuration();
  if (f.has_duration) f.duration = src->GetDuration();
  f.has_video = src->HasStream(0);
  if (f.has_video) {
    VNTTimeBase tb;
    tb.duration.Clear();
    // Without a time base the frame duration stays cleared, and MakeSourceRow falls back to plain
    // seconds.
    if (src->GetTimeBase(&tb)) f.frame_duration = tb.duration;
    VNTVideoFormat vf = {};
    vf.stream = -1;
    // Width and height are copied whatever the status; MakeSourceRow reads them only when
    // video_format_ok is set.
    f.video_format_ok = src->GetVideoFormat(0, &vf) == 0;
    f.width = vf.width;
    f.height = vf.height;
    f.frame_count = src->GetFrameCount();
  }
  return f;
}

}  // namespace tv3app
