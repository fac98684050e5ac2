// Grid-encodes 1080i video (1920x1080 at 29.97, top field first) with N = min(8, cores)
// in-process encoders, over N worker processes and with one in-process encoder, in the same
// run on the same frames, and prints the times, the workers' time against the in-process one
// and the workers' speed-up over one encoder (target: at least 0.4 x N). Frames are ffmpeg
// pictures, one per scene, scrolled sideways a little every frame; a scene lasts 67 frames, so the
// segments start at the cuts. Both joined streams must be the same bytes, hold every frame with
// continuous GOP time codes and end in one sequence end code, and no worker process may be left
// afterwards; the workers' stream is written out for ffprobe.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "../common/bench_flags.h"
#include "../grid/scroll_scenes.h"
#include "qvgridenc/mpeg_video_encoder.h"
#include "qvgridenc/segment.h"
#include "qvvideo/video.h"

namespace {

using gridbench::Check;
using gridbench::g_frames;

enum Run { kInProcess = 0, kWorkers = 1, kOneEncoder = 2 };
std::string g_codec = TV3_XQEMPEG_PATH, g_worker = TV3_OUTPROC_PATH;
int g_count = 4;
int g_read_ahead = -1;  // -1: as the program sets it for that many encoders
std::vector<uint8_t> g_streams[3];
double g_seconds[3] = {0, 0, 0};

int AllowedCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

std::vector<uint8_t> Encode(Run run) {
  const std::string paths[5] = {g_codec, "", "", "", g_worker};
  // As the program runs either kind: the segments stream to their encoders within the
  // read-ahead of that many encoders; slots run one segment each.
  const int32_t encoders = run == kOneEncoder ? 1 : g_count;
  const auto start = [run](const qvgridenc::EncoderCtrlPtr& ctrl) {
    const int32_t kind =
        run == kWorkers ? qvgridenc::detail::kOutprocProcessor : qvgridenc::detail::kLocalProcessor;
    std::vector<qvgridenc::EncoderInfoPtr> list;
    ctrl->GetEncoderList(list);
    int left = run == kOneEncoder ? 1 : g_count;
    for (const auto& info : list)
      if (left > 0 && info->kind == kind) {
        ctrl->StartEncoder(info);
        --left;
      }
    if (left > 0) {
      std::fprintf(stderr, "too few encoders of that kind are offered\n");
      std::exit(1);
    }
  };
  return gridbench::Encode(
      paths, 5, start, run == kWorkers ? 0 : encoders,
      g_read_ahead >= 0 ? g_read_ahead : qvgridenc::detail::Splitter::ReadAheadFor(encoders));
}

void BM_GridOutproc(benchmark::State& state) {
  const auto run = static_cast<Run>(state.range(0));
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    g_streams[run] = Encode(run);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    g_seconds[run] = s;
    state.SetIterationTime(s);
  }
  state.SetLabel(run == kWorkers      ? "worker processes"
                 : run == kOneEncoder ? "one encoder"
                                      : "in process");
  state.counters["fps"] = g_seconds[run] > 0 ? g_frames / g_seconds[run] : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string scenes, out;
  int seconds = 60;
  g_count = std::min(8, AllowedCores());
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (const char* v = benchflags::Value(argv[i], "--scenes="))
      scenes = v;
    else if (const char* v = benchflags::Value(argv[i], "--out="))
      out = v;
    else if (const char* v = benchflags::Value(argv[i], "--seconds="))
      seconds = std::atoi(v);
    else if (const char* v = benchflags::Value(argv[i], "--encoders="))
      g_count = std::atoi(v);
    else if (const char* v = benchflags::Value(argv[i], "--read-ahead="))
      g_read_ahead = std::atoi(v);
    else if (const char* v = benchflags::Value(argv[i], "--codec="))
      g_codec = v;
    else if (const char* v = benchflags::Value(argv[i], "--worker="))
      g_worker = v;
    else
      rest.push_back(argv[i]);
  }
  if (g_count < 1 || seconds < 1 || !gridbench::LoadScenesFile(scenes, seconds)) {
    std::fprintf(stderr,
                 "usage: %s --scenes=YUYV_1920x1080 [--seconds=60] [--encoders=N] [--out=M2V]\n",
                 argv[0]);
    return 2;
  }
  benchmark::RegisterBenchmark("BM_GridOutproc", BM_GridOutproc)
      ->Arg(kInProcess)
      ->Arg(kWorkers)
      ->Arg(kOneEncoder)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchflags::Run(rest);
  if (g_seconds[kInProcess] <= 0 || g_seconds[kWorkers] <= 0 || g_seconds[kOneEncoder] <= 0)
    return 1;
  int status = 0;
  for (Run run : {kInProcess, kWorkers, kOneEncoder}) {
    const std::string problem = Check(g_streams[run]);
    if (!problem.empty()) {
      std::printf("check (%s): %s\n", run == kWorkers ? "workers" : "in process", problem.c_str());
      status = 1;
    }
  }
  if (g_streams[kInProcess] != g_streams[kWorkers] ||
      g_streams[kOneEncoder] != g_streams[kWorkers]) {
    std::printf("check: the workers' stream differs from an in-process stream\n");
    status = 1;
  }
  // Every worker is reaped by the time its grid is gone.
  int child = 0;
  if (waitpid(-1, &child, WNOHANG) != -1 || errno != ECHILD) {
    std::printf("check: a worker process is left\n");
    status = 1;
  }
  if (!out.empty()) {
    std::ofstream file(out, std::ios::binary);
    file.write(reinterpret_cast<const char*>(g_streams[kWorkers].data()),
               static_cast<std::streamsize>(g_streams[kWorkers].size()));
  }
  const double speedup = g_seconds[kOneEncoder] / g_seconds[kWorkers];
  std::printf(
      "grid, %d frames of 1080i: %d in-process encoders %.3f s, %d worker processes %.3f s, one "
      "encoder %.3f s; workers / in process %.2f; workers over one encoder %.2fx (target %.1fx: "
      "%s); streams %s\n",
      g_frames, g_count, g_seconds[kInProcess], g_count, g_seconds[kWorkers],
      g_seconds[kOneEncoder], g_seconds[kWorkers] / g_seconds[kInProcess], speedup, 0.4 * g_count,
      speedup >= 0.4 * g_count ? "met" : "NOT met",
      g_streams[kInProcess] == g_streams[kWorkers] ? "identical" : "DIFFERENT");
  return status;
}
