// Times the recording of one container's members with the full member
// analysis: bench_unpack FILE [benchmark flags]. Reports members, bytes and
// throughput as counters.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "inv/unpack.h"

namespace {

void unpackOnce(benchmark::State& state, const std::string& file) {
  int64_t members = 0, bytes = 0;
  for (auto _ : state) {
    ravo::inv::Inventory inv;
    ravo::inv::Entry own;
    own.Path = file;
    inv.Entries.push_back(own);
    auto st = ravo::inv::unpack(inv, file, file);
    if (!st) {
      state.SkipWithError(st.error().what().c_str());
      return;
    }
    if (!inv.Entries.front().Sealed.empty()) {
      state.SkipWithError(inv.Entries.front().Sealed.c_str());
      return;
    }
    members = static_cast<int64_t>(inv.Entries.size()) - 1;
    bytes = inv.Cov.BytesScanned;
  }
  state.counters["members"] = static_cast<double>(members);
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["bytes_per_second"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kIsRate);
}

}  // namespace

int main(int argc, char** argv) {
  std::string file;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-' && file.empty()) {
      file = argv[i];
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (file.empty()) {
    std::fprintf(stderr, "usage: bench_unpack FILE [benchmark flags]\n");
    return 2;
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RegisterBenchmark("Unpack", [=](benchmark::State& s) { unpackOnce(s, file); })
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
