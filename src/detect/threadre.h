// A compiled RE2 pattern that every thread of the walk reads at once. RE2
// objects are thread-safe, and its DFA cache is taken for writing only while
// new states are added: measured on a hook check of a 3,700-file tree with
// eight workers, one shared object made fewer lock waits (futex calls) than a
// copy per thread, and spared each worker compiling every pattern it reaches
// again. The pattern is compiled once when the ThreadRe is made (a pattern
// that does not compile stops the program: the patterns are part of it).
#pragma once

#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>

namespace ravo::detect {

class ThreadRe {
 public:
  // Compiles pattern in Latin-1 mode (UTF-8 mode when utf8 is set), so that
  // invalid UTF-8 never stops a match.
  explicit ThreadRe(std::string pattern, bool utf8 = false);
  ThreadRe(const ThreadRe&) = delete;
  ThreadRe& operator=(const ThreadRe&) = delete;

  // The compiled pattern, for any thread.
  const re2::RE2& get() const { return *re_; }
  const std::string& pattern() const { return pattern_; }
  // The number of capturing groups.
  int groups() const { return groups_; }

 private:
  std::string pattern_;
  int groups_ = 0;
  std::unique_ptr<re2::RE2> re_;
};

// Calls fn(lo, hi, groups) for every match of re in text, left to right,
// without overlap, as RE2's find-all gives them; groups holds submatch 1..n
// (as many as asked for by ngroups, at most 4). An empty match moves the
// search one byte on. Stops when fn returns false.
template <class Fn>
void forEachMatch(const re2::RE2& re, std::string_view text, int ngroups, Fn&& fn) {
  re2::StringPiece sub[5];
  const int n = ngroups + 1;
  size_t pos = 0;
  while (pos <= text.size()) {
    if (!re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), re2::RE2::UNANCHORED, sub, n))
      return;
    const size_t lo = static_cast<size_t>(sub[0].data() - text.data());
    const size_t hi = lo + sub[0].size();
    if (!fn(lo, hi, static_cast<const re2::StringPiece*>(sub + 1))) return;
    pos = hi > lo ? hi : hi + 1;
  }
}

}  // namespace ravo::detect
