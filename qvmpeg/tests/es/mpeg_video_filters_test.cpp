/*
 * Checks the elements that work on parsed MPEG video pictures: two reorderers between coded and
 * display order, a time code source and a timer. Most tests feed them fake pictures, built from
 * short specs such as "I0 P3 B1", through a fake source that serves as either a coded-order or a
 * display-order input. The results are compared as strings of picture names, time codes or time
 * stamps. Other tests run ffmpeg-made streams through the real parser, and for reordering through
 * the timer too, to show that the parts agree when chained. Sources are activated before the
 * elements that read from them.
 */
#include <gtest/gtest.h>

#include <deque>

#include "es_test_util.h"
#include "qverror/exceptions.h"
#include "qvmpeg/mpeg_timecode_source.h"
#include "qvmpeg/mpeg_video.h"

namespace {

using estest::MakeSource;

// A picture that only knows its type, structure and a name, for the reordering tables.
class FakePicture : public qvmpeg::MpegVideoUnit {
 public:
  // Structure is 1 for a top field, 2 for a bottom field and 3 for a whole frame. The gop argument
  // is the offset of a GOP header within bytes, or -1 for none, so a picture given an offset also
  // needs bytes that hold the header there.
  FakePicture(char type, int structure, std::string name, int fields = 2, int gop = -1,
              std::vector<uint8_t> bytes = {})
      : type_(type),
        structure_(structure),
        name_(std::move(name)),
        fields_(fields),
        gop_(gop),
        bytes_(std::move(bytes)) {}
  // The interface hands out a writable pointer from a const method, hence the cast. It points into
  // this picture and is valid only while the picture lives.
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(bytes_.data()); }
  uint32_t GetSize() const override { return static_cast<uint32_t>(bytes_.size()); }
  int GetTimeFlags() const override { return 0; }
  int64_t GetPTS() const override { return 0; }
  int64_t GetDTS() const override { return 0; }
  int64_t GetPTT() const override { return 0; }
  // A top field only starts a frame, a bottom field only ends one, and a whole frame does both.
  // Field pairs in these tests are therefore top first.
  bool IsFrameStart() const override { return structure_ != 2; }
  bool IsFrameEnd() const override { return structure_ != 1; }
  bool HasSequenceEndCode() const override { return false; }
  int GetSequenceHeaderOffset() const override { return -1; }
  int GetSequenceExtensionOffset() const override { return -1; }
  int GetGopHeaderOffset() const override { return gop_; }
  int GetPictureHeaderOffset() const override { return 0; }
  int GetPictureCodingExtensionOffset() const override { return -1; }
  // Any letter other than I, P or B counts as type 4, which is how "D1" in the reordering table
  // becomes a D picture.
  int GetPictureCodingType() const override {
    return type_ == 'I' ? 1 : type_ == 'P' ? 2 : type_ == 'B' ? 3 : 4;
  }
  int GetDisplayFieldCount() const override { return fields_; }
  int GetPictureStructure() const override { return structure_; }
  const std::string& Name() const { return name_; }

 private:
  char type_;
  int structure_;
  std::string name_;
  int fields_, gop_;
  std::vector<uint8_t> bytes_;
};

// Fixed stream properties apart from the frame rate, the one value that the tests vary.
class FakeInfo : public qvmpeg::MpegVideoInfo {
 public:
  explicit FakeInfo(qvvideo::Rational rate) : rate_(rate) {}
  int GetStreamType() const override { return 2; }
  // The timer test with vbv_delay values relies on this rate: 100000 bytes at 1 Mbit/s take 0.8 s.
  int GetBitRate() const override { return 1000000; }
  int GetBufferSize() const override { return 0; }
  qvvideo::FrameSize GetFrameSize() const override { return {720, 576}; }
  qvvideo::Rational GetFrameRate() const override { return rate_; }
  int GetAspectRatioCode() const override { return 2; }
  int GetVbvBufferSize() const override { return 0; }
  bool IsVariableBitRate() const override { return false; }
  int GetProfileAndLevel() const override { return 3; }
  int GetFrameMode() const override { return 2; }
  int GetChromaFormat() const override { return 0; }

 private:
  qvvideo::Rational rate_;
};

// Derives from both source interfaces so that one fake can feed elements expecting coded order and
// those expecting display order. It does no sorting: the order is whatever the test lists. The
// single NextUnit override serves both bases.
class FakeVideoSource : public qvmpeg::MpegVideoSource, public qvmpeg::MpegDisplayOrderVideoSource {
 public:
  FakeVideoSource(std::deque<boost::intrusive_ptr<FakePicture>> units,
                  qvvideo::Rational rate = {25, 1})
      : units_(std::move(units)), info_(new FakeInfo(rate)) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  void GetInfo(boost::intrusive_ptr<qvmpeg::MpegElmInfo>& i) override { i = info_; }
  void GetInfo(boost::intrusive_ptr<qvmpeg::MpegVideoInfo>& i) override { i = info_; }
  // Units are removed as they are handed out, so a source can be read through only once. A null
  // result marks the end, and repeated calls keep giving null.
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    if (units_.empty()) return;
    out = units_.front();
    units_.pop_front();
  }
  using qvmpeg::MpegVideoSource::NextTypedUnit;

 private:
  std::deque<boost::intrusive_ptr<FakePicture>> units_;
  boost::intrusive_ptr<FakeInfo> info_;
};

// "I0 P3t B1" -> pictures; a trailing t or b makes a top or bottom field.
std::deque<boost::intrusive_ptr<FakePicture>> Pictures(const std::string& spec) {
  std::deque<boost::intrusive_ptr<FakePicture>> v;
  std::istringstream in(spec);
  std::string w;
  while (in >> w) {
    // A word without a suffix is a whole frame. The type comes from the first letter and the full
    // word is kept as the name, so "Pb" is a P bottom field named "Pb".
    int s = 3;
    if (w.back() == 't') s = 1;
    if (w.back() == 'b') s = 2;
    v.push_back(new FakePicture(w[0], s, w));
  }
  return v;
}

// The source comes back already activated, so a test only has to connect and activate the element
// under test.
boost::intrusive_ptr<FakeVideoSource> Fake(const std::string& spec) {
  boost::intrusive_ptr<FakeVideoSource> s(new FakeVideoSource(Pictures(spec)));
  s->SafeActivate();
  return s;
}

// The cast is valid only where the element passes on the very FakePicture objects it was given, as
// the reorderers do here. Units from a real parser must not go through this. Exceptions pass to
// the caller, which the tests with bad input depend on.
template <class Src>
std::string Drain(Src& src) {
  std::string out;
  while (auto u = src.NextTypedUnit()) {
    if (!out.empty()) out += ' ';
    out += static_cast<FakePicture*>(u.get())->Name();
  }
  return out;
}

TEST(MpegReorder, EncodeToDisplayTable) {
  struct Case {
    const char* coded;
    const char* display;
  } cases[] = {
      {"I0 P3 B1 B2 P6 B4 B5", "I0 B1 B2 P3 B4 B5 P6"},
      {"I2 B0 B1 P5 B3 B4", "B0 B1 I2 B3 B4 P5"},  // open GOP leading B pictures
      {"I0 I1 I2", "I0 I1 I2"},
      {"I0", "I0"},
      {"It Pb Bt Bb Pt Pb", "Bt Bb It Pb Pt Pb"},
      {"I0 D1 P2", "I0 P2"},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto r = qvmpeg::MpegEncodeToDisplayOrder::CreateInstance();
    r->Connect(Fake(c.coded));
    r->SafeActivate();
    EXPECT_EQ(Drain(*r), c.display) << c.coded;
    // Once the last held picture has been released, the end must stay the end.
    EXPECT_FALSE(r->NextTypedUnit());
  }
  // Fields that do not pair up are errors: a second top field where a bottom is due, for reference
  // and for B pictures, and a stream ending after half a frame. Activation still succeeds, and the
  // error comes while reading.
  for (const char* bad : {"It Pt", "I0 P1 Bt Bt", "I0 Pt"}) {
    auto r = qvmpeg::MpegEncodeToDisplayOrder::CreateInstance();
    r->Connect(Fake(bad));
    r->SafeActivate();
    EXPECT_THROW(Drain(*r), qverror::InvalidStreamException) << bad;
  }
  try {
    qvmpeg::MpegEncodeToDisplayOrder::CreateInstance()->SafeActivate();
    FAIL();
  } catch (const std::logic_error& e) {
    // The wording itself is checked, so changing the message breaks this test.
    EXPECT_STREQ(e.what(), "Please Connect to Mpeg Video Source");
  }
}

TEST(MpegReorder, DisplayToEncodeTable) {
  struct Case {
    const char* display;
    const char* coded;
  } cases[] = {
      {"I0 B1 B2 P3 B4 B5 P6", "I0 P3 B1 B2 P6 B4 B5"},
      {"B0 B1 I2 B3", "I2 B0 B1"},
      {"I0 B1 B2 P3 B4 B5", "I0 P3 B1 B2"},
      {"It Pb Bt Bb Pt Pb", "It Pb Pt Pb Bt Bb"},
      {"I0 I1 I2", "I0 I1 I2"},
  };
  for (const Case& c : cases) {
    auto r = qvmpeg::MpegDisplayToEncodeOrder::CreateInstance();
    // The pointer's type selects the display-order side of the fake, which is also a coded-order
    // source.
    boost::intrusive_ptr<qvmpeg::MpegDisplayOrderVideoSource> src = Fake(c.display);
    r->Connect(src);
    r->SafeActivate();
    EXPECT_EQ(Drain(*r), c.coded) << c.display;
  }
  auto r = qvmpeg::MpegDisplayToEncodeOrder::CreateInstance();
  // A bottom field with no top field before it cannot form a frame.
  boost::intrusive_ptr<qvmpeg::MpegDisplayOrderVideoSource> src = Fake("I0 Bb Bb");
  r->Connect(src);
  r->SafeActivate();
  EXPECT_THROW(Drain(*r), qverror::InvalidStreamException);
  EXPECT_THROW(qvmpeg::MpegDisplayToEncodeOrder::CreateInstance()->SafeActivate(),
               std::logic_error);
}

// Real streams: timer -> display order must follow the presentation times, and going back
// gives the coded order again.
TEST(MpegReorder, RoundTripOnRealStream) {
  const std::string path = tv3test::EnsureMedia(
      "es_v_reorder.m2v", {"-f", "lavfi", "-i", "testsrc=size=176x144:rate=25:duration=2", "-c:v",
                           "mpeg2video", "-bf", "2", "-g", "12", "-f", "mpeg2video"});
  ASSERT_FALSE(path.empty());
  // Builds a new chain for each pass, because reading a stream uses it up. The parser is activated
  // before the timer that draws on it.
  auto make = [&]() {
    auto parser = qvmpeg::MpegVideoParser::CreateInstance();
    parser->Connect(MakeSource(tv3test::ReadFile(path), 4096));
    auto timer = qvmpeg::MpegVideoTimer::CreateInstance();
    timer->Connect(parser);
    parser->SafeActivate();
    timer->SafeActivate();
    return timer;
  };
  // The first pass records the presentation times in coded order. They serve as the pictures'
  // identities, since no two pictures share one.
  std::vector<int64_t> coded_pts;
  {
    auto t = make();
    while (auto u = t->NextTypedUnit()) coded_pts.push_back(u->GetPTS());
  }
  auto t = make();
  auto e2d = qvmpeg::MpegEncodeToDisplayOrder::CreateInstance();
  e2d->Connect(t);
  e2d->SafeActivate();
  auto d2e = qvmpeg::MpegDisplayToEncodeOrder::CreateInstance();
  d2e->Connect(e2d);
  d2e->SafeActivate();
  ASSERT_TRUE(d2e->GetVideoInfo());
  std::vector<int64_t> back;
  while (auto u = d2e->NextTypedUnit()) back.push_back(u->GetPTS());
  // Trailing B pictures after the last anchor cannot come back; everything before does.
  ASSERT_LE(back.size(), coded_pts.size());
  // The encoder places at most two B pictures between anchors, so no more than two can be missing
  // at the end.
  ASSERT_GT(back.size(), coded_pts.size() - 3);
  EXPECT_TRUE(std::equal(back.begin(), back.end(), coded_pts.begin()));

  auto t2 = make();
  auto e2 = qvmpeg::MpegEncodeToDisplayOrder::CreateInstance();
  e2->Connect(t2);
  e2->SafeActivate();
  // Starts below zero so that a first picture shown at time 0 passes the strict comparison.
  int64_t last = -1;
  size_t n = 0;
  while (auto u = e2->NextTypedUnit()) {
    EXPECT_GT(u->GetPTS(), last);
    last = u->GetPTS();
    ++n;
  }
  // Going to display order loses nothing, because the last held picture is released at the end.
  EXPECT_EQ(n, coded_pts.size());
}

// GOP time codes ------------------------------------------------------------------------

std::vector<uint8_t> GopBytes(int h, int m, int s, int f, bool drop) {
  // The GOP start code, followed by four bytes that are filled in below.
  std::vector<uint8_t> g = {0, 0, 1, 0xB8, 0, 0, 0, 0};
  // From the top, the 25 bits are the drop-frame flag, five bits of hours, six of minutes, a
  // marker bit that is always 1, six of seconds and six of frames.
  const uint32_t tc = (drop ? 1u << 24 : 0) | uint32_t(h) << 19 | uint32_t(m) << 13 | 1u << 12 |
                      uint32_t(s) << 6 | uint32_t(f);
  // For 10:00:00:12 the code is 0x50100C, which shifted becomes 0x28080600, so the bytes are 28 08
  // 06 00. The seven low bits stay zero.
  const uint32_t bits = tc << 7;  // 25 bits at the top of 32
  g[4] = static_cast<uint8_t>(bits >> 24);
  g[5] = static_cast<uint8_t>(bits >> 16);
  g[6] = static_cast<uint8_t>(bits >> 8);
  g[7] = static_cast<uint8_t>(bits);
  return g;
}

// Reads at most count codes and stops early when the source runs dry. Asking for more than the
// pictures can yield therefore makes the size of the result a check on how many codes were
// produced. A semicolon before the frames marks drop-frame counting.
std::vector<std::string> TimeCodes(std::deque<boost::intrusive_ptr<FakePicture>> pics,
                                   qvvideo::Rational rate, size_t count) {
  boost::intrusive_ptr<FakeVideoSource> src(new FakeVideoSource(std::move(pics), rate));
  src->SafeActivate();
  auto tc = qvmpeg::MpegTimecodeSource::CreateInstance();
  tc->Connect(src);
  tc->SafeActivate();
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    auto u = tc->NextTypedUnit();
    if (!u) break;
    char t[32];
    snprintf(t, sizeof t, "%02d:%02d:%02d%c%02d", u->GetHours(), u->GetMinutes(), u->GetSeconds(),
             u->IsDropFrame() ? ';' : ':', u->GetFrames());
    out.push_back(t);
  }
  return out;
}

TEST(MpegTimecodeSource, CountsFieldsFromGopTimeCodes) {
  {  // 25 fps, GOP of 12 at 10:00:00:00, next GOP at 10:00:00:12
    std::deque<boost::intrusive_ptr<FakePicture>> pics;
    for (int g = 0; g < 2; ++g)
      for (int i = 0; i < 12; ++i)
        pics.push_back(
            new FakePicture('I', 3, "x", 2, i == 0 ? 0 : -1,
                            i == 0 ? GopBytes(10, 0, 0, g * 12, false) : std::vector<uint8_t>{}));
    auto tcs = TimeCodes(pics, {25, 1}, 30);
    ASSERT_EQ(tcs.size(), 24u);
    EXPECT_EQ(tcs[0], "10:00:00:00");
    EXPECT_EQ(tcs[11], "10:00:00:11");
    EXPECT_EQ(tcs[12], "10:00:00:12");
    EXPECT_EQ(tcs[23], "10:00:00:23");
  }
  {  // drop frame: 00:00:59;29 then 00:01:00;02
    std::deque<boost::intrusive_ptr<FakePicture>> pics;
    pics.push_back(new FakePicture('I', 3, "x", 2, 0, GopBytes(0, 0, 59, 29, true)));
    pics.push_back(new FakePicture('P', 3, "x"));
    // Only the first picture carries a GOP header, so the second code comes from counting.
    // Drop-frame counting skips frame numbers 00 and 01 at the start of each minute not divisible
    // by ten, hence the step from 59;29 to 02.
    auto tcs = TimeCodes(pics, {30000, 1001}, 5);
    EXPECT_EQ(tcs, (std::vector<std::string>{"00:00:59;29", "00:01:00;02"}));
  }
  {  // 3:2 pulldown: field counts 3 2 3 2 give five codes per four pictures; no GOP: from 0
    std::deque<boost::intrusive_ptr<FakePicture>> pics;
    // Eight pictures alternate three and two fields, 20 fields in all, and two fields make one
    // code, so ten codes result.
    for (int i = 0; i < 8; ++i) pics.push_back(new FakePicture('I', 3, "x", i % 2 ? 2 : 3));
    auto tcs = TimeCodes(pics, {30, 1}, 20);
    EXPECT_EQ(tcs.size(), 10u);
    EXPECT_EQ(tcs.front(), "00:00:00;00");  // 30/1 counts drop-frame until a GOP says not
  }
  {  // field pictures: one code per field pair
    std::deque<boost::intrusive_ptr<FakePicture>> pics;
    for (int i = 0; i < 6; ++i) pics.push_back(new FakePicture('I', i % 2 ? 2 : 1, "x", 1));
    EXPECT_EQ(TimeCodes(pics, {25, 1}, 20).size(), 3u);
  }
  EXPECT_THROW(qvmpeg::MpegTimecodeSource::CreateInstance()->SafeActivate(), std::logic_error);
}

// Real GOP time codes written by ffmpeg.
TEST(MpegTimecodeSource, FfmpegGopTimeCodes) {
  struct Case {
    const char* name;
    const char* rate;
    const char* tc;
    std::vector<std::string> want;  // first code, code after one GOP of 15
  } cases[] = {{"es_v_tc25.m2v", "25", "10:00:00:00", {"10:00:00:00", "10:00:00:15"}},
               {"es_v_tc2997df.m2v", "30000/1001", "00:00:59;20", {"00:00:59;20", "00:01:00;07"}},
               {"es_v_tc2997ndf.m2v", "30000/1001", "01:02:03:04", {"01:02:03:04", "01:02:03:19"}}};
  // In the drop-frame case, counting 15 on from 00:00:59;20 uses frames 20 to 29 for the first ten
  // codes. The next minute then starts at 02, so the code at index 15 is 07. The non-drop case
  // simply goes from 04 to 19.
  for (const Case& c : cases) {
    const std::string path = tv3test::EnsureMedia(
        c.name,
        {"-f", "lavfi", "-i", std::string("testsrc=size=176x144:duration=1.4:rate=") + c.rate,
         "-c:v", "mpeg2video", "-g", "15", "-bf", "2", "-timecode", c.tc, "-f", "mpeg2video"});
    ASSERT_FALSE(path.empty());
    auto parser = qvmpeg::MpegVideoParser::CreateInstance();
    parser->Connect(MakeSource(tv3test::ReadFile(path), 1000));
    parser->SafeActivate();
    auto tc = qvmpeg::MpegTimecodeSource::CreateInstance();
    tc->Connect(parser);
    tc->SafeActivate();
    std::vector<std::string> got;
    while (auto u = tc->NextTypedUnit()) {
      char t[32];
      snprintf(t, sizeof t, "%02d:%02d:%02d%c%02d", u->GetHours(), u->GetMinutes(), u->GetSeconds(),
               u->IsDropFrame() ? ';' : ':', u->GetFrames());
      got.push_back(t);
    }
    // Makes sure that index 15 exists before it is read. At 25 fps, 1.4 s gives about 35 pictures.
    ASSERT_GT(got.size(), 16u) << c.name;
    EXPECT_EQ(got[0], c.want[0]) << c.name;
    EXPECT_EQ(got[15], c.want[1]) << c.name;
  }
}

}  // namespace

namespace {

// Times in ticks of 27 MHz.
struct Stamp {
  int64_t dts, pts, ptt;
};

std::vector<Stamp> Stamps(std::deque<boost::intrusive_ptr<FakePicture>> pics,
                          qvvideo::Rational rate) {
  boost::intrusive_ptr<FakeVideoSource> src(new FakeVideoSource(std::move(pics), rate));
  src->SafeActivate();
  auto timer = qvmpeg::MpegVideoTimer::CreateInstance();
  timer->Connect(src);
  timer->SafeActivate();
  std::vector<Stamp> out;
  while (auto u = timer->NextTypedUnit()) {
    // This has to be an EXPECT: a fatal assertion returns without a value, which does not compile
    // in a function that returns a vector.
    EXPECT_EQ(u->GetTimeFlags(), 7);
    out.push_back({u->GetDTS(), u->GetPTS(), u->GetPTT()});
  }
  return out;
}

TEST(MpegVideoTimer, CodedOrderVector) {
  // One field period at 25 frames per second, 27000000 / 50 ticks.
  const int64_t h = 540000;
  auto s = Stamps(Pictures("I0 P3 B1 B2 P6 B4 B5"), {25, 1});
  ASSERT_EQ(s.size(), 7u);
  const int64_t want[7][2] = {{-2, 0}, {0, 6}, {2, 2}, {4, 4}, {6, 12}, {8, 8}, {10, 10}};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(s[i].dts, want[i][0] * h) << i;
    EXPECT_EQ(s[i].pts, want[i][1] * h) << i;
    EXPECT_EQ(s[i].ptt, s[i].pts + 2 * h) << i;
  }
  // Without B pictures each one waits only for its successor, so presentation trails decoding by
  // exactly one frame, 1080000 ticks.
  auto intra = Stamps(Pictures("I0 I1 I2 I3 I4"), {25, 1});
  ASSERT_EQ(intra.size(), 5u);
  for (int n = 0; n < 5; ++n) {
    EXPECT_EQ(intra[n].dts, (2 * n - 2) * h);
    EXPECT_EQ(intra[n].pts, 2 * n * h);
    EXPECT_EQ(intra[n].ptt, intra[n].pts + 1080000);
  }
}

TEST(MpegVideoTimer, RepeatedFieldsAndDecodeInterval) {
  std::deque<boost::intrusive_ptr<FakePicture>> pics = Pictures("I0 P3");
  pics.push_back(new FakePicture('B', 3, "B1", 3));
  auto s = Stamps(pics, {30000, 1001});
  ASSERT_EQ(s.size(), 3u);
  // The third picture is shown for three fields. At 30000/1001 a field lasts 450450 ticks, so the
  // gap is 1351350.
  EXPECT_EQ(s[2].ptt - s[2].pts, 3 * 1001 * int64_t(27000000) / 60000);

  // vbv_delay 9000 on both of the first pictures, 100000 bytes at 1 Mbit/s: 0.8 s to deliver
  // the first picture is 40 field periods at 25 Hz, so the first I is shown at 38 fields.
  auto header = [](int type) {
    std::vector<uint8_t> b(100000, 0);
    // After the start code come ten bits of temporal reference, left at zero, then three bits of
    // picture type and sixteen of vbv_delay. For type 1 the word is 0x00091940.
    const uint32_t bits = (uint32_t(type) << 19) | (9000u << 3);
    b[2] = 1;
    b[4] = static_cast<uint8_t>(bits >> 24);
    b[5] = static_cast<uint8_t>(bits >> 16);
    b[6] = static_cast<uint8_t>(bits >> 8);
    b[7] = static_cast<uint8_t>(bits);
    return b;
  };
  std::deque<boost::intrusive_ptr<FakePicture>> timed;
  timed.push_back(new FakePicture('I', 3, "I", 2, -1, header(1)));
  timed.push_back(new FakePicture('P', 3, "P", 2, -1, header(2)));
  auto t = Stamps(timed, {25, 1});
  ASSERT_EQ(t.size(), 2u);
  // Decoding starts at field -2 and the second picture is decoded 40 fields later, at 38. That is
  // also when the first picture is shown.
  EXPECT_EQ(t[0].pts, (40 - 2) * int64_t(540000));
  EXPECT_EQ(t[1].pts, t[1].dts + 1080000);
}

// The video timer rejects a zero rate on activation, before any picture is pulled, whereas the
// audio timer reports it with the first unit.
TEST(MpegVideoTimer, ZeroFrameRateIsInvalidStream) {
  boost::intrusive_ptr<FakeVideoSource> src(new FakeVideoSource(Pictures("I0"), {0, 1}));
  src->SafeActivate();
  auto timer = qvmpeg::MpegVideoTimer::CreateInstance();
  timer->Connect(src);
  EXPECT_THROW(timer->SafeActivate(), qverror::InvalidStreamException);
}

}  // namespace
