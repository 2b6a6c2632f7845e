// Times the comparisons an unchanged second run makes after its walk, on a
// real record: the scan line (paths added and removed), SamePaths, Vanished,
// the record digest of the previous run, and all of them in the road's order.
// Both sides are the same record loaded twice, as after a run where nothing
// changed.
//
//   bench_secondrun RECORD [benchmark flags]
//
// RECORD is a run file of a record folder (run-0001.json), e.g. one left by
// `ravo` on /usr.
#include <benchmark/benchmark.h>

#include "bench_args.h"

#include <cstdio>
#include <memory>
#include <string>

#include "cmd/decide/decide.h"
#include "cmd/road/look.h"
#include "compare/reconcile.h"
#include "compare/vanished.h"
#include "inv/inventory.h"
#include "store/seal.h"

namespace {

struct Sides {
  ravo::inv::Inventory cur, prev;
};

std::unique_ptr<Sides> gSides;

void ms(benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond)->MinTime(1.0); }

}  // namespace

int main(int argc, char** argv) {
  ravo::bench::Args args;
  if (!ravo::bench::Init(argc, argv, {}, 1, "bench_secondrun RECORD [benchmark flags]", &args)) return 2;
  auto a = ravo::inv::Load(args.words[0]);
  auto b = ravo::inv::Load(args.words[0]);
  if (!a || !b) {
    std::fprintf(stderr, "bench_secondrun: %s\n", (!a ? a : b).error().what().c_str());
    return 2;
  }
  gSides = std::make_unique<Sides>(Sides{std::move(*a), std::move(*b)});
  const Sides& s = *gSides;

  ms(benchmark::RegisterBenchmark("ScanLine", [&s](benchmark::State& st) {
    for (auto _ : st) benchmark::DoNotOptimize(ravo::cmd::scanLine(s.cur, s.prev));
  }));
  ms(benchmark::RegisterBenchmark("RootPair", [&s](benchmark::State& st) {
    for (auto _ : st) benchmark::DoNotOptimize(ravo::compare::RootPair(s.cur, s.prev));
  }));
  ms(benchmark::RegisterBenchmark("SamePaths", [&s](benchmark::State& st) {
    for (auto _ : st) benchmark::DoNotOptimize(ravo::compare::SamePaths(s.cur, s.prev));
  }));
  ms(benchmark::RegisterBenchmark("Vanished", [&s](benchmark::State& st) {
    for (auto _ : st) benchmark::DoNotOptimize(ravo::compare::Vanished(s.cur, s.prev));
  }));
  ms(benchmark::RegisterBenchmark("RecordDigest", [&s](benchmark::State& st) {
    for (auto _ : st) benchmark::DoNotOptimize(ravo::store::RecordDigest(&s.prev));
  }));
  // What the road runs after the walk when every file is the same.
  ms(benchmark::RegisterBenchmark("UnchangedRun", [&s](benchmark::State& st) {
    for (auto _ : st) {
      benchmark::DoNotOptimize(ravo::store::RecordDigest(&s.prev));
      benchmark::DoNotOptimize(ravo::cmd::scanLine(s.cur, s.prev));
      const auto roots = ravo::compare::RootPair(s.cur, s.prev);
      if (!ravo::compare::SamePaths(s.cur, s.prev, roots)) {
        st.SkipWithError("the two loads differ");
        return;
      }
      ravo::cmd::Decision d;
      d.Churn = ravo::compare::VanishedSame(s.cur, s.prev, roots);
      d.askTheDisk(s.cur, s.prev);
      benchmark::DoNotOptimize(d);
    }
  }));
  // A run where one file changed: the road's comparison fails and the whole
  // decision is made.
  static ravo::inv::Inventory changed = s.cur;
  if (!changed.Entries.empty()) changed.Entries[changed.Entries.size() / 2].SHA256 = std::string(64, '0');
  ms(benchmark::RegisterBenchmark("ChangedRun", [&s](benchmark::State& st) {
    for (auto _ : st) {
      benchmark::DoNotOptimize(ravo::cmd::scanLine(changed, s.prev));
      const bool same = ravo::compare::SamePaths(changed, s.prev);
      benchmark::DoNotOptimize(ravo::cmd::decide(changed, s.prev, same));
    }
  }));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
