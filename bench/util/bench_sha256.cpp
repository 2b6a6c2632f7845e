// SHA-256 of two separate messages: one at a time through the library, and
// side by side through the interleaved lanes, over message sizes from a few
// bytes to a few hundred KiB.
#include <benchmark/benchmark.h>

#include <string>

#include "util/hash.h"

namespace {

std::string bytesOf(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 131);
  return s;
}

void BM_OneAtATime(benchmark::State& st) {
  const size_t n = static_cast<size_t>(st.range(0));
  const std::string a = bytesOf(n, 1), b = bytesOf(n, 7);
  for (auto _ : st) {
    std::string x = ravo::Sha256Hex(a), y = ravo::Sha256Hex(b);
    benchmark::DoNotOptimize(x);
    benchmark::DoNotOptimize(y);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * 2 * static_cast<int64_t>(n));
}

void BM_TwoLanes(benchmark::State& st) {
  const size_t n = static_cast<size_t>(st.range(0));
  const std::string a = bytesOf(n, 1), b = bytesOf(n, 7);
  std::string x, y;
  for (auto _ : st) {
    ravo::Sha256HexTwo(a, b, x, y);
    benchmark::DoNotOptimize(x);
    benchmark::DoNotOptimize(y);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * 2 * static_cast<int64_t>(n));
}

#define SIZES ->Arg(0)->Arg(40)->Arg(100)->Arg(300)->Arg(1000)->Arg(4000)->Arg(16000)->Arg(64000)->Arg(256000)
BENCHMARK(BM_OneAtATime) SIZES;
BENCHMARK(BM_TwoLanes) SIZES;

}  // namespace

BENCHMARK_MAIN();
