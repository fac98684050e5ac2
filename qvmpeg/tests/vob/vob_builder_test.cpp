// The VOB builder over the authoring module: ffmpeg-made elementary streams through the real
// parsers become a DVD-Video folder that libdvdread reads; the limits, folder handling and
// failures of the build surface on the pulling thread as the element's exceptions.
#include "qvmpeg/vob_builder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "dvd_probe.h"
#include "info_video.h"
#include "qverror/exceptions.h"
#include "qvmpeg/ac3.h"
#include "qvmpeg/mpeg_audio.h"
#include "qvmpeg/mpeg_video.h"
#include "tv3test/stream_doubles.h"
#include "tv3test/support.h"

namespace {

using boost::intrusive_ptr;

// Three seconds of test picture at a constant rate: target, maximum and minimum bit rate are all
// the same value. That gives 75 frames at 25 per second, or 90 at 30000/1001, where the last one
// starts at 2.97 s. The tests below count on this length.
std::string Video(bool pal, const std::string& rate = "5M") {
  // Standard and rate are both part of the name, as in vob_pal_5M.m2v, so that a second variant
  // such as 9900k does not share a file with the first.
  const std::string name = std::string("vob_") + (pal ? "pal" : "ntsc") + "_" + rate + ".m2v";
  return tv3test::EnsureMedia(name, {"-f",
                                     "lavfi",
                                     "-i",
                                     pal ? "testsrc=size=720x576:rate=25:duration=3"
                                         : "testsrc=size=720x480:rate=30000/1001:duration=3",
                                     "-c:v",
                                     "mpeg2video",
                                     "-pix_fmt",
                                     "yuv420p",
                                     "-b:v",
                                     rate,
                                     "-maxrate",
                                     rate,
                                     "-minrate",
                                     rate,
                                     "-bufsize",
                                     "1835k",
                                     "-g",
                                     pal ? "15" : "12",
                                     "-bf",
                                     "2",
                                     "-aspect",
                                     "16:9",
                                     "-f",
                                     "mpeg2video"});
}
std::string Mp2() {
  return tv3test::EnsureMedia(
      "vob_tone.mp2", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=3",
                       "-ac", "2", "-c:a", "mp2", "-b:a", "192k", "-f", "mp2"});
}
// The rate serves both as encoder argument and as part of the file name. The sound has six
// channels, which the AC-3 case later expects to find in the title's audio attributes.
std::string Ac3(const std::string& rate) {
  return tv3test::EnsureMedia(
      "vob_tone_" + rate + ".ac3",
      {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=3", "-ac", "6", "-c:a",
       "ac3", "-b:a", rate, "-f", "ac3"});
}
// Headerless samples: 3 s of 48 kHz stereo at 2 bytes a sample make 576,000 bytes. Nothing in the
// file tells its format, so PcmInfo has to state it.
std::string Lpcm() {
  return tv3test::EnsureMedia(
      "vob_tone.s16be", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=3",
                         "-ac", "2", "-f", "s16be"});
}

// Connects first and activates second, then returns the parser already active. The two audio
// helpers below keep the same order.
intrusive_ptr<qvmpeg::MpegVideoSource> VideoParser(const std::string& path) {
  auto parser = qvmpeg::MpegVideoParser::CreateInstance();
  parser->Connect(tv3test::MakeSource(tv3test::ReadFile(path), 4096));
  parser->SafeActivate();
  return parser;
}
intrusive_ptr<qvmpeg::MpegAudioSource> Mp2Parser(const std::string& path) {
  auto parser = qvmpeg::MpegAudioParser::CreateInstance();
  parser->Connect(tv3test::MakeSource(tv3test::ReadFile(path), 4096));
  parser->SafeActivate();
  return parser;
}
intrusive_ptr<qvmpeg::Ac3Source> Ac3Parser(const std::string& path) {
  auto parser = qvmpeg::Ac3Parser::CreateInstance();
  parser->Connect(tv3test::MakeSource(tv3test::ReadFile(path), 4096));
  parser->SafeActivate();
  return parser;
}

// DVD LPCM as the VOB-PCM encoder hands it out: big-endian sample blocks with the stream info.
class PcmInfo : public qvmpeg::VobPcmInfo {
 public:
  PcmInfo(int rate, int channels, int bits) : rate_(rate), channels_(channels), bits_(bits) {}
  int GetStreamType() const override { return 0x801; }
  // Uncompressed, so the rate is the plain product: 48000 * 2 * 16 = 1,536,000 bit/s. The total
  // rate test relies on this figure.
  int GetBitRate() const override { return rate_ * channels_ * bits_; }
  int GetBufferSize() const override { return 4096; }
  int GetSampleRate() const override { return rate_; }
  int GetChannels() const override { return channels_; }
  int GetBitsPerSample() const override { return bits_; }

 private:
  int rate_, channels_, bits_;
};

class PcmUnit : public qvmpeg::VobPcmUnit {
 public:
  PcmUnit(std::vector<uint8_t> b, intrusive_ptr<qvmpeg::VobPcmInfo> info)
      : bytes_(std::move(b)), info_(std::move(info)) {}
  // The interface asks for a writable pointer from a const method, hence the cast. The pointer is
  // into bytes_ and is good only as long as the unit lives.
  uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(bytes_.data()); }
  uint32_t GetSize() const override { return static_cast<uint32_t>(bytes_.size()); }
  // Flags and times are the same for each block, so the stamps say nothing about where in the
  // stream a block belongs.
  int GetTimeFlags() const override { return 1; }
  int64_t GetPTS() const override { return 0; }
  int64_t GetDTS() const override { return 0; }
  int64_t GetPTT() const override { return 0; }
  intrusive_ptr<qvmpeg::VobPcmInfo> GetInfo() const override { return info_; }

 private:
  std::vector<uint8_t> bytes_;
  intrusive_ptr<qvmpeg::VobPcmInfo> info_;
};

// Serves a byte run in blocks of up to 4000 bytes, with empty units in between, and signals the
// end with a null unit. Activate does not rewind, so an instance delivers its bytes once.
class PcmSource : public qvmpeg::VobPcmSource {
 public:
  PcmSource(std::vector<uint8_t> bytes, intrusive_ptr<qvmpeg::VobPcmInfo> info)
      : bytes_(std::move(bytes)), info_(std::move(info)) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  void Activate() override {}
  void Inactivate() override {}
  void GetInfo(intrusive_ptr<qvmpeg::MpegElmInfo>& info) override { info = info_; }
  void NextUnit(intrusive_ptr<qvstream::MediaUnit>& out) override {
    out.reset();
    // Tested before the call is counted, so once the bytes are used up each further pull gives
    // null and an empty block can no longer appear.
    if (pos_ >= bytes_.size()) return;
    // An empty block now and then: it must not read as the end of the stream.
    if (++count_ % 7 == 0) {
      // Each seventh counted call lands here. pos_ stays where it is, so the next call carries on
      // with the bytes that were due and none are lost.
      out = new PcmUnit({}, info_);
      return;
    }
    // 4000 bytes are 1000 stereo samples of 16 bits, so a block does not split a sample. The
    // 576,000 bytes of the test tone make 144 full blocks; with another length the last one is
    // shorter.
    const size_t n = std::min<size_t>(4000, bytes_.size() - pos_);
    out =
        new PcmUnit(std::vector<uint8_t>(bytes_.begin() + pos_, bytes_.begin() + pos_ + n), info_);
    pos_ += n;
  }

 private:
  std::vector<uint8_t> bytes_;
  intrusive_ptr<qvmpeg::VobPcmInfo> info_;
  size_t pos_ = 0;
  int count_ = 0;
};

// The arguments change only what the info claims; the bytes come from the same 48 kHz, 16-bit
// stereo file whatever is passed.
intrusive_ptr<PcmSource> LpcmSource(int rate = 48000, int channels = 2, int bits = 16) {
  intrusive_ptr<PcmSource> s(
      new PcmSource(tv3test::ReadFile(Lpcm()), new PcmInfo(rate, channels, bits)));
  s->SafeActivate();
  return s;
}

// A video source with a chosen bit rate and no pictures, for the checks made before a build.
class StillVideoInfo : public qvmpeg::MpegVideoInfo {
 public:
  // Only the bit rate can be chosen. The other answers are fixed and describe a 720 x 576 stream
  // at 25 frames per second, with a buffer of 229,376 bytes (1,835,008 bits).
  explicit StillVideoInfo(int rate) : rate_(rate) {}
  int GetStreamType() const override { return 2; }
  int GetBitRate() const override { return rate_; }
  int GetBufferSize() const override { return 229376; }
  qvvideo::FrameSize GetFrameSize() const override { return {720, 576}; }
  qvvideo::Rational GetFrameRate() const override { return {25, 1}; }
  int GetAspectRatioCode() const override { return 2; }
  int GetVbvBufferSize() const override { return 229376; }
  bool IsVariableBitRate() const override { return false; }
  int GetProfileAndLevel() const override { return 8; }
  int GetFrameMode() const override { return 2; }
  int GetChromaFormat() const override { return 0; }

 private:
  int rate_;
};

class StillVideo : public vobtest::InfoOnlyVideo {
 public:
  // The new info goes straight into the base class's intrusive pointer, which owns it from then
  // on.
  explicit StillVideo(int rate) : InfoOnlyVideo(new StillVideoInfo(rate)) {}
};

intrusive_ptr<qvmpeg::VobBuilder> Builder() {
  return qvmpeg::VobBuilder::CreateInstance(TV3_ORVEX_PATH);
}

// PAL video with MPEG audio into project_dir, length from the streams, not yet active.
intrusive_ptr<qvmpeg::VobBuilder> PalMp2Builder(const std::string& project_dir) {
  auto b = Builder();
  b->SetVideoSource(VideoParser(Video(true)));
  b->SetMpegAudioSource(Mp2Parser(Mp2()));
  // Zero is a valid setting, but the call itself cannot be dropped: Activate throws a logic_error
  // when no duration was ever set.
  b->SetDuration(0);
  b->SetProjectDir(project_dir);
  return b;
}

// Pulls the builder to its end; the progress units it handed out.
std::vector<intrusive_ptr<qvmpeg::VobProgressUnit>> PullAll(qvmpeg::VobBuilder& b) {
  // Stops at the first null unit. An exception from the build passes through to the caller, and
  // the units collected up to then are lost with it.
  std::vector<intrusive_ptr<qvmpeg::VobProgressUnit>> got;
  while (auto u = b.GetNextUnit()) {
    auto p = boost::dynamic_pointer_cast<qvmpeg::VobProgressUnit>(u);
    // EXPECT and not ASSERT, because the fatal form returns without a value and so cannot be used
    // in a function that returns one. The test below skips a unit of the wrong type after it has
    // been reported.
    EXPECT_TRUE(p);
    if (p) got.push_back(p);
  }
  return got;
}

// The failure NextUnit raises, as its class and text.
template <class E>
std::string PullFailure(qvmpeg::VobBuilder& b) {
  // The expected class is caught first, and only its bare message is returned. Another
  // std::exception gets a prefix and a clean end gives "no failure", so a caller comparing texts
  // sees in the output what happened instead.
  try {
    PullAll(b);
  } catch (const E& e) {
    return e.GetMessage();
  } catch (const std::exception& e) {
    return std::string("other exception: ") + e.what();
  }
  return "no failure";
}

// One row of the format test: what to feed in, and what the finished title must report about it.
struct SetCase {
  const char* name;
  bool pal;
  int audio;  // 0 MPEG, 1 LPCM, 2 AC-3
  // Compared with the audio_format field of the title set's information file, whose codes are
  // listed at dvdprobe::Title.
  int dvd_format;
  int channels;
  // Looked for as a part of ffprobe's codec list, which also names the video stream.
  const char* ffprobe_audio;
};

class VobBuilderSetTest : public ::testing::TestWithParam<SetCase> {};

// Builds a whole title, then reads it back three ways: through libdvdread for the attributes,
// through the sector walk of CheckNavigation, and through ffprobe for codecs and lengths.
TEST_P(VobBuilderSetTest, BuildsATitleDvdReadersOpen) {
  const SetCase& c = GetParam();
  tv3test::TempDir dir;
  auto b = Builder();
  b->SetVideoSource(VideoParser(Video(c.pal)));
  if (c.audio == 0) b->SetMpegAudioSource(Mp2Parser(Mp2()));
  if (c.audio == 1) b->SetVobPcmSource(LpcmSource());
  if (c.audio == 2) b->SetAc3Source(Ac3Parser(Ac3("448k")));
  b->SetDuration(0);
  b->SetProjectDir(dir.path() + "/project");  // made by the build
  ASSERT_NO_THROW(b->SafeActivate());
  const auto progress = PullAll(*b);
  // The builder is stopped before the folder is read, so the checks below look at a build that is
  // over.
  b->SafeInactivate();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()->GetWord1(), 3u);
  // These are the frame counts of the clips: 3 * 25 = 75, and 90 for NTSC, since 3 s hold 89.9
  // frame periods and the last, partial one still has its frame.
  EXPECT_EQ(progress.back()->GetWord2(), c.pal ? 75u : 90u);
  EXPECT_EQ(progress.back()->GetWord5(), 1u);
  // Neighbouring reports may be equal; only a step backwards fails.
  for (size_t i = 1; i < progress.size(); ++i)
    EXPECT_GE(progress[i]->GetWord3(), progress[i - 1]->GetWord3());

  const dvdprobe::Title t = dvdprobe::ReadTitle(dir.path() + "/project");
  ASSERT_TRUE(t.opened) << t.error;
  EXPECT_EQ(t.titles, 1);
  EXPECT_EQ(t.chapters, 1);
  // The tolerance is just over one frame: 0.040 s for PAL and 0.0334 s for NTSC, whose 90 frames
  // really last 3.003 s.
  EXPECT_NEAR(t.seconds, 3.0, c.pal ? 0.041 : 0.034);
  EXPECT_EQ(t.audio_format, c.dvd_format);
  EXPECT_EQ(t.audio_channels, c.channels);
  EXPECT_EQ(t.video_format, c.pal ? 1 : 0);
  const std::string video_ts = dir.path() + "/project/VIDEO_TS";
  // An empty string means that all checks held. Otherwise the comparison prints the first rule
  // that was broken, often with its VOBU number.
  EXPECT_EQ(dvdprobe::CheckNavigation(dvdprobe::ReadTitleVobs(video_ts), t), "");
  std::string streams;
  tv3test::Run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                video_ts + "/VTS_01_1.VOB"},
               &streams);
  EXPECT_NE(streams.find("mpeg2video"), std::string::npos) << streams;
  EXPECT_NE(streams.find(c.ffprobe_audio), std::string::npos) << streams;
  const double frame = c.pal ? 0.04 : 1001.0 / 30000;
  EXPECT_NEAR(dvdprobe::Span(video_ts + "/VTS_01_1.VOB", "v:0"), 3.0, frame);
  // Coded sound ends on a whole audio frame, not at exactly 3 s. With 1536 samples in an AC-3
  // frame, 144,000 samples need 93.75 frames, so 94 frames run to 3.008 s. One video frame of
  // tolerance covers this.
  EXPECT_NEAR(dvdprobe::Span(video_ts + "/VTS_01_1.VOB", "a:0"), 3.0, frame);
}

// Three pairings cover both television standards and all three sound inputs without running each
// combination. The last argument names the cases; GoogleTest wants such names unique and free of
// spaces.
INSTANTIATE_TEST_SUITE_P(Formats, VobBuilderSetTest,
                         ::testing::Values(SetCase{"NtscMpegAudio", false, 0, 2, 2, "mp2"},
                                           SetCase{"PalLpcm", true, 1, 4, 2, "pcm_dvd"},
                                           SetCase{"NtscAc3", false, 2, 0, 6, "ac3"}),
                         [](const ::testing::TestParamInfo<SetCase>& i) {
                           return std::string(i.param.name);
                         });

// Each builder lacks just one setting, so the message tells which check fired. The second has no
// video source either, which shows that the folder is checked before a missing video could be
// reported.
TEST(VobBuilder, ActivateChecksDurationThenFolder) {
  auto b = Builder();
  b->SetVideoSource(new StillVideo(5000000));
  b->SetProjectDir("/tmp/x");
  try {
    b->Activate();
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "[VobBuilder::Activate] SetDuration has not been called.");
  }
  auto b2 = Builder();
  b2->SetDuration(0);
  try {
    b2->Activate();
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "[VobBuilder::Activate] SetProjectDir has not been called.");
  }
}

TEST(VobBuilder, TotalRateLimitOfTenPointEight) {
  struct Case {
    int video;
    bool lpcm;
    bool passes;
    const char* value;
  };
  // The first two rows sit on either side of the limit: exactly 10,800,000 passes and one bit more
  // fails, though the text still reads 10.8 after rounding. With LPCM's 1,536,000 added, 9,800,000
  // becomes 11,336,000 and is shown as 11.3, while 9,000,000 becomes 10,536,000 and passes.
  const Case cases[] = {{10800000, false, true, ""},
                        {10800001, false, false, "10.8 Mbps"},
                        {9800000, true, false, "11.3 Mbps"},
                        {9000000, true, true, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.video);
    tv3test::TempDir dir;
    auto b = Builder();
    b->SetVideoSource(new StillVideo(c.video));
    // Without this the builder has no sound at all, and activation still succeeds. A missing sound
    // track comes to light only when the build runs, as the next test shows.
    if (c.lpcm) b->SetVobPcmSource(LpcmSource());
    b->SetDuration(0);
    b->SetProjectDir(dir.path());
    if (c.passes) {
      EXPECT_NO_THROW(b->SafeActivate());
      // Stopped without a pull, since the video source has no pictures to build from.
      b->SafeInactivate();
      continue;
    }
    try {
      b->SafeActivate();
      // Records the failure and goes on, so the remaining rows still run; FAIL would leave the
      // test here.
      ADD_FAILURE() << "activated";
    } catch (const qverror::InvalidParameterException& e) {
      EXPECT_EQ(e.GetParameterName(), "total bitrate");
      EXPECT_EQ(e.GetValue(), c.value);
      EXPECT_EQ(e.GetMessage(), "total bitrate exceeds the limit(10.8)");
    }
  }
}

// Each case spoils one thing in an otherwise good setup. Activation must succeed, and the error
// has to come out of NextUnit with both the module's code and a readable reason.
TEST(VobBuilder, FailuresOfTheBuildReachThePuller) {
  struct Case {
    const char* name;
    std::function<void(qvmpeg::VobBuilder&, const std::string&)> arrange;
    const char* text;    // part of the InvalidStreamException's message
    const char* reason;  // what the module's code means, for the user
  };
  const std::vector<Case> cases = {
      {"no audio input", [](qvmpeg::VobBuilder& b, const std::string& d) { b.SetProjectDir(d); },
       "detect Orvex error: 0xa0000007, OVX Error.", "needs a sound track"},
      {"multiplexed rate above 10.08 Mbit/s",
       [](qvmpeg::VobBuilder& b, const std::string& d) {
         // 9.9 Mbit/s of video and 192 kbit/s of sound make 10.092 Mbit/s. That is under the 10.8
         // checked at activation but over the 10.08 of the build, so the failure arises in the
         // right place.
         b.SetVideoSource(VideoParser(Video(true, "9900k")));
         b.SetMpegAudioSource(Mp2Parser(Mp2()));
         b.SetProjectDir(d);
       },
       "detect Orvex error: 0xa0000006, OVX Error", "above DVD-Video's 10.08 Mbit/s"},
      {"AC-3 above 448 kbit/s",
       [](qvmpeg::VobBuilder& b, const std::string& d) {
         // 5 Mbit/s of video plus 640 kbit/s stays far below both total limits, which leaves the
         // AC-3 rate as the only thing to refuse.
         b.SetAc3Source(Ac3Parser(Ac3("640k")));
         b.SetProjectDir(d);
       },
       "detect Orvex error: 0xa0000008, OVX Error", "AC-3 rate is above 448 kbit/s"},
      {"folder under a file",
       [](qvmpeg::VobBuilder& b, const std::string& d) {
         // A regular file stands where a parent folder is needed, so the system cannot create
         // anything beneath it, whoever runs the test.
         tv3test::WriteFile(d + "/file", "x", 1);
         b.SetMpegAudioSource(Mp2Parser(Mp2()));
         b.SetProjectDir(d + "/file/project");
       },
       "detect Orvex error: 0xa0000003, OVX Error", "cannot be created"},
      {"relative folder without a base folder",
       [](qvmpeg::VobBuilder& b, const std::string&) {
         b.SetMpegAudioSource(Mp2Parser(Mp2()));
         // SetBaseDir is left out on purpose: a relative name must be refused, not resolved
         // against the working directory.
         b.SetProjectDir("project");
       },
       "detect Orvex error: 0xa0000003, OVX Error", "cannot be created"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tv3test::TempDir dir;
    auto b = Builder();
    b->SetVideoSource(VideoParser(Video(true)));
    b->SetDuration(0);
    // Runs after the common settings so that a case can replace them, as the one with the 9900k
    // video does.
    c.arrange(*b, dir.path());
    ASSERT_NO_THROW(b->SafeActivate());
    const std::string message = PullFailure<qverror::InvalidStreamException>(*b);
    EXPECT_NE(message.find(c.text), std::string::npos) << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    b->SafeInactivate();
    // The build must not leave a main information file behind, since its presence would make the
    // folder look like a finished disc.
    EXPECT_NE(::access((dir.path() + "/VIDEO_TS/VIDEO_TS.IFO").c_str(), F_OK), 0);
  }
}

// The module takes the folder in the plug-in interface's single-byte code page: a name it can
// carry is built as given, one it cannot is refused rather than built under a mangled name.
TEST(VobBuilder, FolderNamesTravelInTheSingleByteCodePage) {
  struct Case {
    const char* code_page;  // "" is the default, the locale's UTF-8
    const char* folder;
    bool builds;
  };
  // The accented letters are two-byte UTF-8 sequences. The literals are split after them because a
  // hex escape takes in every hex digit that follows: without the break, the "a" of "ance" and the
  // "e" of "el" would become part of the escape.
  for (const Case& c : {Case{"WINDOWS-1252",
                             "Caf\xc3\xa9 s\xc3\xa9"
                             "ance",
                             true},
                        Case{"WINDOWS-1252", "\xe6\x98\xa0\xe7\x94\xbb", false},
                        Case{"",
                             "\xe6\x98\xa0\xe7\x94\xbb Z\xc3\xaf"
                             "el",
                             true}}) {
    SCOPED_TRACE(c.folder);
    // The authoring module keeps its own text layer: both read the code page from the
    // environment.
    setenv("TRANSVUE_ANSI_CODEPAGE", c.code_page, 1);
    // Clears the variable at the end of each round, also when an exception leaves the loop. It is
    // declared before the folder and the builder, so it is destroyed after them and the setting
    // holds for the builder's whole life.
    struct Restore {
      ~Restore() { unsetenv("TRANSVUE_ANSI_CODEPAGE"); }
    } restore;
    tv3test::TempDir dir;
    auto b = PalMp2Builder(dir.path() + "/" + c.folder);
    b->SafeActivate();
    if (c.builds) {
      PullAll(*b);
      // Opened under the original UTF-8 name, so a folder created under a converted or altered
      // name would not be found.
      EXPECT_TRUE(dvdprobe::ReadTitle(dir.path() + "/" + c.folder).opened);
    } else {
      EXPECT_NE(PullFailure<qverror::InvalidStreamException>(*b).find("0xa0000003"),
                std::string::npos);
    }
    b->SafeInactivate();
  }
}

TEST(VobBuilder, FullDiskIsADiskFullFailureAndLeavesNoFinishedSet) {
  tv3test::TempDir dir;
  ASSERT_EQ(::mkdir((dir.path() + "/VIDEO_TS").c_str(), 0755), 0);
  // On Linux, /dev/full accepts being opened but fails writes with "no space left". Linking the
  // first VOB's name to it produces a full disk without filling one; VIDEO_TS has to exist
  // beforehand to hold the link.
  ASSERT_EQ(::symlink("/dev/full", (dir.path() + "/VIDEO_TS/VTS_01_1.VOB").c_str()), 0);
  auto b = PalMp2Builder(dir.path());
  b->SafeActivate();
  EXPECT_EQ(PullFailure<qverror::DiskFullException>(*b), "[VobBuilder::NextUnit] diskfull");
  b->SafeInactivate();
  // All four information and backup files must be absent, so that a reader cannot take the broken
  // set for a complete one.
  for (const char* name : {"VIDEO_TS.IFO", "VIDEO_TS.BUP", "VTS_01_0.IFO", "VTS_01_0.BUP"})
    EXPECT_NE(::access((dir.path() + "/VIDEO_TS/" + name).c_str(), F_OK), 0) << name;
}

// A folder the process may not write into: a read-only one for an ordinary user; for root,
// who writes anywhere, a folder of the kernel's own file system.
TEST(VobBuilder, UnwritableFolderIsAccessDenied) {
  tv3test::TempDir dir;
  std::string folder = dir.path() + "/locked";
  ASSERT_EQ(::mkdir(folder.c_str(), 0555), 0);
  // Permission bits do not stop root, so the read-only folder would prove nothing there.
  if (::geteuid() == 0) {
    folder = "/sys/kernel";
    struct stat st {};
    // The order matters: errno is read only after mkdir has failed. A missing folder, a mkdir that
    // works or an error other than EPERM all mean this system cannot stage the case, and the test
    // is skipped.
    if (::stat(folder.c_str(), &st) != 0 || ::mkdir((folder + "/VIDEO_TS").c_str(), 0755) == 0 ||
        errno != EPERM)
      GTEST_SKIP() << "no folder here refuses root";
  }
  auto b = PalMp2Builder(folder);
  b->SafeActivate();
  try {
    PullAll(*b);
    ADD_FAILURE() << "built";
  } catch (const qverror::AccessDeniedException& e) {
    // The message and GetFileName both name the project folder as it was set, not the VIDEO_TS
    // folder below it.
    EXPECT_EQ(e.GetMessage(), "[VobBuilder::NextUnit] access denied: " + folder);
    EXPECT_EQ(e.GetFileName(), folder);
  }
  b->SafeInactivate();
  ::chmod((dir.path() + "/locked").c_str(), 0755);
}

TEST(VobBuilder, RelativeFolderIsTakenUnderTheBaseFolder) {
  tv3test::TempDir dir;
  auto b = Builder();
  b->SetVideoSource(VideoParser(Video(true)));
  b->SetMpegAudioSource(Mp2Parser(Mp2()));
  b->SetDuration(0);
  b->SetBaseDir(dir.path() + "/out");
  // "disc" is never created: the name is reduced to "movie" under the base folder, which the build
  // also has to make itself.
  b->SetProjectDir("disc/../movie");
  b->SafeActivate();
  PullAll(*b);
  b->SafeInactivate();
  // Symbolic links in the path to the temporary folder are resolved here too, so that the
  // comparison with GetProjectDir is between two canonical paths.
  const std::string expected =
      std::filesystem::weakly_canonical(dir.path() + "/out/movie").string();
  EXPECT_EQ(b->GetProjectDir(), expected);
  EXPECT_TRUE(dvdprobe::ReadTitle(expected).opened);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // Confirms that the relative name did not also produce a folder in the process's working
  // directory.
  EXPECT_NE(::access((std::string(cwd) + "/movie").c_str(), F_OK), 0);
}

TEST(VobBuilder, StoppingThePullerStopsTheBuild) {
  tv3test::TempDir dir;
  auto b = PalMp2Builder(dir.path());
  b->SafeActivate();
  // Waiting for one progress unit makes sure the build is really under way before it is stopped.
  ASSERT_TRUE(b->GetNextUnit());
  b->SafeInactivate();  // closes the queue: the next progress report ends the build
  EXPECT_NE(::access((dir.path() + "/VIDEO_TS/VIDEO_TS.IFO").c_str(), F_OK), 0);
  // A pull on a stopped builder must return null and not wait for a build that no longer reports.
  EXPECT_FALSE(b->GetNextUnit());
}

TEST(VobBuilder, PullsAfterTheEndStayAtTheEnd) {
  tv3test::TempDir dir;
  auto b = PalMp2Builder(dir.path());
  b->SafeActivate();
  PullAll(*b);
  EXPECT_FALSE(b->GetNextUnit());  // returns at once instead of waiting forever
  b->SafeInactivate();
}

TEST(VobBuilder, MissingOrIncompleteModuleIsRefusedAtCreation) {
  try {
    // The refusal comes from CreateInstance, before any source or folder is set.
    qvmpeg::VobBuilder::CreateInstance("/nonexistent/orvex.dll");
    FAIL();
  } catch (const qverror::ModuleNotAvailableException& e) {
    EXPECT_EQ(e.GetMessage(),
              "Orvex.dll or its dependent libraries are not found at /nonexistent/orvex.dll");
    EXPECT_EQ(e.GetModuleName(), "/nonexistent/orvex.dll");
  }
  try {
    // This path leads to a module that can be loaded but lacks an expected function, so it gets a
    // different message from a file that is not there.
    qvmpeg::VobBuilder::CreateInstance(TV3_ORVEX_PARTIAL_PATH);
    FAIL();
  } catch (const qverror::ModuleNotAvailableException& e) {
    EXPECT_EQ(e.GetMessage(), std::string("Orvex.dll doesn't have expected exported function: ") +
                                  TV3_ORVEX_PARTIAL_PATH);
  }
}

// The sound is set before the video, yet the video must be listed first: the order belongs to the
// builder, not to the sequence of calls. The count of two shows that unset inputs leave no empty
// entries.
TEST(VobBuilder, SourcesInTheirOrder) {
  auto b = Builder();
  intrusive_ptr<qvmpeg::MpegVideoSource> v(new StillVideo(1));
  auto pcm = LpcmSource();
  b->SetVobPcmSource(pcm);
  b->SetVideoSource(v);
  std::vector<qvstream::ElementPtr> sources;
  b->GetSources(sources);
  ASSERT_EQ(sources.size(), 2u);
  // Both sides are compared as Element pointers, because the address of a base part may differ
  // from that of the whole object.
  EXPECT_EQ(sources[0].get(), static_cast<qvstream::Element*>(v.get()));
  EXPECT_EQ(sources[1].get(), static_cast<qvstream::Element*>(pcm.get()));
}

}  // namespace
