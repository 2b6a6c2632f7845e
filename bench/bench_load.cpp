// Times loading one inventory file: bench_load FILE [benchmark flags].
// Run it under /usr/bin/time -f %M to see the peak memory of a load.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "inv/inventory.h"

int main(int argc, char** argv) {
  std::string file;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-' && file.empty()) {
      file = argv[i];
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (file.empty()) {
    std::fprintf(stderr, "usage: bench_load FILE [benchmark flags]\n");
    return 2;
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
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
