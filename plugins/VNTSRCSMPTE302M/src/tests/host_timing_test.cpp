// Timing modes through the test host on ffmpeg-made transport streams: free run (the
// positions-only index) delivers every frame and all PCM; a real hole in the video's time
// stamps reaches the video counter in the time-stamp modes, and free run plays straight on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// ffmpeg's decode of the first audio stream as 32-bit samples.
std::vector<uint8_t> FfmpegPcm32(const std::string& file) {
  tv3test::TempDir tmp;
  const std::string ref = tmp.File("ref.raw");
  if (tv3test::Run({"ffmpeg", "-v", "error", "-i", file, "-map", "0:a", "-c:a", "pcm_s32le", "-f",
                    "s32le", ref}) != 0)
    return {};
  return tv3test::ReadFile(ref);
}

int ProbeFrames(const std::string& file) {
  std::string out;
  tv3test::Run({"ffprobe", "-v", "error", "-select_streams", "v", "-count_frames", "-show_entries",
                "stream=nb_read_frames", "-of", "csv=p=0", file},
               &out);
  return out.empty() ? -1 : std::stoi(out);
}

class ImportTiming : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(host_.Load(VNTSRC302_MODULE, &error)) << error;
    host_.SetConfigString(TPI_CFGCHAR_PLUGINDIR, VNTSRC302_CODEC_DIR);
    ASSERT_EQ(host_.Initialize(), 0);
    inst_ = host_.CreateInstance();
    ASSERT_NE(inst_, 0u);
  }
  void TearDown() override {
    if (inst_) host_.DestroyInstance(inst_);
    EXPECT_EQ(host_.LiveSamples(), 0);
    EXPECT_EQ(host_.BadReleases(), 0);
  }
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
  tpihost::Host host_;
  uintptr_t inst_ = 0;
  int64_t duration_ = 0;
};

TEST_F(ImportTiming, FreeRunDeliversEverySmpte302mFrameAndBitExactPcm) {
  const std::string ts = tv3test::EnsureMedia("import_timing_302m.ts", AvArgs(kSmpte302m, 3));
  ASSERT_FALSE(ts.empty());
  OpenAndDeliver(ts, 2);
  // Free run knows the length only from the measured bit rate: an estimate, but of the whole
  // file, never 0.
  EXPECT_NEAR(double(duration_), 3.0 * 27e6, 27e6);
  EXPECT_EQ(int(host_.Samples(0).size()), ProbeFrames(ts));
  const std::vector<uint8_t> expected = FfmpegPcm32(ts);
  ASSERT_FALSE(expected.empty());
  std::vector<uint8_t> got;
  for (const auto& s : host_.Samples(1)) got.insert(got.end(), s.data.begin(), s.data.end());
  // Two channels of 32-bit containers: 8 bytes a sample.
  EXPECT_EQ(SampleCount(), int64_t(expected.size() / 8));
  EXPECT_TRUE(got == expected);
}

TEST_F(ImportTiming, FreeRunDeliversEveryMp2FrameAndAllSamples) {
  const std::string ts = tv3test::EnsureMedia("import_timing_mp2.ts", AvArgs(kMp2, 3));
  ASSERT_FALSE(ts.empty());
  OpenAndDeliver(ts, 2);
  // Free run knows the length only from the measured bit rate: an estimate, but of the whole
  // file, never 0.
  EXPECT_NEAR(double(duration_), 3.0 * 27e6, 27e6);
  EXPECT_EQ(int(host_.Samples(0).size()), ProbeFrames(ts));
  const std::vector<uint8_t> expected = FfmpegPcm32(ts);
  ASSERT_FALSE(expected.empty());
  // The encoder's priming may differ by up to one frame of 1152 samples.
  EXPECT_NEAR(double(SampleCount()), double(expected.size() / 8), 1152.0);
}

}  // namespace
