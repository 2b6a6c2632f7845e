// Small helpers the source rules share for running RE2 patterns over file
// text: compiling a stored pattern (Latin-1, as every pattern over file bytes)
// and walking the non-overlapping matches of a pattern from left to right.
// A window, a line or a group is matched as a text of its own: its edges are
// the text's start and end for "^", "$" and "\b".
#pragma once

#include <re2/re2.h>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace ravo::detect::rules {

// The most capturing groups a rule reads, plus the whole match.
inline constexpr int kMaxSubs = 6;

// One match: the whole match as g[0], groups 1.. after it (empty when a group
// did not take part). Views into the text matched.
struct Match {
  std::array<std::string_view, kMaxSubs> g{};
  size_t begin = 0;  // offsets of g[0] in the text
  size_t end = 0;
};

// Compiles a pattern as Latin-1 bytes. A pattern that does not compile stops
// the program: the patterns are part of it.
std::unique_ptr<re2::RE2> compile(const std::string& pattern);

// The stored table's groups, each group's lines joined as alternatives, by
// group label. Stops the program when the table is missing.
std::map<std::string, std::string> storedPatterns(std::string_view table);

// Whether re matches anywhere in text.
inline bool found(const re2::RE2& re, std::string_view text) {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

// The first match of re in text, when there is one.
bool first(const re2::RE2& re, std::string_view text, Match& m);

// Calls f(const Match&) for each non-overlapping match, left to right, until
// f returns true; returns whether it did.
template <class F>
bool each(const re2::RE2& re, std::string_view text, F&& f) {
  const int n = std::min(kMaxSubs, 1 + re.NumberOfCapturingGroups());
  re2::StringPiece subs[kMaxSubs];
  const re2::StringPiece t(text.data(), text.size());
  size_t pos = 0;
  while (pos <= text.size()) {
    if (!re.Match(t, pos, text.size(), re2::RE2::UNANCHORED, subs, n)) return false;
    Match m;
    for (int i = 0; i < n; ++i)
      if (subs[i].data()) m.g[static_cast<size_t>(i)] = std::string_view(subs[i].data(), subs[i].size());
    m.begin = static_cast<size_t>(subs[0].data() - text.data());
    m.end = m.begin + subs[0].size();
    if (f(static_cast<const Match&>(m))) return true;
    pos = m.end > m.begin ? m.end : m.end + 1;
  }
  return false;
}

// each() for a pattern whose matches can begin only at the places next
// gives (next(pos): the first such place at or after pos, or npos): only
// those are tried, anchored, from left to right, which gives the same matches
// (a match cannot start anywhere else) without a search through the bytes
// between them.
template <class Next, class F>
bool eachFrom(const re2::RE2& re, std::string_view text, Next&& next, F&& f) {
  const int n = std::min(kMaxSubs, 1 + re.NumberOfCapturingGroups());
  re2::StringPiece subs[kMaxSubs];
  const re2::StringPiece t(text.data(), text.size());
  size_t pos = 0;
  while (pos <= text.size()) {
    const size_t at = next(pos);
    if (at == std::string_view::npos || at > text.size()) return false;
    if (!re.Match(t, at, text.size(), re2::RE2::ANCHOR_START, subs, n)) {
      pos = at + 1;
      continue;
    }
    Match m;
    for (int i = 0; i < n; ++i)
      if (subs[i].data()) m.g[static_cast<size_t>(i)] = std::string_view(subs[i].data(), subs[i].size());
    m.begin = at;
    m.end = at + subs[0].size();
    if (f(static_cast<const Match&>(m))) return true;
    pos = m.end > m.begin ? m.end : m.end + 1;
  }
  return false;
}

// eachFrom() for a pattern whose every match begins with lit.
template <class F>
bool eachAt(const re2::RE2& re, std::string_view text, std::string_view lit, F&& f) {
  return eachFrom(
      re, text, [&](size_t pos) { return text.find(lit, pos); }, std::forward<F>(f));
}

// text[from, to) with both ends cut to the text.
inline std::string_view cut(std::string_view text, size_t from, size_t to) {
  if (from > text.size()) from = text.size();
  if (to > text.size()) to = text.size();
  return to > from ? text.substr(from, to - from) : std::string_view();
}

// The window from before bytes ahead of [b, e) to after bytes past it.
inline std::string_view around(std::string_view text, size_t b, size_t e, size_t before, size_t after) {
  return cut(text, b > before ? b - before : 0, e + after);
}

}  // namespace ravo::detect::rules
