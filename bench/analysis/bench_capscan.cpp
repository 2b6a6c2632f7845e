// Throughput of the capability scanner alone, one core, on files held in
// memory: bench_capscan DIR... [--markers-only] [--hot] [benchmark flags].
// Each file is scanned by a fresh scanner in one write, as the per-file
// analysis writes a file it holds in memory, and counted (as a text of at most
// 2 MiB is). --markers-only leaves out the detectors, hosts and
// hidden-character figures. --hot hands the scanner each file in the pieces
// the walk reads, each copied into the read buffer first as the read does, and
// times the scanner alone, in the thread's CPU time: the bytes are then in
// the cache, as in a walk, where the read and the hash have just touched
// them; without it every window comes from memory. Like the walk, --hot tells
// the scanner when a file's head is not text.
#include <benchmark/benchmark.h>

#include "bench_args.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "analysis/analysis.h"
#include "detect/capscan.h"
#include "util/file.h"

namespace {

constexpr int64_t kMaxLoad = int64_t{768} << 20;  // bytes kept in memory per set

std::vector<std::string> load(const std::string& dir) { return ravo::bench::LoadFiles(dir, kMaxLoad); }

void scanAll(benchmark::State& state, const std::vector<std::string>& files) {
  int64_t bytes = 0;
  size_t found = 0;
  for (auto _ : state) {
    for (const auto& f : files) {
      ravo::detect::CapScanner s;
      s.WriteLast(f);
      found += s.caps().size();
      benchmark::DoNotOptimize(s.counts());
      bytes += static_cast<int64_t>(f.size());
    }
  }
  state.counters["files"] = static_cast<double>(files.size());
  state.counters["powers"] = static_cast<double>(found);
  state.SetBytesProcessed(bytes);
}

// The CPU time of the calling thread: on a loaded machine the time the
// thread waits for a core is not the scanner's. Read once per iteration: the
// call costs a trip into the kernel.
std::chrono::nanoseconds threadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::nanoseconds(int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec);
}

// The walk's hand-off: pieces of four chunks read into one buffer after the
// bytes carried from the previous piece, each hashed and then scanned; a file
// the walk holds whole is read into one buffer, where the scanner may read it
// until it is flushed. The iteration's CPU time less the copies of the pieces
// into the buffer, which the read does in the walk, is the scanner's.
void scanAllHot(benchmark::State& state, const std::vector<std::string>& files) {
  using Clock = std::chrono::steady_clock;
  constexpr size_t kCarry = ravo::detect::CapScanner::kTailSize;
  constexpr size_t kPiece = 4 * ravo::detect::CapScanner::kChunkSize;
  std::string buf(kCarry + kPiece, '\0');
  size_t most = 0;
  for (const auto& f : files)
    if (static_cast<int64_t>(f.size()) <= ravo::analysis::kWholeFileLimit) most = std::max(most, f.size());
  std::string whole(most, '\0');
  int64_t bytes = 0;
  size_t found = 0;
  for (auto _ : state) {
    Clock::duration copies{};
    const auto cpu0 = threadCPU();
    for (const auto& f : files) {
      auto s = std::make_unique<ravo::detect::CapScanner>();
      const bool held = static_cast<int64_t>(f.size()) <= ravo::analysis::kWholeFileLimit;
      size_t carried = 0;
      for (size_t off = 0; off < f.size(); off += kPiece) {
        const size_t n = std::min(kPiece, f.size() - off);
        char* piece = held ? whole.data() + off : buf.data() + kCarry;
        const Clock::time_point t0 = Clock::now();
        std::memcpy(piece, f.data() + off, n);
        copies += Clock::now() - t0;
        // As the walk does: a head that is not text keeps no counts or
        // hidden-character figures.
        if (off == 0 && n >= ravo::analysis::kHeadSize && !ravo::analysis::IsText(std::string_view(piece, ravo::analysis::kHeadSize)))
          s->NotText();
        if (held) {
          s->Write(std::string_view(piece, n), off, true);
          continue;
        }
        s->Write(std::string_view(piece, n), carried);
        carried = std::min(n, kCarry);
        std::memmove(buf.data() + kCarry - carried, piece + n - carried, carried);
      }
      found += s->caps().size();
      benchmark::DoNotOptimize(s->counts());
      s.reset();
      bytes += static_cast<int64_t>(f.size());
    }
    state.SetIterationTime(std::chrono::duration<double>(threadCPU() - cpu0 - copies).count());
  }
  state.counters["files"] = static_cast<double>(files.size());
  state.counters["powers"] = static_cast<double>(found);
  state.SetBytesProcessed(bytes);
}

}  // namespace

int main(int argc, char** argv) {
  ravo::bench::Args args;
  if (!ravo::bench::Init(argc, argv, {"--markers-only", "--hot"}, 1, "bench_capscan DIR... [--markers-only] [--hot] [benchmark flags]",
                         &args))
    return 2;
  if (args.flags.count("--markers-only")) ravo::detect::capscan_testing::SetMarkersOnly(true);
  const std::vector<std::string>& dirs = args.words;
  std::vector<std::vector<std::string>> sets;
  sets.reserve(dirs.size());
  for (const auto& d : dirs) sets.push_back(load(d));
  const bool hot = args.flags.count("--hot") > 0;
  for (size_t i = 0; i < dirs.size(); ++i) {
    const auto* files = &sets[i];
    auto* b = hot ? benchmark::RegisterBenchmark(("Scan hot " + dirs[i]).c_str(),
                                                 [files](benchmark::State& s) { scanAllHot(s, *files); })
                  : benchmark::RegisterBenchmark(("Scan " + dirs[i]).c_str(),
                                                 [files](benchmark::State& s) { scanAll(s, *files); });
    b->Unit(benchmark::kMillisecond)->MinTime(2);
    if (hot) b->UseManualTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
