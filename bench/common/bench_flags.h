// What the benchmark programs share around Google Benchmark: their own "--name=value" flags
// before its flags, and one run of the registered benchmarks over the flags they left.
#pragma once

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace benchflags {

// The value of arg when it is prefix (a "--name=") followed by the value, else nullptr.
inline const char* Value(const char* arg, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return std::strncmp(arg, prefix, n) == 0 ? arg + n : nullptr;
}

// Runs the registered benchmarks with the arguments the program did not take (its name first),
// through reporter when one is given.
inline void Run(std::vector<char*>& rest, benchmark::BenchmarkReporter* reporter = nullptr) {
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  if (reporter)
    benchmark::RunSpecifiedBenchmarks(reporter);
  else
    benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}

}  // namespace benchflags
