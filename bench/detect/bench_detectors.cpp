// Throughput of each scanner detector alone, one core, on files held in
// memory: bench_detectors DIR... [benchmark flags]. Every file is cut into the
// scanner's windows (64 KiB of new bytes behind the previous window's last
// 640), and each detector runs over every window as the scanner runs it;
// "All" runs them all as the scanner does for a file that has none of the
// powers (one marking pass shared by the window detectors and the host
// search). The scanner reads each window from cache, after its own marker
// pass; so that the figures do not measure memory instead, every window is
// read once before the timed detector runs over it. Bytes counted are the
// files' bytes.
#include <benchmark/benchmark.h>

#include "bench_args.h"

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "detect/detectors.h"
#include "detect/hosts.h"
#include "detect/mininghash.h"
#include "util/file.h"

namespace {

using namespace ravo::detect;

constexpr int64_t kMaxLoad = int64_t{512} << 20;  // bytes kept in memory per set
constexpr size_t kChunk = 64 << 10;
constexpr size_t kTail = 640;

std::vector<std::string> load(const std::string& dir) { return ravo::bench::LoadFiles(dir, kMaxLoad); }

// Calls f(window, chunk) for every scanner window of every file.
// Every window, warmed and then handed to f, with the time spent warming
// left out of the measurement.
template <class F>
int64_t forEachWindow(benchmark::State& state, const std::vector<std::string>& files, F&& f) {
  int64_t bytes = 0;
  for (const auto& file : files) {
    const std::string_view all(file);
    for (size_t at = 0; at < all.size(); at += kChunk) {
      const size_t from = at >= kTail ? at - kTail : 0;
      const size_t end = std::min(all.size(), at + kChunk);
      const std::string_view win = all.substr(from, end - from);
      state.PauseTiming();
      uint64_t sum = 0;
      for (size_t i = 0; i < win.size(); i += 64) sum += static_cast<unsigned char>(win[i]);
      benchmark::DoNotOptimize(sum);
      state.ResumeTiming();
      f(win, all.substr(at, end - at));
    }
    bytes += static_cast<int64_t>(file.size());
  }
  return bytes;
}

enum class Which { Mining, MiningLong, Pipe, DashC, Iex, FuncCtor, Hosts, Hidden, All };

void run(benchmark::State& state, const std::vector<std::string>& files, Which which) {
  int64_t bytes = 0;
  size_t hits = 0;
  for (auto _ : state) {
    std::set<std::string> hosts;
    HiddenText hidden;
    bytes += forEachWindow(state, files, [&](std::string_view w, std::string_view chunk) {
      switch (which) {
        case Which::Mining: hits += scanMiningHash(w); break;
        case Which::MiningLong: hits += scanMiningHashLong(w); break;
        case Which::Pipe: hits += pipeToShell(w); break;
        case Which::DashC: hits += shellDashCFetches(w); break;
        case Which::Iex: hits += iexRuns(w); break;
        case Which::FuncCtor: hits += funcCtorDecodes(w); break;
        case Which::Hosts: hostsIn(w, hosts); break;
        case Which::Hidden: countHidden(hidden, chunk); break;
        case Which::All: {
          hits += scanMiningHash(w);
          const WindowMarks marks(w);
          hits += pipeToShell(marks) || shellDashCFetches(marks);
          hits += iexRuns(marks);
          hits += funcCtorDecodes(marks);
          hostsIn(marks, hosts);
          countHidden(hidden, chunk);
          break;
        }
      }
    });
    hits += hosts.size();
    benchmark::DoNotOptimize(hidden);
  }
  state.counters["files"] = static_cast<double>(files.size());
  state.counters["hits"] = static_cast<double>(hits);
  state.SetBytesProcessed(bytes);
}

}  // namespace

int main(int argc, char** argv) {
  ravo::bench::Args args;
  if (!ravo::bench::Init(argc, argv, {}, 1, "bench_detectors DIR... [benchmark flags]", &args)) return 2;
  const std::vector<std::string>& dirs = args.words;
  std::vector<std::vector<std::string>> sets;
  sets.reserve(dirs.size());
  for (const auto& d : dirs) sets.push_back(load(d));
  const std::pair<const char*, Which> kinds[] = {
      {"Mining", Which::Mining}, {"MiningLong", Which::MiningLong}, {"PipeToShell", Which::Pipe}, {"ShellDashC", Which::DashC},
      {"Iex", Which::Iex},       {"FuncCtor", Which::FuncCtor}, {"Hosts", Which::Hosts},
      {"Hidden", Which::Hidden}, {"All", Which::All}};
  for (size_t i = 0; i < dirs.size(); ++i) {
    const auto* files = &sets[i];
    for (auto [name, which] : kinds) {
      benchmark::RegisterBenchmark((std::string(name) + " " + dirs[i]).c_str(),
                                   [files, which = which](benchmark::State& s) { run(s, *files, which); })
          ->Unit(benchmark::kMillisecond)
          ->MinTime(1);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
