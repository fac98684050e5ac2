// Grid-encodes 1080i video (1920x1080 at 29.97, top field first) with N = min(8, cores)
// in-process encoders, over N worker processes and with one in-process encoder, in the same
// run on the same frames: first within the read-ahead the program gives that many encoders
// here, then with whole segments read ahead of their encoders (what the encoders themselves
// allow). It prints the times, the workers' time against the in-process one and each kind's
// speed-up over one encoder (target for the workers at the program's read-ahead: at least
// 0.4 x N). Frames are ffmpeg pictures, one per scene, scrolled sideways a little every frame; a
// scene lasts 67 frames, so the segments start at the cuts. Every joined stream must be the same
// bytes, hold every frame with continuous GOP time codes and end in one sequence end code, and
// no worker process may be left afterwards; the workers' stream is written out for ffprobe.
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
enum Ahead { kProgram = 0, kWhole = 1 };
int g_read_ahead = -1;  // -1: as the program sets it for that many encoders
std::vector<uint8_t> g_streams[2][3];
double g_seconds[2][3] = {};
int32_t g_units[2][3] = {};  // the read-ahead of each run

int AllowedCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// The read-ahead of a run: the program's for that many encoders of 1080i 4:2:2 pictures on
// this process's processors with the machine's free memory now, or 0 for whole segments.
int32_t ReadAheadOf(Run run, Ahead ahead) {
  if (ahead == kWhole) return 0;
  if (g_read_ahead >= 0) return g_read_ahead;
  return qvgridenc::detail::Splitter::ReadAheadWithin(run == kOneEncoder ? 1 : g_count,
                                                      AllowedCores(), int64_t{1920} * 1080 * 2,
                                                      qvgridenc::detail::ReadMemoryFigures());
}

std::vector<uint8_t> Encode(Run run, int32_t read_ahead) {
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
  return gridbench::Encode(paths, 5, start, run == kWorkers ? 0 : encoders, read_ahead);
}

void BM_GridOutproc(benchmark::State& state) {
  const auto run = static_cast<Run>(state.range(0));
  const auto ahead = static_cast<Ahead>(state.range(1));
  g_units[ahead][run] = ReadAheadOf(run, ahead);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    g_streams[ahead][run] = Encode(run, g_units[ahead][run]);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    g_seconds[ahead][run] = s;
    state.SetIterationTime(s);
  }
  state.SetLabel(std::string(run == kWorkers      ? "worker processes"
                             : run == kOneEncoder ? "one encoder"
                                                  : "in process") +
                 (ahead == kWhole ? ", whole segments" : ""));
  state.counters["fps"] = g_seconds[ahead][run] > 0 ? g_frames / g_seconds[ahead][run] : 0;
  state.counters["read_ahead"] = g_units[ahead][run];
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
      ->Args({kInProcess, kProgram})
      ->Args({kWorkers, kProgram})
      ->Args({kOneEncoder, kProgram})
      ->Args({kInProcess, kWhole})
      ->Args({kWorkers, kWhole})
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchflags::Run(rest);
  const double one = g_seconds[kProgram][kOneEncoder];
  for (Ahead ahead : {kProgram, kWhole})
    for (Run run : {kInProcess, kWorkers})
      if (g_seconds[ahead][run] <= 0) return 1;
  if (one <= 0) return 1;
  int status = 0;
  const std::vector<uint8_t>& first = g_streams[kProgram][kOneEncoder];
  for (Ahead ahead : {kProgram, kWhole})
    for (Run run : {kInProcess, kWorkers, kOneEncoder}) {
      if (ahead == kWhole && run == kOneEncoder) continue;
      const char* name = run == kWorkers      ? "workers"
                         : run == kOneEncoder ? "one encoder"
                                              : "in process";
      const char* how = ahead == kWhole ? ", whole segments" : "";
      const std::string problem = Check(g_streams[ahead][run]);
      if (!problem.empty()) {
        std::printf("check (%s%s): %s\n", name, how, problem.c_str());
        status = 1;
      }
      if (g_streams[ahead][run] != first) {
        std::printf("check: the stream of %s%s differs from one encoder's\n", name, how);
        status = 1;
      }
    }
  // Every worker is reaped by the time its grid is gone.
  int child = 0;
  if (waitpid(-1, &child, WNOHANG) != -1 || errno != ECHILD) {
    std::printf("check: a worker process is left\n");
    status = 1;
  }
  if (!out.empty()) {
    std::ofstream file(out, std::ios::binary);
    file.write(reinterpret_cast<const char*>(g_streams[kProgram][kWorkers].data()),
               static_cast<std::streamsize>(g_streams[kProgram][kWorkers].size()));
  }
  const double* program = g_seconds[kProgram];
  const double speedup = one / program[kWorkers];
  std::printf(
      "grid, %d frames of 1080i, the program's read-ahead (%d pictures, one encoder %d): %d "
      "in-process encoders %.3f s (%.2fx over one encoder), %d worker processes %.3f s, one "
      "encoder %.3f s; workers / in process %.2f; workers over one encoder %.2fx (target %.1fx: "
      "%s); streams %s\n",
      g_frames, g_units[kProgram][kInProcess], g_units[kProgram][kOneEncoder], g_count,
      program[kInProcess], one / program[kInProcess], g_count, program[kWorkers], one,
      program[kWorkers] / program[kInProcess], speedup, 0.4 * g_count,
      speedup >= 0.4 * g_count ? "met" : "NOT met", status == 0 ? "identical" : "DIFFERENT");
  const double* whole = g_seconds[kWhole];
  std::printf(
      "grid, whole segments read ahead: %d in-process encoders %.3f s (%.2fx over one encoder), "
      "%d worker processes %.3f s (%.2fx); the program's read-ahead gives %.0f%% and %.0f%% of "
      "that\n",
      g_count, whole[kInProcess], one / whole[kInProcess], g_count, whole[kWorkers],
      one / whole[kWorkers], 100 * whole[kInProcess] / program[kInProcess],
      100 * whole[kWorkers] / program[kWorkers]);
  return status;
}
