// What format identification costs. bench_identify DIR [--unpack]
// [--rounds N] [benchmark flags]:
//  - the walk of DIR with identification and with it switched off, in
//    alternating rounds (the first round warms the cache and is not counted);
//    prints the best wall-clock and processor time of each and what
//    identification adds, in per cent (processor time is the steadier figure
//    on a busy machine);
//  - IdentifyBytes over sample windows, per call.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "inv/identify.h"
#include "inv/walk.h"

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
  ravo::inv::testing::SetIdentifyOff(!identify);
  ravo::inv::Options o;
  o.Unpack = unpack;
  const double cpu0 = cpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  auto inv = ravo::inv::Walk("bench", dir, o);
  Times t;
  t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  t.cpu = cpuSeconds() - cpu0;
  ravo::inv::testing::SetIdentifyOff(false);
  if (!inv) {
    std::fprintf(stderr, "walk: %s\n", inv.error().what().c_str());
    std::exit(1);
  }
  *entries = inv->Entries.size();
  return t;
}

void identifyWindow(benchmark::State& state, std::string window) {
  ravo::inv::InitSignatures();
  for (auto _ : state) benchmark::DoNotOptimize(ravo::inv::IdentifyBytes(window));
}

std::string textWindow() {
  std::string s;
  while (s.size() < ravo::inv::kIdentifyWindow) s += "#include <stdio.h>\nint main(void) { return 0; }\n";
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
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  std::string elf(4096, '\0');
  elf.replace(0, 4, "\x7f" "ELF");
  benchmark::RegisterBenchmark("IdentifyBytes/elf", identifyWindow, elf);
  benchmark::RegisterBenchmark("IdentifyBytes/text64k", identifyWindow, textWindow());
  benchmark::RegisterBenchmark("IdentifyBytes/zeros64k", identifyWindow, std::string(ravo::inv::kIdentifyWindow, '\0'));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
