// Timing modes through the test host on ffmpeg-made transport streams: free run (the
// positions-only index) delivers every frame and all PCM; a real hole in the video's time
// stamps reaches the video counter in the time-stamp modes, and free run plays straight on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ffmpeg_args.h"
#include "host_fixture.h"
#include "media.h"
#include "tpihost/host.h"
#include "tv3test/support.h"

namespace {

constexpr int64_t kFrame = 1080000;  // 25 frames per second

std::vector<std::string> AvArgs(const std::vector<std::string>& audio, int seconds) {
  std::vector<std::string> a = {
      "-f",
      "lavfi",
      "-i",
      "testsrc=size=176x144:rate=25:duration=" + std::to_string(seconds),
      "-f",
      "lavfi",
      "-i",
      "aevalsrc=0.5*sin(300*2*PI*t)|0.4*sin(500*2*PI*t):s=48000:d=" + std::to_string(seconds),
      "-map",
      "0:v",
      "-map",
      "1:a",
      "-c:v",
      "mpeg2video",
      "-g",
      "12",
      "-bf",
      "2",
      "-b:v",
      "800k"};
  a.insert(a.end(), audio.begin(), audio.end());
  a.insert(a.end(), {"-f", "mpegts"});
  return a;
}

const std::vector<std::string> kSmpte302m = {
    "-af", "asetnsamples=n=1920:p=1", "-c:a", "s302m", "-strict", "-2", "-sample_fmt", "s32"};
const std::vector<std::string> kMp2 = {"-c:a", "mp2", "-b:a", "192k"};

class ImportTiming : public importtest::ImportHostTest {
 protected:
  // Opens in the given timing mode, takes the offered formats and delivers.
  void OpenAndDeliver(const std::string& file, int32_t mode) {
    host_.SetConfigValue(TPI_CFGVAL_4148, mode);
    const int r = host_.OpenSource(inst_, file);
    ASSERT_EQ(r, 0) << host_.ErrorText(inst_, r);
    TPIConfigItem* item = host_.ConfigList(inst_)->FindKey("basic_timing_mode");
    ASSERT_NE(item, nullptr);
    ASSERT_EQ(*static_cast<int32_t*>(item->value), mode);
    TPISourceInfo info{};
    ASSERT_EQ(host_.GetSourceInfo(inst_, &info), 0);
    duration_ = info.duration;
    host_.UseDefaultFormats(inst_);
    ASSERT_EQ(host_.Deliver(inst_), 0);
    const auto statuses = host_.Statuses();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back().type, TPI_STATUS_FINISHED);
    for (const auto& st : statuses) EXPECT_NE(st.type, TPI_STATUS_ERROR) << st.index;
  }
  int64_t SampleCount() const {
    int64_t n = 0;
    for (const auto& s : host_.Samples(1)) n += s.sample_count;
    return n;
  }
  // Free run over a 3 s file; `expected` gets ffmpeg's own decode of its audio.
  void FreeRunThreeSeconds(const std::string& ts, std::vector<uint8_t>* expected) {
    OpenAndDeliver(ts, 2);
    // Free run knows the length only from the measured bit rate: an estimate, but of the whole
    // file, never 0.
    EXPECT_NEAR(double(duration_), 3.0 * 27e6, 27e6);
    EXPECT_EQ(int(host_.Samples(0).size()), importtest::ProbeFrames(ts));
    *expected = importtest::FfmpegPcm(ts, 32, "0:a");
    ASSERT_FALSE(expected->empty());
  }
  int64_t duration_ = 0;
};

TEST_F(ImportTiming, FreeRunDeliversEverySmpte302mFrameAndBitExactPcm) {
  const std::string ts = tv3test::EnsureMedia("import_timing_302m.ts", AvArgs(kSmpte302m, 3));
  ASSERT_FALSE(ts.empty());
  std::vector<uint8_t> expected;
  ASSERT_NO_FATAL_FAILURE(FreeRunThreeSeconds(ts, &expected));
  std::vector<uint8_t> got;
  for (const auto& s : host_.Samples(1)) got.insert(got.end(), s.data.begin(), s.data.end());
  // Two channels of 32-bit containers: 8 bytes a sample.
  EXPECT_EQ(SampleCount(), int64_t(expected.size() / 8));
  EXPECT_TRUE(got == expected);
}

// A mode that times by positions alone, chosen after the open, gives the length and the units
// an open in that mode gives.
TEST_F(ImportTiming, PositionsOnlyModeChosenAfterTheOpenIsAsIfChosenBefore) {
  const std::string av = tv3test::EnsureMedia("import_timing_302m.ts", AvArgs(kSmpte302m, 3));
  const std::string sound =
      tv3test::EnsureMedia("import_timing_sound_only.ts",
                           {"-f", "lavfi", "-i", "sine=frequency=500:sample_rate=48000:duration=3",
                            "-c:a", "mp2", "-b:a", "192k", "-f", "mpegts"});
  ASSERT_FALSE(av.empty());
  ASSERT_FALSE(sound.empty());
  struct Case {
    const char* name;
    std::string file;
    int32_t mode;
  };
  const Case cases[] = {{"free run", av, 2}, {"bit rate, sound only", sound, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> lengths;
    std::vector<size_t> units[2];
    for (const bool after : {false, true}) {
      const uintptr_t inst = host_.CreateInstance();
      host_.ClearRecords();
      host_.SetConfigValue(TPI_CFGVAL_4148, after ? 0 : c.mode);
      const int r = host_.OpenSource(inst, c.file);
      ASSERT_EQ(r, 0) << host_.ErrorText(inst, r);
      TPIConfigItem* item = host_.ConfigList(inst)->FindKey("basic_timing_mode");
      ASSERT_NE(item, nullptr);
      if (after) {
        ASSERT_EQ(*static_cast<int32_t*>(item->value), 0);
        *static_cast<int32_t*>(item->value) = c.mode;
        EXPECT_EQ(host_.Execute(inst, TPI_CMD_CONFIG_CHANGED, 0, tpihost::Host::Arg(item)),
                  TPI_CONFIG_CHANGED);
      }
      ASSERT_EQ(*static_cast<int32_t*>(item->value), c.mode);
      TPISourceInfo info{};
      ASSERT_EQ(host_.GetSourceInfo(inst, &info), 0);
      lengths.push_back(info.duration);
      host_.UseDefaultFormats(inst);
      ASSERT_EQ(host_.Deliver(inst), 0);
      for (int k = 0; k < 2; ++k) units[k].push_back(host_.Samples(k).size());
      host_.DestroyInstance(inst);
    }
    EXPECT_GT(lengths[0], 2 * 27000000);
    EXPECT_EQ(lengths[1], lengths[0]);
    EXPECT_EQ(units[0][1], units[0][0]);
    EXPECT_EQ(units[1][1], units[1][0]);
    EXPECT_GT(units[1][0], 0u);
  }
}

TEST_F(ImportTiming, FreeRunDeliversEveryMp2FrameAndAllSamples) {
  const std::string ts = tv3test::EnsureMedia("import_timing_mp2.ts", AvArgs(kMp2, 3));
  ASSERT_FALSE(ts.empty());
  std::vector<uint8_t> expected;
  ASSERT_NO_FATAL_FAILURE(FreeRunThreeSeconds(ts, &expected));
  // The encoder's priming may differ by up to one frame of 1152 samples.
  EXPECT_NEAR(double(SampleCount()), double(expected.size() / 8), 1152.0);
}

// MPEG-2 video with a 2.5 s hole in its time stamps (frames dropped, the rest keep their
// times) over continuous SMPTE 302M audio.
std::string VideoHoleTs() {
  return tv3test::EnsureMedia(
      "import_timing_video_hole.ts",
      importtest::VideoSmpte302mTsArgs(
          "testsrc=size=176x144:rate=25:duration=6",
          "aevalsrc=0.5*sin(300*2*PI*t)|0.4*sin(500*2*PI*t):s=48000:d=6",
          {"-vf", "select='not(between(t\\,2\\,4.48))'", "-fps_mode", "passthrough", "-c:v",
           "mpeg2video", "-g", "12", "-bf", "0", "-b:v", "800k"},
          32));
}

// Lengths of the runs of identical consecutive pictures.
std::vector<size_t> RepeatRuns(const std::vector<tpihost::Delivered>& frames) {
  std::vector<size_t> runs;
  size_t run = 1;
  for (size_t i = 1; i < frames.size(); ++i) {
    if (frames[i].data == frames[i - 1].data) {
      ++run;
      continue;
    }
    if (run > 1) runs.push_back(run);
    run = 1;
  }
  if (run > 1) runs.push_back(run);
  return runs;
}

// The hole reaches the video counter in both time-stamp modes: the last picture before it is
// shown over the 63 missing frames and over the 9 pictures up to the next I picture, at which
// the reader restarts the stream after the jump; the audio runs on whole.
TEST_F(ImportTiming, VideoHoleRepeatsFramesInTheTimeStampModes) {
  const std::string ts = VideoHoleTs();
  ASSERT_FALSE(ts.empty());
  ASSERT_EQ(importtest::ProbeFrames(ts), 87);
  const std::vector<uint8_t> pcm = importtest::FfmpegPcm(ts, 32, "0:a");
  ASSERT_EQ(pcm.size() / 8, 288000u);
  for (int32_t mode : {0, 1}) {
    SCOPED_TRACE("timing mode " + std::to_string(mode));
    host_.ClearRecords();
    host_.KeepVideoData(true);
    OpenAndDeliver(ts, mode);
    const auto video = host_.Samples(0);
    ASSERT_EQ(video.size(), 150u);
    for (size_t i = 0; i < video.size(); ++i) ASSERT_EQ(video[i].start, int64_t(i) * kFrame) << i;
    EXPECT_EQ(RepeatRuns(video), (std::vector<size_t>{73}));
    EXPECT_TRUE(video[51].data == video[50].data);
    EXPECT_TRUE(video[122].data == video[50].data);
    EXPECT_FALSE(video[123].data == video[50].data);
    EXPECT_EQ(SampleCount(), 288000);
  }
}

// Free run times pictures by their count: the counter records no gap, the pictures follow
// one another, only the ones the restart skips are missing; the audio is whole.
TEST_F(ImportTiming, VideoHoleIsClosedInFreeRun) {
  const std::string ts = VideoHoleTs();
  ASSERT_FALSE(ts.empty());
  host_.KeepVideoData(true);
  OpenAndDeliver(ts, 2);
  const auto video = host_.Samples(0);
  ASSERT_EQ(video.size(), 87u - 9u);
  for (size_t i = 0; i < video.size(); ++i) ASSERT_EQ(video[i].start, int64_t(i) * kFrame) << i;
  EXPECT_TRUE(RepeatRuns(video).empty());
  EXPECT_EQ(SampleCount(), 288000);
}

}  // namespace
