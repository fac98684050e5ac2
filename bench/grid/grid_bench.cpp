// Grid-encodes 1080i video (1920x1080 at 29.97, top field first) on N local encoders and on
// one, in the same run on the same frames, and prints both times and the ratio. Frames are
// ffmpeg pictures, one per scene, scrolled sideways a little every frame so motion search has
// work; a scene lasts 67 frames, so the segments start at the cuts. Both joined streams must
// be the same bytes, hold every frame with continuous GOP time codes and end in one sequence
// end code; the N-encoder stream is written out for ffprobe.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "../common/bench_flags.h"
#include "../common/encode_setup.h"
#include "qvgridenc/mpeg_video_encoder.h"
#include "scroll_scenes.h"

namespace {

using gridbench::Check;
using gridbench::g_frames;

std::string g_codec = TV3_XQEMPEG_PATH;
std::vector<uint8_t> g_streams[2];  // [0] one encoder, [1] N encoders
double g_seconds[2] = {0, 0};
double g_cpu[2] = {0, 0};       // processor seconds of the whole process
double g_consumer[2] = {0, 0};  // of this thread, which feeds the grid and joins its results

std::vector<uint8_t> Encode(int locals) {
  const std::string codec[1] = {g_codec};
  return gridbench::Encode(codec, 1, [locals](const qvgridenc::EncoderCtrlPtr& ctrl) {
    for (int i = 0; i < locals; ++i)
      ctrl->StartEncoder(
          qvgridenc::EncoderInfoPtr(new qvgridenc::LocalEncoderInfo("Local-" + std::to_string(i))));
  });
}

void BM_Grid(benchmark::State& state) {
  const int locals = static_cast<int>(state.range(0));
  const int slot = locals == 1 ? 0 : 1;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = benchenc::CpuSeconds();
    const double own0 = benchenc::CpuSeconds(RUSAGE_THREAD);
    g_streams[slot] = Encode(locals);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    g_seconds[slot] = s;
    g_cpu[slot] = benchenc::CpuSeconds() - cpu0;
    g_consumer[slot] = benchenc::CpuSeconds(RUSAGE_THREAD) - own0;
    state.SetIterationTime(s);
  }
  state.counters["fps"] = g_seconds[slot] > 0 ? g_frames / g_seconds[slot] : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string scenes, out;
  int seconds = 60;
  int slots = std::min(8, benchenc::AllowedCores());
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (const char* v = benchflags::Value(argv[i], "--scenes="))
      scenes = v;
    else if (const char* v = benchflags::Value(argv[i], "--out="))
      out = v;
    else if (const char* v = benchflags::Value(argv[i], "--seconds="))
      seconds = std::atoi(v);
    else if (const char* v = benchflags::Value(argv[i], "--slots="))
      slots = std::atoi(v);
    else if (const char* v = benchflags::Value(argv[i], "--codec="))
      g_codec = v;
    else
      rest.push_back(argv[i]);
  }
  if (slots < 1 || seconds < 1 || !gridbench::LoadScenesFile(scenes, seconds)) {
    std::fprintf(stderr,
                 "usage: %s --scenes=YUYV_1920x1080 [--seconds=60] [--slots=N] [--out=M2V]\n",
                 argv[0]);
    return 2;
  }
  benchmark::RegisterBenchmark("BM_Grid", BM_Grid)
      ->Arg(slots)
      ->Arg(1)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchflags::Run(rest);
  if (g_seconds[0] <= 0 || g_seconds[1] <= 0) return 1;
  int status = 0;
  for (int i = 0; i < 2; ++i) {
    const std::string problem = Check(g_streams[i]);
    if (!problem.empty()) {
      std::printf("check (%d encoders): %s\n", i == 0 ? 1 : slots, problem.c_str());
      status = 1;
    }
  }
  if (g_streams[0] != g_streams[1]) {
    std::printf("check: the streams of 1 and %d encoders differ\n", slots);
    status = 1;
  }
  if (!out.empty()) {
    std::ofstream file(out, std::ios::binary);
    file.write(reinterpret_cast<const char*>(g_streams[1].data()),
               static_cast<std::streamsize>(g_streams[1].size()));
  }
  std::printf(
      "grid, %d frames of 1080i: 1 encoder %.3f s, %d encoders %.3f s; speed-up %.2fx "
      "(target >= %.1fx)\n",
      g_frames, g_seconds[0], slots, g_seconds[1], g_seconds[0] / g_seconds[1], 0.5 * slots);
  // Processors kept busy on average: each slot's encoder runs on one thread, so one encoder
  // keeps about one busy and N encoders up to N.
  std::printf("processors busy: 1 encoder %.2f, %d encoders %.2f\n", g_cpu[0] / g_seconds[0], slots,
              g_cpu[1] / g_seconds[1]);
  // Where fewer processors were busy than encoders ran, the machine was shared: the processor
  // seconds show what the encoders cost, and the consumer's share bounds the speed-up.
  std::printf(
      "processor seconds: 1 encoder %.2f, %d encoders %.2f; this thread's share %.2f, %.2f\n",
      g_cpu[0], slots, g_cpu[1], g_consumer[0], g_consumer[1]);
  return status;
}
