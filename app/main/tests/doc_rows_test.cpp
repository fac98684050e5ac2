// Source rows: length and format texts by what the source reports.
#include "tv3app/doc_rows.h"

#include <gtest/gtest.h>

namespace tv3app {
namespace {

FrameDuration Frames(int64_t num, int64_t den) {
  FrameDuration d;
  d.Clear();
  d.Set(num, den);
  return d;
}

TEST(AppSourceRow, TextsByWhatTheSourceReports) {
  struct Case {
    const char* what;
    SourceFacts f;
    const char* length;
    const char* format;
  };
  auto facts = [](bool dur, int64_t ticks, bool video, FrameDuration fd, bool fmt) {
    SourceFacts f;
    f.name = "clip.ts";
    f.has_duration = dur;
    f.duration = ticks;
    f.has_video = video;
    f.frame_duration = fd;
    f.video_format_ok = fmt;
    f.width = 1920;
    f.height = 1080;
    f.frame_count = 250;
    return f;
  };
  FrameDuration none;
  none.Clear();
  const int64_t ten_s = 10LL * 27000000;
  const Case cases[] = {
      {"audio only", facts(true, ten_s, false, none, false), "Length:00:00:10:00", " "},
      {"no duration, no video", facts(false, 0, false, none, false), "--:--", " "},
      {"video at 25 fps", facts(true, ten_s, true, Frames(1080000, 1), true), "Length:00:00:10:00",
       "1920x1080, 25.00 fps, 250 frames"},
      {"format unreadable", facts(true, ten_s, true, Frames(1080000, 1), false),
       "Length:00:00:10:00", "25.00 fps, 250 frames"},
      {"no frame duration", facts(true, ten_s, true, Frames(0, 1), true), "Length:0:00:10",
       "1920x1080"},
      {"no frame duration, format unreadable", facts(true, ten_s, true, Frames(0, 1), false),
       "Length:0:00:10", ""},
      {"video without duration", facts(false, 0, true, Frames(1080000, 1), true), "--:--",
       "1920x1080, 25.00 fps, 250 frames"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SourceRow r = MakeSourceRow(c.f, false);
    EXPECT_EQ(r.name, "clip.ts");
    EXPECT_EQ(r.length, c.length);
    EXPECT_EQ(r.format, c.format);
    EXPECT_EQ(r.extra, "");
  }
}

}  // namespace
}  // namespace tv3app
