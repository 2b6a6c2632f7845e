// Throughput of the text rules of the per-file analysis, on the text files
// (1 byte to 8 MiB, text by the head test) below the folders given, held in
// memory: bench_textchain DIR... [benchmark flags]. "Chain" runs the whole
// chain as the analysis runs it (the reach gate of the assembled hosts
// included); each other benchmark runs one producer alone. Bytes counted are
// the texts' bytes; with --benchmark_filter=Chain and threads, each thread
// runs the whole set.
#include <benchmark/benchmark.h>

#include "bench_args.h"

#include <cstdio>
#include <string>
#include <vector>

#include "inv/analysis.h"
#include "inv/detect/aliascall.h"
#include "inv/detect/assembled.h"
#include "inv/detect/deobfuscate.h"
#include "inv/detect/hexname.h"
#include "inv/detect/psfold.h"
#include "inv/detect/splitcall.h"
#include "inv/inventory.h"

namespace {

using namespace ravo::inv;

constexpr int64_t kMaxLoad = int64_t{768} << 20;  // bytes loaded per folder

std::vector<std::string>& texts() {
  static std::vector<std::string> t;
  return t;
}

enum class Which { Chain, Hidden, PsFold, View, SplitCall, Alias, HexName, Unescaped, Hosts };

void run(benchmark::State& state, Which which) {
  const auto& all = texts();
  int64_t bytes = 0;
  for (auto _ : state) {
    for (const auto& t : all) {
      const std::string_view text(t);
      switch (which) {
        case Which::Chain: {
          Entry e;
          runTextRules(e, "file.txt", &t, nullptr);
          benchmark::DoNotOptimize(e.Caps.data());
          break;
        }
        case Which::Hidden: benchmark::DoNotOptimize(hiddenURLHosts(text)); break;
        case Which::PsFold: benchmark::DoNotOptimize(psFoldedCaps("file.txt", text)); break;
        case Which::View: benchmark::DoNotOptimize(newAsmView(text)); break;
        case Which::SplitCall: {
          auto v = newAsmView(text);
          benchmark::DoNotOptimize(splitCallCapsIn(text, v));
          break;
        }
        case Which::Alias: benchmark::DoNotOptimize(aliasCaps(text)); break;
        case Which::HexName: benchmark::DoNotOptimize(hexNameCaps(text)); break;
        case Which::Unescaped: benchmark::DoNotOptimize(unescapedCaps(text)); break;
        case Which::Hosts: {
          auto v = newAsmView(text);
          benchmark::DoNotOptimize(assembledHostsIn(v));
          break;
        }
      }
      bytes += static_cast<int64_t>(t.size());
    }
  }
  state.SetBytesProcessed(bytes);
}

}  // namespace

int main(int argc, char** argv) {
  ravo::bench::Args args;
  if (!ravo::bench::Init(argc, argv, {}, 1, "bench_textchain DIR... [benchmark flags]", &args)) return 2;
  int64_t total = 0;
  for (const auto& dir : args.words)
    for (auto& f : ravo::bench::LoadFiles(dir, kMaxLoad)) {
      if (f.empty() || f.size() > static_cast<size_t>(kWholeFileLimit) ||
          !IsText(std::string_view(f).substr(0, kHeadSize)))
        continue;
      total += static_cast<int64_t>(f.size());
      texts().push_back(std::move(f));
    }
  std::fprintf(stderr, "%zu text files, %lld bytes\n", texts().size(), static_cast<long long>(total));
  // Tables built before timing, as the start-up step builds them.
  StartupDeobfuscateTables();
  (void)hexNameCaps("atob('') hex");
  (void)psFoldedCaps("a.ps1", "x");
  (void)aliasCaps("x");
  (void)splitCallCapsIn("x", newAsmView("x"));

  const std::pair<const char*, Which> benches[] = {
      {"Chain", Which::Chain},         {"hiddenURLHosts", Which::Hidden}, {"psFoldedCaps", Which::PsFold},
      {"newAsmView", Which::View},     {"splitCallCapsIn", Which::SplitCall}, {"aliasCaps", Which::Alias},
      {"hexNameCaps", Which::HexName}, {"unescapedCaps", Which::Unescaped}, {"assembledHostsIn", Which::Hosts}};
  for (const auto& [name, which] : benches)
    benchmark::RegisterBenchmark(name, [which = which](benchmark::State& s) { run(s, which); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
