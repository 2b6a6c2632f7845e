// Names built from pieces.
#include "detect/splitcall.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "detect/bytesearch.h"
#include "detect/markerobf.h"
#include "detect/threadre.h"
#include "util/startup.h"

namespace ravo::detect {

namespace {

struct SplitTables {
  std::map<std::string, std::string, std::less<>> names;  // joined name -> power
  size_t longest = 0;
  std::unique_ptr<ThreadRe> escapedLiteral;
  // Whether the stored pattern is the one forEachEscapedLiteral matches by
  // hand; any other is run with RE2.
  bool handMatched = false;
};

// The escaped-literal pattern the hand-written matcher below gives the
// matches of: a double- or single-quoted literal on one line, or a
// back-quoted one, each with backslash escapes (an escape never takes a line
// feed: "." does not match one).
constexpr std::string_view kEscapedLiteral =
    R"re(\"(?:[^\"\\\n]|\\.)*\"|'(?:[^'\\\n]|\\.)*'|`(?:[^`\\]|\\.)*`)re";

// Built over two start-up steps: the map, then the escaped-literal pattern.
SplitTables* g_draft = nullptr;
StartupTable<SplitTables> g_tables;

const SplitTables& splitTables() { return *g_tables; }

}  // namespace

void StartupSplitCallNames() {
  g_draft = new SplitTables;
  for (auto& g : storedTable("splitCallNames")) {
    for (size_t i = 0; i < g.items.size(); ++i) {
      g_draft->longest = std::max(g_draft->longest, g.items[i].size());
      g_draft->names[g.items[i]] = g.values[i];
    }
    noteStartupBuilt(0, 0, static_cast<int>(g.items.size()));
  }
}

void StartupEscapedLiteral() {
  if (g_draft == nullptr) startupOrderFault();
  for (auto& g : storedTable("assembledPatterns"))
    if (g.label == "escapedliteral" && !g.items.empty())
      g_draft->escapedLiteral = std::make_unique<ThreadRe>(g.items[0]);
  if (!g_draft->escapedLiteral) stopOnBrokenTable("the stored escaped-literal pattern is missing");
  g_draft->handMatched = g_draft->escapedLiteral->pattern() == kEscapedLiteral;
  noteStartupBuilt(0, 1, 0);
  g_tables.adopt(g_draft);
  g_draft = nullptr;
}

namespace {

constexpr size_t kNone = std::string_view::npos;

// The first place at or after i that holds a, b or c, or kNone. Most
// literals close within a few bytes: the next 16 are tested in place first,
// where a call to findAnyByte would cost more than the whole literal.
inline size_t nearAnyByte(std::string_view t, char a, char b, char c, size_t i) {
#if defined(__x86_64__)
  if (i + 16 <= t.size()) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + i));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(a)), _mm_cmpeq_epi8(x, _mm_set1_epi8(b))),
                                     _mm_cmpeq_epi8(x, _mm_set1_epi8(c)));
    if (const auto m = static_cast<unsigned>(_mm_movemask_epi8(hit)); m != 0)
      return i + static_cast<size_t>(__builtin_ctz(m));
    i += 16;
  }
#endif
  return findAnyByte(t, a, b, c, i);
}

// The literal that opens at the quote t[q]: its end (just after the closing
// quote), or kNone when it fails; *stop is where the scan stopped (the
// closing quote, a raw line feed in a one-line literal, the backslash of an
// escaped line feed, or the text's end).
size_t escapedLiteralEnd(std::string_view t, size_t q, size_t* stop) {
  const char quote = t[q];
  const bool oneLine = quote != '`';
  // A backtick literal spans lines: its line feeds stop nothing, so the
  // third byte sought is the quote again.
  const char lineEnd = oneLine ? '\n' : quote;
  size_t i = q + 1;
  for (;;) {
    const size_t at = nearAnyByte(t, quote, '\\', lineEnd, i);
    if (at == kNone) {
      *stop = t.size();
      return kNone;
    }
    if (t[at] == quote) {
      *stop = at;
      return at + 1;
    }
    if (t[at] == '\n') {
      *stop = at;
      return kNone;
    }
    if (at + 1 >= t.size() || t[at + 1] == '\n') {
      *stop = at;
      return kNone;
    }
    i = at + 2;
  }
}

// The matches of kEscapedLiteral as RE2's find-all gives them: fn(lo, hi)
// for each, left to right, until fn returns false. A match starts only at a
// quote, and from each quote at most one literal can match (the escapes are
// read one way only), so the leftmost is the earliest quote whose literal
// closes. A quote that a literal of its kind holds escaped ends, or fails,
// where that literal does (its scan runs in step with the literal's from
// the next byte on): each kind's scan is remembered for the quotes inside
// it, so every byte is scanned at most once per kind.
template <class Fn>
void forEachEscapedLiteral(std::string_view t, Fn&& fn) {
  struct Kind {
    char quote;
    size_t scanStart = kNone, scanStop = 0, scanEnd = kNone;  // the last scan
    size_t start = kNone, end = kNone;                         // the next match of this kind
    bool done = false;                                         // no match left
  };
  Kind kinds[3] = {{'"'}, {'\''}, {'`'}};
  // The first literal of kind k that opens at or after pos and closes.
  auto advance = [&](Kind& k, size_t pos) {
    size_t q = findByteIn(t, k.quote, pos, t.size());
    while (q != kNone) {
      if (k.scanStart == kNone || q < k.scanStart || q >= k.scanStop) {
        k.scanStart = q;
        k.scanEnd = escapedLiteralEnd(t, q, &k.scanStop);
      }
      if (k.scanEnd != kNone) {
        k.start = q;
        k.end = k.scanEnd;
        return;
      }
      q = findByteIn(t, k.quote, k.scanStop, t.size());
    }
    k.done = true;
  };
  size_t pos = 0;
  for (;;) {
    Kind* best = nullptr;
    for (Kind& k : kinds) {
      if (k.done) continue;
      if (k.start == kNone || k.start < pos) advance(k, pos);
      if (!k.done && (best == nullptr || k.start < best->start)) best = &k;
    }
    if (best == nullptr || !fn(best->start, best->end)) return;
    pos = best->end;
  }
}

// The escaped-literal matches of text, by hand or by RE2.
template <class Fn>
void forEachLiteralMatch(const SplitTables& t, std::string_view text, bool plain, Fn&& fn) {
  if (plain || !t.handMatched) {
    forEachMatch(t.escapedLiteral->get(), text, 0,
                 [&](size_t lo, size_t hi, const re2::StringPiece*) { return fn(lo, hi); });
    return;
  }
  forEachEscapedLiteral(text, fn);
}

}  // namespace

std::vector<std::string> splitCallCapsIn(std::string_view text, const std::optional<asmView>& view) {
  std::vector<std::string> out;
  if (!view) return out;
  const SplitTables& t = splitTables();
  auto note = [&](std::string_view name) {
    auto it = t.names.find(name);
    if (it != t.names.end() && std::find(out.begin(), out.end(), it->second) == out.end()) out.push_back(it->second);
  };
  for (std::string_view chain : view->chains) {
    const asmJoined j = asmJoin(chain, view->vars);
    if (j.parts >= 2) note(j.text);
  }
  if (holdsPairOf(text, '\\', "xu")) {
    // Every escape or character of a literal decodes to one byte at least
    // and an escape is at most 6 characters long: a literal of more than 6
    // characters per byte of the longest name cannot spell one.
    const bool plain = textrules_testing::Plain();
    const size_t longest = plain ? kNone : 2 + 6 * t.longest;
    forEachLiteralMatch(t, text, plain, [&](size_t lo, size_t hi) {
      const std::string_view lit = text.substr(lo, hi - lo);
      if (lit.size() <= longest && lit.find('\\') != std::string_view::npos) note(asmUnquote(lit));
      return true;
    });
  }
  return out;
}

namespace splitcall_testing {
std::vector<std::pair<size_t, size_t>> escapedLiterals(std::string_view text, bool plain) {
  std::vector<std::pair<size_t, size_t>> out;
  forEachLiteralMatch(splitTables(), text, plain, [&](size_t lo, size_t hi) {
    out.emplace_back(lo, hi);
    return true;
  });
  return out;
}
bool HandMatched() { return splitTables().handMatched; }
}  // namespace splitcall_testing

}  // namespace ravo::detect
