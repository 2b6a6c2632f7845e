// The start-up step: every table of the library built in its fixed order, on
// one thread. The first run, in a fresh process, is timed on its own; the
// benchmark then runs every step again (the tables replaced are left behind,
// so memory grows a little per iteration).
//   taskset -c 0,1 build/bench/bench_startup
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "startup/steps.h"
#include "util/startup.h"

int main(int argc, char** argv) {
  const auto start = std::chrono::steady_clock::now();
  ravo::Startup();
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("first start-up step in this process: %.2f ms\n", ms);
  benchmark::RegisterBenchmark("StartupSteps", [](benchmark::State& state) {
    for (auto _ : state) ravo::startup::startup_testing::RunStepsAgain();
  })->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
