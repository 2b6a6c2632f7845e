// Times the walk of one folder: bench_walk DIR [--unpack] [--hash-only]
// [benchmark flags]. Reports files, bytes and throughput as counters. With
// --hash-only each file is only hashed and tested for text, the baseline of
// the full per-file analysis.
#include <benchmark/benchmark.h>

#include "bench_args.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "analysis/analysis.h"
#include "walk/walk.h"

namespace {

void walkOnce(benchmark::State& state, const std::string& dir, bool unpack) {
  int64_t files = 0, bytes = 0;
  for (auto _ : state) {
    ravo::walk::Options o;
    o.Unpack = unpack;
    auto inv = ravo::walk::Walk("bench", dir, o);
    if (!inv) {
      state.SkipWithError(inv.error().what().c_str());
      return;
    }
    files = static_cast<int64_t>(inv->Entries.size());
    bytes = inv->Cov.BytesScanned;
  }
  state.counters["entries"] = static_cast<double>(files);
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["bytes_per_second"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kIsRate);
}

}  // namespace

int main(int argc, char** argv) {
  ravo::walk::PinLocalZone();  // as the command does at start-up
  ravo::bench::Args args;
  if (!ravo::bench::Init(argc, argv, {"--unpack", "--hash-only"}, 1,
                         "bench_walk DIR [--unpack] [--hash-only] [benchmark flags]", &args))
    return 2;
  const std::string dir = args.words[0];
  const bool unpack = args.flags.count("--unpack") > 0;
  if (args.flags.count("--hash-only")) ravo::walk::testing::SetHashOnly(true);
  benchmark::RegisterBenchmark("Walk", [=](benchmark::State& s) { walkOnce(s, dir, unpack); })
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
