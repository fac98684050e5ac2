// For the QuickTime import tests: the loaded import in the test host, reference decodes made by
// ffmpeg, and how close a delivered picture is to one.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tpi/protocol.h"
#include "tpihost/host.h"
#include "tv3test/support.h"

namespace qttest {

// The import loaded and initialized in a test host with its codec folder, on a registry of its
// own; at the end no sample is left alive and none was released twice.
template <class Base = ::testing::Test>
class HostFixture : public Base {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(host_.Load(VNTIQT3_MODULE, &error)) << error;
    host_.SetConfigString(TPI_CFGCHAR_PLUGINDIR, VNTIQT3_CODEC_DIR);
    ASSERT_EQ(host_.Initialize(), 0);
  }
  void TearDown() override {
    EXPECT_EQ(host_.LiveSamples(), 0);
    EXPECT_EQ(host_.BadReleases(), 0);
  }
  tv3test::ScopedRegistry registry_;
  tpihost::Host host_;
};

// ffmpeg's decode of the movie at `path` with the output arguments `out_args`, or nothing when
// ffmpeg fails.
inline std::vector<uint8_t> Ffmpeg(const std::string& path,
                                   const std::vector<std::string>& out_args) {
  tv3test::TempDir dir;
  const std::string out = dir.File("ref.raw");
  std::vector<std::string> args = {"ffmpeg", "-v", "error", "-threads", "1", "-i", path};
  args.insert(args.end(), out_args.begin(), out_args.end());
  args.push_back(out);
  if (tv3test::Run(args) != 0) return {};
  return tv3test::ReadFile(out);
}

// The peak signal-to-noise ratio in dB of `n` bytes of `a` against `b`; 99 when they are equal.
inline double Psnr(const uint8_t* a, const uint8_t* b, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
  }
  if (sum == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 * double(n) / sum);
}

}  // namespace qttest
