// Indexing a large transport stream: Start, then one GetIndex for every second of the file,
// against the time ffprobe needs to list every packet's PTS and position (measured by run.sh
// in the same run). Target: at most half of ffprobe's time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../common/bench_flags.h"
#include "qvmpegrd/indexer.h"
#include "qvmpegrd/indexer_base.h"

namespace {

double g_seconds = 0;  // real seconds of the last indexing run
int g_requests = 0;
int g_scans = 0;  // interpolated scans of the last run

// An indexer of the file's video and, with a pid above 0, its audio, started.
qvmpegrd::IndexerPtr StartIndexer(const std::string& file, int video_pid, int audio_pid) {
  qvmpegrd::IndexerPtr indexer = qvmpegrd::Indexer::CreateInstanceForFile(file);
  indexer->AddIndex(qvmpeg::CID(static_cast<uint16_t>(video_pid), 0));
  if (audio_pid > 0) indexer->AddIndex(qvmpeg::CID(static_cast<uint16_t>(audio_pid), 0));
  indexer->Start();
  return indexer;
}

void IndexEverySecond(benchmark::State& state, std::string file, int video_pid, int audio_pid) {
  for (auto _ : state) {
    qvmpegrd::IndexerPtr indexer = StartIndexer(file, video_pid, audio_pid);
    const int64_t end = indexer->GetLastIndex()->GetMaxClock();
    int requests = 0, scans = 0;
    auto* base = dynamic_cast<qvmpegrd::IndexerBase*>(indexer.get());
    for (int64_t t = 0; t <= end; t += 27000000) {
      benchmark::DoNotOptimize(indexer->GetIndex(t));
      ++requests;
      if (base) scans += base->GetLastScanCountForTesting();
    }
    g_scans = scans;
    indexer->Stop();
    g_requests = requests;
  }
  state.counters["requests"] = g_requests;
  state.counters["scans"] = g_scans;
}

// Every answer of one indexing run, one line each: the clock asked for, then the position and
// the clocks of the index point given; so two builds can be shown to answer alike.
// False, said on stderr, when the answers could not be written.
bool Dump(const std::string& file, int video_pid, int audio_pid, const std::string& to) {
  std::FILE* out = std::fopen(to.c_str(), "w");
  if (!out) {
    std::perror(to.c_str());
    return false;
  }
  qvmpegrd::IndexerPtr indexer = StartIndexer(file, video_pid, audio_pid);
  const int64_t end = indexer->GetLastIndex()->GetMaxClock();
  for (int64_t t = 0; t <= end; t += 27000000) {
    qvmpegrd::IndexInfoPtr p = indexer->GetIndex(t);
    if (!p) {
      std::fprintf(out, "%lld none\n", static_cast<long long>(t));
      continue;
    }
    std::fprintf(out, "%lld %lld %lld %lld %lld\n", static_cast<long long>(t),
                 static_cast<long long>(p->GetPosition()), static_cast<long long>(p->GetMinClock()),
                 static_cast<long long>(p->GetMaxClock()),
                 static_cast<long long>(p->GetAverageClock()));
  }
  indexer->Stop();
  const bool written = !std::ferror(out);
  if (std::fclose(out) != 0 || !written) {
    std::perror(to.c_str());
    return false;
  }
  return true;
}

class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.iterations > 0) g_seconds = r.GetAdjustedRealTime() / 1e3;  // reported in ms
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string file;
  double ffprobe_seconds = 0;
  int video = 0x100, audio = 0x101;
  std::string dump;  // with --dump=PATH, only the answers are written there
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--file=", 0) == 0)
      file = a.substr(7);
    else if (a.rfind("--ffprobe-seconds=", 0) == 0)
      ffprobe_seconds = std::stod(a.substr(18));
    else if (a.rfind("--video-pid=", 0) == 0)
      video = std::stoi(a.substr(12), nullptr, 0);
    else if (a.rfind("--audio-pid=", 0) == 0)
      audio = std::stoi(a.substr(12), nullptr, 0);
    else if (a.rfind("--dump=", 0) == 0)
      dump = a.substr(7);
    else
      rest.push_back(argv[i]);
  }
  if (file.empty()) {
    std::fprintf(stderr, "usage: mpegindex_bench --file=TS [--ffprobe-seconds=S] [--dump=PATH]\n");
    return 2;
  }
  if (!dump.empty()) {
    return Dump(file, video, audio, dump) ? 0 : 1;
  }
  benchmark::RegisterBenchmark("ts/start+every-second", IndexEverySecond, file, video, audio)
      ->Iterations(3)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  Recorder recorder;
  benchflags::Run(rest, &recorder);
  if (ffprobe_seconds > 0 && g_seconds > 0) {
    const double ratio = g_seconds / ffprobe_seconds;
    std::printf(
        "\nindexing %d requests: %.3f s; ffprobe packet listing: %.3f s; ratio %.3f "
        "(target 0.50)%s\n",
        g_requests, g_seconds, ffprobe_seconds, ratio, ratio <= 0.5 ? "" : "  ABOVE TARGET");
  }
  return 0;
}
