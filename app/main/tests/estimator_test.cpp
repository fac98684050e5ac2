// Conversion estimates and the texts of the conversion page.
#include <gtest/gtest.h>

#include "tv3app/convert_estimator.h"

namespace tv3app {
namespace {

constexpr int64_t kTicksPerSecond = 27000000;

TEST(AppEstimator, SpeedAndTimeTexts) {
  struct Case {
    double factor;
    const char* text;
  };
  const Case cases[] = {{0.95, "0.95 x Realtime"},  {1.25, "1.3 x Realtime"},
                        {1.0, "1.0 x Realtime"},    {0.0, "0.00 x Realtime"},
                        {0.125, "0.13 x Realtime"}, {2.35, "2.4 x Realtime"},
                        {12.04, "12.0 x Realtime"}};
  for (const Case& c : cases) EXPECT_EQ(FormatSpeed(c.factor), c.text) << c.factor;
  EXPECT_EQ(FormatDuration(0), "0:00:00");
  EXPECT_EQ(FormatDuration(61999), "0:01:01");
  EXPECT_EQ(FormatDuration(3600000 * 2 + 59000), "2:00:59");
}

TEST(AppEstimator, SteadyConversionConverges) {
  // One progress unit every 100 ms over a job of 60 s of media: the whole job takes 25.5 s,
  // at 60 / 25.5 times real time (the engine's unit is 235 ms of media per progress unit).
  CConvertEstimator e;
  e.Reset(60 * kTicksPerSecond, 1000);
  int estimates = 0;
  for (uint32_t p = 1; p <= 128; ++p) estimates += e.Update(p, 1000 + 100 * uint64_t(p));
  EXPECT_GT(estimates, 100);
  EXPECT_EQ(e.Elapsed(), 12800u);
  EXPECT_NEAR(double(e.Remaining()), 12700.0, 300.0);
  EXPECT_NEAR(double(e.Total()), 25500.0, 300.0);
  EXPECT_NEAR(e.RealtimeFactor(), 2.35, 0.05);
  EXPECT_EQ(e.Total(), e.Elapsed() + e.Remaining());
}

TEST(AppEstimator, ProgressNeverGoesBack) {
  CConvertEstimator e;
  e.Reset(60 * kTicksPerSecond, 0);
  for (uint32_t p = 1; p <= 40; ++p) ProgressUpdate(&e, p << 8, 100 * uint64_t(p));
  ProgressTexts t = ProgressUpdate(&e, 10u << 8, 4200);
  EXPECT_EQ(t.bar, 40);
  EXPECT_FALSE(t.estimated);  // no new progress: no new estimate
  EXPECT_EQ(t.elapsed, "0:00:04");
  EXPECT_NE(t.remaining, "--:--:--");
  // Only bits 8-15 are the job's progress.
  t = ProgressUpdate(&e, 0xFFFF00FFu | (41u << 8), 4300);
  EXPECT_EQ(t.bar, 41);
  EXPECT_TRUE(t.estimated);
}

TEST(AppEstimator, UnknownJobLength) {
  CConvertEstimator e;
  e.Reset(-1, 0);
  // Progress stays at 0: an estimate is tried only on every 100th message.
  int tried = 0;
  for (int i = 0; i < 300; ++i) {
    ProgressTexts t = ProgressUpdate(&e, 0, 1000 + uint64_t(i));
    EXPECT_EQ(t.remaining, "--:--:--");
    EXPECT_EQ(t.bar, 0);
    if (t.estimated) {
      ++tried;
      EXPECT_EQ(t.total, "--:--:--");
      EXPECT_EQ(t.speed, "0.00 x Realtime");
    }
  }
  // Calls 100, 200 and 300 try; the first only takes the first sample.
  EXPECT_EQ(tried, 2);
  // With progress the speed is computed, but remaining and total stay hidden.
  for (uint32_t p = 1; p < 20; ++p) {
    ProgressTexts t = ProgressUpdate(&e, p << 8, 2000 + 100 * uint64_t(p));
    EXPECT_EQ(t.remaining, "--:--:--");
    EXPECT_EQ(t.bar, 0);
    if (t.estimated) {
      EXPECT_EQ(t.total, "--:--:--");
    }
  }
}

TEST(AppEstimator, TotalNeverBelowElapsed) {
  CConvertEstimator e;
  e.Reset(60 * kTicksPerSecond, 0);
  e.Update(0, 500);
  EXPECT_GE(e.Total(), e.Elapsed());
  EXPECT_EQ(e.Remaining(), e.Total() - e.Elapsed());
}

}  // namespace
}  // namespace tv3app
