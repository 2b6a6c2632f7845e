// What format identification costs. bench_identify DIR [--unpack]
// [--rounds N] [benchmark flags]:
//  - the walk of DIR with identification and with it switched off, in
//    alternating rounds (the first round warms the cache and is not counted);
//    prints the best wall-clock and processor time of each and what
//    identification adds, in per cent (processor time is the steadier figure
//    on a busy machine);
//  - the identification work alone, replayed on one thread over the same
//    files: IdentifyBytes on each file's first 64 KiB as the walk holds them,
//    and for files above the whole-file bound the one extra read through the
//    open file; a figure that load on a shared machine hardly moves;
//  - IdentifyBytes over sample windows, per call.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "analysis/analysis.h"
#include "containers/identify.h"
#include "util/startup.h"
#include "walk/walk.h"

namespace {

struct Times {
  double wall = 0;
  double cpu = 0;  // user and system time of every thread
};

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

Times walkTimes(const std::string& dir, bool unpack, bool identify, size_t* entries) {
  ravo::containers::testing::SetIdentifyOff(!identify);
  ravo::walk::Options o;
  o.Unpack = unpack;
  const double cpu0 = cpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  auto inv = ravo::walk::Walk("bench", dir, o);
  Times t;
  t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  t.cpu = cpuSeconds() - cpu0;
  ravo::containers::testing::SetIdentifyOff(false);
  if (!inv) {
    std::fprintf(stderr, "walk: %s\n", inv.error().what().c_str());
    std::exit(1);
  }
  *entries = inv->Entries.size();
  return t;
}

// Seconds of identification work over every regular file under dir.
double replaySeconds(const std::string& dir, size_t* files) {
  namespace fs = std::filesystem;
  ravo::Startup();
  double total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       it != end; it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    auto f = ravo::File::OpenRead(it->path().string());
    if (!f) continue;
    ++*files;
    if (f->size() > ravo::analysis::kWholeFileLimit) {
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(ravo::containers::IdentifyFile(*f));
      total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      continue;
    }
    auto window = f->ReadRange(0, ravo::containers::kIdentifyWindow);
    if (!window) continue;
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(ravo::containers::IdentifyBytes(*window));
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  return total;
}

void identifyWindow(benchmark::State& state, std::string window) {
  ravo::Startup();
  for (auto _ : state) benchmark::DoNotOptimize(ravo::containers::IdentifyBytes(window));
}

std::string textWindow() {
  std::string s;
  while (s.size() < ravo::containers::kIdentifyWindow) s += "#include <stdio.h>\nint main(void) { return 0; }\n";
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  bool unpack = false;
  int rounds = 3;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--unpack") == 0) {
      unpack = true;
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (argv[i][0] != '-' && dir.empty()) {
      dir = argv[i];
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (!dir.empty()) {
    size_t entries = 0;
    walkTimes(dir, unpack, true, &entries);  // warm the cache
    Times on{1e18, 1e18}, off{1e18, 1e18};
    auto keepBest = [](Times& best, const Times& t) {
      best.wall = std::min(best.wall, t.wall);
      best.cpu = std::min(best.cpu, t.cpu);
    };
    for (int r = 0; r < rounds; ++r) {
      keepBest(off, walkTimes(dir, unpack, false, &entries));
      keepBest(on, walkTimes(dir, unpack, true, &entries));
    }
    std::printf("walk of %s (%zu entries), best of %d rounds     wall        cpu\n", dir.c_str(), entries, rounds);
    std::printf("  identification off  %8.3f s  %8.3f s\n", off.wall, off.cpu);
    std::printf("  identification on   %8.3f s  %8.3f s\n", on.wall, on.cpu);
    std::printf("  identification adds %+7.2f %%  %+7.2f %%\n", 100.0 * (on.wall - off.wall) / off.wall,
                100.0 * (on.cpu - off.cpu) / off.cpu);
    size_t files = 0;
    const double work = replaySeconds(dir, &files);
    std::printf("identification work alone: %.3f s on one thread for %zu files = %.2f %% of the walk's cpu\n", work,
                files, 100.0 * work / off.cpu);
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  std::string elf(4096, '\0');
  elf.replace(0, 4, "\x7f" "ELF");
  benchmark::RegisterBenchmark("IdentifyBytes/elf", identifyWindow, elf);
  benchmark::RegisterBenchmark("IdentifyBytes/text64k", identifyWindow, textWindow());
  benchmark::RegisterBenchmark("IdentifyBytes/zeros64k", identifyWindow, std::string(ravo::containers::kIdentifyWindow, '\0'));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
