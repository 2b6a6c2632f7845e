// Splitting one large in-memory job (encoding, sorting, formatting the lines
// of a record) over the processors this process may run on. Each range is
// worked on by its own thread; results are put together by the caller in
// range order, so the output never depends on the number of processors.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <vector>

namespace ravo {

// The processors this process may run on (its affinity mask), at least 1.
int Processors();

// The bounds of the ranges [0, n) is cut into: contiguous, at least minPer
// items each (one range when n < 2 * minPer), at most Processors() of them
// and never more than maxParts when it is not 0. Range i is
// [bounds[i], bounds[i + 1]); n == 0 gives {0}.
std::vector<size_t> SplitRanges(size_t n, size_t minPer, size_t maxParts = 0);

// Calls fn(i, begin, end) for every range of bounds, each on its own thread
// (the first on the calling thread). An exception thrown by fn is rethrown
// here once every range has finished.
void RunRanges(const std::vector<size_t>& bounds, const std::function<void(size_t, size_t, size_t)>& fn);

// SplitRanges then RunRanges; returns the number of ranges.
size_t ForRanges(size_t n, size_t minPer, const std::function<void(size_t, size_t, size_t)>& fn,
                 size_t maxParts = 0);

// Sorts v by less (a strict weak order; items less does not tell apart may
// end in any order): ranges are sorted in parallel, then merged pairwise.
template <class T, class Less>
void ParallelSort(std::vector<T>& v, Less less, size_t minPer = 1 << 14) {
  std::vector<size_t> bounds = SplitRanges(v.size(), minPer);
  auto at = [&v](size_t i) { return v.begin() + static_cast<std::ptrdiff_t>(i); };
  RunRanges(bounds, [&](size_t, size_t begin, size_t end) { std::sort(at(begin), at(end), less); });
  while (bounds.size() > 2) {
    const size_t pairs = (bounds.size() - 1) / 2;
    ForRanges(pairs, 1, [&](size_t, size_t first, size_t last) {
      for (size_t p = first; p < last; ++p) std::inplace_merge(at(bounds[2 * p]), at(bounds[2 * p + 1]), at(bounds[2 * p + 2]), less);
    });
    std::vector<size_t> next;
    for (size_t i = 0; i < bounds.size(); i += 2) next.push_back(bounds[i]);
    if (next.back() != bounds.back()) next.push_back(bounds.back());
    bounds = std::move(next);
  }
}

}  // namespace ravo
