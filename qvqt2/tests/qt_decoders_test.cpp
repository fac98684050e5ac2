// The import's video decoders on movies that ffmpeg made, each in a graph behind the demuxer's
// compressed branch: frames against ffmpeg's decode in display order, time stamps against
// ffprobe's frame times, the DV facts, time code and captions, and the internal MPEG path with
// the hidden samples of an edit list dropped.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstring>
#include <functional>
#include <map>

#include "platform/quicktime/movie.h"
#include "qt_media.h"
#include "qvdv/dv_parser.h"
#include "qvqt2/exceptions.h"
#include "qvqt2/qt_demuxer.h"
#include "qvqt2/qt_demuxer_branch.h"
#include "qvqt2/qt_video_decoders.h"
#include "qvstream/graph_manager.h"
#include "tv3test/support.h"

namespace {

namespace qt = platform::quicktime;

std::string Movie(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-threads", "1"};
  all.insert(all.end(), args.begin(), args.end());
  return tv3test::EnsureMedia(name, all);
}

std::vector<std::string> Source(const std::string& size, const std::string& rate,
                                const std::string& seconds) {
  return {"-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=" + rate, "-t", seconds};
}

std::string DvMov(const std::string& name, const std::string& size, const std::string& rate,
                  const std::string& pixfmt, const std::string& seconds) {
  std::vector<std::string> args = Source(size, rate, seconds);
  args.insert(args.end(), {"-c:v", "dvvideo", "-pix_fmt", pixfmt});
  return Movie("qtdec_" + name + ".mov", args);
}

// DV with time code in its subcode: made as a raw DV stream, then copied into a movie.
std::string DvTimeCodeMov(const std::string& name, const std::string& size, const std::string& rate,
                          const std::string& pixfmt, const std::string& timecode) {
  std::vector<std::string> args = Source(size, rate, "0.4");
  args.insert(args.end(), {"-f", "lavfi", "-i", "sine=sample_rate=48000", "-t", "0.4", "-c:v",
                           "dvvideo", "-pix_fmt", pixfmt, "-c:a", "pcm_s16le", "-ac", "2",
                           "-timecode", timecode, "-f", "dv"});
  const std::string raw = Movie("qtdec_" + name + ".dv", args);
  return tv3test::EnsureMedia("qtdec_" + name + ".mov", {"-i", raw, "-c", "copy"});
}

// D-10 (IMX) pictures are 720x608; the others are kept small.
std::string MpegMov(const std::string& tag) {
  std::vector<std::string> args = Source(tag == "mx5n" ? "720x608" : "352x288", "25", "0.8");
  args.insert(args.end(), {"-c:v", "mpeg2video", "-bf", "2", "-g", "6", "-flags", "+cgop",
                           "-sc_threshold", "1000000000", "-tag:v", tag});
  return Movie("qtdec_mpeg2_" + tag + ".mov", args);
}

std::string EditedMpegMov() {
  return tv3test::EnsureMedia("qtdec_mpeg2_xdv7_edit.mov",
                              {"-ss", "0.28", "-i", MpegMov("xdv7"), "-c", "copy"});
}

int32_t Fourcc(const char* s) {
  return int32_t(qt::FourCC({s[0], s[1], s[2], s[3], 0}));
}

// The demuxer, its compressed branch for track 1 and what follows it, under one graph manager.
struct Graph {
  qvqt2::QtDemuxerPtr demuxer = qvqt2::QtDemuxer::CreateInstance();
  boost::intrusive_ptr<qvqt2::QtCompressedVideoBranch> branch =
      qvqt2::QtCompressedVideoBranch::CreateInstance(1, 0, 0, 0, -1.0);
  qvstream::GraphManagerPtr manager = qvstream::GraphManager::CreateInstance();
  explicit Graph(const std::string& path) {
    demuxer->Open(path, true);
    branch->SetDemuxer(demuxer);
    manager->Register(demuxer);
    manager->Register(branch);
  }
  ~Graph() { manager->Inactivate(); }
  void Add(const qvstream::ElementPtr& e) { manager->Register(e); }
};

std::vector<uint8_t> Frame(const qvvideo::VideoUnitPtr& u, size_t rowBytes) {
  std::vector<uint8_t> out;
  for (int32_t y = 0; y < u->GetLineCount(); ++y) {
    const uint8_t* row = u->GetData() + size_t(y) * size_t(u->GetStride());
    out.insert(out.end(), row, row + rowBytes);
  }
  return out;
}

// ffprobe's presentation times of the video frames, in the stream's time base. ffprobe shifts
// them by the movie's edit, the stamps carry the media's own times: both are compared from
// their first frame on.
std::vector<int64_t> FrameTimes(const std::string& path) {
  std::vector<int64_t> out;
  for (auto& row : qttest::ProbeCsv({"-select_streams", "v:0", "-show_entries", "frame=pts", path}))
    out.push_back(std::stoll(row[0]));
  return out;
}

// Frames and time stamps pulled in step, as the delivery code pulls them.
struct Pulled {
  std::vector<std::vector<uint8_t>> frames;
  std::vector<qvtimestamp::TimeStampUnitPtr> stamps;
  qvvideo::VideoInfoPtr info;
};
Pulled PullAll(qvqt2::QtVideoDecoder& decoder, qvqt2::QtTimeStampSource* stamps, size_t rowBytes) {
  Pulled p;
  decoder.GetInfo(p.info);
  while (qvvideo::VideoUnitPtr u = decoder.NextTypedUnit()) {
    p.frames.push_back(Frame(u, rowBytes));
    if (stamps) {
      auto s = stamps->NextTypedUnit();
      EXPECT_TRUE(s) << "no time stamp for frame " << p.frames.size();
      p.stamps.push_back(s);
    }
  }
  if (stamps) {
    EXPECT_FALSE(stamps->NextTypedUnit()) << "a time stamp past the last frame";
  }
  return p;
}

void ExpectDecodeEquals(const Pulled& p, const std::string& path, int32_t w, int32_t h,
                        const char* pixfmt, size_t bpp, bool swapPairs = false,
                        bool byField = false) {
  std::vector<std::string> args = {"-f", "rawvideo", "-pix_fmt", pixfmt};
  // Each field converted on its own, then the two woven back together.
  if (byField)
    args.insert(args.begin(), {"-vf", std::string("setfield=tff,separatefields,format=") + pixfmt +
                                          ",weave=first_field=top"});
  auto theirs = qttest::Decode(path, "0:v", args);
  if (swapPairs)
    for (size_t k = 0; k + 1 < theirs.size(); k += 2) std::swap(theirs[k], theirs[k + 1]);
  const size_t size = size_t(w) * size_t(h) * bpp;
  ASSERT_EQ(theirs.size(), size * p.frames.size());
  for (size_t i = 0; i < p.frames.size(); ++i) {
    ASSERT_EQ(p.frames[i].size(), size);
    EXPECT_EQ(std::memcmp(p.frames[i].data(), theirs.data() + i * size, size), 0) << "frame " << i;
  }
}

void ExpectStampsEqualProbe(const Pulled& p, const std::string& path) {
  const std::vector<int64_t> times = FrameTimes(path);
  ASSERT_EQ(p.stamps.size(), times.size());
  for (size_t i = 0; i < times.size(); ++i) {
    ASSERT_TRUE(p.stamps[i]);
    const int64_t base = p.stamps[0]->GetStartTime() - times[0];
    EXPECT_EQ(p.stamps[i]->GetStartTime() - base, times[i]) << i;
    if (i + 1 < times.size()) {
      EXPECT_EQ(p.stamps[i]->GetEndTime() - base, times[i + 1]) << i;
    }
    EXPECT_GT(p.stamps[i]->GetTimeScale(), 0);
  }
}

struct DecoderCase {
  const char* name;
  std::string (*movie)();
  bool async;
  int32_t width, height;
  const char* fourcc;
  const char* ffmpegFormat;
  size_t bpp;
  bool swapPairs = false;  // ffmpeg's Cb Y0 Cr Y1 compared as Y0 Cb Y1 Cr
  bool byField = false;    // interlaced 4:2:0: each field's chroma its own
};

std::string H264() {
  return qttest::MultiTrackMovie();
}
std::string H264Edited() {
  return qttest::EditedMovie();
}
std::string Raw() {
  return qttest::RawMovie();
}
std::string Mpeg2() {
  return qttest::Mpeg2LpcmMovie();
}

// Interlaced 4:2:0 coded as fields, every picture flagged interlaced.
std::string H264Interlaced() {
  std::vector<std::string> args = Source("320x240", "25", "0.6");
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "veryfast", "-flags", "+ildct+ilme",
                           "-x264opts", "tff=1", "-pix_fmt", "yuv420p"});
  return Movie("qtdec_h264_interlaced.mov", args);
}

// 10-bit 4:2:2, eight pixels more than a multiple of sixteen wide, every sample value stirred.
std::string ProRes() {
  std::vector<std::string> args = Source("328x240", "25", "0.6");
  args.insert(args.end(), {"-vf", "noise=alls=40:allf=t", "-c:v", "prores_ks", "-profile:v", "2",
                           "-pix_fmt", "yuv422p10le"});
  return Movie("qtdec_prores_328.mov", args);
}

class DecoderTest : public ::testing::TestWithParam<DecoderCase> {};

// Every frame once, in display order, equal to ffmpeg's decode, each with the frame's time
// stamp; a second run of the same graph gives the same frames again.
TEST_P(DecoderTest, FramesAndTimesEqualFfmpeg) {
  const DecoderCase& c = GetParam();
  const std::string path = c.movie();
  Graph g(path);
  qvqt2::QtVideoDecoderPtr decoder;
  if (c.async)
    decoder = qvqt2::QtVideoDecoderAsync::CreateInstance(c.width, c.height, Fourcc(c.fourcc));
  else
    decoder = qvqt2::QtVideoDecoderSync::CreateInstance(c.width, c.height, Fourcc(c.fourcc));
  decoder->SetSource(g.branch);
  auto stamps = qvqt2::QtTimeStampSource::CreateInstance(1);
  stamps->SetDecoder(decoder);
  g.Add(decoder);
  g.Add(stamps);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    g.manager->Activate();
    Pulled p = PullAll(*decoder, stamps.get(), size_t(c.width) * c.bpp);
    ASSERT_TRUE(p.info);
    EXPECT_EQ(qvvideo::VideoInfoAccess(p.info).GetFrameSize(),
              (qvvideo::FrameSize{c.width, c.height}));
    EXPECT_FALSE(decoder->NextTypedUnit());
    ExpectDecodeEquals(p, path, c.width, c.height, c.ffmpegFormat, c.bpp, c.swapPairs, c.byField);
    ExpectStampsEqualProbe(p, path);
    g.manager->Inactivate();
    // Time stamps are switched on for every run by the time-stamp source.
    stamps->SetDecoder(decoder);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Decoders, DecoderTest,
    ::testing::Values(
        DecoderCase{"AsyncH264Yuvs", H264, true, 320, 240, "yuvs", "yuyv422", 2},
        DecoderCase{"AsyncH264TwoVuy", H264, true, 320, 240, "2vuy", "uyvy422", 2, true},
        DecoderCase{"AsyncH264Bgra", H264, true, 320, 240, "BGRA", "bgra", 4},
        DecoderCase{"AsyncH264Edited", H264Edited, true, 320, 240, "yuvs", "yuyv422", 2},
        DecoderCase{"AsyncH264Interlaced", H264Interlaced, true, 320, 240, "yuvs", "yuyv422", 2,
                    false, true},
        DecoderCase{"AsyncH264InterlacedBgra", H264Interlaced, true, 320, 240, "BGRA", "bgra", 4,
                    false, true},
        DecoderCase{"AsyncMpeg2", Mpeg2, true, 352, 288, "yuvs", "yuyv422", 2},
        DecoderCase{"AsyncProResYuvs", ProRes, true, 328, 240, "yuvs", "yuyv422", 2},
        DecoderCase{"AsyncProResTwoVuy", ProRes, true, 328, 240, "2vuy", "uyvy422", 2, true},
        DecoderCase{"SyncRaw", Raw, false, 64, 48, "yuvs", "yuyv422", 2},
        DecoderCase{"SyncRawBgra", Raw, false, 64, 48, "BGRA", "bgra", 4}),
    [](const auto& info) { return std::string(info.param.name); });

// Offered the consumer's memory for each pull (lines wider than the picture, a guard around
// them), the session decoder writes an intra-only movie's pictures straight there: the unit
// shows that memory, the frames equal ffmpeg's decode, and nothing past the lines is touched.
// Memory of another size is not written: the picture then comes in memory of its own.
TEST(AsyncDecoderTest, PicturesGoStraightIntoTheConsumersMemory) {
  constexpr int32_t kW = 328, kH = 240, kStride = kW * 2 + 24, kGuard = 64;
  constexpr uint8_t kUntouched = 0xA5;
  const std::string path = ProRes();
  Graph g(path);
  auto decoder = qvqt2::QtVideoDecoderAsync::CreateInstance(kW, kH, Fourcc("yuvs"));
  decoder->SetSource(g.branch);
  g.Add(decoder);
  auto* hint = dynamic_cast<qvvideo::PictureMemoryHint*>(decoder.get());
  ASSERT_TRUE(hint);
  g.manager->Activate();
  Pulled p;
  std::vector<uint8_t> memory(size_t(kGuard) * 2 + size_t(kStride) * kH);
  uint8_t* lines = memory.data() + kGuard;
  for (int n = 0;; ++n) {
    std::fill(memory.begin(), memory.end(), kUntouched);
    const bool offered = n != 3;  // one pull offers memory of another size
    hint->SetNextPictureMemory(lines, kStride, offered ? kW : kW / 2, kH);
    qvvideo::VideoUnitPtr u = decoder->NextTypedUnit();
    if (!u) break;
    SCOPED_TRACE(n);
    EXPECT_EQ(u->GetData() == lines, offered);
    if (offered) {
      EXPECT_EQ(u->GetStride(), kStride);
      for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = kW * 2; x < kStride; ++x)
          ASSERT_EQ(lines[size_t(y) * kStride + size_t(x)], kUntouched) << y << " " << x;
    }
    for (int32_t i = 0; i < kGuard; ++i) {
      ASSERT_EQ(memory[size_t(i)], kUntouched);
      ASSERT_EQ(memory[memory.size() - 1 - size_t(i)], kUntouched);
    }
    p.frames.push_back(Frame(u, size_t(kW) * 2));
  }
  EXPECT_EQ(p.frames.size(), 15u);
  ExpectDecodeEquals(p, path, kW, kH, "yuyv422", 2);
}

// A pass-through of the compressed branch that damages one sample, as a corrupt file does.
class DamagingSource : public qvqt2::QtVmuSource {
 public:
  DamagingSource(boost::intrusive_ptr<qvqt2::QtCompressedVideoBranch> b, int damaged)
      : branch_(std::move(b)), damaged_(damaged) {}
  qvqt2::QtVmuInfoPtr GetVmuInfo() override { return branch_->GetVmuInfo(); }
  void GetSources(std::vector<qvstream::ElementPtr>& s) override { s.push_back(branch_); }
  void Activate() override { n_ = 0; }
  void Inactivate() override {}
  void NextUnit(qvstream::MediaUnitPtr& unit) override {
    auto u = branch_->PullAs<qvqt2::QtVideoMediaUnit>();
    unit = u;
    if (!u || n_++ != damaged_) return;
    boost::intrusive_ptr<qvqt2::detail::QtVideoMediaUnitForDecoding> bad(
        new qvqt2::detail::QtVideoMediaUnitForDecoding(16));
    std::memset(bad->GetBuffer(), 0x5A, 16);
    bad->displayTime = u->GetDisplayTime();
    bad->displayDuration = u->GetDisplayDuration();
    bad->timeScale = u->GetTimeScale();
    bad->hasDisplayNumber = u->HasDisplayNumber();
    bad->displayNumber = u->GetDisplayNumber();
    bad->sampleFlags = u->GetSampleFlags();
    bad->vmuInfo = u->GetVmuInfo();
    unit = bad;
  }

 private:
  boost::intrusive_ptr<qvqt2::QtCompressedVideoBranch> branch_;
  int damaged_, n_ = 0;
};

// A sample the decoder cannot decode ends the stream with an error on the pulling thread:
// the frame is never silently lost and the puller never waits for it.
// An intra-only movie's pictures are kept decoded ahead, a few at a time: a lost one is
// found there as well.
TEST(AsyncDecoderTest, ADamagedSampleFailsInsteadOfHanging) {
  struct Movie {
    std::string (*path)();
    int32_t width, height;
    size_t frames;
  };
  for (const Movie& m : {Movie{H264, 320, 240, 50}, Movie{ProRes, 328, 240, 15}})
    for (int damaged : {0, 7, int(m.frames) - 1}) {
      SCOPED_TRACE(testing::Message() << m.width << " " << damaged);
      Graph g(m.path());
      boost::intrusive_ptr<DamagingSource> source(new DamagingSource(g.branch, damaged));
      auto decoder = qvqt2::QtVideoDecoderAsync::CreateInstance(m.width, m.height, Fourcc("yuvs"));
      decoder->SetSource(source);
      g.Add(source);
      g.Add(decoder);
      g.manager->Activate();
      size_t frames = 0;
      bool failed = false;
      try {
        while (decoder->NextTypedUnit()) ++frames;
      } catch (const qvqt2::QTRunTimeException& e) {
        failed = true;
        EXPECT_TRUE(e.GetNumber() == 1016 || e.GetNumber() == 1026) << e.what();
      }
      // The stream never just ends short: it fails, or every frame came (the decoder hid the
      // damage).
      EXPECT_TRUE(failed || frames == m.frames) << "frames " << frames;
      EXPECT_LT(frames, m.frames + 1);
    }
}

TEST(DecoderTest, UnsupportedOutputAndMissingInfoAreRefused) {
  {
    Graph g(qttest::RawMovie());
    auto decoder = qvqt2::QtVideoDecoderSync::CreateInstance(64, 48, Fourcc("ARGB"));
    decoder->SetSource(g.branch);
    g.Add(decoder);
    try {
      g.manager->Activate();
      FAIL() << "ARGB was accepted";
    } catch (const qvqt2::QTInvalidParameterException& e) {
      EXPECT_EQ(e.GetText2(), "1095911234");
    }
  }
  {
    Graph g(qttest::RawMovie());
    auto decoder = qvqt2::QtVideoDecoderAsync::CreateInstance(64, 48, Fourcc("ARGB"));
    decoder->SetSource(g.branch);
    g.Add(decoder);
    EXPECT_THROW(g.manager->Activate(), qvqt2::QTNotSupportException);
  }
  auto lone = qvqt2::QtVideoDecoderAsync::CreateInstance(64, 48, Fourcc("yuvs"));
  EXPECT_THROW(lone->SafeActivate(), qverror::InvalidParameterException);
  auto stamps = qvqt2::QtTimeStampSource::CreateInstance(1);
  stamps->SafeActivate();
  EXPECT_FALSE(stamps->GetNextUnit());
}

// A grid result source that counts how it is used.
class FakeGridSource : public qvipcapp::IpcVideoSource {
 public:
  void ConnectRawSource(const qvstream::ContinuousBufferSourcePtr&) override {}
  void ConnectIpcRawSource(const boost::intrusive_ptr<qvipcapp::IpcRawSource>&) override {}
  void EnableTimeStamps() override { ++enabled; }
  qvtimestamp::TimeStampUnitPtr NextTimeStamp() override {
    ++taken;
    return qvtimestamp::TimeStampUnit::CreateInstance(7, 8, 9);
  }
  void GetInfo(boost::intrusive_ptr<qvvideo::VideoInfo>& info) override { info = nullptr; }
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  void NextUnit(qvstream::MediaUnitPtr& unit) override { unit = nullptr; }
  int enabled = 0, taken = 0;
};

// With both links the decoder's stamps are handed out and the grid source is not read.
TEST(TimeStampSourceTest, TheDecoderLinkWinsOverTheGridLink) {
  boost::intrusive_ptr<FakeGridSource> grid(new FakeGridSource());
  auto stamps = qvqt2::QtTimeStampSource::CreateInstance(1);
  stamps->SetGridSource(grid);
  EXPECT_EQ(grid->enabled, 1);
  stamps->SafeActivate();
  auto s = stamps->NextTypedUnit();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->GetTimeScale(), 9);
  stamps->SafeInactivate();

  Graph g(qttest::RawMovie());
  auto decoder = qvqt2::QtVideoDecoderSync::CreateInstance(64, 48, Fourcc("yuvs"));
  decoder->SetSource(g.branch);
  stamps->SetDecoder(decoder);
  g.Add(decoder);
  g.Add(stamps);
  g.manager->Activate();
  const int taken = grid->taken;
  size_t n = 0;
  while (decoder->NextTypedUnit()) {
    auto t = stamps->NextTypedUnit();
    ASSERT_TRUE(t);
    EXPECT_NE(t->GetTimeScale(), 9);
    ++n;
  }
  EXPECT_FALSE(stamps->NextTypedUnit());
  EXPECT_EQ(grid->taken, taken);
  EXPECT_EQ(n, FrameTimes(qttest::RawMovie()).size());
}

struct DvCase {
  const char* name;
  std::string (*movie)();
  int32_t width, height;
  int32_t frameMode;
};
std::string DvNtsc() {
  return qttest::DvMovie();
}
std::string DvPal() {
  return DvMov("pal", "720x576", "25", "yuv420p", "0.4");
}
// DVCPRO25 PAL: 4:1:1 at 625/50, stored as 'dvpp'.
std::string Dvcpro25() {
  return DvMov("dvpp", "720x576", "25", "yuv411p", "0.4");
}
std::string Dv50() {
  return DvMov("dv50", "720x576", "25", "yuv422p", "0.4");
}
std::string DvHd1080() {
  return DvMov("hd1080", "1440x1080", "25", "yuv422p", "0.2");
}
std::string DvHd720() {
  return DvMov("hd720", "960x720", "60000/1001", "yuv422p", "0.2");
}

class DvDecoderTest : public ::testing::TestWithParam<DvCase> {};

// DV25 PAL and NTSC, DVCPRO50 and DVCPRO HD: the decoded pictures equal ffmpeg's decode, the
// stream facts equal ffprobe's, and every frame has its time stamp and caption unit.
TEST_P(DvDecoderTest, FramesAndFactsEqualFfmpeg) {
  const DvCase& c = GetParam();
  const std::string path = c.movie();
  auto streams = qttest::ProbeStreams(path);
  ASSERT_FALSE(streams.empty());
  EXPECT_EQ(streams[0]["width"], std::to_string(c.width));
  EXPECT_EQ(streams[0]["height"], std::to_string(c.height));
  for (const char* fourcc : {"yuvs", "BGRA"}) {
    SCOPED_TRACE(fourcc);
    Graph g(path);
    auto dv = qvqt2::DVStreamToVideoSource::CreateInstance(TV3_XQEDVH_PATH);
    dv->SetSource(g.branch);
    dv->SetOutputPixelFormat(Fourcc(fourcc));
    auto stamps = qvqt2::QtTimeStampSource::CreateInstance(1);
    stamps->SetDecoder(dv);
    auto captions = qvqt2::QtEIA608Branch::CreateInstance();
    captions->SetSource(dv);
    g.Add(dv);
    g.Add(stamps);
    g.Add(captions);
    g.manager->Activate();
    const bool bgra = std::string(fourcc) == "BGRA";
    Pulled p;
    dv->GetInfo(p.info);
    while (qvvideo::VideoUnitPtr u = dv->NextTypedUnit()) {
      EXPECT_EQ(u->GetRegion(), bgra ? qvvideo::kColorBgra32 : qvvideo::kColorBt601);
      p.frames.push_back(Frame(u, size_t(c.width) * (bgra ? 4 : 2)));
      p.stamps.push_back(stamps->NextTypedUnit());
      auto cc = captions->NextTypedUnit();
      ASSERT_TRUE(cc);
      EXPECT_EQ(cc->GetField1Byte1(), 0x80);
      EXPECT_EQ(cc->GetField2Byte2(), 0x80);
    }
    // At the end every follower ends too instead of waiting.
    EXPECT_FALSE(stamps->NextTypedUnit());
    EXPECT_FALSE(captions->NextTypedUnit());
    EXPECT_FALSE(captions->GetInfo());
    ASSERT_TRUE(p.info);
    qvvideo::VideoInfoAccess info(p.info);
    EXPECT_EQ(info.GetFrameSize(), (qvvideo::FrameSize{c.width, c.height}));
    EXPECT_EQ(info.GetFrameMode(), c.frameMode);
    const std::string rate = streams[0]["r_frame_rate"];
    EXPECT_EQ(std::to_string(info.GetFrameRate().numerator()) + "/" +
                  std::to_string(info.GetFrameRate().denominator()),
              rate);
    ExpectDecodeEquals(p, path, c.width, c.height, bgra ? "bgra" : "yuyv422", bgra ? 4 : 2);
    ExpectStampsEqualProbe(p, path);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, DvDecoderTest,
                         ::testing::Values(DvCase{"Dv25Ntsc", DvNtsc, 720, 480, 1},
                                           DvCase{"Dv25Pal", DvPal, 720, 576, 1},
                                           DvCase{"Dvcpro25Pal", Dvcpro25, 720, 576, 1},
                                           DvCase{"Dvcpro50", Dv50, 720, 576, 1},
                                           DvCase{"DvcproHd1080", DvHd1080, 1440, 1080, 0},
                                           DvCase{"DvcproHd720", DvHd720, 960, 720, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// A consumer that lends its memory gets the picture decoded there, at its own line pitch and
// with the bytes the decoder's own memory gets; memory of another shape, or lent for a pull
// that hands out a picture decoded earlier, is left untouched.
TEST(DvDecoderTest, PicturesGoIntoLentMemoryOfTheirShape) {
  const std::string path = qttest::DvMovie();
  const int32_t width = 720, height = 480, row = width * 2, pitch = row + 64;
  auto decode = [&](const std::function<void(qvqt2::DVStreamToVideoSource&, int)>& before,
                    std::vector<qvvideo::VideoUnitPtr>* units) {
    Graph g(path);
    auto dv = qvqt2::DVStreamToVideoSource::CreateInstance(TV3_XQEDVH_PATH);
    dv->SetSource(g.branch);
    dv->SetOutputPixelFormat(Fourcc("yuvs"));
    g.Add(dv);
    g.manager->Activate();
    std::vector<std::vector<uint8_t>> frames;
    for (int n = 0;; ++n) {
      before(*dv, n);
      qvvideo::VideoUnitPtr u = dv->NextTypedUnit();
      if (!u) break;
      frames.push_back(Frame(u, size_t(row)));
      if (units) units->push_back(u);
    }
    return frames;
  };
  const auto own = decode([](qvqt2::DVStreamToVideoSource&, int) {}, nullptr);
  ASSERT_GE(own.size(), 4u);
  // Frame 2 is lent memory one line short: it is not used.
  std::vector<std::vector<uint8_t>> lent(own.size() + 1,
                                         std::vector<uint8_t>(size_t(pitch) * height, 0xA5));
  std::vector<qvvideo::VideoUnitPtr> units;
  const auto got = decode(
      [&](qvqt2::DVStreamToVideoSource& dv, int n) {
        auto* hint = dynamic_cast<qvvideo::PictureMemoryHint*>(&dv);
        ASSERT_TRUE(hint);
        hint->SetNextPictureMemory(lent[size_t(n)].data(), pitch, width,
                                   n == 2 ? height - 1 : height);
      },
      &units);
  ASSERT_EQ(got, own);
  for (size_t n = 0; n < units.size(); ++n) {
    SCOPED_TRACE(n);
    // The first picture was decoded when the graph started, before any memory was lent.
    const bool used = n != 0 && n != 2;
    EXPECT_EQ(units[n]->GetData() == lent[n].data(), used);
    if (!used) {
      EXPECT_EQ(lent[n], std::vector<uint8_t>(lent[n].size(), 0xA5));
      continue;
    }
    EXPECT_EQ(units[n]->GetStride(), pitch);
    for (int32_t y = 0; y < height; ++y) {
      const uint8_t* pad = lent[n].data() + size_t(y) * pitch + row;
      ASSERT_EQ(std::vector<uint8_t>(pad, pad + 64), std::vector<uint8_t>(64, 0xA5)) << y;
    }
  }
}

// The decoder takes as many threads as the process has cores; pinned to one it decodes on
// its own thread, with the pictures of all cores.
TEST(DvDecoderTest, OneCoreGivesThePicturesOfAllCores) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "needs two cores to compare with";
  const auto decode = [] {
    Graph g(qttest::DvMovie());
    auto dv = qvqt2::DVStreamToVideoSource::CreateInstance(TV3_XQEDVH_PATH);
    dv->SetSource(g.branch);
    dv->SetOutputPixelFormat(Fourcc("yuvs"));
    g.Add(dv);
    g.manager->Activate();
    std::vector<std::vector<uint8_t>> frames;
    while (qvvideo::VideoUnitPtr u = dv->NextTypedUnit()) frames.push_back(Frame(u, 720 * 2));
    return frames;
  };
  const auto every = decode();
  ASSERT_TRUE(tv3test::PinToFirstCore(all));
  const auto pinned = decode();
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  ASSERT_FALSE(every.empty());
  EXPECT_EQ(pinned, every);
}

// Time code written into the DV subcode comes out frame by frame; the drop-frame flag follows
// the 525/60 system. The DV parser reads the same frames' class, system and audio facts.
TEST(DvDecoderTest, TimeCodeAndAudioFactsEqualWhatWasWritten) {
  struct Case {
    const char* name;
    const char* size;
    const char* rate;
    const char* pixfmt;
    const char* timecode;
    int h, m, s, f;
    int framesPerSecond;
    bool system525;
  };
  for (const Case& c :
       {Case{"tc_pal", "720x576", "25", "yuv420p", "10:20:30:12", 10, 20, 30, 12, 25, false},
        Case{"tc_ntsc", "720x480", "30000/1001", "yuv411p", "01:02:03;04", 1, 2, 3, 4, 30, true}}) {
    SCOPED_TRACE(c.name);
    const std::string path = DvTimeCodeMov(c.name, c.size, c.rate, c.pixfmt, c.timecode);
    Graph g(path);
    auto dv = qvqt2::DVStreamToVideoSource::CreateInstance(TV3_XQEDVH_PATH);
    dv->SetSource(g.branch);
    dv->SetOutputPixelFormat(Fourcc("2vuy"));
    auto tc = qvqt2::QtTimeCodeBranch::CreateInstance();
    tc->SetSource(dv);
    g.Add(dv);
    g.Add(tc);
    g.manager->Activate();
    int n = 0;
    while (qvvideo::VideoUnitPtr u = dv->NextTypedUnit()) {
      EXPECT_EQ(u->GetRegion(), qvvideo::kColorBt601);
      auto t = tc->NextTypedUnit();
      ASSERT_TRUE(t) << n;
      const int f = c.f + n;
      EXPECT_EQ(t->GetHours(), c.h);
      EXPECT_EQ(t->GetMinutes(), c.m);
      EXPECT_EQ(t->GetSeconds(), c.s + f / c.framesPerSecond);
      EXPECT_EQ(t->GetFrames(), f % c.framesPerSecond) << n;
      EXPECT_EQ(t->IsDropFrame(), c.system525);
      ++n;
    }
    EXPECT_EQ(size_t(n), FrameTimes(path).size());
    EXPECT_FALSE(tc->NextTypedUnit());
    g.manager->Inactivate();

    // The parser over the same samples: the audio the raw stream carried is described.
    Graph pg(path);
    auto parser = qvdv::DvParser::CreateInstance(TV3_XQEDVH_PATH);
    parser->SetSource(pg.branch);
    pg.Add(parser);
    pg.manager->Activate();
    qvdv::DvUnitInfoPtr info = parser->GetInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->GetVmuInfo()->IsSystem525(), c.system525);
    EXPECT_EQ(info->GetVmuInfo()->GetDvClass(), 0);
    ASSERT_TRUE(info->HasAudio());
    std::map<std::string, std::string> audio;
    for (auto& s : qttest::ProbeStreams(path))
      if (s["codec_type"] == "audio") audio = s;
    EXPECT_EQ(std::to_string(info->GetAmuInfo()->GetSampleRate()), audio["sample_rate"]);
    EXPECT_EQ(std::to_string(info->GetAmuInfo()->GetChannels()), audio["channels"]);
    EXPECT_EQ(info->GetAmuInfo()->GetChannelMask(), 3);
    int frames = 0;
    while (parser->NextTypedUnit()) ++frames;
    EXPECT_EQ(frames, n);
  }
}

TEST(DvDecoderTest, RefusesForeignOutputAndMissingModule) {
  EXPECT_THROW(qvqt2::DVStreamToVideoSource::CreateInstance(tv3test::MediaDir() + "/none/x.dll"),
               qvqt2::QTRunTimeException);
  {
    // Samples that are no DV: the first frame is refused at activation.
    Graph g(qttest::RawMovie());
    auto dv = qvqt2::DVStreamToVideoSource::CreateInstance(TV3_XQEDVH_PATH);
    dv->SetSource(g.branch);
    dv->SetOutputPixelFormat(Fourcc("yuvs"));
    g.Add(dv);
    try {
      g.manager->Activate();
      FAIL() << "raw video was taken for DV";
    } catch (const qvqt2::QTRunTimeException& e) {
      EXPECT_EQ(e.GetNumber(), 1016);
      EXPECT_NE(std::string(e.what()).find("Can not get DV info"), std::string::npos);
    }
  }
  Graph g(DvPal());
  auto dv = qvqt2::DVStreamToVideoSource::CreateInstance(TV3_XQEDVH_PATH);
  dv->SetSource(g.branch);
  dv->SetOutputPixelFormat(Fourcc("raw "));
  g.Add(dv);
  try {
    g.manager->Activate();
    FAIL() << "raw output was accepted";
  } catch (const qvqt2::QTInvalidParameterException& e) {
    EXPECT_EQ(e.GetText2(), "1918990112");
  }
}

// IMX, HDV and XDCAM HD tracks through the media library's MPEG decoder: every shown picture in
// display order, equal to ffmpeg's decode; with an edit list the hidden samples are dropped.
TEST(MpegPathTest, PicturesEqualFfmpegAndHiddenSamplesAreDropped) {
  std::vector<std::string> paths = {MpegMov("hdv3"), MpegMov("xdv7"), MpegMov("mx5n"),
                                    EditedMpegMov()};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    Graph g(path);
    auto pre = qvqt2::QtVideoInternalMpegPreParser::CreateInstance();
    pre->SetSource(g.branch);
    auto decoder = qvmpeg::PulldownMpegVideoDecoder::CreateInstance(TV3_XQEMPEG_PATH);
    decoder->Connect(pre);
    auto after = qvqt2::QtVideoInternalMpegAfterDecoder::CreateInstance(pre);
    after->SetSource(decoder);
    g.Add(pre);
    g.Add(decoder);
    g.Add(after);
    g.manager->Activate();
    const std::vector<uint8_t> yuv =
        qttest::Decode(path, "0:v", {"-f", "rawvideo", "-pix_fmt", "yuv420p"});
    auto streams = qttest::ProbeStreams(path);
    const size_t w = std::stoul(streams[0]["width"]), h = std::stoul(streams[0]["height"]);
    const size_t luma = w * h, frame = luma * 3 / 2;
    size_t n = 0;
    while (qvvideo::VideoUnitPtr u = after->NextTypedUnit()) {
      if ((n + 1) * frame <= yuv.size()) {
        size_t diff = 0;
        for (size_t y = 0; y < h; ++y)
          for (size_t x = 0; x < w; ++x)
            diff += u->GetData()[y * size_t(u->GetStride()) + 2 * x] != yuv[n * frame + y * w + x];
        EXPECT_EQ(diff, 0u) << "picture " << n;
      }
      ++n;
    }
    EXPECT_EQ(n, yuv.size() / frame);
    EXPECT_TRUE(after->GetVideoInfo());
  }
}

TEST(MpegPathTest, PreParserAnswersEachNumberOnce) {
  Graph g(MpegMov("xdv7"));
  auto pre = qvqt2::QtVideoInternalMpegPreParser::CreateInstance();
  pre->SetSource(g.branch);
  g.Add(pre);
  g.manager->Activate();
  size_t samples = 0;
  while (auto u = pre->NextTypedUnit()) ++samples;
  EXPECT_EQ(samples, qttest::ProbePackets(MpegMov("xdv7"), "v:0").size());
  for (uint64_t k = 1; k <= samples; ++k) EXPECT_TRUE(pre->TakeDisplayFlag(k)) << k;
  try {
    pre->TakeDisplayFlag(1);
    FAIL() << "a number was answered twice";
  } catch (const qvqt2::QTRunTimeException& e) {
    EXPECT_EQ(e.GetNumber(), 1019);
    EXPECT_NE(std::string(e.what()).find("The frame order is mixed up"), std::string::npos);
  }
}

}  // namespace
