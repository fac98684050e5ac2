// Full HD frames through the colour conversions between YUY2 and the RGB forms, at the
// portable level and at SSE2, against a plain memcpy of a frame of the same size.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "kvt/routines.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

struct Frame {
  int stride;
  std::vector<uint8_t> bits;
  explicit Frame(int bytesPerPixel)
      : stride(kWidth * bytesPerPixel), bits(static_cast<size_t>(stride) * kHeight) {}
};

// Natural-looking content matters little to these kernels; random bytes keep every branch of
// the clamping busy.
const Frame& SourceFrame(int bytesPerPixel) {
  static Frame frames[5] = {Frame(0), Frame(0), Frame(2), Frame(3), Frame(4)};
  Frame& f = frames[bytesPerPixel];
  if (f.bits.empty()) {
    f = Frame(bytesPerPixel);
    std::mt19937 rng(bytesPerPixel);
    for (auto& b : f.bits) b = static_cast<uint8_t>(rng());
  }
  return f;
}

struct Conversion {
  KvtConvertFn KvtRoutines::*fn;
  int srcBpp, dstBpp;
};

void Convert(benchmark::State& state, Conversion c, int level) {
  const KvtRoutines& k = *KvtGetRoutines(0, level);
  const Frame& src = SourceFrame(c.srcBpp);
  Frame dst(c.dstBpp);
  for (auto _ : state) {
    (k.*c.fn)(kWidth, kHeight, dst.bits.data(), dst.stride, src.bits.data(), src.stride);
    benchmark::DoNotOptimize(dst.bits.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());  // frames
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(dst.bits.size()));
}

void Memcpy(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> a(bytes, 1), b(bytes);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), bytes);
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

const Conversion kYuy2ToBgra{&KvtRoutines::yuy2ToBgra32, 2, 4};
const Conversion kYuy2ToBgr{&KvtRoutines::yuy2ToBgr24, 2, 3};
const Conversion kBgraToYuy2{&KvtRoutines::bgra32ToYuy2, 4, 2};
const Conversion kBgrToYuy2{&KvtRoutines::bgr24ToYuy2, 3, 2};

}  // namespace

BENCHMARK_CAPTURE(Convert, YUY2_BGRA32_L0, kYuy2ToBgra, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Convert, YUY2_BGRA32_SSE2, kYuy2ToBgra, 4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Convert, YUY2_BGR24_L0, kYuy2ToBgr, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Convert, YUY2_BGR24_SSE2, kYuy2ToBgr, 4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Convert, BGRA32_YUY2_L0, kBgraToYuy2, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Convert, BGRA32_YUY2_SSE2, kBgraToYuy2, 4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Convert, BGR24_YUY2_L0, kBgrToYuy2, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Convert, BGR24_YUY2_SSE2, kBgrToYuy2, 4)->Unit(benchmark::kMillisecond);
// The YUY2, BGR24 and BGRA32 frame sizes.
BENCHMARK(Memcpy)
    ->Arg(kWidth* kHeight * 2)
    ->Arg(kWidth* kHeight * 3)
    ->Arg(kWidth* kHeight * 4)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
