// Splitting one large in-memory job (encoding, sorting, formatting the lines
// of a record) over the processors this process may run on. Each range is
// worked on by its own thread; results are put together by the caller in
// range order, so the output never depends on the number of processors.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <future>
#include <system_error>
#include <type_traits>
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

// Runs f on a thread of its own when one can be had, else on the thread that
// first waits for its result.
template <class F>
std::future<std::invoke_result_t<F>> Beside(F f) {
  try {
    return std::async(std::launch::async, f);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, f);
  }
}

// Makes the pages of a large, freshly allocated block resident before it is
// first written, on all cores and in huge pages where the system allows:
// one thread faulting in hundreds of megabytes a page at a time is slow,
// above all on a virtual machine. Only whole pages inside [p, p + bytes) are
// touched, their contents are not changed (fresh memory stays zero), and a
// system without these calls just leaves the faults to the first writes.
// Small blocks are left alone.
void Prefault(void* p, size_t bytes);

// SplitRanges then RunRanges; returns the number of ranges.
size_t ForRanges(size_t n, size_t minPer, const std::function<void(size_t, size_t, size_t)>& fn,
                 size_t maxParts = 0);

// The split of a stable merge of sorted a and b at output position k: the
// number of items of a among its first k items (the rest come from b). Items
// of a go before equal items of b.
template <class It, class Less>
size_t MergeSplit(It a, size_t na, It b, size_t nb, size_t k, Less& less) {
  size_t lo = k > nb ? k - nb : 0;
  size_t hi = k < na ? k : na;
  // The smallest i for which taking i items of a (and k - i of b) does not
  // take an item of b that a[i] goes before.
  while (lo < hi) {
    const size_t i = lo + (hi - lo) / 2;
    const size_t j = k - i;
    if (j > 0 && !less(b[j - 1], a[i])) {
      lo = i + 1;
    } else {
      hi = i;
    }
  }
  return lo;
}

// Sorts v by less (a strict weak order; items less does not tell apart may
// end in any order): ranges are sorted in parallel, then merged pairwise,
// each merge itself cut into pieces merged in parallel.
template <class T, class Less>
void ParallelSort(std::vector<T>& v, Less less, size_t minPer = 1 << 14) {
  std::vector<size_t> bounds = SplitRanges(v.size(), minPer);
  auto at = [&v](size_t i) { return v.begin() + static_cast<std::ptrdiff_t>(i); };
  RunRanges(bounds, [&](size_t, size_t begin, size_t end) { std::sort(at(begin), at(end), less); });
  if (bounds.size() <= 2) return;
  const size_t parts = bounds.size() - 1;
  // The merge's output made resident on all cores first (see Prefault), not
  // faulted in by this thread alone as it is cleared.
  std::vector<T> out;
  out.reserve(v.size());
  Prefault(out.data(), v.size() * sizeof(T));
  out.resize(v.size());
  while (bounds.size() > 2) {
    // One task per piece of output; the pieces of a pair's merge meet where
    // MergeSplit says, so each piece is merged on its own.
    struct Task {
      size_t aBegin, aEnd, bBegin, bEnd, outBegin;
    };
    std::vector<Task> tasks;
    const size_t pairs = (bounds.size() - 1) / 2;
    const size_t piecesPerPair = std::max<size_t>(1, parts / pairs);
    for (size_t p = 0; p < pairs; ++p) {
      const size_t a0 = bounds[2 * p], b0 = bounds[2 * p + 1], b1 = bounds[2 * p + 2];
      const size_t na = b0 - a0, nb = b1 - b0;
      size_t prevI = 0, prevK = 0;
      for (size_t piece = 1; piece <= piecesPerPair; ++piece) {
        const size_t k = (na + nb) * piece / piecesPerPair;
        const size_t i = piece == piecesPerPair ? na : MergeSplit(at(a0), na, at(b0), nb, k, less);
        tasks.push_back({a0 + prevI, a0 + i, b0 + (prevK - prevI), b0 + (k - i), a0 + prevK});
        prevI = i;
        prevK = k;
      }
    }
    if ((bounds.size() - 1) % 2 == 1) {
      // The odd run out is carried over as it is.
      const size_t b = bounds[bounds.size() - 2], e = bounds.back();
      tasks.push_back({b, e, e, e, b});
    }
    ForRanges(tasks.size(), 1, [&](size_t, size_t first, size_t last) {
      for (size_t t = first; t < last; ++t) {
        const Task& k = tasks[t];
        std::merge(std::make_move_iterator(at(k.aBegin)), std::make_move_iterator(at(k.aEnd)),
                   std::make_move_iterator(at(k.bBegin)), std::make_move_iterator(at(k.bEnd)),
                   out.begin() + static_cast<std::ptrdiff_t>(k.outBegin), less);
      }
    });
    v.swap(out);
    std::vector<size_t> next;
    for (size_t i = 0; i < bounds.size(); i += 2) next.push_back(bounds[i]);
    if (next.back() != bounds.back()) next.push_back(bounds.back());
    bounds = std::move(next);
  }
}

}  // namespace ravo
