// The conversion stage's picture reduction on the main job's shape: a 1920x1080 interlaced
// 4:2:0 picture, the fields taking turns an output line each as the stage does, into the
// 720x360 box of a letterboxed 4:3 DVD picture, with
// the change from BT.709 to BT.601, in each form this processor runs. "Warm" reduces one
// picture again and again (it stays in the caches); "cold" goes round 32 pictures, about
// 100 MB, as a decoded picture comes from memory in a running job.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "../../engine/modules/area_reduce.h"
#include "../../engine/modules/primaries.h"

namespace {

using vntkrnl::detail::AreaForm;
using vntkrnl::detail::AreaFormAvailable;
using vntkrnl::detail::AreaReducer;
using vntkrnl::detail::MatrixChange;

constexpr int32_t kWidth = 1920, kHeight = 1080, kOutWidth = 720, kOutHeight = 360;

void Reduce(benchmark::State& state) {
  const auto form = static_cast<AreaForm>(state.range(0));
  const int pictures = static_cast<int>(state.range(1));
  if (!AreaFormAvailable(form)) {
    state.SkipWithError("not on this processor");
    return;
  }
  const size_t luma = size_t(kWidth) * kHeight, chroma = luma / 4;
  std::vector<std::vector<uint8_t>> frames(size_t(pictures),
                                           std::vector<uint8_t>(luma + 2 * chroma));
  std::mt19937 random(5);
  for (auto& f : frames)
    for (uint8_t& b : f) b = static_cast<uint8_t>(random());
  AreaReducer reducer;
  if (!reducer.Init(kWidth, kHeight / 2, kOutWidth, kOutHeight / 2, true)) {
    state.SkipWithError("the reducer does not cover this shape");
    return;
  }
  const MatrixChange matrix(0.2126, 0.0722, 0.299, 0.114);
  std::vector<uint8_t> out(size_t(kOutWidth) * 2 * kOutHeight);
  AreaReducer::Work work;
  size_t next = 0;
  for (auto _ : state) {
    const std::vector<uint8_t>& f = frames[next++ % frames.size()];
    const ptrdiff_t stride[3] = {2 * kWidth, kWidth, kWidth};
    for (int32_t j = 0; j < reducer.OutLines(); ++j)
      for (int field = 0; field < 2; ++field) {
        const uint8_t* plane[3] = {f.data() + field * kWidth, f.data() + luma + field * kWidth / 2,
                                   f.data() + luma + chroma + field * kWidth / 2};
        reducer.RunLines(plane, stride, out.data() + field * kOutWidth * 2, kOutWidth * 4, &matrix,
                         &work, form, 1, nullptr, j, j + 1);
      }
    benchmark::DoNotOptimize(out.data());
  }
}

void Forms(benchmark::internal::Benchmark* b) {
  b->ArgNames({"form", "pictures"});
  for (AreaForm f : {AreaForm::kPlain, AreaForm::kSse2, AreaForm::kAvx2, AreaForm::kAvx512})
    for (int pictures : {1, 32}) b->Args({static_cast<int>(f), pictures});
}

BENCHMARK(Reduce)->Apply(Forms)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
