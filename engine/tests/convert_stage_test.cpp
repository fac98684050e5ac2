// The conversion stage through the engine module: a pattern source in one format into the sink
// asking for another, checked on the pictures and sound the sink wrote.
#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "conversion_waiter.h"
#include "engine_module.h"
#include "platform/module_loader.h"
#include "plugin_folder.h"
#include "tv3test/support.h"
#include "vntkrnl/vntkrnl.h"

namespace {

using namespace std::chrono_literals;

using Waiter = enginetest::ConversionWaiter;

// Keeps this thread, and the conversion threads started from it, to the first core it may use.
void PinToOneCore(const cpu_set_t& all) {
  ASSERT_TRUE(tv3test::PinToFirstCore(all));
}

struct Picture {
  int width, height;
  const uint8_t* data;
  int Y(int x, int y) const { return data[(size_t(y) * width + x) * 2]; }
  double RowLuma(int y, int x0, int x1) const {
    double sum = 0;
    for (int x = x0; x < x1; ++x) sum += Y(x, y);
    return sum / (x1 - x0);
  }
  double ColumnLuma(int x, int y0, int y1) const {
    double sum = 0;
    for (int y = y0; y < y1; ++y) sum += Y(x, y);
    return sum / (y1 - y0);
  }
};

class EngineConvertStage : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = std::make_unique<tv3test::TempDir>();
    ASSERT_NO_FATAL_FAILURE(enginetest::LoadEngine(module_));
    ASSERT_NO_FATAL_FAILURE(
        enginetest::CreateCustomJobMgr(*module_, &waiter_, VNT_CLIENT_EXPORT, jm_));
  }
  void TearDown() override {
    jm_.reset();
    unsetenv("VNT_SINK_WANT");
    unsetenv("VNT_SINK_HOLD");
  }

  // Converts the pattern named `source` into the sink asking for `want`; the sink's end code.
  int Convert(const std::string& source, const char* want) {
    setenv("VNT_SINK_WANT", want, 1);
    CVNTSrcModule* src = nullptr;
    EXPECT_EQ(jm_->AddSourceFile(("/patterns/" + source).c_str(), &src, nullptr, 0), 0);
    EXPECT_EQ(jm_->SetDefaultTargetDir(out_->path().c_str()), 0);
    VNTPresetInfo sink{};
    for (int i = 0; i < jm_->GetTemplateCount(); ++i) {
      EXPECT_EQ(jm_->GetTemplate(i, &sink), 0);
      if (std::string(sink.name) == "Sink") break;
    }
    EXPECT_EQ(jm_->AddTargetsFromTemplate(&sink, nullptr), 0);
    EXPECT_EQ(jm_->StartConversion(FALSE), 0);
    int end = waiter_.Wait();
    yuv_ = tv3test::ReadFile(out_->File("sink.yuv"));
    std::vector<uint8_t> pcm = tv3test::ReadFile(out_->File("sink.pcm"));
    pcm_.assign(reinterpret_cast<const int16_t*>(pcm.data()),
                reinterpret_cast<const int16_t*>(pcm.data() + pcm.size() / 2 * 2));
    return end;
  }
  std::string Message() {
    VNTErrorInfo info{};
    return jm_->GetErrorInfo(static_cast<int>(waiter_.status), &info) == 0 ? info.message : "";
  }
  size_t Frames(int w, int h) const { return yuv_.size() / (size_t(w) * h * 2); }
  Picture Frame(int w, int h, size_t n) const { return Picture{w, h, yuv_.data() + n * w * h * 2}; }
  // Zero crossings of the left channel per second of sound.
  double ToneFrequency(int rate) const {
    int crossings = 0;
    for (size_t i = 2; i < pcm_.size(); i += 2)
      if ((pcm_[i - 2] < 0) != (pcm_[i] < 0)) ++crossings;
    return crossings / 2.0 / (double(pcm_.size() / 2) / rate);
  }

  tv3test::ScopedRegistry registry_;
  std::unique_ptr<tv3test::TempDir> out_;
  std::unique_ptr<platform::LoadedModule> module_;
  Waiter waiter_;
  std::unique_ptr<JobManager> jm_;
  std::vector<uint8_t> yuv_;
  std::vector<int16_t> pcm_;
};

// A target that keeps the pictures it is given past the memory the engine lends: the stage
// gets no picture to scale into, and the conversion fails with that reason instead of
// ending as finished with the later pictures missing.
TEST_F(EngineConvertStage, PicturesHeldPastTheLentMemoryFailTheConversion) {
  setenv("VNT_SINK_HOLD", "1", 1);
  const int end = Convert("1920-1080-2-900900-48000.pat", "3840 2160 2 900900 48000 2 16 1 1");
  EXPECT_EQ(end, VNT_MSG_CNV_STOPWITHERROR);
  EXPECT_NE(Message().find("512 MiB the engine lends"), std::string::npos) << Message();
}

// 1080i at 29.97 with 44.1 kHz into a 4:3 NTSC DVD raster at 48 kHz: letterboxed, each field
// scaled on its own, top field first, the tone's pitch kept. Both fields are scaled side by
// side where the process has several cores and one after the other on one core.
class EngineConvertFields : public EngineConvertStage,
                            public ::testing::WithParamInterface<bool> {};

TEST_P(EngineConvertFields, HdInterlacedIntoLetterboxedStandardDefinition) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  if (GetParam()) {  // the conversion thread starts from this one and takes its cores
    ASSERT_NO_FATAL_FAILURE(PinToOneCore(all));
  }
  const int end = Convert("1920-1080-2-900900-44100.pat", "720 480 2 900900 48000 2 16 9 10");
  sched_setaffinity(0, sizeof all, &all);
  ASSERT_EQ(end, VNT_MSG_CNV_FINISHED) << Message();
  ASSERT_EQ(yuv_.size() % (720 * 480 * 2), 0u);
  EXPECT_EQ(Frames(720, 480), 60u);  // frames starting within two seconds at 29.97
  const Picture p = Frame(720, 480, 30);
  // 16:9 in 4:3: a 360-line picture with 60 lines of black above and below.
  for (int y : {0, 30, 59, 420, 450, 479}) EXPECT_NEAR(p.RowLuma(y, 0, 720), 16, 1) << y;
  // The fields stay apart: even lines of the picture near 200, odd lines near 100.
  for (int y = 62; y < 418; y += 2) {
    ASSERT_NEAR(p.RowLuma(y, 8, 712), 200, 6) << y;
    ASSERT_NEAR(p.RowLuma(y + 1, 8, 712), 100, 6) << y + 1;
  }
  // Two seconds of sound at the new rate, still 1 kHz.
  EXPECT_NEAR(double(pcm_.size() / 2), 96000.0, 64.0);
  EXPECT_NEAR(ToneFrequency(48000), 1000.0, 5.0);
}

// Bottom field first into top field first, each field reduced on its own: the picture moves
// down one line before it is reduced, so the fields change places (even lines from the odd
// lines near 100, odd lines from the even ones near 200) and the first line of the picture
// takes a third of a black line.
TEST_P(EngineConvertFields, BottomFirstIntoTopFirstMovesThePictureDownALine) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  if (GetParam()) {
    ASSERT_NO_FATAL_FAILURE(PinToOneCore(all));
  }
  const int end = Convert("1920-1080-1-900900-48000.pat", "720 480 2 900900 48000 2 16 9 10");
  sched_setaffinity(0, sizeof all, &all);
  ASSERT_EQ(end, VNT_MSG_CNV_FINISHED) << Message();
  const Picture p = Frame(720, 480, 30);
  for (int y : {0, 59, 420, 479}) EXPECT_NEAR(p.RowLuma(y, 0, 720), 16, 1) << y;
  EXPECT_NEAR(p.RowLuma(60, 8, 712), (16 + 100 + 100) / 3.0, 2);
  EXPECT_NEAR(p.RowLuma(61, 8, 712), 200, 2);
  for (int y = 62; y < 420; y += 2) {
    ASSERT_NEAR(p.RowLuma(y, 8, 712), 100, 2) << y;
    ASSERT_NEAR(p.RowLuma(y + 1, 8, 712), 200, 2) << y + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(Cores, EngineConvertFields, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OneCore" : "AllCores"; });

// Studio-range Y'CbCr to R'G'B' (0..255): Y, Cr into R; Cb, Cr into G; Cb into B.
struct RgbDecode {
  double r_cr, g_cb, g_cr, b_cb;
};
// R'G'B' to studio range: a row each for Y', Cb, Cr, per 255.
struct RgbEncode {
  double m[3][3];
};
constexpr RgbDecode kBt709In{1.792741, 0.213249, 0.532909, 2.112402};
constexpr RgbDecode kBt601In{1.596027, 0.391762, 0.812968, 2.017232};
constexpr RgbEncode kBt601Out{
    {{65.481, 128.553, 24.966}, {-37.797, -74.203, 112}, {112, -93.786, -18.214}}};
constexpr RgbEncode kBt709Out{
    {{46.559, 156.629, 15.812}, {-25.664, -86.336, 112}, {112, -101.730, -10.270}}};

struct ColourCase {
  const char *source, *want;
  int width, height, first_line, last_line, first_x, last_x;
  RgbDecode in;
  RgbEncode out;
};

class EngineColourConvert : public EngineConvertStage,
                            public ::testing::WithParamInterface<ColourCase> {};

// A colour keeps its R'G'B' between high definition (BT.709) and standard definition
// (BT.601), both ways: the Y'CbCr that comes out is the one the target's matrix gives the
// colour the source's matrix decodes.
TEST_P(EngineColourConvert, ColoursKeepTheirRgb) {
  const ColourCase& c = GetParam();
  ASSERT_EQ(Convert(c.source, c.want), VNT_MSG_CNV_FINISHED) << Message();
  ASSERT_GT(Frames(c.width, c.height), 10u);
  const uint8_t* p = yuv_.data() + size_t(10) * c.width * c.height * 2;
  const double cb = 100 - 128, cr = 150 - 128;
  for (const int luma : {200, 100}) {
    SCOPED_TRACE(luma);
    const double y = 1.164384 * (luma - 16);
    const double rgb[3] = {y + c.in.r_cr * cr, y - c.in.g_cb * cb - c.in.g_cr * cr,
                           y + c.in.b_cb * cb};
    double want[3];
    for (int k = 0; k < 3; ++k)
      want[k] = (k ? 128 : 16) +
                (c.out.m[k][0] * rgb[0] + c.out.m[k][1] * rgb[1] + c.out.m[k][2] * rgb[2]) / 255;
    double sum[3] = {};
    int n = 0;
    for (int line = c.first_line + (luma == 200 ? 0 : 1); line < c.last_line; line += 2)
      for (int x = c.first_x; x < c.last_x; x += 2, ++n) {
        const uint8_t* q = p + (size_t(line) * c.width + x) * 2;
        sum[0] += (q[0] + q[2]) / 2.0, sum[1] += q[1], sum[2] += q[3];
      }
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(sum[k] / n, want[k], 0.75) << "component " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rasters, EngineColourConvert,
    ::testing::Values(ColourCase{"1920-1080-2-900900-48000-100-150.pat",
                                 "720 480 2 900900 48000 2 16 9 10", 720, 480, 70, 410, 16, 704,
                                 kBt709In, kBt601Out},
                      ColourCase{"720-480-2-900900-48000-100-150.pat",
                                 "1920 1080 2 900900 48000 2 16 1 1", 1920, 1080, 100, 980, 300,
                                 1600, kBt601In, kBt709Out}),
    [](const auto& i) { return i.param.width == 720 ? "HdIntoSd" : "SdIntoHd"; });

// Y'CbCr into RGB of the same size is converted in two bands of lines at once where the process
// has several cores: the pictures are those of one core, byte for byte.
TEST_F(EngineConvertStage, RgbOfTheSameSizeOnSeveralCoresIsThatOfOne) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "one core";
  const char* want = "720 480 2 900900 48000 2 16 10 11 bgr";
  ASSERT_EQ(Convert("720-480-2-900900-48000-100-150.pat", want), VNT_MSG_CNV_FINISHED) << Message();
  const std::vector<uint8_t> several = yuv_;
  ASSERT_NO_FATAL_FAILURE(PinToOneCore(all));
  const int end = Convert("720-480-2-900900-48000-100-150.pat", want);
  sched_setaffinity(0, sizeof all, &all);
  ASSERT_EQ(end, VNT_MSG_CNV_FINISHED) << Message();
  ASSERT_EQ(yuv_.size() % (720 * 480 * 3), 0u);
  ASSERT_GT(yuv_.size() / (720 * 480 * 3), 10u);
  EXPECT_TRUE(several == yuv_);
}

// Same raster, bottom field first at 25 into top field first at 29.97: the picture moves one
// line down and frames repeat in time.
TEST_F(EngineConvertStage, FieldOrderAndFrameRate) {
  ASSERT_EQ(Convert("720-576-1-1080000-48000.pat", "720 576 2 900900 48000 2 16 1 1"),
            VNT_MSG_CNV_FINISHED)
      << Message();
  EXPECT_EQ(Frames(720, 576), 60u);  // 50 frames shown over the same two seconds
  const Picture p = Frame(720, 576, 10);
  EXPECT_NEAR(p.RowLuma(0, 0, 720), 16, 1);
  for (int y = 1; y < 575; y += 2) {
    ASSERT_EQ(p.Y(100, y), 200) << y;
    ASSERT_EQ(p.Y(100, y + 1), 100) << y + 1;
  }
  EXPECT_EQ(pcm_.size() / 2, 96000u);  // the sound needed no conversion
}

// 4:3 square pixels into a 16:9 raster: pillarbox bars left and right.
TEST_F(EngineConvertStage, PillarboxForANarrowerPicture) {
  ASSERT_EQ(Convert("640-480-3-900900-48000.pat", "720 480 2 900900 48000 2 16 6 5"),
            VNT_MSG_CNV_FINISHED)
      << Message();
  ASSERT_GT(Frames(720, 480), 0u);
  const Picture p = Frame(720, 480, 5);
  // 720 x 486 at 6:5 is 16:9; a 4:3 picture takes 540 of its 720 columns.
  for (int x : {0, 45, 88, 632, 719}) EXPECT_NEAR(p.ColumnLuma(x, 0, 480), 16, 1) << x;
  for (int x : {100, 360, 620}) EXPECT_NEAR(p.ColumnLuma(x, 0, 480), 150, 4) << x;
}

struct PlacementCase {
  int rate;                       // the source's sound
  int shift_ms;                   // where its sound starts against its first picture
  int64_t silent, frames, slack;  // at 48 kHz: the lead-in, all the sound, and its tolerance
};

class EngineSoundPlacement : public EngineConvertStage,
                             public ::testing::WithParamInterface<PlacementCase> {};

// A single source's sound reaches the target starting with its first picture, whatever the
// target: sound that starts late is led in with silence in the target's format, sound from
// before the first picture is dropped. The pattern's sound is two seconds.
TEST_P(EngineSoundPlacement, SoundStartsWithTheFirstPicture) {
  const PlacementCase& c = GetParam();
  const std::string source =
      "64-36-3-1080000-" + std::to_string(c.rate) + "-sound" + std::to_string(c.shift_ms) + ".pat";
  ASSERT_EQ(Convert(source, "64 36 3 1080000 48000 2 16 1 1"), VNT_MSG_CNV_FINISHED) << Message();
  std::ifstream lines(out_->File("sink.txt"));
  std::string kind;
  long long start = 0, value = 0, first_video = -1, first_sound = -1, frames = 0;
  while (lines >> kind >> start >> value) {
    if (kind == "V" && first_video < 0) first_video = start;
    if (kind == "A") {
      if (first_sound < 0) first_sound = start;
      frames += value;
    }
  }
  ASSERT_GE(first_video, 0);
  EXPECT_NEAR(first_sound, first_video, 27000000.0 / 48000);
  EXPECT_NEAR(frames, c.frames, c.slack);
  ASSERT_EQ(pcm_.size(), size_t(frames) * 2);
  for (int64_t i = 0; i < c.silent; ++i) ASSERT_EQ(pcm_[2 * i], 0) << "frame " << i;
  bool heard = false;  // the tone follows at once
  for (int64_t i = c.silent; i < c.silent + 48 && 2 * i < int64_t(pcm_.size()); ++i)
    heard = heard || std::abs(pcm_[2 * i]) > 1000;
  EXPECT_TRUE(heard);
}

INSTANTIATE_TEST_SUITE_P(Starts, EngineSoundPlacement,
                         ::testing::Values(PlacementCase{48000, 500, 24000, 120000, 0},
                                           PlacementCase{48000, -500, 0, 72000, 0},
                                           PlacementCase{48000, 0, 0, 96000, 0},
                                           PlacementCase{44100, 250, 12000, 108000, 64}),
                         [](const ::testing::TestParamInfo<PlacementCase>& p) {
                           const int ms = p.param.shift_ms;
                           return "At" + std::to_string(p.param.rate) +
                                  (ms < 0 ? "Early" : "Late") + std::to_string(std::abs(ms));
                         });

TEST_F(EngineConvertStage, UnconvertibleSoundEndsWithError) {
  ASSERT_EQ(Convert("720-576-3-1080000-48000.pat", "720 576 3 1080000 48000 2 12 1 1"),
            VNT_MSG_CNV_STOPWITHERROR);
  EXPECT_NE(Message().find("cannot be converted for the target"), std::string::npos) << Message();
}

}  // namespace
