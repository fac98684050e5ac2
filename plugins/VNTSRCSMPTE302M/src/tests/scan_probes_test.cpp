// Scan probes and duration limiters, on tables of facts and on ffmpeg-made streams.
#include "vntsrc302/scan_probes.h"

#include <gtest/gtest.h>

#include "media.h"
#include "qvmpeg/mpeg_video.h"
#include "qvmpeg/packet_to_payload.h"
#include "vntsrc302/duration_limiters.h"
#include "vntsrc302/video_in_out_counter.h"

namespace {

using namespace importtest;
using vntsrc302::PulldownChecker;

// f2, f3, f4 and f6 count the pictures shown for 2, 3, 4 and 6 fields. The expected rate follows
// from their mean: two pictures of 2 fields and two of 3 make 10 fields for 4 pictures, 2.5 each,
// so 60000/1001 fields a second give 24000/1001 pictures. In the true row at 50, four fields mean
// two frames a picture, hence 25.
TEST(ImportScanProbes, CadenceRules) {
  const qvvideo::Rational ntsc(30000, 1001), film(24000, 1001), pal(50, 1), p5994(60000, 1001);
  struct Case {
    int f2, f3, f4, f6;
    qvvideo::Rational display;
    bool pulldown;
    qvvideo::Rational rate;
  } cases[] = {
      {2, 2, 0, 0, ntsc, true, film},    // 2 3 2 3
      {4, 0, 0, 0, ntsc, false, ntsc},   // 2 2 2 2
      {3, 0, 1, 0, ntsc, true, film},    // three frames and one progressive repeat
      {3, 0, 1, 0, pal, false, pal},     // rule 2's counts at another rate: no more
      {0, 0, 4, 0, pal, true, {25, 1}},  // four fields each at 50
      {0, 0, 2, 2, p5994, true, film},   // 4 6 4 6
      {2, 2, 0, 0, pal, false, pal},     // rule 1's counts at 50: none of the others
  };
  for (const Case& c : cases) {
    // The rate goes in as the display rate, so the rows without pulldown also check that it still
    // holds that value after a refusal.
    qvvideo::Rational rate = c.display;
    const bool pulldown = PulldownChecker::CheckCadence(c.f2, c.f3, c.f4, c.f6, c.display, &rate);
    EXPECT_EQ(pulldown, c.pulldown) << c.f2 << c.f3 << c.f4 << c.f6;
    EXPECT_EQ(rate, c.rate) << c.f2 << c.f3 << c.f4 << c.f6;
  }
}

// The bytes are a GOP header's packed time code: drop flag 1 bit, hours 5, minutes 6, a marker
// bit, seconds 6, frames 6, running across byte borders. In the second row 0x04 gives hour 1, the
// high nibble of 0x49 minute 4, its low three bits with the top three of 0x21 second 9, and the
// low five of 0x21 with the top bit of 0x80 frame 3. The first row sets just the drop flag and the
// marker.
TEST(ImportScanProbes, GopTimeCodes) {
  struct Case {
    uint8_t bytes[4];
    int h, m, s, f;
    bool drop;
  } cases[] = {{{0x80, 0x08, 0x00, 0x00}, 0, 0, 0, 0, true},
               {{0x04, 0x49, 0x21, 0x80}, 1, 4, 9, 3, false},
               {{0x5F, 0xBF, 0x6E, 0x80}, 23, 59, 59, 29, false}};
  for (const Case& c : cases) {
    auto tc = PulldownChecker::GopTimeCode(c.bytes);
    ASSERT_TRUE(tc);
    EXPECT_EQ(tc->GetHours(), c.h);
    EXPECT_EQ(tc->GetMinutes(), c.m);
    EXPECT_EQ(tc->GetSeconds(), c.s);
    EXPECT_EQ(tc->GetFrames(), c.f);
    EXPECT_EQ(tc->IsDropFrame(), c.drop);
  }
}

std::string VideoTs(const std::string& name, const std::string& rate, int seconds,
                    const std::string& extra_vf = "") {
  std::string vf = "format=yuv420p";
  if (!extra_vf.empty()) vf += "," + extra_vf;
  // The B pictures from -bf 2 make coded order differ from display order, which the reordering and
  // the DTS check below depend on. A file name must stand for one set of arguments; both users of
  // import_video_25.ts pass the same rate and length.
  return tv3test::EnsureMedia(name, {"-f", "lavfi", "-i", "testsrc=size=176x144:rate=" + rate, "-t",
                                     std::to_string(seconds), "-vf", vf, "-c:v", "mpeg2video", "-g",
                                     "12", "-bf", "2", "-b:v", "800k", "-f", "mpegts"});
}

// Builds PES, time stamp getter, payload and video parser in one graph, from PID 0x100, the first
// one ffmpeg's muxer hands out. It doesn't activate the graph, so a test can hang its own elements
// behind `parser` first and then activate the whole chain once.
struct VideoChain {
  explicit VideoChain(const std::string& file) : ts(file) {
    pes = ts.Pes(0x100);
    pts = new vntsrc302::PtsGetter;
    pts->Connect(pes);
    ts.graph->Register(pts);
    auto payload = qvmpeg::MpegPacketToPayload::CreateInstance();
    payload->Connect(pts);
    ts.graph->Register(payload);
    parser = qvmpeg::MpegVideoParser::CreateInstance();
    parser->Connect(payload);
    ts.graph->Register(parser);
  }
  TsGraph ts;
  qvmpeg::MpegTStoPESPtr pes;
  vntsrc302::PtsGetterPtr pts;
  qvmpeg::MpegVideoParserPtr parser;
};

TEST(ImportScanProbes, VideoLimiterStopsAtTwoSeconds) {
  const std::string ts = VideoTs("import_video_25.ts", "25", 4);
  ASSERT_FALSE(ts.empty());
  VideoChain chain(ts);
  boost::intrusive_ptr<vntsrc302::VSDurationLimiter> limiter(
      new vntsrc302::VSDurationLimiter(vntsrc302::kScanDuration));
  limiter->Connect(chain.parser);
  chain.ts.graph->Register(limiter);
  // The limiter stands before the reordering, so it cuts the stream in coded order and the
  // reordering only sees the pictures it let through.
  auto reorder = qvmpeg::MpegEncodeToDisplayOrder::CreateInstance();
  reorder->Connect(limiter);
  chain.ts.graph->Register(reorder);
  vntsrc302::PulldownCheckerPtr checker(new PulldownChecker);
  checker->Connect(reorder);
  chain.ts.graph->Register(checker);
  chain.ts.graph->Activate();
  // These answers are asked for before a unit is pulled, and the count below must still come to
  // 50, so pictures looked at to find the answers may not be lost to the reader.
  EXPECT_FALSE(checker->IsPulldown());
  EXPECT_EQ(checker->GetFrameRate(), qvvideo::Rational(25, 1));
  ASSERT_TRUE(checker->GetFirstTimeCode());
  EXPECT_EQ(checker->GetFirstTimeCode()->GetFrames(), 0);
  EXPECT_GT(chain.pts->GetFirstPTS(), 0);
  // The first picture is decoded ahead of its display time because B pictures follow it in the
  // stream; without them the two times could be equal.
  EXPECT_LT(chain.pts->GetFirstDTS(), chain.pts->GetFirstPTS());
  int n = 0;
  while (checker->NextTypedUnit()) ++n;
  EXPECT_EQ(n, 50);  // 100 fields in 2 s; the 51st picture ends the stream
}

// The limiter may end the stream only when both the time and the byte limit are reached. With a
// byte limit of 0 the time alone decides and 7 s are cut at 2 s; with the real limit the file is
// too small to reach it, so everything passes although the time is long over.
TEST(ImportScanProbes, TransportLimiterNeedsTimeAndBytes) {
  const std::string ts = Smpte302mTs("import_302m_2ch_16_7s.ts", 2, 16, 7);
  ASSERT_FALSE(ts.empty());
  struct Case {
    int64_t bytes;
    bool whole;
  } cases[] = {{0, false}, {vntsrc302::kScanByteLimit, true}};
  for (const Case& c : cases) {
    auto graph = qvstream::GraphManager::CreateInstance();
    auto reader = qvstream::FileReader::CreateInstance();
    reader->SetFilename(ts);
    graph->Register(reader);
    auto parser = qvmpeg::MpegTSParser::CreateInstance();
    parser->Connect(reader);
    graph->Register(parser);
    boost::intrusive_ptr<vntsrc302::TSDurationLimiter> limiter(
        new vntsrc302::TSDurationLimiter(vntsrc302::kScanDuration, c.bytes));
    limiter->Connect(parser);
    graph->Register(limiter);
    graph->Activate();
    int64_t first = limiter->GetFirstTime(), last = -1, packets = 0;
    while (auto u = limiter->NextTypedUnit()) {
      ++packets;
      // Only a packet that starts a PES packet can hold its header, and a negative result means it
      // gave no time, so `last` keeps the latest time found.
      if (u->GetPayloadUnitStartIndicator()) {
        const int64_t t = vntsrc302::TSDurationLimiter::PesTime(*u);
        if (t >= 0) last = t;
      }
    }
    graph->Inactivate();
    EXPECT_GT(first, 0);
    if (c.whole) {
      EXPECT_GT(last - first, 6 * 27000000LL);  // a file under 6 MB passes whole
    } else {
      EXPECT_LE(last - first, vntsrc302::kScanDuration);
      // Times are in 27 MHz ticks, so the last time must lie within 0.1 s, 2700000 ticks, below
      // the 2 s limit. This catches a limiter that stops too early as well.
      EXPECT_GE(last - first, vntsrc302::kScanDuration - 27000000LL / 10);
    }
  }
}

// Pictures of the timer with their times moved by `shift` from picture `from` on, so the stream
// misses pictures there (a real stream's time stamps jump the same way).
class Shifted : public qvmpeg::MpegVideoUnit {
 public:
  Shifted(qvmpeg::MpegVideoUnitPtr u, int64_t shift) : u_(std::move(u)), shift_(shift) {}
  uint8_t* GetBuffer() const override { return u_->GetBuffer(); }
  uint32_t GetSize() const override { return u_->GetSize(); }
  int GetTimeFlags() const override { return u_->GetTimeFlags(); }
  // PTS, DTS and PTT move by the same amount, so their distances within a picture stay as the
  // timer set them; everything else is passed through.
  int64_t GetPTS() const override { return u_->GetPTS() + shift_; }
  int64_t GetDTS() const override { return u_->GetDTS() + shift_; }
  int64_t GetPTT() const override { return u_->GetPTT() + shift_; }
  bool IsFrameStart() const override { return u_->IsFrameStart(); }
  bool IsFrameEnd() const override { return u_->IsFrameEnd(); }
  bool HasSequenceEndCode() const override { return u_->HasSequenceEndCode(); }
  int GetSequenceHeaderOffset() const override { return u_->GetSequenceHeaderOffset(); }
  int GetSequenceExtensionOffset() const override { return u_->GetSequenceExtensionOffset(); }
  int GetGopHeaderOffset() const override { return u_->GetGopHeaderOffset(); }
  int GetPictureHeaderOffset() const override { return u_->GetPictureHeaderOffset(); }
  int GetPictureCodingExtensionOffset() const override {
    return u_->GetPictureCodingExtensionOffset();
  }
  int GetPictureCodingType() const override { return u_->GetPictureCodingType(); }
  int GetDisplayFieldCount() const override { return u_->GetDisplayFieldCount(); }
  int GetPictureStructure() const override { return u_->GetPictureStructure(); }

 private:
  qvmpeg::MpegVideoUnitPtr u_;
  int64_t shift_;
};

// Sits between the timer and the counter and wraps every picture in a Shifted, counting from 0 in
// the order the timer delivers them.
class Shifter : public qvmpeg::MpegVideoSource {
 public:
  Shifter(qvmpeg::MpegVideoSourcePtr s, int from, int64_t shift)
      : s_(std::move(s)), from_(from), shift_(shift) {}
  void GetSources(std::vector<qvstream::ElementPtr>& v) override { v.push_back(s_); }
  // The count restarts with the graph, so `from_` refers to the first picture after activation.
  void Activate() override { n_ = 0; }
  void Inactivate() override {}
  void GetInfo(qvmpeg::MpegElmInfoPtr& info) override {
    static_cast<qvmpeg::MpegElmSource&>(*s_).GetInfo(info);
  }
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    // Cleared first, so that at the end of the source the caller gets an empty pointer, which ends
    // its loop.
    out.reset();
    qvmpeg::MpegVideoUnitPtr u = s_->NextTypedUnit();
    if (!u) return;
    // With `from_` 36, pictures 0 to 35 keep their times and number 36 is the first one moved;
    // with 0 all of them move.
    out = new Shifted(u, n_++ >= from_ ? shift_ : 0);
  }

 private:
  qvmpeg::MpegVideoSourcePtr s_;
  int from_;
  int64_t shift_;
  int n_ = 0;
};

TEST(ImportVideoCounter, SkipFieldsStartTimeAndGaps) {
  const std::string file = VideoTs("import_video_25.ts", "25", 4);
  ASSERT_FALSE(file.empty());
  constexpr int64_t kFrame = 1080000;
  struct Case {
    int64_t in_frames;
    int32_t skip_fields;
    int64_t start;
    // Index of the first picture moved by three frames; -1 leaves the stream without a hole.
    int hole_at;
    size_t gaps;
    int32_t mode;
    int64_t lead = 0;    // how far the pictures start after the file's clocks (the sound's lead)
    bool whole = false;  // neither in nor out point
  } cases[] = {
      {0, 0, 0, -1, 0, 0},
      {5, 10, 0, -1, 0, 0},           // in point inside the first GOP: five frames skipped
      {-3, 0, 3 * kFrame, -1, 0, 0},  // in point before the first frame
      {0, 0, 0, 36, 1, 0},            // three pictures missing: one gap
      {0, 0, 0, 36, 0, 2},            // free run records no gap
      // From an in point pictures count from the first one's own time, whatever the lead:
      // a few milliseconds (AC-3) or more than half a frame (AAC's priming).
      {5, 10, 0, -1, 0, 0, kFrame / 5},
      {5, 10, 0, -1, 0, 0, kFrame * 3 / 5},
      {12, 24, 0, -1, 0, 0, kFrame * 3 / 5},  // a GOP's first picture
      // A whole file keeps the offset: its first picture lies half a frame in.
      {0, 0, kFrame / 2, -1, 0, 0, kFrame * 3 / 5, true},
      // An out point alone counts from the first picture as an in point does.
      {0, 0, 0, -1, 0, 0, kFrame * 3 / 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "in " << c.in_frames << " hole " << c.hole_at << " mode "
                                    << c.mode << " lead " << c.lead << " whole " << c.whole);
    VideoChain chain(file);
    auto timer = qvmpeg::MpegVideoTimer::CreateInstance();
    timer->Connect(chain.parser);
    chain.ts.graph->Register(timer);
    // A row has either a lead, which moves all pictures alike, or a hole, which moves the later
    // ones by three frames. Without both, the start index 1 << 30 is never reached and the times
    // stay untouched.
    boost::intrusive_ptr<Shifter> shifter(
        c.lead ? new Shifter(timer, 0, c.lead)
               : new Shifter(timer, c.hole_at < 0 ? 1 << 30 : c.hole_at, 3 * kFrame));
    chain.ts.graph->Register(shifter);
    Settings settings;
    settings.mode = c.mode;
    vntsrc302::VideoInOutCounterPtr counter(new vntsrc302::VideoInOutCounter(&settings));
    counter->Connect(shifter);
    // The clock and both points are set before Activate, since the skip count, start time and
    // field count are read right after it, before a picture is pulled.
    counter->SetFirstPictureClock(c.lead);
    counter->SetInPoint(c.in_frames * kFrame);
    // The out point lies 27000000 ticks, one second, after the in point: 25 frames or 50 fields. A
    // value of -1 stands for no out point.
    counter->SetOutPoint(c.whole ? -1 : c.in_frames * kFrame + 27000000);
    chain.ts.graph->Register(counter);
    chain.ts.graph->Activate();
    EXPECT_EQ(counter->GetSkipFields(), c.skip_fields);
    // In the whole-file row the lead of 648000 ticks comes back as 540000, exactly one field; with
    // an in or out point the same lead gives 0.
    EXPECT_EQ(counter->GetStartTime(), c.start);
    // Fields before the first picture are not owed: an in point three frames early gives 50 -
    // 3240000 * 2 / 1080000 = 44.
    EXPECT_EQ(counter->GetFieldsToDeliver(), c.whole ? -1 : 50 - c.start * 2 / kFrame);
    int n = 0;
    while (counter->NextTypedUnit()) ++n;
    // The counter reports the range but doesn't cut the stream, so all 4 s at 25 pictures come
    // through in every row.
    EXPECT_EQ(n, 100);
    size_t gaps = 0;
    // Gaps are collected while pictures are pulled, so they are read after the loop. Each must
    // span the three frames, 3240000 ticks, that the shift added.
    while (counter->HasGap()) {
      auto g = counter->PopGap();
      EXPECT_EQ(g.second - g.first, 3 * kFrame);
      ++gaps;
    }
    EXPECT_EQ(gaps, c.gaps);
  }
}

}  // namespace
