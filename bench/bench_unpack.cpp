// Times the recording of one container's members with the full member
// analysis, through its registered opener when its suffix has one, else the
// built-in unpacking: bench_unpack [--libarchive] FILE [benchmark flags]. Reports
// members, bytes and throughput as counters. --libarchive reads every zip
// member through libarchive, without the quick way to their data.
#include <benchmark/benchmark.h>

#include "bench_args.h"

#include <cstdio>
#include <string>
#include <vector>

#include "inv/registry.h"
#include "inv/unpack.h"
#include "inv/walk.h"

namespace {

void unpackOnce(benchmark::State& state, const std::string& file) {
  int64_t members = 0, bytes = 0;
  for (auto _ : state) {
    ravo::inv::Inventory inv;
    ravo::inv::Entry own;
    own.Path = file;
    inv.Entries.push_back(own);
    auto st = ravo::inv::openRegistered(inv, file, file) ? ravo::Status() : ravo::inv::unpack(inv, file, file);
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
  ravo::inv::PinLocalZone();  // as the command does at start-up
  ravo::bench::Args args;
  if (!ravo::bench::Init(argc, argv, {"--libarchive"}, 1, "bench_unpack [--libarchive] FILE [benchmark flags]",
                         &args)) {
    return 2;
  }
  const std::string file = args.words[0];
  ravo::inv::testing::SetZipQuick(!args.flags.count("--libarchive"));
  benchmark::RegisterBenchmark("Unpack", [=](benchmark::State& s) { unpackOnce(s, file); })
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
