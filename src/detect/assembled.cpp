// Assembled strings and the URL-host pattern, markup test and namespace
// exclusion shared with the encoded-run rules.
#include "detect/assembled.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "detect/bytesearch.h"
#include "detect/markerobf.h"
#include "detect/threadre.h"
#include "util/ascii.h"
#include "util/startup.h"
#include "util/utf8.h"

namespace ravo::detect {

namespace {

// Per thread, so a check can run the fast and the plain chain side by side.
thread_local bool plainRules = false;

// Well-known XML and document-schema namespaces: an address of one names a
// vocabulary, not a place the code talks to.
StartupTable<std::set<std::string, std::less<>>> g_namespaceHosts;
const std::set<std::string, std::less<>>& namespaceHosts() { return *g_namespaceHosts; }
// The schema-publishing domain: it and every name under it.
constexpr std::string_view kSchemaDomain = "w3.org";

struct SharedTables {
  std::unique_ptr<ThreadRe> urlHost;
};

StartupTable<SharedTables> g_shared;
const SharedTables& shared() { return *g_shared; }

}  // namespace

namespace textrules_testing {
void SetPlain(bool on) { plainRules = on; }
bool Plain() { return plainRules; }
}  // namespace textrules_testing

// ---- The assembled view -------------------------------------------------------

namespace {

// The plain patterns of the view, exactly as the rules define them.
constexpr const char* kPiece = R"((?:"(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'|[A-Za-z_$][A-Za-z0-9_$]*))";
constexpr const char* kQuoted = R"((?:"(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'))";

struct ViewPatterns {
  std::string value;  // one piece or a "+" chain of them
  ThreadRe plusChain, dotChain, piece, assignment, concatChain;
  ViewPatterns()
      : value(std::string(kPiece) + R"((?:\s*\+\s*)" + kPiece + ")*"),
        plusChain(std::string(kPiece) + R"((?:\s*\+\s*)" + kPiece + ")+"),
        dotChain(std::string(kQuoted) + R"(\s*\.\s*)" + kQuoted + R"((?:\s*\.\s*)" + kPiece + ")*"),
        piece(kPiece),
        assignment(R"((?:(?:const|let|var)\s+)?([A-Za-z_$][A-Za-z0-9_$]*)\s*[:=]\s*()" + value +
                   R"()\s*(?:[;,)\]}\n]|$))"),
        concatChain(std::string(kPiece) + R"((?:\s*\.\s*concat\s*\(\s*)" + kPiece + R"((?:\s*,\s*)" + kPiece +
                    R"()*\s*\))+)") {}
};

StartupTable<ViewPatterns> g_viewPatterns;
const ViewPatterns& viewPatterns() { return *g_viewPatterns; }

bool quoted(std::string_view piece) { return !piece.empty() && (piece[0] == '"' || piece[0] == '\''); }

// ---- Hand-written matchers of the view's patterns ------------------------------
//
// The piece, "+" chain, "." chain and assignment patterns, matched as RE2's
// find-all matches them (leftmost-first, without overlap), by reading the
// few places a match can hold instead of running an automaton over every
// byte. What makes it exact:
// - a piece at a place is one thing: an identifier runs to the end of its run
//   of identifier bytes, a quoted literal to its first unescaped closing
//   quote (it fails at an escaped line feed or the text's end), and no
//   shorter piece ever lets a match go on;
// - a literal's end is the same from every quote of its kind that the literal
//   holds escaped (the scan passes through each as the second byte of an
//   escape), so the quotes of a kind fall into groups that share one end;
// - every "+" chain holds a "+" right after its first piece, every "." chain
//   a "." after its first literal and every assignment a ":" or "=" after its
//   name, and only a literal can reach from before one of them to past it.
// The plain rules (textrules_testing) run the patterns themselves; the tests
// and a fuzz target hold the two equal.

bool isIdStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
}
bool isIdCont(char c) { return isIdStart(c) || (c >= '0' && c <= '9'); }
// RE2's \s: tab, line feed, form feed, carriage return, space.
bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f'; }
bool isQuote(char c) { return c == '"' || c == '\''; }

constexpr size_t kNone = std::string_view::npos;

size_t skipSpace(std::string_view t, size_t i) {
  while (i < t.size() && isSpace(t[i])) ++i;
  return i;
}

// The first place at or after i that holds a or b, or kNone. Most literals
// close within a few bytes: the next 16 are tested in place first, where a
// call to findEitherByte would cost more than the whole literal.
inline size_t nearEitherByte(std::string_view t, char a, char b, size_t i) {
#if defined(__x86_64__)
  if (i + 16 <= t.size()) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + i));
    const auto m = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(a)), _mm_cmpeq_epi8(x, _mm_set1_epi8(b)))));
    if (m != 0) return i + static_cast<size_t>(__builtin_ctz(m));
    i += 16;
  }
#endif
  return findEitherByte(t, a, b, i);
}

// The literal that opens at the quote t[q]: the index of its closing quote,
// or kNone when it fails; *stop is where its scan stopped (the closing
// quote, the backslash before a line feed, or the text's end).
size_t literalClose(std::string_view t, size_t q, size_t* stop) {
  const char quote = t[q];
  size_t i = q + 1;
  // Escapes are passed two bytes at a time; the first quote outside one
  // closes the literal.
  for (;;) {
    const size_t at = nearEitherByte(t, quote, '\\', i);
    if (at == kNone) {
      *stop = t.size();
      return kNone;
    }
    if (t[at] == quote) {
      *stop = at;
      return at;
    }
    if (at + 1 >= t.size() || t[at + 1] == '\n') {
      *stop = at;
      return kNone;
    }
    i = at + 2;
  }
}

// The literals of one quote kind, walked forward in groups of quotes that
// share one end (see above). Queries come with growing positions.
class LiteralWalk {
 public:
  LiteralWalk(std::string_view t, char quote) : t_(t), quote_(quote) {}

  // The earliest quote at or after from whose literal closes at close, or
  // kNone.
  size_t StartClosingAt(size_t from, size_t close) {
    if (!reach(close)) return kNone;
    if (!ok_ || stop_ != close) return kNone;
    return earliest(from);
  }

  // The group that holds the place at (its quotes begin before at and its
  // scan ends after it): its earliest quote at or after from and its close;
  // false when none holds it or its literal fails.
  bool Spanning(size_t from, size_t at, size_t* start, size_t* close) {
    if (!reach(at) || start_ > at || stop_ <= at || !ok_) return false;
    *start = earliest(from);
    *close = stop_;
    return *start != kNone && *start < at;
  }

 private:
  // Moves to the group whose scan ends at or after pos; false when no quote
  // is left.
  bool reach(size_t pos) {
    while (!started_ || stop_ < pos) {
      const size_t q = started_ && ok_ ? stop_ : findByteIn(t_, quote_, started_ ? stop_ : 0, t_.size());
      if (q == kNone || q >= t_.size()) {
        started_ = true;
        start_ = stop_ = t_.size();
        ok_ = false;
        return false;
      }
      started_ = true;
      start_ = q;
      ok_ = literalClose(t_, q, &stop_) != kNone;
    }
    return start_ < t_.size();
  }
  size_t earliest(size_t from) const {
    const size_t q = findByteIn(t_, quote_, std::max(from, start_), stop_);
    return q;
  }

  std::string_view t_;
  char quote_;
  bool started_ = false, ok_ = false;
  size_t start_ = 0, stop_ = 0;
};

// Places asked for in growing order, from a mask of 64 places at a time:
// Steps::load(at) sets base_ and mask_, and may pass blocks without one (the
// mask then starts after at).
template <class Steps>
class MaskSteps {
 public:
  explicit MaskSteps(std::string_view t) : t_(t), vector_(VectorSearch()) {}
  size_t Next(size_t from) {
    for (;;) {
      if (from >= t_.size()) return kNone;
      if (base_ == kNone || from < base_ || from >= base_ + 64) static_cast<Steps*>(this)->load(from);
      const uint64_t m = from <= base_ ? mask_ : mask_ & (~uint64_t{0} << (from - base_));
      if (m != 0) return base_ + static_cast<size_t>(__builtin_ctzll(m));
      from = base_ + 64;
    }
  }

 protected:
  std::string_view t_;
  bool vector_;  // VectorSearch() when made
  size_t base_ = kNone;
  uint64_t mask_ = 0;
};

// The dots that can join two literals: those with a quote or a blank on
// each side (a "." chain's first literal ends, after blanks, just before its
// first dot, and a literal starts, after blanks, just after every dot). Asked
// for in growing order like ByteSteps, from a mask of 64 places at a time;
// in prose and code most dots stand between letters and are never visited.
class DotSteps : public MaskSteps<DotSteps> {
 public:
  using MaskSteps::MaskSteps;

 private:
  friend MaskSteps;
  static bool edge(char c) { return isQuote(c) || isSpace(c); }
  void load(size_t at) {
    base_ = at;
    mask_ = 0;
#if defined(__x86_64__)
    if (at >= 1 && at + 65 <= t_.size() && vector_) {
      // Blocks without one are passed in the vector loop; the mask is of the
      // first block that holds one, or of the last the loop could read.
      base_ = seekAVX2(t_.data(), at, t_.size(), &mask_);
      if (mask_ != 0 || base_ + 65 <= t_.size()) return;
      at = base_;
    }
#endif
    const size_t n = std::min<size_t>(64, t_.size() - at);
    for (size_t i = 0; i < n; ++i) {
      const size_t p = at + i;
      if (t_[p] == '.' && p > 0 && p + 1 < t_.size() && edge(t_[p - 1]) && edge(t_[p + 1])) mask_ |= uint64_t{1} << i;
    }
  }
#if defined(__x86_64__)
  // p[-1] and p[64] must be readable.
  __attribute__((target("avx2"))) static uint32_t edges32(const char* p) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
#define RAVO_EQ(c) _mm256_cmpeq_epi8(v, _mm256_set1_epi8(c))
    const __m256i e = _mm256_or_si256(
        _mm256_or_si256(_mm256_or_si256(RAVO_EQ('"'), RAVO_EQ('\'')), _mm256_or_si256(RAVO_EQ(' '), RAVO_EQ('\n'))),
        _mm256_or_si256(_mm256_or_si256(RAVO_EQ('\t'), RAVO_EQ('\r')), RAVO_EQ('\f')));
#undef RAVO_EQ
    return static_cast<uint32_t>(_mm256_movemask_epi8(e));
  }
  __attribute__((target("avx2"))) static uint32_t dots32(const char* p) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('.'))));
  }
  // The edges are classed only around a dot: once per byte, each dot's
  // neighbours read from the classes shifted by one place (the two bytes
  // just outside from the scalar test).
  __attribute__((target("avx2"))) static uint64_t maskAVX2(const char* p) {
    const uint64_t dots = static_cast<uint64_t>(dots32(p + 32)) << 32 | dots32(p);
    if (dots == 0) return 0;
    const uint64_t e = static_cast<uint64_t>(edges32(p + 32)) << 32 | edges32(p);
    const uint64_t before = e << 1 | uint64_t{edge(p[-1])}, after = e >> 1 | uint64_t{edge(p[64])} << 63;
    return dots & before & after;
  }
  // From at (at >= 1, at + 65 <= size) in steps of 64: the first block whose
  // mask has a bit, or the first whose mask cannot be read (past size - 65),
  // with its mask (0 for that one).
  __attribute__((target("avx2"))) static size_t seekAVX2(const char* t, size_t at, size_t size, uint64_t* mask) {
    for (; at + 65 <= size; at += 64)
      if (const uint64_t m = maskAVX2(t + at); m != 0) {
        *mask = m;
        return at;
      }
    *mask = 0;
    return at;
  }
#endif
};

// The places of "=" and ":" in growing order, from one mask of 64 places
// at a time: an assignment's scan asks for both, and two streams of one
// byte each read every block twice.
class AssignOpSteps : public MaskSteps<AssignOpSteps> {
 public:
  using MaskSteps::MaskSteps;

 private:
  friend MaskSteps;
  void load(size_t at) {
    base_ = at;
    mask_ = 0;
#if defined(__x86_64__)
    if (at + 64 <= t_.size() && vector_) {
      // Blocks without one are passed in the vector loop; the mask is of the
      // first block that holds one, or of the part block at the end.
      base_ = seekAVX2(t_.data(), at, t_.size(), &mask_);
      if (mask_ != 0 || base_ >= t_.size()) return;
      at = base_;
    }
#endif
    const size_t n = std::min<size_t>(64, t_.size() - at);
    for (size_t i = 0; i < n; ++i)
      if (t_[at + i] == '=' || t_[at + i] == ':') mask_ |= uint64_t{1} << i;
  }
#if defined(__x86_64__)
  __attribute__((target("avx2"))) static uint32_t ops32(const char* p) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i e = _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('=')),
                                      _mm256_cmpeq_epi8(v, _mm256_set1_epi8(':')));
    return static_cast<uint32_t>(_mm256_movemask_epi8(e));
  }
  // From at in steps of 64 while a whole block is left: the first block
  // with one, with its mask, or the place after the last whole block, with
  // 0.
  __attribute__((target("avx2"))) static size_t seekAVX2(const char* t, size_t at, size_t size, uint64_t* mask) {
    for (; at + 64 <= size; at += 64)
      if (const uint64_t m = static_cast<uint64_t>(ops32(t + at + 32)) << 32 | ops32(t + at); m != 0) {
        *mask = m;
        return at;
      }
    *mask = 0;
    return at;
  }
#endif
};

// The end of the piece that starts at i, or kNone.
size_t pieceEnd(std::string_view t, size_t i) {
  if (i >= t.size()) return kNone;
  if (isIdStart(t[i])) {
    while (++i < t.size() && isIdCont(t[i])) {
    }
    return i;
  }
  if (isQuote(t[i])) {
    size_t stop = 0;
    const size_t c = literalClose(t, i, &stop);
    return c == kNone ? kNone : c + 1;
  }
  return kNone;
}

// The end of the quoted literal that starts at i, or kNone.
size_t quotedEnd(std::string_view t, size_t i) { return i < t.size() && isQuote(t[i]) ? pieceEnd(t, i) : kNone; }

// Successive matches of the piece pattern in s.
template <class Fn>
void forEachPieceFast(std::string_view s, Fn&& fn) {
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (!isIdStart(c) && !isQuote(c)) {
      ++i;
      continue;
    }
    const size_t e = pieceEnd(s, i);
    if (e == kNone) {
      ++i;
      continue;
    }
    if (!fn(s.substr(i, e - i))) return;
    i = e;
  }
}

// Where a chain joined by op (after its first piece, which ends at e) goes
// on: the end of its last piece. first is the first piece's end.
size_t chainEnd(std::string_view t, size_t first, char op) {
  size_t end = first;
  for (;;) {
    const size_t w = skipSpace(t, end);
    if (w >= t.size() || t[w] != op) return end;
    const size_t pe = pieceEnd(t, skipSpace(t, w + 1));
    if (pe == kNone) return end;
    end = pe;
  }
}

// The "+" chains ("." chains with dot set) of t, as RE2's find-all gives them.
// A "." chain is a literal, ".", a literal, then pieces after further dots.
template <class Fn>
void forEachChain(std::string_view t, bool dot, Fn&& fn) {
  const char op = dot ? '.' : '+';
  LiteralWalk walks[2] = {LiteralWalk(t, '"'), LiteralWalk(t, '\'')};
  auto walkOf = [&](char q) -> LiteralWalk& { return walks[q == '"' ? 0 : 1]; };
  // Whether the operator at c joins two pieces: the right one's end.
  auto rightEnd = [&](size_t c) {
    const size_t s = skipSpace(t, c + 1);
    return dot ? quotedEnd(t, s) : pieceEnd(t, s);
  };
  // The earliest start at or after pos of a left piece ending at e.
  auto leftStart = [&](size_t pos, size_t e) -> size_t {
    if (e <= pos) return kNone;
    const char c = t[e - 1];
    if (isQuote(c)) return e - 1 > pos ? walkOf(c).StartClosingAt(pos, e - 1) : kNone;
    if (dot || !isIdCont(c)) return kNone;
    size_t r = e - 1;
    while (r > pos && isIdCont(t[r - 1])) --r;
    for (size_t i = r; i < e; ++i)
      if (isIdStart(t[i])) return i;
    return kNone;
  };
  size_t pos = 0;
  // Only the dots that can join two literals are visited: any other fails
  // the tests below.
  ByteSteps plusOps(t, op);
  DotSteps dotOps(t);
  auto nextOp = [&](size_t from) { return dot ? dotOps.Next(from) : plusOps.Next(from); };
  size_t c = nextOp(0);
  while (c != kNone) {
    size_t start = kNone, firstEnd = kNone;
    for (; c != kNone; c = nextOp(c + 1)) {
      if (c < pos || rightEnd(c) == kNone) continue;
      size_t e = c;
      while (e > pos && isSpace(t[e - 1])) --e;
      const size_t p = leftStart(pos, e);
      if (p == kNone) continue;
      start = p;
      firstEnd = e;
      break;
    }
    if (start == kNone) return;
    // A literal that starts before this one and reaches past the operator
    // may start an earlier match; of each kind at most one group does.
    for (auto& w : walks) {
      size_t q = kNone, close = kNone;
      if (!w.Spanning(pos, c, &q, &close) || q >= start) continue;
      const size_t j = close + 1;
      const size_t op2 = skipSpace(t, j);
      if (op2 < t.size() && t[op2] == op && rightEnd(op2) != kNone) {
        start = q;
        firstEnd = j;
      }
    }
    const size_t end = chainEnd(t, firstEnd, op);
    if (!fn(start, end)) return;
    pos = end;
    c = nextOp(pos);
  }
}

// The assignments of t, as RE2's find-all gives the assignment pattern's
// matches: fn(name, value, pieces) for each, pieces being the value's
// pieces as forEachPiece gives them (found here on the way).
template <class Fn>
void forEachAssignment(std::string_view t, Fn&& fn) {
  auto isTerm = [](char c) {
    return c == ';' || c == ',' || c == ')' || c == ']' || c == '}' || c == '\n';
  };
  size_t pos = 0;
  std::vector<size_t> starts, ends;  // the value's pieces
  std::vector<std::string_view> pieces;
  // Every "=" and ":" in turn, but for those inside a match.
  AssignOpSteps ops(t);
  size_t from = 0;
  for (;;) {
    const size_t c = ops.Next(std::max(from, pos));
    if (c == kNone) return;
    from = c + 1;
    // The name: the run of identifier bytes before the blanks before op.
    size_t e = c;
    while (e > pos && isSpace(t[e - 1])) --e;
    if (e == pos || !isIdCont(t[e - 1])) continue;
    // The value opens with a piece, as pieceEnd below requires: a test of
    // one byte first spares the rest, long before the "=" that pads base64
    // or the ":" of hex data.
    const size_t s = skipSpace(t, c + 1);
    if (s >= t.size() || (!isIdStart(t[s]) && !isQuote(t[s]))) continue;
    // The value: pieces joined by "+", as many as a terminator can follow.
    size_t pe = pieceEnd(t, s);
    if (pe == kNone) continue;
    starts.assign(1, s);
    ends.assign(1, pe);
    for (;;) {
      const size_t w = skipSpace(t, ends.back());
      if (w >= t.size() || t[w] != '+') break;
      const size_t ps = skipSpace(t, w + 1);
      pe = pieceEnd(t, ps);
      if (pe == kNone) break;
      starts.push_back(ps);
      ends.push_back(pe);
    }
    size_t matchEnd = kNone, valueEnd = kNone, count = 0;
    for (size_t k = ends.size(); k-- > 0 && matchEnd == kNone;) {
      const size_t w = skipSpace(t, ends[k]);
      if (w >= t.size()) {
        matchEnd = t.size();
      } else if (isTerm(t[w])) {
        matchEnd = w + 1;
      } else {
        // Fewer blanks, then a line feed among them.
        for (size_t x = w; x-- > ends[k];)
          if (t[x] == '\n') {
            matchEnd = x + 1;
            break;
          }
      }
      if (matchEnd != kNone) {
        valueEnd = ends[k];
        count = k + 1;
      }
    }
    if (matchEnd == kNone) continue;
    // The name last: most values fail above ("x = f(...)", "a: b.c"), and
    // nothing before this reads it.
    size_t r = e - 1;
    while (r > pos && isIdCont(t[r - 1])) --r;
    size_t nameStart = kNone;
    for (size_t i = r; i < e; ++i)
      if (isIdStart(t[i])) {
        nameStart = i;
        break;
      }
    if (nameStart == kNone) continue;
    // A keyword and blanks before the run would start the match earlier,
    // with the whole run as the name, which a keyword allows only when the
    // run starts with a letter: the same name. Where a match starts matters
    // no further (the next one is sought from its end, and no match can
    // start before the name of an earlier operator's).
    pieces.clear();
    for (size_t k = 0; k < count; ++k) pieces.push_back(t.substr(starts[k], ends[k] - starts[k]));
    if (!fn(t.substr(nameStart, e - nameStart), t.substr(s, valueEnd - s), pieces)) return;
    pos = matchEnd;
  }
}

template <class Fn>
void forEachPiece(std::string_view s, Fn&& fn) {
  if (!textrules_testing::Plain()) {
    forEachPieceFast(s, fn);
    return;
  }
  forEachMatch(viewPatterns().piece.get(), s, 0, [&](size_t lo, size_t hi, const re2::StringPiece*) {
    return fn(s.substr(lo, hi - lo));
  });
}

}  // namespace

namespace {
// asmUnquote's result added to the end of out: a value or a joined chain
// grows in place, with no string per literal.
void appendUnquoted(std::string& out, std::string_view lit) {
  if (lit.size() < 2) return;
  const std::string_view in = lit.substr(1, lit.size() - 2);
  if (in.find('\\') == std::string_view::npos) {
    out.append(in);
    return;
  }
  auto hexAt = [&](size_t i) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  auto hexRun = [&](size_t at, size_t n, uint32_t* v) {
    if (at + n > in.size()) return false;
    uint32_t x = 0;
    for (size_t k = 0; k < n; ++k) {
      const int d = hexAt(at + k);
      if (d < 0) return false;
      x = x * 16 + static_cast<uint32_t>(d);
    }
    *v = x;
    return true;
  };
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 1 == in.size()) {
      out.push_back('\\');
      break;
    }
    const char c = in[++i];
    uint32_t v = 0;
    switch (c) {
      case '0': out.push_back('\0'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u':
        if (hexRun(i + 1, 4, &v)) {
          utf8::AppendRune(out, v >= 0xD800 && v <= 0xDFFF ? 0xFFFD : v);
          i += 4;
        } else {
          out.push_back('u');
        }
        break;
      case 'x':
        if (hexRun(i + 1, 2, &v)) {
          out.push_back(static_cast<char>(v));
          i += 2;
        } else {
          out.push_back('x');
        }
        break;
      default: out.push_back(c);
    }
  }
}
}  // namespace

std::string asmUnquote(std::string_view lit) {
  std::string out;
  appendUnquoted(out, lit);
  return out;
}

std::map<std::string, std::string, std::less<>> resolveConstStrings(std::string_view text) {
  // The pieces of each name's last assignment, the names in the order of
  // their first assignment (their index here). Every assignment's pieces go
  // to one list, each name keeping the range of its last: no list per name
  // to allocate, in texts with thousands of names.
  struct Name {
    std::string_view name;
    size_t first = 0, count = 0;  // its pieces in the shared list
    bool resolved = false, setAside = false;
    std::string value;
  };
  constexpr size_t kLiteral = kNone, kUnassigned = kNone - 1;
  std::vector<Name> names;
  std::vector<std::string_view> pieces;
  std::unordered_map<std::string_view, size_t> index;
  auto name = [&](std::string_view n) -> Name& {
    const auto ins = index.try_emplace(n, names.size());
    if (ins.second) names.push_back(Name{n, 0, 0, false, false, {}});
    return names[ins.first->second];
  };
  if (textrules_testing::Plain()) {
    forEachMatch(viewPatterns().assignment.get(), text, 2, [&](size_t, size_t, const re2::StringPiece* g) {
      Name& n = name(std::string_view(g[0].data(), g[0].size()));
      n.first = pieces.size();
      forEachPiece(std::string_view(g[1].data(), g[1].size()), [&](std::string_view p) {
        pieces.push_back(p);
        return true;
      });
      n.count = pieces.size() - n.first;
      return true;
    });
  } else {
    forEachAssignment(text, [&](std::string_view n, std::string_view, const std::vector<std::string_view>& ps) {
      Name& entry = name(n);
      entry.first = pieces.size();
      entry.count = ps.size();
      pieces.insert(pieces.end(), ps.begin(), ps.end());
      return true;
    });
  }
  if (names.empty()) return {};
  // Each name a piece refers to, looked up once; "concat" is skipped and a
  // name never assigned never resolves. Per piece of the shared list: those
  // of earlier assignments are never read.
  std::vector<size_t> refs(pieces.size(), kLiteral);
  for (const Name& n : names)
    for (size_t i = n.first; i < n.first + n.count; ++i) {
      const std::string_view p = pieces[i];
      if (p == "concat" || quoted(p)) continue;
      const auto it = index.find(p);
      refs[i] = it == index.end() ? kUnassigned : it->second;
    }

  // Passes over the names in order; a value resolved earlier in a pass is
  // read later in the same pass. A name waiting on an unresolved name is
  // tried again next pass; one whose value grows past the limit is set aside.
  size_t total = 0;
  for (int pass = 0; pass < kAsmResolvePasses && total < kAsmResolveBudget; ++pass) {
    bool progress = false;
    for (Name& n : names) {
      if (n.resolved || n.setAside) continue;
      // Waiting on a name: nothing to join yet (joining first could only set
      // it aside sooner, which it will be when that name resolves).
      bool ready = true;
      for (size_t i = n.first; i < n.first + n.count; ++i) {
        const size_t r = refs[i];
        if (r != kLiteral && (r == kUnassigned || !names[r].resolved)) {
          ready = false;
          break;
        }
      }
      if (!ready) continue;
      std::string v;
      bool done = true;
      for (size_t i = n.first; i < n.first + n.count; ++i) {
        const std::string_view p = pieces[i];
        if (p == "concat") continue;
        if (refs[i] == kLiteral) {
          appendUnquoted(v, p);
        } else {
          v += names[refs[i]].value;
        }
        if (v.size() > kAsmValueLimit) {
          n.setAside = true;
          done = false;
          break;
        }
      }
      if (!done) continue;
      total += v.size();
      n.value = std::move(v);
      n.resolved = true;
      progress = true;
      if (total >= kAsmResolveBudget) break;
    }
    if (!progress) break;
  }
  std::map<std::string, std::string, std::less<>> resolved;
  for (Name& n : names)
    if (n.resolved) resolved.emplace_hint(resolved.end(), std::string(n.name), std::move(n.value));
  return resolved;
}

std::vector<std::string_view> asmChains(std::string_view text) {
  std::vector<std::string_view> chains;
  const auto& pats = viewPatterns();
  auto collect = [&](const re2::RE2& re, std::string_view in) {
    forEachMatch(re, in, 0, [&](size_t lo, size_t hi, const re2::StringPiece*) {
      chains.push_back(in.substr(lo, hi - lo));
      return true;
    });
  };
  const bool plain = textrules_testing::Plain();
  if (plain) {
    collect(pats.plusChain.get(), text);
    if (text.find_first_of("\"'") != std::string_view::npos) collect(pats.dotChain.get(), text);
  } else {
    auto add = [&](size_t lo, size_t hi) {
      chains.push_back(text.substr(lo, hi - lo));
      return true;
    };
    forEachChain(text, false, add);
    // A "." chain holds a quote. Two byte searches: find_first_of tests
    // each byte of a text without quotes on its own.
    if (std::memchr(text.data(), '"', text.size()) || std::memchr(text.data(), '\'', text.size()))
      forEachChain(text, true, add);
  }
  size_t prevEnd = 0;
  for (size_t p = findBytes(text, "concat"); p != std::string_view::npos; p = findBytes(text, "concat", p + 6)) {
    const size_t lo = std::max(p >= kConcatBefore ? p - kConcatBefore : 0, prevEnd);
    const size_t hi = std::min(p + kConcatAfter, text.size());
    if (lo < hi) {
      collect(pats.concatChain.get(), text.substr(lo, hi - lo));
      prevEnd = hi;
    }
    if (p + 6 >= text.size()) break;
  }
  return chains;
}

namespace {
// asmJoin, stopping with a failure once the joined string passes limit.
asmJoined joinUpTo(std::string_view chain, const std::map<std::string, std::string, std::less<>>& vars,
                   size_t limit) {
  asmJoined j;
  int64_t parts = 0;
  bool ok = true;
  forEachPiece(chain, [&](std::string_view p) {
    if (p == "concat") return true;
    if (quoted(p)) {
      appendUnquoted(j.text, p);
    } else if (auto it = vars.find(p); it != vars.end()) {
      j.text += it->second;
    } else {
      ok = false;
      return false;
    }
    ++parts;
    if (j.text.size() > limit) ok = false;
    return ok;
  });
  j.parts = ok ? parts : -1;
  if (!ok) j.text.clear();
  return j;
}
}  // namespace

asmJoined asmJoin(std::string_view chain, const std::map<std::string, std::string, std::less<>>& vars) {
  return joinUpTo(chain, vars, kAsmValueLimit);
}

std::optional<asmView> newAsmView(std::string_view text) {
  if (text.empty() || text.size() > kAsmTextLimit) return std::nullopt;
  asmView v;
  v.chains = asmChains(text);
  // The variables are read only to join a chain that names one: without such
  // a chain they would change nothing.
  bool namesOne = textrules_testing::Plain();
  for (size_t i = 0; i < v.chains.size() && !namesOne; ++i)
    forEachPiece(v.chains[i], [&](std::string_view p) {
      if (!quoted(p) && p != "concat") namesOne = true;
      return !namesOne;
    });
  if (namesOne) v.vars = resolveConstStrings(text);
  return v;
}

std::vector<std::string> assembledHostsIn(const std::optional<asmView>& view) {
  std::set<std::string> hosts;
  if (!view) return {};
  for (std::string_view chain : view->chains) {
    const asmJoined j = asmJoin(chain, view->vars);
    if (j.parts < 2 || isMarkup(j.text)) continue;
    forEachURLHost(j.text, [&](size_t, size_t, std::string_view host) {
      std::string h = asciiLower(host);
      if (h.size() > 3 && !namespaceHost(h)) hosts.insert(std::move(h));
      return true;
    });
  }
  return {hosts.begin(), hosts.end()};
}

void StartupAssembledPatterns() {
  g_viewPatterns.adopt(new ViewPatterns);
  noteStartupBuilt(5, 0, 0);
}

void StartupNamespaceHosts() {
  g_namespaceHosts.set({"schemas.xmlsoap.org", "schemas.openxmlformats.org", "schemas.microsoft.com", "purl.org",
                        "ns.adobe.com", "xmlns.com", "schemas.android.com", "www.apple.com"});
}

void StartupURLHostPattern() {
  SharedTables s;
  for (auto& g : storedTable("assembledPatterns"))
    if (g.label == "urlhost") s.urlHost = std::make_unique<ThreadRe>(g.items.at(0));
  if (!s.urlHost) stopOnBrokenTable("the stored URL-host pattern is missing");
  if (s.urlHost->groups() < 1) stopOnBrokenTable("the stored URL-host pattern has no host group");
  g_shared.set(std::move(s));
  noteStartupBuilt(0, 1, 0);
}

bool isMarkup(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
  const std::string_view t = text.substr(i);
  for (std::string_view p : {"<?", "<svg", "<html", "<!DOCTYPE", "<!doctype"})
    if (t.starts_with(p)) return true;
  return text.find("xmlns=") != std::string_view::npos;
}

bool namespaceHost(std::string_view host) {
  if (namespaceHosts().count(host)) return true;
  if (host == kSchemaDomain) return true;
  return host.size() > kSchemaDomain.size() && host.ends_with(kSchemaDomain) &&
         host[host.size() - kSchemaDomain.size() - 1] == '.';
}

namespace asm_detail {

void visitURLHosts(std::string_view text, bool (*fn)(void*, size_t, size_t, std::string_view), void* ctx,
                   bool plain) {
  const re2::RE2& re = shared().urlHost->get();
  if (plain || textrules_testing::Plain()) {
    forEachMatch(re, text, 1, [&](size_t lo, size_t hi, const re2::StringPiece* g) {
      return fn(ctx, lo, hi, std::string_view(g[0].data(), g[0].size()));
    });
    return;
  }
  // Every match holds exactly one "://", right after a scheme of at most 5
  // letters, and nothing before its host holds a "/": so the leftmost match
  // at or after the previous one's end is the first anchored match among the
  // 6 starts before each "://", taken in order. Only those places are tried.
  constexpr size_t kLongestScheme = 5;
  const re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece sub[2];
  size_t minStart = 0, from = 0;
  for (;;) {
    const size_t c = findBytes(text, "://", from);
    if (c == std::string_view::npos) return;
    const size_t first = c >= minStart + kLongestScheme ? c - kLongestScheme : minStart;
    for (size_t s = first; s <= c; ++s) {
      if (!re.Match(whole, s, text.size(), re2::RE2::ANCHOR_START, sub, 2)) continue;
      const size_t lo = static_cast<size_t>(sub[0].data() - text.data());
      const size_t hi = lo + sub[0].size();
      if (!fn(ctx, lo, hi, std::string_view(sub[1].data(), sub[1].size()))) return;
      minStart = hi;
      break;
    }
    from = std::max(c + 1, minStart);
  }
}

}  // namespace asm_detail

}  // namespace ravo::detect
