// Times the work that follows a first look's walk on one stored inventory:
// encoding the record, the seal's digests and the profile.
//   bench_encode FILE [--check] [benchmark flags]
// Write times writing the record to /tmp; Sort times sorting a scrambled
// copy of the entries.
// --check first prints the seal digests and whether the encoded record is
// byte for byte the file it was loaded from, then runs the benchmarks.
#include <benchmark/benchmark.h>

#include "bench_args.h"

#include <malloc.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>

#include "compare/profile.h"
#include "inv/inventory.h"
#include "store/seal.h"
#include "util/file.h"

int main(int argc, char** argv) {
  ravo::bench::Args args;
  if (!ravo::bench::Init(argc, argv, {"--check"}, 1, "bench_encode FILE [--check] [benchmark flags]", &args))
    return 2;
  const std::string file = args.words[0];
  auto loaded = ravo::inv::Load(file);
  if (!loaded) {
    std::fprintf(stderr, "bench_encode: %s\n", loaded.error().what().c_str());
    return 1;
  }
  static const ravo::inv::Inventory inv = std::move(*loaded);
  if (args.flags.count("--check")) {
    auto bytes = ravo::ReadFileFollow(file, int64_t{4} << 30);
    std::printf("entries %zu, heap in use after the load %zu MB\n", inv.Entries.size(),
                (mallinfo2().uordblks + mallinfo2().hblkhd) >> 20);
    std::printf("encode  %s\n", bytes && inv.Encode() == *bytes ? "same bytes as the file" : "DIFFERENT from the file");
    std::printf("output  %s\n", ravo::store::Digest(inv).c_str());
    std::printf("record  %s\n", ravo::store::RecordDigest(&inv).c_str());
    const ravo::compare::Profile p = ravo::compare::BuildProfile(inv);
    std::printf("profile files %lld, compiled %zu, text %zu, opaque %zu, unread %zu, partial %zu, standout %zu\n",
                static_cast<long long>(p.Files), p.Compiled.size(), p.Text.size(), p.Opaque.size(), p.Unread.size(),
                p.Partial.size(), p.Standout.size());
  }
  benchmark::RegisterBenchmark("Encode", [](benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(inv.Encode().size());
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Digest", [](benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(ravo::store::Digest(inv));
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("RecordDigest", [](benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(ravo::store::RecordDigest(&inv));
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("NewSeal", [](benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(ravo::store::NewSeal("r", inv, {}, nullptr).ID);
  })->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("Profile", [](benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(ravo::compare::BuildProfile(inv).Files);
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Write", [](benchmark::State& state) {
    const std::string out = "/tmp/bench_encode_write.json";
    for (auto _ : state) {
      if (auto st = inv.Write(out); !st) state.SkipWithError(st.error().what().c_str());
    }
    ::unlink(out.c_str());
  })->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("Sort", [](benchmark::State& state) {
    ravo::inv::Inventory copy = inv;
    for (auto _ : state) {
      state.PauseTiming();
      // Walks finish in no particular order: start each sort from a scramble.
      std::mt19937 rng(1);
      std::shuffle(copy.Entries.begin(), copy.Entries.end(), rng);
      state.ResumeTiming();
      copy.sort();
    }
  })->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
