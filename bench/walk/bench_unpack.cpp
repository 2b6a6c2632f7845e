// Times the recording of one container's members with the full member
// analysis: bench_unpack [--libarchive|--plain-tar] [--hash-only] FILE [benchmark flags].
// Reports members, bytes and throughput as counters. --libarchive reads every
// zip member through libarchive, without the quick way to their data;
// --plain-tar reads a tar as an ordinary tar even when it is a saved image. A
// file whose suffix has a registered opener (.7z) is read through it.
// --hash-only hashes the members without scanning them, to time a reader
// apart from the analysis. The scanner's tables are built beside the reading,
// as the command does.
#include <benchmark/benchmark.h>

#include "bench_args.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "containers/member.h"
#include "containers/registry.h"
#include "containers/unpack.h"
#include "detect/capscan.h"
#include "walk/walk.h"

namespace {

void unpackOnce(benchmark::State& state, const std::string& file, bool plainTar, bool hashOnly) {
  int64_t members = 0, bytes = 0;
  for (auto _ : state) {
    std::optional<ravo::detect::ScannerWarmup> warmup;
    if (!hashOnly) warmup.emplace();
    ravo::inv::Inventory inv;
    ravo::inv::Entry own;
    own.Path = file;
    inv.Entries.push_back(own);
    ravo::Status st = ravo::Ok();
    if (plainTar) {
      auto f = ravo::File::OpenRead(file);
      if (!f) {
        state.SkipWithError(f.error().what().c_str());
        return;
      }
      ravo::containers::MemberBatch batch(inv);  // as unpack has one
      st = ravo::containers::unpackTar(inv, std::make_shared<const ravo::File>(std::move(*f)), file, false);
    } else if (!ravo::containers::openRegistered(inv, file, file)) {
      st = ravo::containers::unpack(inv, file, file);
    }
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
  ravo::walk::PinLocalZone();  // as the command does at start-up
  ravo::bench::Args args;
  if (!ravo::bench::Init(argc, argv, {"--libarchive", "--plain-tar", "--hash-only"}, 1,
                         "bench_unpack [--libarchive|--plain-tar] [--hash-only] FILE [benchmark flags]",
                         &args)) {
    return 2;
  }
  const std::string file = args.words[0];
  ravo::containers::testing::SetZipQuick(!args.flags.count("--libarchive"));
  const bool plainTar = args.flags.count("--plain-tar") > 0;
  const bool hashOnly = args.flags.count("--hash-only") > 0;
  ravo::containers::testing::SetMemberHashOnly(hashOnly);
  benchmark::RegisterBenchmark("Unpack", [=](benchmark::State& s) { unpackOnce(s, file, plainTar, hashOnly); })
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
