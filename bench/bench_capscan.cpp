// Throughput of the capability scanner alone, one core, on files held in
// memory: bench_capscan DIR... [--markers-only] [benchmark flags]. Each file is scanned by a
// fresh scanner in one write, as the per-file analysis writes a file it holds
// in memory, and counted (as a text of at most 2 MiB is). --markers-only
// leaves out the detectors, hosts and hidden-character figures.
#include <benchmark/benchmark.h>

#include "bench_args.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "inv/detect/capscan.h"
#include "util/file.h"

namespace {

constexpr int64_t kMaxLoad = int64_t{768} << 20;  // bytes kept in memory per set

std::vector<std::string> load(const std::string& dir) { return ravo::bench::LoadFiles(dir, kMaxLoad); }

void scanAll(benchmark::State& state, const std::vector<std::string>& files) {
  int64_t bytes = 0;
  size_t found = 0;
  for (auto _ : state) {
    for (const auto& f : files) {
      ravo::inv::CapScanner s;
      s.WriteLast(f);
      found += s.caps().size();
      benchmark::DoNotOptimize(s.counts());
      bytes += static_cast<int64_t>(f.size());
    }
  }
  state.counters["files"] = static_cast<double>(files.size());
  state.counters["powers"] = static_cast<double>(found);
  state.SetBytesProcessed(bytes);
}

}  // namespace

int main(int argc, char** argv) {
  ravo::bench::Args args;
  if (!ravo::bench::Init(argc, argv, {"--markers-only"}, 1, "bench_capscan DIR... [--markers-only] [benchmark flags]",
                         &args))
    return 2;
  if (args.flags.count("--markers-only")) ravo::inv::capscan_testing::SetMarkersOnly(true);
  const std::vector<std::string>& dirs = args.words;
  std::vector<std::vector<std::string>> sets;
  sets.reserve(dirs.size());
  for (const auto& d : dirs) sets.push_back(load(d));
  for (size_t i = 0; i < dirs.size(); ++i) {
    const auto* files = &sets[i];
    benchmark::RegisterBenchmark(("Scan " + dirs[i]).c_str(),
                                 [files](benchmark::State& s) { scanAll(s, *files); })
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
