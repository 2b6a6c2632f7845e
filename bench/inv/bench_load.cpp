// Times loading one inventory file: bench_load FILE [--brief] [benchmark flags].
// With --brief the entries are read without their detail, as a second run
// reads the previous record beside its walk. Run it under /usr/bin/time -f %M
// to see the peak memory of a load.
#include <benchmark/benchmark.h>

#include "bench_args.h"

#include <cstdio>
#include <string>
#include <vector>

#include "inv/inventory.h"
#include "inv/loadopen.h"

int main(int argc, char** argv) {
  ravo::bench::Args args;
  if (!ravo::bench::Init(argc, argv, {"--brief"}, 1, "bench_load FILE [--brief] [benchmark flags]", &args)) return 2;
  const std::string file = args.words[0];
  const bool brief = args.flags.count("--brief") > 0;
  benchmark::RegisterBenchmark(brief ? "LoadBrief" : "Load", [file, brief](benchmark::State& state) {
    size_t entries = 0;
    for (auto _ : state) {
      ravo::Result<ravo::inv::Inventory> inv = ravo::Error("not read");
      if (brief) {
        auto f = ravo::File::OpenFollow(file);
        if (!f) {
          state.SkipWithError(f.error().what().c_str());
          return;
        }
        ravo::inv::Brief b;
        inv = ravo::inv::LoadOpen(*f, file, -1, &b);
      } else {
        inv = ravo::inv::Load(file);
      }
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
