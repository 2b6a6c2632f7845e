// Times the comparison of two inventories of N entries each: path
// reconciliation, gained powers (with the watch of every path that the
// decision engine uses), and the two together. N is 100,000 and 1,000,000 so
// the figures show the cost stays linear; one core, no threads.
//
//   bench_compare [benchmark flags]
//
// The synthetic tree lies under a versioned root (pkg-1.0 and pkg-1.1, so the
// key roots are stripped), 10% of the entries are members of versioned jars
// (so aliases are used), 20% carry powers; 1% of the files changed, 1% are
// new, 1% are gone and 1% gained a power.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "compare/gained.h"
#include "compare/reconcile.h"
#include "inv/glob.h"

namespace {

using ravo::inv::Entry;
using ravo::inv::Inventory;

struct Pair {
  Inventory cur, prev;
};

std::string hex64(std::mt19937_64& rng) {
  return fmt::format("{:016x}{:016x}{:016x}{:016x}", rng(), rng(), rng(), rng());
}

const char* kExts[] = {".c", ".h", ".py", ".js", ".md", ".json", ".txt", ".so", ".sh", ".yml"};
const char* kPowers[] = {"exec", "fetch", "url", "decode-run", "secrets", "persistence", "websocket"};

// dep names without digits, so each jar keeps its own version-free alias.
std::string depName(int64_t k) {
  std::string s = "dep";
  do {
    s.push_back(static_cast<char>('a' + k % 26));
    k /= 26;
  } while (k);
  return s;
}

Entry makeEntry(std::mt19937_64& rng, int64_t i, const std::string& root, const std::string& version) {
  Entry e;
  if (i % 10 == 9) {
    // A member of one of 1,000 versioned jars.
    e.Archive = fmt::format("{}/lib/{}-{}.jar", root, depName((i / 10) % 1000), version);
    // Member paths hold no "/": any would count in the key root.
    e.Path = fmt::format("p{}.C{}.class", (i / 100) % 50, i);
  } else {
    e.Path = fmt::format("{}/src/mod{}/sub{}/file{}{}", root, i % 997, (i / 997) % 13, i, kExts[i % 10]);
  }
  e.SHA256 = hex64(rng);
  e.Size = static_cast<int64_t>(rng() % 100000);
  e.Text = i % 10 != 7;
  if (i % 5 == 0) {
    int n = 1 + static_cast<int>(i % 3);
    for (int k = 0; k < n; ++k) e.Caps.mut().emplace_back(kPowers[(i + k) % 7]);
  }
  return e;
}

const Pair& pairOf(int64_t n) {
  static std::map<int64_t, std::unique_ptr<Pair>> made;
  auto& slot = made[n];
  if (slot) return *slot;
  slot = std::make_unique<Pair>();
  std::mt19937_64 rng(42);
  auto& prev = slot->prev.Entries;
  auto& cur = slot->cur.Entries;
  prev.reserve(n);
  cur.reserve(n);
  for (int64_t i = 0; i < n; ++i) prev.push_back(makeEntry(rng, i, "pkg-1.0", "1.0"));
  for (int64_t i = 0; i < n; ++i) {
    if (i % 100 == 1) continue;  // gone
    Entry e = prev[i];
    if (e.Archive.empty()) {
      e.Path.replace(0, 7, "pkg-1.1");
    } else {
      e.Archive = fmt::format("pkg-1.1/lib/{}-1.1.jar", depName((i / 10) % 1000));
    }
    if (i % 100 == 2) e.SHA256 = hex64(rng);  // changed
    if (i % 100 == 3) e.Caps.mut().emplace_back("shell-pipe");  // gained
    cur.push_back(std::move(e));
    if (i % 100 == 4) cur.push_back(makeEntry(rng, n + i, "pkg-1.1", "1.1"));  // new
  }
  return *slot;
}

ravo::inv::Watch everyPath() {
  std::vector<std::string> globs(ravo::inv::entryPointGlobs.begin(), ravo::inv::entryPointGlobs.end());
  globs.emplace_back("**");
  return ravo::inv::NewWatch(std::move(globs));
}

void counters(benchmark::State& state, int64_t n) {
  state.counters["entries_per_side"] = static_cast<double>(n);
  state.counters["entries_per_second"] =
      benchmark::Counter(static_cast<double>(2 * n), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ReconcilePaths(benchmark::State& state) {
  const Pair& p = pairOf(state.range(0));
  size_t found = 0;
  for (auto _ : state) {
    auto [f, g] = ravo::compare::ReconcilePaths(p.cur, p.prev);
    found = f.size() + g.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["findings"] = static_cast<double>(found);
  counters(state, state.range(0));
}

void BM_GainedCaps(benchmark::State& state) {
  const Pair& p = pairOf(state.range(0));
  auto w = everyPath();
  size_t found = 0;
  for (auto _ : state) {
    found = ravo::compare::GainedCaps(w, p.cur, p.prev).size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["findings"] = static_cast<double>(found);
  counters(state, state.range(0));
}

// Both, as one comparison of two runs asks them.
void BM_Compare(benchmark::State& state) {
  const Pair& p = pairOf(state.range(0));
  auto w = everyPath();
  for (auto _ : state) {
    auto r = ravo::compare::ReconcilePaths(p.cur, p.prev);
    auto g = ravo::compare::GainedCaps(w, p.cur, p.prev);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(g);
  }
  counters(state, state.range(0));
}

void BM_SamePaths(benchmark::State& state) {
  const Pair& p = pairOf(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(ravo::compare::SamePaths(p.cur, p.prev));
  counters(state, state.range(0));
}

void BM_DefaultWatch(benchmark::State& state) {
  const Pair& p = pairOf(state.range(0));
  const auto& w = ravo::inv::defaultWatch();
  size_t hits = 0;
  for (auto _ : state) {
    hits = 0;
    for (const auto& e : p.cur.Entries) hits += w.match(e.Path);
    benchmark::DoNotOptimize(hits);
  }
  state.counters["paths_per_second"] = benchmark::Counter(static_cast<double>(p.cur.Entries.size()),
                                                         benchmark::Counter::kIsIterationInvariantRate);
  state.counters["hits"] = static_cast<double>(hits);
}

BENCHMARK(BM_ReconcilePaths)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GainedCaps)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Compare)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SamePaths)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DefaultWatch)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
