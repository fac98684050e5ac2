// Corrupted and truncated copies of a real stream through the scan probes, the 302M counter
// and the whole scan: errors are exceptions with a text, never a crash or a hang.
#include <gtest/gtest.h>

#include <random>

#include "ffmpeg_args.h"
#include "tv3test/support.h"
#include "vntsrc302/program_stream.h"

#ifdef VNTSRC302_HAVE_FUZZ_BODY
// The libFuzzer entry point, called here as an ordinary function, so the same body runs without
// the fuzzer's own driver.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
#endif

namespace {

std::string Source() {
  return tv3test::EnsureMedia("import_corrupt_src.ts",
                              importtest::VideoSmpte302mTsArgs(
                                  "testsrc=size=176x144:rate=25:duration=1",
                                  "aevalsrc=0.5*sin(300*2*PI*t)|0.4*sin(500*2*PI*t):s=48000:d=1",
                                  {"-c:v", "mpeg2video"}, 16));
}

// Gives 17 copies: five truncations, then twelve with 1, 41, 81 and so on up to 441 random bit
// flips. The fixed seed starts the generator alike on every run. The input must not be empty,
// because the flip position is taken modulo its size.
std::vector<std::vector<uint8_t>> Corruptions(const std::vector<uint8_t>& good) {
  std::vector<std::vector<uint8_t>> out;
  std::mt19937 rng(302);
  // The cuts are nothing at all, one byte, one byte short of a 188-byte packet, three packets and
  // five bytes, and a third of the file. The min keeps a cut inside a shorter input.
  for (size_t cut : {size_t(0), size_t(1), size_t(187), size_t(188 * 3 + 5), good.size() / 3})
    out.emplace_back(good.begin(), good.begin() + long(std::min(cut, good.size())));
  for (int round = 0; round < 12; ++round) {
    std::vector<uint8_t> bad = good;
    const int flips = 1 + round * 40;
    for (int i = 0; i < flips; ++i) bad[rng() % bad.size()] ^= uint8_t(1u << (rng() % 8));
    out.push_back(std::move(bad));
  }
  return out;
}

#ifdef VNTSRC302_HAVE_FUZZ_BODY
TEST(ImportCorrupt, ProbesAndCounterSurviveCorruption) {
  const std::string ts = Source();
  ASSERT_FALSE(ts.empty());
  const std::vector<uint8_t> good = tv3test::ReadFile(ts);
  // The undamaged stream goes first, so a failure there is not put down to the corruption.
  LLVMFuzzerTestOneInput(good.data(), good.size());
  for (const auto& bad : Corruptions(good)) LLVMFuzzerTestOneInput(bad.data(), bad.size());
}
#endif

TEST(ImportCorrupt, ScanFailsWithATextOrSucceeds) {
  const std::string ts = Source();
  ASSERT_FALSE(ts.empty());
  tv3test::TempDir tmp;
  int n = 0;
  for (const auto& bad : Corruptions(tv3test::ReadFile(ts))) {
    const std::string path = tmp.File("bad" + std::to_string(n++) + ".ts");
    ASSERT_TRUE(tv3test::WriteFile(path, bad.data(), bad.size()));
    // Either outcome passes, since light damage may leave a readable stream. Only a std::exception
    // with an empty text is reported here; an exception of another type escapes the handler and
    // fails the test.
    try {
      boost::intrusive_ptr<vntsrc302::ProgramStream> scan(
          new vntsrc302::ProgramStream(nullptr, path));
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()), "") << path;
    }
  }
}

}  // namespace
