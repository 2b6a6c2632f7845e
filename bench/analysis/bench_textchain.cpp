// Throughput of the text rules of the per-file analysis, on the text files
// (1 byte to 8 MiB, text by the head test) below the folders given, held in
// memory with their paths relative to the folder given (the rules that look at
// a file's kind see it as a walk of that folder would):
//   bench_textchain DIR... [benchmark flags]
// "Chain" runs the whole chain as the analysis runs it (the reach gate of the
// assembled hosts included), once on one thread and once on every core; each
// other benchmark runs one producer alone on one thread (the split-call and
// assembled-host rules over views built beforehand, the view on its own; a
// producer that reads the text gate makes its own pass, which the chain
// makes once for all: "textGate" times that pass alone).
// One thread is timed on its CPU time, every core on the wall time.
// Bytes counted are the texts' bytes; with threads, each thread runs the
// whole set, so the figure per core is the figure shown divided by the
// threads.
#include <benchmark/benchmark.h>

#include "bench_args.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "analysis/analysis.h"
#include "detect/aliascall.h"
#include "detect/assembled.h"
#include "detect/buildrun.h"
#include "detect/deobfuscate.h"
#include "detect/gaps_rules.h"
#include "detect/hexname.h"
#include "detect/psfold.h"
#include "detect/splitcall.h"
#include "detect/textgate.h"
#include "inv/inventory.h"
#include "util/file.h"
#include "util/startup.h"

namespace {

using namespace ravo::inv;
using namespace ravo::detect;
using namespace ravo::analysis;

constexpr int64_t kMaxLoad = int64_t{1} << 30;  // text bytes loaded per folder

struct Text {
  std::string path;  // relative to the folder given
  std::string bytes;
};

std::vector<Text>& texts() {
  static std::vector<Text> t;
  return t;
}

// The views of every text, for the two rules that read one.
std::vector<std::optional<asmView>>& views() {
  static std::vector<std::optional<asmView>> v;
  return v;
}

void loadTexts(const std::string& dir) {
  namespace fs = std::filesystem;
  int64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator() && total < kMaxLoad; it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const auto size = it->file_size(ec);
    if (ec || size == 0 || size > static_cast<uintmax_t>(kWholeFileLimit)) continue;
    auto r = ravo::ReadFileNoFollow(it->path().string(), kWholeFileLimit);
    if (!r || r->empty() || !IsText(std::string_view(*r).substr(0, kHeadSize))) continue;
    total += static_cast<int64_t>(r->size());
    texts().push_back({fs::relative(it->path(), dir, ec).generic_string(), std::move(*r)});
  }
}

enum class Which {
  Chain,
  Gate,
  MaxLine,
  Hidden,
  PsFold,
  View,
  SplitCall,
  Alias,
  BuildRun,
  HexName,
  Unescaped,
  GapCaps,
  Hosts
};

void run(benchmark::State& state, Which which) {
  const auto& all = texts();
  int64_t bytes = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < all.size(); ++i) {
      const std::string& t = all[i].bytes;
      const std::string_view text(t), path(all[i].path);
      switch (which) {
        case Which::Chain: {
          Entry e;
          runTextRules(e, path, t, std::nullopt);
          benchmark::DoNotOptimize(e.Caps.get().data());
          break;
        }
        case Which::Gate: {
          const TextGateScope g(text, path);
          benchmark::DoNotOptimize(&g);
          break;
        }
        case Which::MaxLine: benchmark::DoNotOptimize(hasLineLongerThan(text, kMinifiedLine)); break;
        case Which::Hidden: benchmark::DoNotOptimize(hiddenURLHosts(text)); break;
        case Which::PsFold: benchmark::DoNotOptimize(psFoldedCaps(path, text)); break;
        case Which::View: benchmark::DoNotOptimize(newAsmView(text)); break;
        case Which::SplitCall: benchmark::DoNotOptimize(splitCallCapsIn(text, views()[i])); break;
        case Which::Alias: benchmark::DoNotOptimize(aliasCaps(text)); break;
        case Which::BuildRun: benchmark::DoNotOptimize(buildRunCaps(path, text)); break;
        case Which::HexName: benchmark::DoNotOptimize(hexNameCaps(text)); break;
        case Which::Unescaped: benchmark::DoNotOptimize(unescapedCaps(text)); break;
        case Which::GapCaps: benchmark::DoNotOptimize(gapCaps(path, text)); break;
        case Which::Hosts: benchmark::DoNotOptimize(assembledHostsIn(views()[i])); break;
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
  for (const auto& dir : args.words) loadTexts(dir);
  int64_t total = 0;
  for (const auto& t : texts()) total += static_cast<int64_t>(t.bytes.size());
  std::fprintf(stderr, "%zu text files, %lld bytes\n", texts().size(), static_cast<long long>(total));
  // Tables built before timing: the start-up step, then the first-use ones.
  ravo::Startup();
  (void)hexNameCaps("atob('') hex");
  (void)psFoldedCaps("a.ps1", "x");
  (void)aliasCaps("x");
  (void)splitCallCapsIn("x", newAsmView("x"));
  (void)gapCaps("a.c", "x");
  (void)buildRunCaps("Makefile", "x");
  for (const char* p : {"a.c", "a.js", "a.py", "a.php", "a.pl", "a.txt"}) (void)TextGateScope("x", p);
  for (const auto& t : texts()) views().push_back(newAsmView(t.bytes));

  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // One thread on its CPU time (a loaded machine stretches the wall time),
  // every core on the wall time.
  benchmark::RegisterBenchmark("Chain", [](benchmark::State& s) { run(s, Which::Chain); })
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Chain", [](benchmark::State& s) { run(s, Which::Chain); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Threads(cores);
  const std::pair<const char*, Which> producers[] = {
      {"textGate", Which::Gate},            {"maxLineLen", Which::MaxLine},
      {"hiddenURLHosts", Which::Hidden},
      {"psFoldedCaps", Which::PsFold},      {"newAsmView", Which::View},
      {"splitCallCapsIn", Which::SplitCall}, {"aliasCaps", Which::Alias},
      {"buildRunCaps", Which::BuildRun},    {"hexNameCaps", Which::HexName},
      {"unescapedCaps", Which::Unescaped},  {"gapCaps", Which::GapCaps},
      {"assembledHostsIn", Which::Hosts}};
  for (const auto& [name, which] : producers)
    benchmark::RegisterBenchmark(name, [which = which](benchmark::State& s) { run(s, which); })
        ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
