// Opens an MPEG file through its indexer and reader, as the import does, and pulls every
// branch to its end: one video and each audio stream given, always the branch that lags
// furthest behind next. Prints the time and, given ffmpeg's time on the same file, the ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../common/bench_flags.h"
#include "qvmpegrd/indexer.h"
#include "qvmpegrd/reader.h"
#include "qvmpegrd/reader_branch.h"

namespace {

std::string g_file;
double g_ffmpeg_seconds = 0;
double g_best_seconds = 0;

struct Branch {
  qvstream::MediaSourcePtr source;
  // PTS of the last unit read. The lowest possible start value puts a branch that has not been
  // read yet ahead of those that have.
  int64_t time = INT64_MIN;
  bool ended = false;
};

// Returns the payload bytes of all branches together and stores the number of units in *units.
// Opening the file and stopping the indexer are part of the timed work.
uint64_t ReadOnce(const std::string& path, uint64_t* units) {
  qvmpegrd::IndexerPtr indexer = qvmpegrd::Indexer::CreateInstanceForFile(path);
  qvmpegrd::MpegReaderPtr reader = qvmpegrd::MpegReader::CreateInstance(indexer);
  std::vector<Branch> branches;
  // The three PIDs are fixed here, not taken from the command line, so the file must use the same
  // ones.
  auto video = qvmpegrd::MpegReaderVideoBranch::CreateInstance(qvmpeg::CID(0x100, 0xE0, 0));
  video->Connect(reader);
  auto mp2 = qvmpegrd::MpegReaderAudioBranch::CreateInstance(qvmpeg::CID(0x101, 0xC0, 0));
  mp2->Connect(reader);
  auto ac3 = qvmpegrd::MpegReaderAc3Branch::CreateInstance(qvmpeg::CID(0x102, 0xBD, 0));
  ac3->Connect(reader);
  branches = {{video}, {mp2}, {ac3}};
  // The branches are connected before the reader is activated, and activated after it; the
  // shutdown below runs the other way round, with the indexer last.
  reader->SafeActivate();
  for (auto& b : branches) b.source->SafeActivate();
  uint64_t bytes = 0, n = 0;
  for (;;) {
    Branch* next = nullptr;
    // Picks the lowest time among branches still running: with 9000, 6000 and 7500 the second is
    // read next. On a tie the earlier one in the list wins.
    for (auto& b : branches)
      if (!b.ended && (!next || b.time < next->time)) next = &b;
    if (!next) break;
    boost::intrusive_ptr<qvstream::MediaUnit> u = next->source->GetNextUnit();
    auto* e = dynamic_cast<qvmpeg::MpegElmUnit*>(u.get());
    // The cast gives null for a null unit and also for a unit of another type, so either one ends
    // the branch.
    if (!e) {
      next->ended = true;
      continue;
    }
    next->time = e->GetPTS();
    bytes += e->GetSize();
    ++n;
  }
  for (auto& b : branches) b.source->SafeInactivate();
  reader->SafeInactivate();
  indexer->Stop();
  *units = n;
  return bytes;
}

void BM_ReadAllBranches(benchmark::State& state) {
  uint64_t bytes = 0, units = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    bytes = ReadOnce(g_file, &units);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The fastest run is kept for the ratio in main; the counters below show the last run.
    if (g_best_seconds == 0 || s < g_best_seconds) g_best_seconds = s;
    state.SetIterationTime(s);
  }
  state.counters["units"] = static_cast<double>(units);
  state.counters["payload_MiB"] = static_cast<double>(bytes) / (1 << 20);
}

}  // namespace

BENCHMARK(BM_ReadAllBranches)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (const char* v = benchflags::Value(argv[i], "--file="))
      g_file = v;
    else if (const char* v = benchflags::Value(argv[i], "--ffmpeg-seconds="))
      g_ffmpeg_seconds = std::atof(v);
    else
      rest.push_back(argv[i]);
  }
  if (g_file.empty()) {
    std::fprintf(stderr, "usage: %s --file=TS [--ffmpeg-seconds=S] [benchmark flags]\n", argv[0]);
    return 2;
  }
  benchflags::Run(rest);
  // Above 1 means the reader is faster: 3 s for ffmpeg against 1.5 s prints 2.00x.
  if (g_ffmpeg_seconds > 0 && g_best_seconds > 0)
    std::printf("reader %.3f s, ffmpeg -c copy %.3f s, ratio %.2fx\n", g_best_seconds,
                g_ffmpeg_seconds, g_ffmpeg_seconds / g_best_seconds);
  return 0;
}
