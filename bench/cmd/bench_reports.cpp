// Times the machine-readable reports of a comparison with 100,000 loud
// findings: the diff record (built and encoded, as diff --json prints it) and
// the SARIF log (as diff --sarif prints it). Each loud file gained exec and
// fetch and names a new host, so it gives two SARIF results. The process's
// peak memory after each benchmark is reported as the counter peak_MiB.
//
//   bench_reports [benchmark flags]
//
// The tree lies under a root that does not exist, so the owner lookups each
// finding makes find nothing on disk.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "cmd/decide/decide.h"
#include "cmd/report/diffjson.h"
#include "cmd/report/sarif.h"

namespace {

using ravo::cmd::Decision;
using ravo::inv::Entry;
using ravo::inv::Inventory;

constexpr int64_t kFindings = 100000;

const Decision& loudDecision() {
  static const Decision d = [] {
    Inventory cur, prev;
    cur.Root = prev.Root = "/nonexistent-bench-root";
    for (int64_t i = 0; i < kFindings; ++i) {
      Entry e;
      e.Path = fmt::format("src/mod{}/sub{}/file{}.js", i % 997, (i / 997) % 13, i);
      e.SHA256 = fmt::format("{:064x}", i);
      e.Size = 1000 + i;
      e.Text = true;
      prev.Entries.push_back(e);
      e.SHA256 = fmt::format("{:064x}", i + kFindings);
      e.Caps = {"exec", "fetch"};
      e.Dests = {fmt::format("host{}.example", i % 5000)};
      cur.Entries.push_back(std::move(e));
    }
    return ravo::cmd::decide(cur, prev);
  }();
  return d;
}

double peakMiB() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void BM_DiffJSON(benchmark::State& state) {
  const Decision& d = loudDecision();
  size_t bytes = 0;
  for (auto _ : state) {
    // Encoded in parts, as diff --json writes them to standard output.
    bytes = 0;
    ravo::cmd::encodeDiffJSON(ravo::cmd::buildDiffJSON(d, "bench"), [&](std::string part) { bytes += part.size(); });
  }
  state.counters["findings"] = static_cast<double>(d.LookHere.size());
  state.counters["MB_out"] = static_cast<double>(bytes) / 1e6;
  state.counters["peak_MiB"] = peakMiB();
}
BENCHMARK(BM_DiffJSON)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SARIF(benchmark::State& state) {
  const Decision& d = loudDecision();
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    ravo::cmd::encodeSARIF(ravo::cmd::buildSARIF(d, "bench"), [&](std::string part) { bytes += part.size(); });
  }
  state.counters["findings"] = static_cast<double>(d.LookHere.size());
  state.counters["MB_out"] = static_cast<double>(bytes) / 1e6;
  state.counters["peak_MiB"] = peakMiB();
}
BENCHMARK(BM_SARIF)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
