/*
 * Checks how work is split into index ranges and run over them. SplitRanges returns bounds in
 * which neighbouring entries enclose one range, and RunRanges takes such a list directly. The
 * range count depends on the machine's processors, so the tests check properties instead of fixed
 * bounds.
 */
#include "util/parallel.h"

#include <atomic>
#include <random>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace ravo {
namespace {

TEST(Parallel, RangesCoverEverythingOnceInOrder) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{100}, size_t{1001}}) {
    for (size_t minPer : {size_t{0}, size_t{1}, size_t{3}, size_t{500}}) {
      std::vector<size_t> b = SplitRanges(n, minPer);
      ASSERT_GE(b.size(), 1u);
      EXPECT_EQ(b.front(), 0u);
      EXPECT_EQ(b.back(), n);
      EXPECT_LE(b.size() - 1, static_cast<size_t>(Processors()) + (n == 0));
      for (size_t i = 0; i + 1 < b.size(); ++i) {
        // For n == 0 both ends are 0, so strict growth leaves {0} as the one passing result: one
        // bound, no range.
        EXPECT_LT(b[i], b[i + 1]) << n << " " << minPer;
        // A lone range may be shorter than minPer: 7 items with a minimum of 500 give {0, 7}.
        if (b.size() > 2) {
          EXPECT_GE(b[i + 1] - b[i], std::max<size_t>(minPer, 1));
        }
      }
    }
  }
  EXPECT_EQ(SplitRanges(1000, 1, 3).size(), std::min<size_t>(4, static_cast<size_t>(Processors()) + 1));

  // Atomic counters, since ranges may run on different threads; an index visited twice shows as 2.
  std::vector<std::atomic<int>> seen(5000);
  ForRanges(seen.size(), 10, [&](size_t, size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) seen[i]++;
  });
  for (const auto& s : seen) EXPECT_EQ(s.load(), 1);
}

TEST(Parallel, AFailingRangeIsRethrownAfterAllFinish) {
  std::atomic<int> finished{0};
  std::vector<size_t> bounds = {0, 1, 2, 3, 4};
  EXPECT_THROW(RunRanges(bounds,
                         [&](size_t part, size_t, size_t) {
                           if (part == 2) throw std::runtime_error("range 2");
                           ++finished;
                         }),
               std::runtime_error);
  // Parts 0, 1 and 3 must have counted before the exception got here.
  EXPECT_EQ(finished.load(), 3);
}

TEST(Parallel, SortMatchesStdSort) {
  std::mt19937 rng(7);
  // Small pieces force many ranges and merge rounds, odd counts included.
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{5}, size_t{999}, size_t{30000}}) {
    for (size_t minPer : {size_t{1}, size_t{3}, size_t{1 << 14}}) {
      std::vector<std::string> v(n);
      // Bytes compare as unsigned, so "5|" sorts before "5\xff".
      for (auto& s : v) s = std::to_string(rng() % (n + 1)) + (rng() % 2 ? "\xff" : "|");
      std::vector<std::string> want = v;
      std::sort(want.begin(), want.end());
      ParallelSort(v, std::less<std::string>(), minPer);
      EXPECT_EQ(v, want) << n << " " << minPer;
    }
  }
}

}  // namespace
}  // namespace ravo
