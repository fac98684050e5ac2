// Decodes an MPEG-2 video elementary stream into packed 4:2:2 frames through the MPEG video
// decoder element (worker thread, codec module, per-field packing) and reports its frames per
// second; given ffmpeg's time for the same file and frame count, the ratio as well. The codec
// module decodes with slice threads on every core; the one-core run pins the process (and so
// every thread it starts) to one CPU, to compare with ffmpeg's single thread like for like.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../common/bench_flags.h"
#include "qvmpeg/mpeg_video_decoder.h"
#include "qvstream/media_source.h"

namespace {

// The file's bytes from memory in 256 KiB units, as a reader hands them out.
class MemorySource : public qvstream::ContinuousBufferSource {
 public:
  static constexpr size_t kUnit = 0x40000;
  explicit MemorySource(const std::vector<uint8_t>* bytes) : bytes_(bytes) {}
  void GetSources(std::vector<qvstream::ElementPtr>&) override {}
  // Activation rewinds to the first byte; the position then moves only in NextUnit.
  void Activate() override { offset_ = 0; }
  void Inactivate() override {}
  void NextUnit(boost::intrusive_ptr<qvstream::MediaUnit>& unit) override {
    // Cleared first, so that returning at the end of the bytes leaves a null unit, which marks the
    // end of the stream.
    unit.reset();
    if (offset_ >= bytes_->size()) return;
    // The last unit is cut to what remains: 600,000 bytes go out as 262,144, 262,144 and 75,712.
    const size_t n = std::min(kUnit, bytes_->size() - offset_);
    unit = new Unit(bytes_->data() + offset_, static_cast<uint32_t>(n));
    offset_ += n;
  }

 private:
  class Unit : public qvstream::ContinuousBufferUnit {
   public:
    // A unit borrows its bytes and owns nothing, so the vector must outlive it and must not be
    // resized while units are in use.
    Unit(const uint8_t* p, uint32_t n) : p_(p), n_(n) {}
    // The interface asks for a writable pointer, but the bytes are shared by all runs: writing
    // through it would change the input of the next iteration.
    uint8_t* GetBuffer() const override { return const_cast<uint8_t*>(p_); }
    uint32_t GetSize() const override { return n_; }

   private:
    const uint8_t* p_;
    uint32_t n_;
  };
  const std::vector<uint8_t>* bytes_;
  size_t offset_ = 0;
};

std::string g_file;
std::string g_codec = TV3_XQEMPEG_PATH;
std::vector<uint8_t> g_bytes;
// 0 means no time was given; main then skips the comparison.
double g_ffmpeg_seconds = 0;
size_t g_ffmpeg_frames = 0;  // 0: the decoder's count
double g_best_seconds = 0, g_best_one_core = 0;
size_t g_frames = 0;

// Builds a new source and decoder on each call, so a timed run includes creating, starting and
// stopping them as well as decoding. Returns the number of frames pulled before the decoder gave a
// null unit.
size_t DecodeOnce() {
  boost::intrusive_ptr<MemorySource> source = new MemorySource(&g_bytes);
  source->SafeActivate();
  qvmpeg::MpegVideoDecoderPtr decoder = qvmpeg::MpegVideoDecoder::CreateInstance(g_codec);
  decoder->Connect(source);
  decoder->SafeActivate();
  size_t frames = 0;
  uint64_t touched = 0;
  while (qvvideo::VideoUnitPtr u = decoder->NextTypedUnit()) {
    // Reads one byte of each frame; handing the sum to DoNotOptimize below keeps the compiler from
    // dropping these reads.
    touched += u->GetData()[0];
    ++frames;
  }
  benchmark::DoNotOptimize(touched);
  decoder->SafeInactivate();
  return frames;
}

// Keeps the fastest run in *best, where 0 stands for "not measured yet". The fps counter comes
// from that fastest run, not from the mean: 300 frames in 2.0, 1.5 and 1.6 s give 200 fps.
void Measure(benchmark::State& state, double* best) {
  size_t frames = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    frames = DecodeOnce();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (*best == 0 || s < *best) *best = s;
    state.SetIterationTime(s);
  }
  g_frames = frames;
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["fps"] = *best > 0 ? frames / *best : 0;
}

void BM_DecodeToPacked422(benchmark::State& state) {
  Measure(state, &g_best_seconds);
}

// A new thread inherits the affinity of the thread that starts it, so the mask has to be narrowed
// before Measure creates the decoder. A decoder built earlier could have threads that still run on
// other cores.
void BM_DecodeToPacked422OneCore(benchmark::State& state) {
  cpu_set_t all, one;
  if (sched_getaffinity(0, sizeof(all), &all) != 0) {
    state.SkipWithError("sched_getaffinity failed");
    return;
  }
  CPU_ZERO(&one);
  // Takes the first CPU the process is allowed to use, as CPU 0 may be outside its set: with CPUs
  // 4 to 7 allowed, it picks 4.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  sched_setaffinity(0, sizeof(one), &one);
  Measure(state, &g_best_one_core);
  // Puts the saved mask back, so that whatever runs later on this thread is not held to one core.
  sched_setaffinity(0, sizeof(all), &all);
}

}  // namespace

BENCHMARK(BM_DecodeToPacked422)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeToPacked422OneCore)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  std::vector<char*> rest;
  // Starts at 0 so that the program name, which matches no flag, stays first in the arguments
  // passed on.
  for (int i = 0; i < argc; ++i) {
    if (const char* v = benchflags::Value(argv[i], "--file="))
      g_file = v;
    else if (const char* v = benchflags::Value(argv[i], "--codec="))
      g_codec = v;
    else if (const char* v = benchflags::Value(argv[i], "--ffmpeg-seconds="))
      g_ffmpeg_seconds = std::atof(v);
    else if (const char* v = benchflags::Value(argv[i], "--ffmpeg-frames="))
      g_ffmpeg_frames = std::strtoul(v, nullptr, 10);
    else
      rest.push_back(argv[i]);
  }
  if (g_file.empty()) {
    std::fprintf(stderr,
                 "usage: %s --file=M2V [--codec=PATH] [--ffmpeg-seconds=S] [--ffmpeg-frames=N]\n",
                 argv[0]);
    return 2;
  }
  std::ifstream in(g_file, std::ios::binary);
  g_bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // A file that cannot be opened and an empty one both end here.
  if (g_bytes.empty()) {
    std::fprintf(stderr, "cannot read %s\n", g_file.c_str());
    return 1;
  }
  benchflags::Run(rest);
  if (g_ffmpeg_seconds > 0 && g_best_seconds > 0 && g_frames > 0) {
    // With 3000 frames, 10 s for ffmpeg and a best run of 12 s, theirs is 300 fps, ours 250 and
    // the ratio 0.83, which misses the target and makes the exit status 1.
    const double theirs = (g_ffmpeg_frames ? g_ffmpeg_frames : g_frames) / g_ffmpeg_seconds;
    const double ours = g_frames / g_best_seconds;
    // Stays 0 if the one-core run did not take place.
    const double one = g_best_one_core > 0 ? g_frames / g_best_one_core : 0;
    std::printf(
        "%zu frames: ffmpeg -threads 1 %.1f fps; decoder %.1f fps (ratio %.2fx), on one "
        "core %.1f fps (ratio %.2fx); target >= 0.9x\n",
        g_frames, theirs, ours, ours / theirs, one, one / theirs);
    // Only the run on all cores decides the exit status; the one-core ratio is just printed.
    return ours / theirs >= 0.9 ? 0 : 1;
  }
  return 0;
}
