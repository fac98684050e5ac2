// Reading speed of file reader -> size arranger, against the machine's memcpy bandwidth.
// run.sh passes the files (--disk=PATH on a real disk, --tmpfs=PATH in memory) and prints the
// ratios against dd on the same file and against memcpy.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "../common/bench_flags.h"
#include "qvstream/file_reader.h"
#include "qvstream/graph_manager.h"
#include "qvutil/size_arranger.h"

namespace {

// The system's consumers of transport packets pull them in runs (qvmpeg's PacketStage, 32 at a
// time, under one hold of the source's lock), so 188-byte units are pulled that way; larger
// units one a call (`run` 1), as their consumers pull them.
constexpr size_t kRun = 32;

// Every unit of the arranger is of one type, so the way to its byte-stream interface is found
// once, as the typed pull finds it.
qvstream::ContinuousBufferUnit* AsBytes(qvstream::MediaUnit* m) {
  if (!m) return nullptr;
  static const std::ptrdiff_t delta =
      reinterpret_cast<char*>(dynamic_cast<qvstream::ContinuousBufferUnit*>(m)) -
      reinterpret_cast<char*>(m);
  return reinterpret_cast<qvstream::ContinuousBufferUnit*>(reinterpret_cast<char*>(m) + delta);
}

void ReadThrough(benchmark::State& state, const std::string& path, uint32_t unit_size, size_t run) {
  uint64_t bytes = 0;
  const uint64_t copied_before = qvstream::FileReader::ReadAheadCountsForTesting().copied_blocks;
  for (auto _ : state) {
    auto reader = qvstream::FileReader::CreateInstance();
    reader->SetFilename(path);
    auto arranger = qvutil::ContinuousBufferSourceSizeArranger::CreateInstance();
    arranger->Connect(reader);
    arranger->SetUnitSize(unit_size);
    auto gm = qvstream::GraphManager::CreateInstance();
    gm->Register(reader);
    gm->Register(arranger);
    gm->Activate();
    uint8_t x = 0;
    if (run == 1) {
      while (auto u = arranger->NextTypedUnit()) {
        bytes += u->GetSize();
        x ^= u->GetBuffer()[0];
      }
    } else {
      boost::intrusive_ptr<qvstream::MediaUnit> units[kRun];
      bool end = false;
      while (!end) {
        std::exception_ptr error;
        const size_t n = arranger->GetNextUnits(units, run, error);
        if (error) std::rethrow_exception(error);
        for (size_t i = 0; i < n; ++i) {
          qvstream::ContinuousBufferUnit* u = AsBytes(units[i].get());
          if (!u) {
            end = true;
            break;
          }
          bytes += u->GetSize();
          x ^= u->GetBuffer()[0];
          units[i].reset();
        }
      }
    }
    benchmark::DoNotOptimize(x);
    gm->Inactivate();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  // The share of the file's blocks the copy workers made (the reader leaves them out where
  // they do not pay).
  const uint64_t copied =
      qvstream::FileReader::ReadAheadCountsForTesting().copied_blocks - copied_before;
  if (bytes > 0)
    state.counters["copied"] = static_cast<double>(copied) *
                               qvstream::detail::FileReader::kUnitSize / static_cast<double>(bytes);
}

void Memcpy(benchmark::State& state) {
  const size_t n = size_t{256} << 20;  // far beyond every cache
  std::vector<uint8_t> a(n, 1), b(n, 2);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), n);
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Keeps each benchmark's best throughput over its repetitions so the summary can set them
// side by side.
class Recorder : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rates;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      double& best = rates[r.run_name.function_name];
      best = std::max(best, static_cast<double>(it->second.value));
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string disk, tmpfs;
  double dd_rate = 0;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--disk=", 0) == 0)
      disk = a.substr(7);
    else if (a.rfind("--tmpfs=", 0) == 0)
      tmpfs = a.substr(8);
    else if (a.rfind("--dd-rate=", 0) == 0)
      dd_rate = std::stod(a.substr(10));
    else
      rest.push_back(argv[i]);
  }
  const uint32_t units[] = {188, 2048, 65536};
  for (uint32_t u : units) {
    if (!disk.empty())
      benchmark::RegisterBenchmark(("disk/unit:" + std::to_string(u)).c_str(), ReadThrough, disk, u,
                                   u == 188 ? kRun : size_t{1})
          ->Iterations(2)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    if (!tmpfs.empty()) {
      benchmark::RegisterBenchmark(("tmpfs/unit:" + std::to_string(u)).c_str(), ReadThrough, tmpfs,
                                   u, u == 188 ? kRun : size_t{1})
          ->Iterations(3)
          ->Repetitions(3)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
      // The memory bandwidth of a shared machine moves from minute to minute: each reading is
      // set against a memcpy measured right after it.
      benchmark::RegisterBenchmark(("memcpy/after:" + std::to_string(u)).c_str(), Memcpy)
          ->MinTime(0.3)
          ->Repetitions(3)
          ->UseRealTime();
    }
  }
  // The same 188-byte units pulled one a call, for comparison: each pull takes the arranger's
  // lock by itself.
  if (!tmpfs.empty())
    benchmark::RegisterBenchmark("tmpfs/unit:188/single", ReadThrough, tmpfs, 188u, size_t{1})
        ->Iterations(3)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);

  Recorder recorder;
  benchflags::Run(rest, &recorder);

  const double gb = 1e9;
  if (dd_rate > 0) std::printf("\ndd iflag=direct bs=256k: %.2f GB/s\n", dd_rate / gb);
  for (uint32_t u : units) {
    std::string k = std::to_string(u);
    if (!disk.empty() && dd_rate > 0) {
      double r = recorder.rates["disk/unit:" + k];
      std::printf("disk,  unit %6u: %6.2f GB/s = %.2fx dd (target 0.90x)%s\n", u, r / gb,
                  r / dd_rate, r / dd_rate >= 0.9 ? "" : "  BELOW TARGET");
    }
    const double memcpy_rate = recorder.rates["memcpy/after:" + k];
    if (!tmpfs.empty() && memcpy_rate > 0) {
      double r = recorder.rates["tmpfs/unit:" + k];
      std::printf("tmpfs, unit %6u: %6.2f GB/s = %.2fx memcpy at %.2f GB/s (target 0.50x)%s\n", u,
                  r / gb, r / memcpy_rate, memcpy_rate / gb,
                  r / memcpy_rate >= 0.5 ? "" : "  BELOW TARGET");
    }
  }
  const double memcpy_rate = recorder.rates["memcpy/after:188"];
  if (!tmpfs.empty() && memcpy_rate > 0) {
    double r = recorder.rates["tmpfs/unit:188/single"];
    std::printf("tmpfs, unit    188, one pull a call: %6.2f GB/s = %.2fx memcpy (no target)\n",
                r / gb, r / memcpy_rate);
  }
  return 0;
}
