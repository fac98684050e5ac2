// The plug-in through the test host: program streams with raw private-stream-1 audio, format
// answers and refusals, stops and restarts while delivering, destruction mid-run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ffmpeg_args.h"
#include "host_fixture.h"
#include "tpihost/host.h"
#include "tv3test/support.h"
#ifdef VNTSRC302_HAVE_SAF_MAKER
#include "saf_maker.h"
#endif

namespace {

std::string Ts302m() {
  return tv3test::EnsureMedia(
      "import_more_302m.ts",
      importtest::VideoSmpte302mTsArgs(
          "testsrc=size=176x144:rate=25:duration=3",
          "aevalsrc=0.5*sin(300*2*PI*t)|0.4*sin(500*2*PI*t)|0.3*sin(700*2*PI*t)|"
          "0.2*sin(900*2*PI*t)|0.1*sin(1100*2*PI*t)|0.1*sin(1300*2*PI*t):s=48000:d=3",
          {"-c:v", "mpeg2video", "-flags", "+ilme+ildct", "-top", "1"}, 16));
}

class ImportHostMore : public importtest::ImportHostTest {};

#ifdef VNTSRC302_HAVE_SAF_MAKER
TEST_F(ImportHostMore, ProgramStreamWithRawPrivateStreamAudioOpens) {
  const qvmpegrd_test::SafArchive saf =
      qvmpegrd_test::MakeSaf(qvmpegrd_test::SafVideo(), qvmpegrd_test::SafOptions());
  tv3test::TempDir tmp;
  const std::string ps = tmp.File("raw302m.mpg");
  ASSERT_TRUE(tv3test::WriteFile(ps, saf.mpeg.data(), saf.mpeg.size()));
  ASSERT_EQ(host_.OpenSource(inst_, ps), 0);
  TPIStreamFormat audio{};
  ASSERT_EQ(host_.GetOutputFormat(inst_, 1, &audio), 0);
  EXPECT_EQ(uint32_t{audio.audio.sample_rate}, 48000u);
  TPIStreamFormat video{};
  ASSERT_EQ(host_.GetOutputFormat(inst_, 0, &video), 0);
  EXPECT_EQ(video.video.width, 176);
}
#endif

TEST_F(ImportHostMore, FormatAnswersAndRefusals) {
  const std::string ts = Ts302m();
  ASSERT_FALSE(ts.empty());
  ASSERT_EQ(host_.OpenSource(inst_, ts), 0);
  TPIStreamFormat video{}, audio{}, none{};
  ASSERT_EQ(host_.GetOutputFormat(inst_, 0, &video), 0);
  ASSERT_EQ(host_.GetOutputFormat(inst_, 1, &audio), 0);
  EXPECT_EQ(host_.GetOutputFormat(inst_, 0, &none, 1), 2);
  EXPECT_EQ(host_.GetOutputFormat(inst_, 2, &none), 2);
  // Interlaced, top field first: code 2 with the field-order flag.
  EXPECT_EQ(video.video.field_order, 2u);
  EXPECT_TRUE(video.video.flags & TPI_VF_FIELD_ORDER);
  EXPECT_EQ(uint32_t{audio.audio.channels}, 6u);
  EXPECT_EQ(uint32_t{audio.audio.speaker_mask}, 0x3Fu);
  EXPECT_EQ(uint32_t{audio.audio.sample_count}, 0u);
  TPIStreamFormat wrong = video;
  wrong.video.pixel_type = TPI_PIXEL_BGRA32;
  EXPECT_EQ(host_.SetOutputFormat(inst_, wrong), 2);
  wrong = audio;
  wrong.audio.sample_rate = 44100;
  EXPECT_EQ(host_.SetOutputFormat(inst_, wrong), 2);
  EXPECT_EQ(host_.SetOutputFormat(inst_, video), 0);
  EXPECT_EQ(host_.SetOutputFormat(inst_, audio), 0);
  TPIStreamInfo info{};
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_GET_STREAM_INFO, 0, tpihost::Host::Arg(&info)), 0);
  EXPECT_STREQ(info.name, "SMPTE 302m File Importer");
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_GET_STREAM_INFO, 2, tpihost::Host::Arg(&info)), 2);
  // No delivery ran yet: stop has nothing to wait for.
  EXPECT_EQ(host_.Execute(inst_, TPI_CMD_STOP, 0), 2);
}

// Audio packets after the scanned start whose data header is damaged: every one becomes
// silence of its length; the rest of the sound, the duration and the delivery are those of
// the clean stream.
class ImportHostDamaged : public importtest::ImportHostTest {};

TEST_F(ImportHostDamaged, DamagedAudioPacketsAfterTheStartBecomeSilence) {
  struct Case {
    const char* what;
    bool (*pick)(size_t n);  // which of the packets after the middle
    void (*spoil)(uint8_t* aes3_header);
  } cases[] = {
      {"one packet with audio_packet_size 0xFFFF", [](size_t n) { return n == 7; },
       [](uint8_t* h) { h[0] = h[1] = 0xFF; }},
      {"every third packet with a reserved width", [](size_t n) { return n % 3 == 0; },
       [](uint8_t* h) { h[3] |= 0x30; }},
  };
  const std::string ts = Ts302m();
  ASSERT_FALSE(ts.empty());
  tv3test::TempDir tmp;
  const std::string ref = tmp.File("ref.raw");
  ASSERT_EQ(0, tv3test::Run({"ffmpeg", "-v", "error", "-i", ts, "-map", "0:a", "-c:a", "pcm_s16le",
                             "-f", "s16le", ref}));
  const std::vector<uint8_t> clean = tv3test::ReadFile(ref);
  host_.SetTextNotification(TPI_HOST_WARNING);
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = tv3test::ReadFile(ts);
    size_t spoiled = 0, seen = 0;
    for (size_t at = bytes.size() / 2 / 188 * 188; at + 188 <= bytes.size(); at += 188) {
      uint8_t* p = &bytes[at];
      const int pid = ((p[1] & 0x1F) << 8) | p[2];
      if (p[0] != 0x47 || pid != 0x101 || !(p[1] & 0x40)) continue;
      size_t payload = 4;
      if (p[3] & 0x20) payload += 1 + p[4];
      if (payload + 9 >= 188) continue;
      const size_t aes3 = payload + 9 + p[payload + 8];
      if (aes3 + 4 > 188 || !c.pick(seen++)) continue;
      c.spoil(p + aes3);
      ++spoiled;
    }
    ASSERT_GT(spoiled, 0u);
    const std::string bad = tmp.File("spoiled" + std::to_string(round++) + ".ts");
    ASSERT_TRUE(tv3test::WriteFile(bad, bytes.data(), bytes.size()));

    const uintptr_t inst = host_.CreateInstance();
    const int r = host_.OpenSource(inst, bad);
    ASSERT_EQ(r, 0) << host_.ErrorText(inst, r);
    TPISourceInfo info{};
    ASSERT_EQ(host_.GetSourceInfo(inst, &info), 0);
    EXPECT_NEAR(double(info.duration) / 27000000, 3.0, 0.1);
    TPIStreamFormat audio{};
    ASSERT_EQ(host_.GetOutputFormat(inst, 1, &audio), 0);
    ASSERT_EQ(uint32_t{audio.audio.bits_per_sample}, 16u);
    host_.ClearRecords();
    host_.UseDefaultFormats(inst);
    ASSERT_EQ(host_.Deliver(inst), 0);
    for (const auto& st : host_.Statuses()) EXPECT_NE(st.type, TPI_STATUS_ERROR) << st.index;
    EXPECT_EQ(host_.Statuses().back().type, TPI_STATUS_FINISHED);
    std::vector<uint8_t> got;
    for (const auto& s : host_.Samples(1)) got.insert(got.end(), s.data.begin(), s.data.end());
    ASSERT_EQ(got.size(), clean.size());
    const size_t block = 1920 * 6 * 2;
    size_t silent = 0;
    for (size_t at = 0; at < got.size(); at += block) {
      const size_t n = std::min(block, got.size() - at);
      if (std::memcmp(&got[at], &clean[at], n) == 0) continue;
      ASSERT_TRUE(std::all_of(&got[at], &got[at] + n, [](uint8_t b) { return b == 0; })) << at;
      ++silent;
    }
    EXPECT_EQ(silent, spoiled);
    // The host's log hears of it once, at the end of the run, with the time of the first
    // (the packets spoiled lie in the second half of the 3 s).
    const std::vector<std::string> warnings = host_.NotificationTexts(TPI_HOST_WARNING);
    ASSERT_EQ(warnings.size(), 1u);
    const std::string head =
        spoiled == 1 ? "1 damaged sound packet was replaced by silence, at "
                     : std::to_string(spoiled) +
                           " damaged sound packets were replaced by silence, the first at ";
    ASSERT_EQ(warnings[0].rfind(head, 0), 0u) << warnings[0];
    const double at = std::stod(warnings[0].substr(head.size()));
    EXPECT_GT(at, 1.4);
    EXPECT_LT(at, 3.0);
    EXPECT_EQ(warnings[0].substr(warnings[0].size() - 3), " s.");
    host_.DestroyInstance(inst);
  }
}

TEST_F(ImportHostMore, RestartStopAndDestroyWhileDelivering) {
  const std::string ts = Ts302m();
  ASSERT_FALSE(ts.empty());
  ASSERT_EQ(host_.OpenSource(inst_, ts), 0);
  host_.UseDefaultFormats(inst_);
  ASSERT_EQ(host_.SetCallbacks(inst_), 0);
  host_.SetSampleDelay(std::chrono::milliseconds(2));
  // A second start while the first run delivers stops that run first.
  ASSERT_EQ(host_.Start(inst_), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_EQ(host_.Start(inst_), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(host_.Stop(inst_), 0);
  // Destroyed in the middle of a run: the delivery thread is stopped, nothing leaks.
  ASSERT_EQ(host_.Start(inst_), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(host_.DestroyInstance(inst_), 0);
  inst_ = 0;
}

// The engine turns off each stream no target of the job takes (a null descriptor) before the
// start. Such a stream is neither demultiplexed nor decoded: with no MPEG video codec in the
// codec folder a run for the sound alone still delivers every sound sample as a full run
// does, while a run that takes the pictures cannot even start.
TEST_F(ImportHostMore, StreamsTurnedOffAreNeitherDemultiplexedNorDecoded) {
  const std::string ts = Ts302m();
  ASSERT_FALSE(ts.empty());
  ASSERT_EQ(host_.OpenSource(inst_, ts), 0);
  TPIStreamFormat video{}, audio{};
  ASSERT_EQ(host_.GetOutputFormat(inst_, 0, &video), 0);
  ASSERT_EQ(host_.GetOutputFormat(inst_, 1, &audio), 0);
  ASSERT_EQ(host_.SetOutputFormat(inst_, video), 0);
  ASSERT_EQ(host_.SetOutputFormat(inst_, audio), 0);
  host_.KeepVideoData(false);
  ASSERT_EQ(host_.Deliver(inst_), 0);
  const std::vector<tpihost::Delivered> all_pictures = host_.Samples(0);
  const std::vector<tpihost::Delivered> all_sound = host_.Samples(1);
  ASSERT_EQ(all_pictures.size(), 75u);
  ASSERT_FALSE(all_sound.empty());

  tv3test::TempDir no_codecs;
  struct Case {
    bool pictures, sound, codecs;
    bool starts;
  };
  const Case cases[] = {
      {false, true, false, true}, {true, false, false, false}, {true, true, false, false},
      {true, false, true, true},  {false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "pictures " << c.pictures << ", sound " << c.sound << ", codecs " << c.codecs);
    host_.SetConfigString(TPI_CFGCHAR_PLUGINDIR, c.codecs ? VNTSRC302_CODEC_DIR : no_codecs.path());
    // As the engine sends it: the stream's format, or null for a stream no target takes.
    ASSERT_EQ(
        host_.Execute(inst_, TPI_CMD_SET_OUTPUT_STREAM, 0, c.pictures ? host_.Arg(&video) : 0), 0);
    ASSERT_EQ(host_.Execute(inst_, TPI_CMD_SET_OUTPUT_STREAM, 1, c.sound ? host_.Arg(&audio) : 0),
              0);
    host_.ClearRecords();
    const int r = host_.Deliver(inst_);
    if (!c.starts) {
      EXPECT_NE(r, 0);
      EXPECT_TRUE(host_.Samples().empty());
      continue;
    }
    ASSERT_EQ(r, 0) << host_.ErrorText(inst_, r);
    const std::vector<tpihost::StatusEvent> statuses = host_.Statuses();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back().type, TPI_STATUS_FINISHED);
    for (const tpihost::StatusEvent& e : statuses) {
      EXPECT_NE(e.type, TPI_STATUS_ERROR) << std::hex << e.index;
      // The end of a stream turned off is not told.
      if (e.type == TPI_STATUS_STREAM_END) {
        EXPECT_TRUE(e.index == 0 ? c.pictures : c.sound);
      }
    }
    const std::vector<tpihost::Delivered> pictures = host_.Samples(0);
    const std::vector<tpihost::Delivered> sound = host_.Samples(1);
    EXPECT_EQ(pictures.size(), c.pictures ? all_pictures.size() : 0u);
    for (size_t i = 0; i < pictures.size() && i < all_pictures.size(); ++i)
      EXPECT_EQ(pictures[i].start, all_pictures[i].start) << i;
    ASSERT_EQ(sound.size(), c.sound ? all_sound.size() : 0u);
    for (size_t i = 0; i < sound.size(); ++i) {
      EXPECT_EQ(sound[i].start, all_sound[i].start) << i;
      EXPECT_EQ(sound[i].sample_count, all_sound[i].sample_count) << i;
      EXPECT_TRUE(sound[i].data == all_sound[i].data) << i;
    }
  }
  host_.SetConfigString(TPI_CFGCHAR_PLUGINDIR, VNTSRC302_CODEC_DIR);
}

}  // namespace

namespace {

// A decoder module that cannot be found: the run reports the error with its text, then ends.
TEST(ImportHostErrors, MissingDecoderModuleIsAnErrorStatusWithText) {
  const std::string ts =
      tv3test::EnsureMedia("import_more_mp2_only.ts",
                           {"-f", "lavfi", "-i", "sine=f=440:d=1", "-c:a", "mp2", "-f", "mpegts"});
  ASSERT_FALSE(ts.empty());
  tpihost::Host host;
  std::string error;
  ASSERT_TRUE(host.Load(VNTSRC302_MODULE, &error)) << error;
  tv3test::TempDir empty;
  host.SetConfigString(TPI_CFGCHAR_PLUGINDIR, empty.File(""));
  ASSERT_EQ(host.Initialize(), 0);
  const uintptr_t inst = host.CreateInstance();
  ASSERT_EQ(host.OpenSource(inst, ts), 0);
  host.UseDefaultFormats(inst);
  ASSERT_EQ(host.Deliver(inst), 0);
  int code = 0;
  for (const auto& st : host.Statuses())
    if (st.type == TPI_STATUS_ERROR) code = st.index;
  ASSERT_GE(code, TPI_ERROR_FIRST);
  EXPECT_NE(host.ErrorText(inst, code), "");
  EXPECT_EQ(host.Statuses().back().type, TPI_STATUS_FINISHED);
  host.DestroyInstance(inst);
  EXPECT_EQ(host.LiveSamples(), 0);
}

}  // namespace

namespace {

// Two stereo SMPTE 302M streams in one program: delivered combined as four channels, each
// pair bit-exact against ffmpeg's decode of its stream.
TEST(ImportHostCombine, TwoStreamsAsOneFourChannelStream) {
  const std::string ts = tv3test::EnsureMedia(
      "import_more_two_302m.ts",
      {"-f",          "lavfi",
       "-i",          "testsrc=size=176x144:rate=25:duration=2",
       "-f",          "lavfi",
       "-i",          "aevalsrc=0.5*sin(300*2*PI*t)|0.4*sin(500*2*PI*t):s=48000:d=2",
       "-f",          "lavfi",
       "-i",          "aevalsrc=0.3*sin(700*2*PI*t)|0.2*sin(900*2*PI*t):s=48000:d=2",
       "-map",        "0:v",
       "-map",        "1:a",
       "-map",        "2:a",
       "-c:v",        "mpeg2video",
       "-af",         "asetnsamples=n=1920:p=1",
       "-c:a",        "s302m",
       "-strict",     "-2",
       "-sample_fmt", "s16",
       "-f",          "mpegts"});
  ASSERT_FALSE(ts.empty());
  tpihost::Host host;
  ASSERT_TRUE(importtest::LoadImport(host));
  ASSERT_EQ(host.Initialize(), 0);
  const uintptr_t inst = host.CreateInstance();
  ASSERT_EQ(host.OpenSource(inst, ts), 0);
  TPIStreamFormat audio{};
  ASSERT_EQ(host.GetOutputFormat(inst, 1, &audio), 0);
  EXPECT_EQ(uint32_t{audio.audio.channels}, 4u);
  host.UseDefaultFormats(inst);
  ASSERT_EQ(host.Deliver(inst), 0);
  std::vector<uint8_t> got;
  for (const auto& s : host.Samples(1)) got.insert(got.end(), s.data.begin(), s.data.end());
  auto decode = [&ts](const char* map) {
    tv3test::TempDir tmp;
    const std::string out = tmp.File("a.raw");
    tv3test::Run(
        {"ffmpeg", "-v", "error", "-i", ts, "-map", map, "-c:a", "pcm_s16le", "-f", "s16le", out});
    return tv3test::ReadFile(out);
  };
  const std::vector<uint8_t> a = decode("0:a:0"), b = decode("0:a:1");
  ASSERT_EQ(a.size(), b.size());
  ASSERT_EQ(got.size(), a.size() * 2);
  for (size_t f = 0; f < a.size() / 4; ++f) {
    ASSERT_EQ(std::memcmp(&got[f * 8], &a[f * 4], 4), 0) << f;
    ASSERT_EQ(std::memcmp(&got[f * 8 + 4], &b[f * 4], 4), 0) << f;
  }
  host.DestroyInstance(inst);
  EXPECT_EQ(host.LiveSamples(), 0);
}

}  // namespace

#ifdef VNTSRC302_HAVE_SAF_MAKER
namespace {

// A server archive: its program stream is found behind the archive header and delivered.
TEST(ImportHostArchive, ServerArchiveOpensAndDelivers) {
  const qvmpegrd_test::SafArchive saf =
      qvmpegrd_test::MakeSaf(qvmpegrd_test::SafVideo(), qvmpegrd_test::SafOptions());
  tv3test::TempDir tmp;
  const std::string path = tmp.File("clip.SAF");
  ASSERT_TRUE(tv3test::WriteFile(path, saf.file.data(), saf.file.size()));
  tpihost::Host host;
  ASSERT_TRUE(importtest::LoadImport(host));
  ASSERT_EQ(host.Initialize(), 0);
  const uintptr_t inst = host.CreateInstance();
  const int r = host.OpenSource(inst, path);
  ASSERT_EQ(r, 0) << host.ErrorText(inst, r);
  TPIConfigList* list = host.ConfigList(inst);
  ASSERT_NE(list, nullptr);
  // The timing mode of an archive is fixed at time stamps.
  TPIConfigItem* mode = list->FindKey("basic_timing_mode");
  ASSERT_NE(mode, nullptr);
  EXPECT_TRUE(mode->state & 0x4);
  host.UseDefaultFormats(inst);
  ASSERT_EQ(host.Deliver(inst), 0);
  EXPECT_EQ(host.Statuses().back().type, TPI_STATUS_FINISHED);
  EXPECT_EQ(host.Samples(0).size(), 50u);
  EXPECT_GT(host.Samples(1).size(), 0u);
  host.DestroyInstance(inst);
  EXPECT_EQ(host.LiveSamples(), 0);
}

}  // namespace
#endif
