// Times loading one inventory file: bench_load FILE [benchmark flags].
// Run it under /usr/bin/time -f %M to see the peak memory of a load.
#include <benchmark/benchmark.h>

#include "bench_args.h"

#include <cstdio>
#include <string>
#include <vector>

#include "inv/inventory.h"

int main(int argc, char** argv) {
  ravo::bench::Args args;
  if (!ravo::bench::Init(argc, argv, {}, 1, "bench_load FILE [benchmark flags]", &args)) return 2;
  const std::string file = args.words[0];
  benchmark::RegisterBenchmark("Load", [file](benchmark::State& state) {
    size_t entries = 0;
    for (auto _ : state) {
      auto inv = ravo::inv::Load(file);
      if (!inv) {
        state.SkipWithError(inv.error().what().c_str());
        return;
      }
      entries = inv->Entries.size();
    }
    state.counters["entries"] = static_cast<double>(entries);
  })->Unit(benchmark::kMillisecond)->Iterations(1);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
