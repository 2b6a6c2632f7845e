/*
 * Cuts a count of items into contiguous ranges and runs a callback on them in parallel, with the
 * calling thread working on the first range. The bounds vector links the steps: it holds one more
 * entry than there are ranges, and neighbouring entries delimit a range. ForRanges chains the
 * split and the run, and Prefault uses it with huge pages as the items.
 */
#include "util/parallel.h"

#include <sched.h>
#include <sys/mman.h>

#include <cstdint>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace ravo {

int Processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = 0;
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
  // Reached when the affinity call fails; this count may itself be 0, hence the floor of 1 below.
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  return n > 0 ? n : 1;
}

std::vector<size_t> SplitRanges(size_t n, size_t minPer, size_t maxParts) {
  if (n == 0) return {0};
  if (minPer == 0) minPer = 1;
  size_t parts = std::min(static_cast<size_t>(Processors()), n / minPer);
  if (maxParts != 0) parts = std::min(parts, maxParts);
  if (parts == 0) parts = 1;
  std::vector<size_t> bounds(parts + 1);
  // The first n % parts ranges get one extra item: n = 10 in 4 parts gives 0, 3, 6, 8, 10.
  // Dividing before multiplying keeps n * i from overflowing.
  for (size_t i = 0; i <= parts; ++i) bounds[i] = n / parts * i + std::min(i, n % parts);
  return bounds;
}

void RunRanges(const std::vector<size_t>& bounds, const std::function<void(size_t, size_t, size_t)>& fn) {
  if (bounds.size() < 2) return;
  const size_t parts = bounds.size() - 1;
  std::exception_ptr failed;
  std::mutex mu;
  auto run = [&](size_t i) {
    try {
      fn(i, bounds[i], bounds[i + 1]);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mu);
      // An exception leaving a thread's function would end the process, so the first one caught is
      // kept for the caller.
      if (!failed) failed = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(parts - 1);
  size_t i = 1;
  try {
    // i advances only after a thread has started, so the fallback begins with the very range that
    // got none.
    for (; i < parts; ++i) threads.emplace_back(run, i);
  } catch (const std::system_error&) {
    // No thread to be had: the ranges left run here, one after another.
    for (; i < parts; ++i) run(i);
  }
  run(0);
  for (auto& t : threads) t.join();
  // Rethrown only after the joins, because the threads use this frame's locals by reference.
  if (failed) std::rethrow_exception(failed);
}

size_t ForRanges(size_t n, size_t minPer, const std::function<void(size_t, size_t, size_t)>& fn, size_t maxParts) {
  std::vector<size_t> bounds = SplitRanges(n, minPer, maxParts);
  RunRanges(bounds, fn);
  return bounds.size() - 1;
}

void Prefault(void* p, size_t bytes) {
  // Below this a block is faulted in quickly enough by its first writes.
  constexpr size_t kWorthIt = size_t{32} << 20;
  // Huge pages on x86-64 and most others; a range is a few of them.
  constexpr size_t kHuge = size_t{2} << 20;
  constexpr size_t kPerRange = 8 * kHuge;
  if (bytes < kWorthIt) return;
  const auto start = reinterpret_cast<uintptr_t>(p);
  // Start rounds up and end rounds down: 40 MiB starting at 3 MiB leaves 4 to 42 MiB, or 19 huge
  // pages.
  const uintptr_t first = (start + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t last = (start + bytes) & ~(kHuge - 1);
  if (last <= first) return;
  auto* base = reinterpret_cast<char*>(first);
  const size_t len = last - first;
  (void)::madvise(base, len, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
  ForRanges(len / kHuge, kPerRange / kHuge, [&](size_t, size_t b, size_t e) {
    (void)::madvise(base + b * kHuge, (e - b) * kHuge, MADV_POPULATE_WRITE);
  });
#endif
}

}  // namespace ravo
