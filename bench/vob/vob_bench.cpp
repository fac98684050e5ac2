// Authoring speed: elementary MPEG-2 video and MPEG audio files (made by run.sh) turned into a
// DVD-Video set in a scratch folder; bytes per second are those of the streams read.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "orvex_core.h"

namespace {

// Builds the same DVD-Video set in each iteration from two files loaded beforehand. Both streams
// share one callback, Supply, and differ only in the Feeder passed as its context; BuildSet pulls
// blocks through it until the data ends. The read positions are the state that moves, so they go
// back to 0 before each build.
struct Feeder {
  std::vector<uint8_t> bytes;
  size_t pos = 0;
};

uint8_t Supply(qvmpeg::OrvexSupplyRecord* r) {
  auto* f = static_cast<Feeder*>(r->context);
  const size_t n = std::min<size_t>(64 * 1024, f->bytes.size() - f->pos);
  // The end of the stream is null data with size 0. The return value stays 1, since 0 would report
  // a failed supply.
  r->data = n ? f->bytes.data() + f->pos : nullptr;
  r->size = static_cast<uint32_t>(n);
  f->pos += n;
  return 1;
}

std::vector<uint8_t> Read(const char* path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

void BM_AuthorSet(benchmark::State& state) {
  const char* video_path = std::getenv("VOB_BENCH_VIDEO");
  const char* audio_path = std::getenv("VOB_BENCH_AUDIO");
  const char* out = std::getenv("VOB_BENCH_OUT");
  if (!video_path || !audio_path || !out) {
    state.SkipWithError("VOB_BENCH_VIDEO, VOB_BENCH_AUDIO and VOB_BENCH_OUT must be set (run.sh)");
    return;
  }
  Feeder video{Read(video_path)}, audio{Read(audio_path)};
  for (auto _ : state) {
    video.pos = audio.pos = 0;
    qvmpeg::OrvexStreamBlock block;
    block.video_supply = block.audio_supply = Supply;
    block.video_context = &video;
    block.audio_context = &audio;
    block.video.format = 2;
    block.video.width = 720;
    block.video.height = 576;
    block.video.bit_rate = 8000000;
    // 90000 / 25 = 3600 ticks per frame. The build checks this against the stream's own frame rate
    // code, so the video file must be 25 fps; the two bit rates add up to 8224000, under the
    // 10080000 limit.
    block.video.frame_duration_90k = 3600;
    block.audio.format = qvmpeg::kOrvexMpegAudio;
    block.audio.sample_rate = 48000;
    block.audio.channels = 2;
    block.audio.bit_rate = 224000;
    orvex::BuildOptions options;
    options.folder = out;
    try {
      orvex::BuildSet(block, options);
    } catch (const orvex::BuildError& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(video.bytes.size() + audio.bytes.size()));
}
BENCHMARK(BM_AuthorSet)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
