// What the VOB builder hands the authoring module, seen through a stand-in module that keeps
// it: the video and audio records from the streams' infos, the header, the call order, the
// repeat mode's low byte, every supplied byte, the progress words, and how the module's
// results come back to the puller.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "info_video.h"
#include "orvex_probe.h"
#include "platform/module_loader.h"
#include "qverror/exceptions.h"
#include "qvmpeg/ac3.h"
#include "qvmpeg/mpeg_audio.h"
#include "qvmpeg/mpeg_video.h"
#include "qvmpeg/vob_builder.h"
#include "tv3test/stream_doubles.h"
#include "tv3test/support.h"

namespace {

using boost::intrusive_ptr;

// Runs a VOB builder against a probe library and compares what the probe recorded with expected
// numbers. The library is loaded once and kept in a static, and the builder is created from the
// same path, so the checks read the state that the build wrote. Each case resets that state,
// connects one video and one audio source, activates, pulls units until null, inactivates and only
// then checks. The state outlives a case, so without the reset a case would start with the records
// of the one before.
OrvexProbeState& Probe() {
  static std::unique_ptr<platform::LoadedModule> module;
  if (!module) {
    std::string error;
    module = platform::LoadedModule::Load(TV3_ORVEX_PROBE_PATH, &error);
  }
  auto fn = module->Function<OrvexProbeState* (*)()>("OrvexProbe_State");
  return *fn();
}

// The result is set after the assignment because the fresh state would overwrite it, and before
// the builder runs.
void ResetProbe(uint32_t result = 0) {
  Probe() = OrvexProbeState();
  Probe().build_result = result;
}

// A video info with chosen rate, size, aspect code and frame mode; no pictures.
class Info : public qvmpeg::MpegVideoInfo {
 public:
  // Only the type, rate, aspect code and frame mode vary; the other getters are fixed so that the
  // checks can compare them with constants.
  Info(int type, qvvideo::Rational rate, int aspect, int mode)
      : type_(type), rate_(rate), aspect_(aspect), mode_(mode) {}
  int GetStreamType() const override { return type_; }
  int GetBitRate() const override { return 6000000; }
  int GetBufferSize() const override { return 229376; }
  qvvideo::FrameSize GetFrameSize() const override { return {704, 480}; }
  qvvideo::Rational GetFrameRate() const override { return rate_; }
  int GetAspectRatioCode() const override { return aspect_; }
  int GetVbvBufferSize() const override { return 229376; }
  bool IsVariableBitRate() const override { return false; }
  int GetProfileAndLevel() const override { return 8; }
  int GetFrameMode() const override { return mode_; }
  int GetChromaFormat() const override { return 0; }

 private:
  int type_;
  qvvideo::Rational rate_;
  int aspect_, mode_;
};

using Video = vobtest::InfoOnlyVideo;

// The encoder options fix what the audio record must show: 48000 Hz, 128000 bit/s and one channel,
// which MPEG audio codes as mode 3.
std::string Mp2() {
  return tv3test::EnsureMedia("vob_rec_mono.mp2",
                              {"-f", "lavfi", "-i", "sine=sample_rate=48000:duration=1", "-ac", "1",
                               "-c:a", "mp2", "-b:a", "128k", "-f", "mp2"});
}
std::string Ac3() {
  return tv3test::EnsureMedia("vob_rec_51.ac3",
                              {"-f", "lavfi", "-i", "sine=sample_rate=48000:duration=1", "-ac", "6",
                               "-c:a", "ac3", "-b:a", "448k", "-f", "ac3"});
}

// Returns the parser already activated, so callers hand it straight to the builder.
template <class P>
intrusive_ptr<P> Parse(intrusive_ptr<P> parser, const std::string& path) {
  parser->Connect(tv3test::MakeSource(tv3test::ReadFile(path), 1000));
  parser->SafeActivate();
  return parser;
}

// The folder must outlast the builder, so callers declare their TempDir first and it is destroyed
// last.
intrusive_ptr<qvmpeg::VobBuilder> Builder(const std::string& folder) {
  auto b = qvmpeg::VobBuilder::CreateInstance(TV3_ORVEX_PROBE_PATH);
  b->SetDuration(0);
  b->SetProjectDir(folder);
  return b;
}

TEST(VobBuilderRecords, VideoRecordFromTheStreamInfo) {
  // The first four fields go into Info; the rest are the values expected in the module's record.
  struct Case {
    int type;
    qvvideo::Rational rate;
    int aspect, mode;
    int64_t d100ns;
    uint32_t d90k;
    int ax, ay, order, format;
  };
  // Durations are units per second times denominator over numerator, cut to an integer: for
  // 30000/1001, 10000000 * 1001 / 30000 gives 333666 and 90000 * 1001 / 30000 gives 3003. Frame
  // modes 0, 1 and 2 map to field orders 1, 3 and 2. The aspect code depends on the type: code 2
  // is 4:3 for type 2 but 16:9 for type 1.
  const Case cases[] = {
      {2, {30000, 1001}, 3, 2, 333666, 3003, 16, 9, 2, 2},
      {2, {25, 1}, 2, 1, 400000, 3600, 4, 3, 3, 2},
      {2, {25, 1}, 3, 0, 400000, 3600, 16, 9, 1, 2},
      {1, {25, 1}, 8, 0, 400000, 3600, 4, 3, 1, 1},  // MPEG-1 4:3 codes are 8 and 12
      {1, {25, 1}, 12, 0, 400000, 3600, 4, 3, 1, 1},
      {1, {25, 1}, 2, 0, 400000, 3600, 16, 9, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.aspect);
    tv3test::TempDir dir;
    ResetProbe();
    auto b = Builder(dir.path());
    b->SetVideoSource(new Video(new Info(c.type, c.rate, c.aspect, c.mode)));
    b->SetMpegAudioSource(Parse(qvmpeg::MpegAudioParser::CreateInstance(), Mp2()));
    b->SafeActivate();
    // Progress units are dropped here; pulling to the null is what carries the build to its end.
    while (b->GetNextUnit()) {
    }
    b->SafeInactivate();
    const auto& v = Probe().video;
    EXPECT_EQ(v.format, c.format);
    EXPECT_EQ(v.stream_id, 0xE0);
    EXPECT_EQ(v.width, 704);
    EXPECT_EQ(v.height, 480);
    EXPECT_EQ(v.bit_rate, 6000000);
    EXPECT_EQ(v.frame_duration_100ns, c.d100ns);
    EXPECT_EQ(v.frame_duration_90k, c.d90k);
    EXPECT_EQ(v.aspect_x, c.ax);
    EXPECT_EQ(v.aspect_y, c.ay);
    EXPECT_EQ(v.constant56, 2);
    EXPECT_EQ(v.constant60, 2);
    EXPECT_EQ(v.field_order, c.order);
    // The raw code travels beside the ratio worked out from it, so code 12 arrives as 12 along
    // with 4:3.
    EXPECT_EQ(v.aspect_code, c.aspect);
    EXPECT_EQ(Probe().header_size, sizeof(qvmpeg::OrvexVideoObject));
    EXPECT_EQ(Probe().header_kind, 3u);
    EXPECT_EQ(Probe().trailer, -1);
    // An exact match, so a missing, repeated or reordered call fails.
    EXPECT_STREQ(Probe().calls, "ISRBT");
    // No repeat mode was set in this test, so this is the builder's default.
    EXPECT_EQ(Probe().repeat_mode, 0u);
  }
}

TEST(VobBuilderRecords, AudioRecordsOfTheThreeFormats) {
  tv3test::TempDir dir;
  {
    // Each format has its own block, so the first builder is gone before the probe is reset for
    // the second.
    ResetProbe();
    auto b = Builder(dir.path());
    b->SetVideoSource(new Video(new Info(2, {25, 1}, 3, 2)));
    b->SetMpegAudioSource(Parse(qvmpeg::MpegAudioParser::CreateInstance(), Mp2()));
    b->SafeActivate();
    while (b->GetNextUnit()) {
    }
    b->SafeInactivate();
    const auto& a = Probe().audio;
    EXPECT_EQ(a.format, 0);
    EXPECT_EQ(a.stream_id, 0xC0);
    EXPECT_EQ(a.substream_id, 0);
    EXPECT_EQ(a.sample_rate, 48000);
    EXPECT_EQ(a.channels, 1);  // single channel mode
    EXPECT_EQ(a.mode, 3);
    EXPECT_EQ(a.bit_rate, 128000);
    EXPECT_EQ(a.constant20, 1);
    EXPECT_EQ(a.constant24, 2);
    // Every byte of the stream reached the module.
    EXPECT_EQ(Probe().audio_bytes, tv3test::ReadFile(Mp2()).size());
  }
  {
    ResetProbe();
    auto b = Builder(dir.path());
    b->SetVideoSource(new Video(new Info(2, {25, 1}, 3, 2)));
    b->SetAc3Source(Parse(qvmpeg::Ac3Parser::CreateInstance(), Ac3()));
    b->SetRepeatMode(0x101);  // only the low byte goes on
    b->SafeActivate();
    while (b->GetNextUnit()) {
    }
    b->SafeInactivate();
    const auto& a = Probe().audio;
    EXPECT_EQ(a.format, 1);
    // AC-3 travels in private stream 1, so the substream number is needed to identify it, unlike
    // the MPEG audio above with its own stream id.
    EXPECT_EQ(a.stream_id, 0xBD);
    EXPECT_EQ(a.substream_id, 0x80);
    EXPECT_EQ(a.sample_rate, 48000);
    EXPECT_EQ(a.channels, 6);  // 3/2 with LFE
    // Code 7 means three front and two rear channels; the LFE channel makes the six counted above.
    EXPECT_EQ(a.acmod, 7);
    EXPECT_EQ(a.bit_rate, 448000);
    EXPECT_EQ(a.constant20, 0);
    // 0x101 & 0xFF is 1; passing the whole value on would give 257.
    EXPECT_EQ(Probe().repeat_mode, 1u);
    EXPECT_EQ(Probe().audio_bytes, tv3test::ReadFile(Ac3()).size());
  }
}

// The module's results as the puller sees them; progress words pass through in order.
TEST(VobBuilderRecords, ModuleResultsBecomeThePullersFailures) {
  struct Case {
    uint32_t result;
    const char* kind;
    const char* text;
  };
  // 112 and 5 are the Windows codes for a full disk and denied access, and each has its own
  // exception. The last value is neither, so it arrives as a stream error with the code in hex in
  // its text.
  const Case cases[] = {
      {0, "end", ""},
      {112, "disk full", "[VobBuilder::NextUnit] diskfull"},
      {5, "access denied", "[VobBuilder::NextUnit] access denied"},
      {0xA0000006, "stream", "[VobBuilder::NextUnit] detect Orvex error: 0xa0000006, OVX Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    tv3test::TempDir dir;
    ResetProbe(c.result);
    auto b = Builder(dir.path());
    b->SetVideoSource(new Video(new Info(2, {25, 1}, 3, 2)));
    b->SetMpegAudioSource(Parse(qvmpeg::MpegAudioParser::CreateInstance(), Mp2()));
    b->SafeActivate();
    // Stays "end" when nothing is thrown, so a failure that never reaches the puller shows up as a
    // wrong kind.
    std::string kind = "end", text;
    try {
      // The cast gives null for a missing unit or one of another type, and the assertion then
      // leaves the test before the words are read.
      auto u = boost::dynamic_pointer_cast<qvmpeg::VobProgressUnit>(b->GetNextUnit());
      ASSERT_TRUE(u);
      EXPECT_EQ(u->GetWord1(), 10u);
      EXPECT_EQ(u->GetWord5(), 14u);
      while (b->GetNextUnit()) {
      }
    } catch (const qverror::DiskFullException& e) {
      kind = "disk full";
      text = e.GetMessage();
    } catch (const qverror::AccessDeniedException& e) {
      kind = "access denied";
      text = e.GetMessage();
    } catch (const qverror::InvalidStreamException& e) {
      kind = "stream";
      text = e.GetMessage();
    }
    // Stands outside the try so that the builder is also shut down after an exception, before the
    // probe is read.
    b->SafeInactivate();
    EXPECT_EQ(kind, c.kind);
    // Compares only the leading part, so the message may continue after it.
    EXPECT_EQ(text.substr(0, std::string(c.text).size()), c.text);
    EXPECT_EQ(Probe().progress_answer, 1);
    EXPECT_EQ(std::string(Probe().folder), dir.path());
  }
}

}  // namespace
