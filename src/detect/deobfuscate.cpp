// Encoded runs and hidden destinations.
#include "detect/deobfuscate.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <set>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "detect/assembled.h"
#include "detect/bytesearch.h"
#include "detect/capscan.h"
#include "detect/markerobf.h"
#include "detect/threadre.h"
#include "util/ascii.h"
#include "util/startup.h"

namespace ravo::detect {

namespace {

using deobf_testing::RunKind;

// ---- The run patterns -------------------------------------------------------

struct RunTables {
  std::array<std::unique_ptr<ThreadRe>, 4> re;
};

StartupTable<RunTables> g_runTables;

const RunTables& runTables() { return *g_runTables; }

}  // namespace

void StartupDeobfuscateTables() {
  g_runTables.set([] {
    RunTables r;
    static const std::pair<const char*, RunKind> kLabels[] = {{"charcode", RunKind::CharCode},
                                                              {"hexescape", RunKind::HexEscape},
                                                              {"uniescape", RunKind::UniEscape},
                                                              {"base64", RunKind::Base64}};
    for (auto& g : storedTable("encodedRunPatterns"))
      for (auto& [label, kind] : kLabels)
        if (g.label == label && !g.items.empty()) r.re[static_cast<size_t>(kind)] = std::make_unique<ThreadRe>(g.items[0]);
    for (auto& p : r.re)
      if (!p) stopOnBrokenTable("a stored run pattern is missing");
    return r;
  }());
  noteStartupBuilt(0, 4, 0);
}

namespace {

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
int hexVal(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
bool isHex(unsigned char c) { return hexVal(c) >= 0; }
bool isSepSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c); }
bool isIdent(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '_' || c == '$';
}

using Match = std::pair<size_t, size_t>;

// The hand-written scanners. Each gives the next match of its pattern at or
// after from, as RE2's leftmost-first search would.

// "(?:\\x[0-9A-Fa-f]{2})+" (width 4) and "(?:\\u[0-9A-Fa-f]{4})+" (width 6),
// both found in one walk over the backslashes: hex(lo, hi) and uni(lo, hi)
// for the matches of each, in order. Each kind's next match is its first
// run at or after its last match's end; a backslash inside a run of one
// kind starts an escape of that kind, never of the other, so the walk goes
// on from the nearer of the two ends.
template <class Hex, class Uni>
void forEachEscapeRun(std::string_view t, Hex&& hex, Uni&& uni) {
  auto runEnd = [&](size_t p, char letter, size_t digits) {
    const size_t width = 2 + digits;
    while (p + width <= t.size() && t[p] == '\\' && t[p + 1] == letter) {
      for (size_t i = 0; i < digits; ++i)
        if (!isHex(static_cast<unsigned char>(t[p + 2 + i]))) return p;
      p += width;
    }
    return p;
  };
  size_t from = 0, hexFrom = 0, uniFrom = 0;
  while (from < t.size()) {
    const void* bs = std::memchr(t.data() + from, '\\', t.size() - from);
    if (!bs) return;
    const size_t p = static_cast<size_t>(static_cast<const char*>(bs) - t.data());
    if (p >= hexFrom) {
      if (const size_t q = runEnd(p, 'x', 2); q > p) {
        hex(p, q);
        hexFrom = q;
      }
    }
    if (p >= uniFrom) {
      if (const size_t q = runEnd(p, 'u', 4); q > p) {
        uni(p, q);
        uniFrom = q;
      }
    }
    from = std::max(p + 1, std::min(hexFrom, uniFrom));
  }
}

// "[A-Za-z0-9+/_-]{20,}={0,2}": the first maximal run of at least 20 base64
// characters, then up to two "=". Looks at every 20th byte first: a byte
// outside the alphabet there rules out every run through it.
constexpr size_t kMinBase64 = 20;
const std::array<bool, 256>& base64Class() {
  static const std::array<bool, 256> c = [] {
    std::array<bool, 256> a{};
    for (int i = 0; i < 256; ++i) a[i] = isIdent(static_cast<unsigned char>(i)) && i != '$';
    a['+'] = a['/'] = a['-'] = true;
    return a;
  }();
  return c;
}
#if defined(__x86_64__)
// Per byte of c, all ones when it is an ASCII digit (letter). Signed
// compares: bytes from 0x80 up are negative and fall outside every range.
__attribute__((target("avx2"))) inline __m256i digits32(__m256i c) {
  return _mm256_and_si256(_mm256_cmpgt_epi8(c, _mm256_set1_epi8(0x2F)), _mm256_cmpgt_epi8(_mm256_set1_epi8(0x3A), c));
}
__attribute__((target("avx2"))) inline __m256i letters32(__m256i c) {
  const __m256i low = _mm256_or_si256(c, _mm256_set1_epi8(0x20));
  return _mm256_and_si256(_mm256_cmpgt_epi8(low, _mm256_set1_epi8(0x60)),
                          _mm256_cmpgt_epi8(_mm256_set1_epi8(0x7B), low));
}

// Bit i set when p[i] is a base64 character, for 32 bytes: one table per
// half of the byte, a character's bits set in both ("+-/" by one bit,
// digits by another, "A-O" and "a-o", "P-Z" and "p-z", "_"), so two
// shuffles class every byte; a byte from 0x80 up has no bit in the high
// table.
__attribute__((target("avx2"))) uint32_t base64Mask32(const char* p) {
  const __m256i loTable = _mm256_setr_epi8(  //
      0x0A, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0C, 0x05, 0x04, 0x05, 0x04, 0x15,  //
      0x0A, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0C, 0x05, 0x04, 0x05, 0x04, 0x15);
  const __m256i hiTable = _mm256_setr_epi8(  //
      0, 0, 0x01, 0x02, 0x04, 0x18, 0x04, 0x08, 0, 0, 0, 0, 0, 0, 0, 0,  //
      0, 0, 0x01, 0x02, 0x04, 0x18, 0x04, 0x08, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i lo = _mm256_shuffle_epi8(loTable, _mm256_and_si256(c, nibble));
  const __m256i hi = _mm256_shuffle_epi8(hiTable, _mm256_and_si256(_mm256_srli_epi16(c, 4), nibble));
  const __m256i none = _mm256_cmpeq_epi8(_mm256_and_si256(lo, hi), _mm256_setzero_si256());
  return ~static_cast<uint32_t>(_mm256_movemask_epi8(none));
}
#endif

// The base64 characters of a text, 64 places at a time: bit i of block k
// says place 64k + i holds one (places past the end hold none). The last
// block read is kept, as the runs are asked for in growing order.
class Base64Blocks {
 public:
  explicit Base64Blocks(std::string_view t) : t_(t), vector_(VectorSearch()) {}
  uint64_t Block(size_t k) {
    if (k != k_) load(k);
    return mask_;
  }
  bool Vector() const { return vector_; }

 private:
  void load(size_t k) {
    k_ = k;
    mask_ = 0;
    const size_t at = k * 64;
    if (at >= t_.size()) return;
#if defined(__x86_64__)
    if (at + 64 <= t_.size() && vector_) {
      mask_ = static_cast<uint64_t>(base64Mask32(t_.data() + at + 32)) << 32 | base64Mask32(t_.data() + at);
      return;
    }
#endif
    const auto& cls = base64Class();
    const size_t n = std::min<size_t>(64, t_.size() - at);
    for (size_t i = 0; i < n; ++i)
      if (cls[static_cast<unsigned char>(t_[at + i])]) mask_ |= uint64_t{1} << i;
  }

  std::string_view t_;
  bool vector_;  // VectorSearch() when made
  size_t k_ = std::string_view::npos;
  uint64_t mask_ = 0;
};

// The first run of at least 20 base64 characters at or after from (the text
// read as if it began there), with its padding. Bit i of r20 says places i
// to i + 19 of a block are all base64 characters, so the first run starts
// in one block or among the last block's closing characters (carry of them,
// fewer than 20, or that block had one) and goes on into this one: an
// earlier start of the same run would have its own 20 places. Its end is
// the first place without one from its 20th on.
// One block's step of that search: true with *lo set when the run starts
// by this block's end, else *carry is the characters closing the block.
inline bool runStartIn(uint64_t m, size_t k, size_t* carry, size_t* lo) {
  const size_t leading = ~m == 0 ? 64 : static_cast<size_t>(__builtin_ctzll(~m));
  if (*carry > 0 && *carry + leading >= kMinBase64) {
    *lo = k * 64 - *carry;
    return true;
  }
  const uint64_t r2 = m & (m >> 1), r4 = r2 & (r2 >> 2), r8 = r4 & (r4 >> 4), r16 = r8 & (r8 >> 8);
  const uint64_t r20 = r16 & (r4 >> 16);
  if (r20 != 0) {
    *lo = k * 64 + static_cast<size_t>(__builtin_ctzll(r20));
    return true;
  }
  *carry = static_cast<size_t>(__builtin_clzll(~m));  // m is not all ones: r20 would be set
  return false;
}
#if defined(__x86_64__)
// runStartIn over the whole blocks k to full - 1 in one vector loop (no call
// per block): the block where the run starts, or full.
__attribute__((target("avx2"))) size_t seekRunAVX2(const char* t, size_t k, size_t full, size_t* carry, size_t* lo) {
  for (; k < full; ++k) {
    const char* p = t + k * 64;
    const uint64_t m = static_cast<uint64_t>(base64Mask32(p + 32)) << 32 | base64Mask32(p);
    if (runStartIn(m, k, carry, lo)) return k;
  }
  return k;
}
#endif

std::optional<Match> nextBase64Run(std::string_view t, size_t from, Base64Blocks& blocks) {
  if (from >= t.size()) return std::nullopt;
  size_t lo = std::string_view::npos, carry = 0;
  // The first block is read from from on; the whole blocks after it in the
  // vector loop, the last part block on its own.
  const size_t first = from / 64, full = blocks.Vector() ? t.size() / 64 : 0;
  for (size_t k = first; k * 64 < t.size(); ++k) {
#if defined(__x86_64__)
    if (k > first && k < full) {
      k = seekRunAVX2(t.data(), k, full, &carry, &lo);
      if (lo != std::string_view::npos || k * 64 >= t.size()) break;
    }
#endif
    uint64_t m = blocks.Block(k);
    if (k == first) m &= ~uint64_t{0} << (from % 64);
    if (runStartIn(m, k, &carry, &lo)) break;
  }
  if (lo == std::string_view::npos) return std::nullopt;
  size_t hi = lo + kMinBase64;
  for (size_t k = hi / 64;; ++k) {
    uint64_t gaps = ~blocks.Block(k);  // all ones past the end
    if (k == hi / 64) gaps &= ~uint64_t{0} << (hi % 64);
    if (gaps != 0) {
      hi = std::min(t.size(), k * 64 + static_cast<size_t>(__builtin_ctzll(gaps)));
      break;
    }
  }
  for (int pad = 0; pad < 2 && hi < t.size() && t[hi] == '='; ++pad) ++hi;
  return Match{lo, hi};
}

// "(?:(?:0[xX][0-9A-Fa-f]+|[0-9]+)[ \t\r\n]*,[ \t\r\n]*){7,}(?:0[xX][0-9A-Fa-f]+|[0-9]+)".
constexpr int kMinCodePairs = 7;
// The end of the element at p (hexadecimal first, as the pattern prefers it),
// or p when none starts there.
size_t codeElementEnd(std::string_view t, size_t p) {
  if (p >= t.size() || !isDigit(static_cast<unsigned char>(t[p]))) return p;
  if (t[p] == '0' && p + 2 < t.size() && (t[p + 1] == 'x' || t[p + 1] == 'X') &&
      isHex(static_cast<unsigned char>(t[p + 2]))) {
    size_t q = p + 2;
    while (q < t.size() && isHex(static_cast<unsigned char>(t[q]))) ++q;
    return q;
  }
  size_t q = p;
  while (q < t.size() && isDigit(static_cast<unsigned char>(t[q]))) ++q;
  return q;
}
// The match starting at s, or where the next start worth trying lies: no
// start inside the pairs read from s can give more of them.
std::optional<Match> codeListAt(std::string_view t, size_t s, size_t* next) {
  int pairs = 0;
  size_t q = s, lastPairElemEnd = s;
  for (;;) {
    const size_t e = codeElementEnd(t, q);
    if (e == q) break;
    size_t r = e;
    while (r < t.size() && isSepSpace(static_cast<unsigned char>(t[r]))) ++r;
    if (r >= t.size() || t[r] != ',') break;
    ++r;
    while (r < t.size() && isSepSpace(static_cast<unsigned char>(t[r]))) ++r;
    ++pairs;
    lastPairElemEnd = e;
    q = r;
  }
  const size_t finalEnd = codeElementEnd(t, q);
  if (finalEnd > q && pairs >= kMinCodePairs) return Match{s, finalEnd};
  if (pairs >= kMinCodePairs + 1) return Match{s, lastPairElemEnd};
  if (pairs > 0) {
    *next = q;
  } else {
    // A start inside the element ends where it ends, before the same byte;
    // only a "0" just before an "x" there can start a hexadecimal one.
    const size_t e = codeElementEnd(t, s);
    *next = e > s + 1 && e < t.size() && (t[e] == 'x' || t[e] == 'X') && t[e - 1] == '0' ? e - 1 : std::max(e, s + 1);
  }
  return std::nullopt;
}
// The commas that can stand in a list of codes: an element or a blank just
// before, a digit just after, or a blank and then a digit or another blank.
// Every other comma fails nextCodeList's first tests whatever came before
// it. Asked for in growing order, from a mask of 64 places at a time: the
// commas of prose and of most code (", the", "(a, b)") are never visited.
class CodeCommas {
 public:
  explicit CodeCommas(std::string_view t) : t_(t), vector_(VectorSearch()) {}
  size_t Next(size_t from) {
    for (;;) {
      if (from >= t_.size()) return std::string_view::npos;
      if (base_ == std::string_view::npos || from < base_ || from >= base_ + 64) load(from);
      // load may have passed places without such a comma: the mask then
      // starts after from.
      const uint64_t m = from <= base_ ? mask_ : mask_ & (~uint64_t{0} << (from - base_));
      if (m != 0) return base_ + static_cast<size_t>(__builtin_ctzll(m));
      from = base_ + 64;
    }
  }

 private:
  bool at(size_t p, bool (*cls)(unsigned char)) const { return p < t_.size() && cls(static_cast<unsigned char>(t_[p])); }
  static bool blank(unsigned char c) { return isSepSpace(c); }
  static bool digit(unsigned char c) { return isDigit(c); }
  void load(size_t at0) {
    base_ = at0;
    mask_ = 0;
#if defined(__x86_64__)
    if (at0 >= 1 && at0 + 66 <= t_.size() && vector_) {
      // Blocks without one are passed in the vector loop; the mask is of the
      // first block that holds one, or of the last the loop could read.
      base_ = seekAVX2(t_.data(), at0, t_.size(), &mask_);
      if (mask_ != 0 || base_ + 66 <= t_.size()) return;
      at0 = base_;
    }
#endif
    const size_t n = std::min<size_t>(64, t_.size() - at0);
    for (size_t i = 0; i < n; ++i) {
      const size_t p = at0 + i;
      if (t_[p] != ',' || p == 0) continue;
      const auto prev = static_cast<unsigned char>(t_[p - 1]);
      if (!isAlnum(prev) && !blank(prev)) continue;
      if (at(p + 1, digit) || (at(p + 1, blank) && (at(p + 2, digit) || at(p + 2, blank)))) mask_ |= uint64_t{1} << i;
    }
  }
#if defined(__x86_64__)
  // Per byte of p[0, 32): bit set when it is a digit, a blank.
  __attribute__((target("avx2"))) static void digitsBlanks32(const char* p, uint32_t* dig, uint32_t* blk) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi8(c, _mm256_set1_epi8(' ')), _mm256_cmpeq_epi8(c, _mm256_set1_epi8('\t'))),
        _mm256_or_si256(_mm256_cmpeq_epi8(c, _mm256_set1_epi8('\r')), _mm256_cmpeq_epi8(c, _mm256_set1_epi8('\n'))));
    *dig = static_cast<uint32_t>(_mm256_movemask_epi8(digits32(c)));
    *blk = static_cast<uint32_t>(_mm256_movemask_epi8(b));
  }
  // Per byte of p[0, 32): bit set when it is a letter.
  __attribute__((target("avx2"))) static uint32_t lettersAt32(const char* p) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    return static_cast<uint32_t>(_mm256_movemask_epi8(letters32(c)));
  }
  __attribute__((target("avx2"))) static uint32_t commas32(const char* p) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(c, _mm256_set1_epi8(','))));
  }
  // p[-1] to p[65] must be readable. The 64 bytes are classed once, only
  // when they hold a comma (most runs of prose and code hold few), and each
  // comma's neighbours read from the classes shifted by one and two places;
  // the three bytes just outside come from the scalar tests.
  __attribute__((target("avx2"))) static uint64_t maskAVX2(const char* p) {
    const uint64_t commas = static_cast<uint64_t>(commas32(p + 32)) << 32 | commas32(p);
    if (commas == 0) return 0;
    // What follows a comma rules out most of them (", the", "a,b"): the
    // letters, for what comes before, are classed only when some pass.
    uint32_t dLo, bLo, dHi, bHi;
    digitsBlanks32(p, &dLo, &bLo);
    digitsBlanks32(p + 32, &dHi, &bHi);
    const uint64_t d = static_cast<uint64_t>(dHi) << 32 | dLo, b = static_cast<uint64_t>(bHi) << 32 | bLo;
    auto is = [&](size_t k, bool (*cls)(unsigned char)) { return uint64_t{cls(static_cast<unsigned char>(p[k]))}; };
    const uint64_t d1 = d >> 1 | is(64, digit) << 63, b1 = b >> 1 | is(64, blank) << 63;
    const uint64_t d2 = d >> 2 | is(64, digit) << 62 | is(65, digit) << 63;
    const uint64_t b2 = b >> 2 | is(64, blank) << 62 | is(65, blank) << 63;
    const uint64_t after = commas & (d1 | (b1 & (d2 | b2)));
    if (after == 0) return 0;
    const uint64_t a = d | static_cast<uint64_t>(lettersAt32(p + 32)) << 32 | lettersAt32(p);
    const auto prev = static_cast<unsigned char>(p[-1]);
    const uint64_t before = (a | b) << 1 | uint64_t{isAlnum(prev) || blank(prev)};
    return after & before;
  }
  // From at (at >= 1, at + 66 <= size) in steps of 64: the first block whose
  // mask has a bit, or the first whose mask cannot be read (past size - 66),
  // with its mask (0 for that one).
  __attribute__((target("avx2"))) static size_t seekAVX2(const char* t, size_t at, size_t size, uint64_t* mask) {
    for (; at + 66 <= size; at += 64)
      if (const uint64_t m = maskAVX2(t + at); m != 0) {
        *mask = m;
        return at;
      }
    *mask = 0;
    return at;
  }
#endif

  std::string_view t_;
  bool vector_;  // VectorSearch() when made
  size_t base_ = std::string_view::npos;
  uint64_t mask_ = 0;
};

std::optional<Match> nextCodeList(std::string_view t, size_t from, CodeCommas& commas) {
  size_t pos = from;
  while (pos < t.size()) {
    // Every comma of a match has a number after it (after blanks): find the
    // first such comma with an element before it, then try the starts of the
    // token before it.
    const size_t c = commas.Next(pos);
    if (c == std::string_view::npos) return std::nullopt;
    size_t after = c + 1;
    while (after < t.size() && isSepSpace(static_cast<unsigned char>(t[after]))) ++after;
    size_t r = c;
    while (r > pos && isSepSpace(static_cast<unsigned char>(t[r - 1]))) --r;
    const size_t tokenEnd = r;
    while (r > pos && isAlnum(static_cast<unsigned char>(t[r - 1]))) --r;
    if (after >= t.size() || !isDigit(static_cast<unsigned char>(t[after])) || r == tokenEnd) {
      pos = c + 1;
      continue;
    }
    size_t s = r;
    while (s < tokenEnd) {
      if (!isDigit(static_cast<unsigned char>(t[s]))) {
        ++s;
        continue;
      }
      size_t next = s + 1;
      if (auto m = codeListAt(t, s, &next)) return m;
      s = next;
    }
    pos = std::max(s, c + 1);
  }
  return std::nullopt;
}

// The next match of one run pattern; commas holds the places of "," in t.
// What the scanners of one text keep between the matches they give.
struct RunScan {
  explicit RunScan(std::string_view t) : commas(t), blocks(t) {}
  CodeCommas commas;
  Base64Blocks blocks;
};

std::optional<Match> nextRun(RunKind kind, std::string_view t, size_t from, RunScan& scan) {
  switch (kind) {
    case RunKind::CharCode: return nextCodeList(t, from, scan.commas);
    case RunKind::HexEscape:
    case RunKind::UniEscape: break;  // forEachEscapeRun
    case RunKind::Base64: return nextBase64Run(t, from, scan.blocks);
  }
  return std::nullopt;
}

template <class Fn>
void forEachRun(RunKind kind, std::string_view t, Fn&& fn) {
  if (textrules_testing::Plain()) {
    forEachMatch(runTables().re[static_cast<size_t>(kind)]->get(), t, 0,
                 [&](size_t lo, size_t hi, const re2::StringPiece*) {
                   fn(lo, hi);
                   return true;
                 });
    return;
  }
  auto none = [](size_t, size_t) {};
  if (kind == RunKind::HexEscape) return forEachEscapeRun(t, fn, none);
  if (kind == RunKind::UniEscape) return forEachEscapeRun(t, none, fn);
  size_t from = 0;
  RunScan scan(t);
  while (auto m = nextRun(kind, t, from, scan)) {
    fn(m->first, m->second);
    from = m->second > m->first ? m->second : m->second + 1;
  }
}

// ---- Decoding -----------------------------------------------------------------

std::string_view trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

int b64Value(unsigned char c, bool urlSafe) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (urlSafe ? '-' : '+')) return 62;
  if (c == (urlSafe ? '_' : '/')) return 63;
  return -1;
}

}  // namespace

std::optional<std::string> base64Decode(std::string_view in, bool urlSafe, bool padded) {
  std::string out;
  out.reserve(in.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int n = 0, pads = 0;
  for (unsigned char c : in) {
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      if (!padded || n < 2) return std::nullopt;
      ++pads;
      ++n;
      if (n == 4) {
        if (pads == 1) {
          out.push_back(static_cast<char>(acc >> 10));
          out.push_back(static_cast<char>((acc >> 2) & 0xFF));
        } else {
          out.push_back(static_cast<char>(acc >> 4));
        }
        n = 0;
        acc = 0;
        pads = -100;  // nothing may follow
      }
      continue;
    }
    if (pads != 0) return std::nullopt;
    const int v = b64Value(c, urlSafe);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++n == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>((acc >> 8) & 0xFF));
      out.push_back(static_cast<char>(acc & 0xFF));
      n = 0;
      acc = 0;
    }
  }
  if (pads > 0) return std::nullopt;  // a padded group left unfinished
  if (n != 0) {
    if (padded || n == 1) return std::nullopt;
    if (n == 2) out.push_back(static_cast<char>(acc >> 4));
    if (n == 3) {
      out.push_back(static_cast<char>(acc >> 10));
      out.push_back(static_cast<char>((acc >> 2) & 0xFF));
    }
  }
  return out;
}

namespace {

bool holdsSourceMapMarker(std::string_view text, size_t lo) {
  const size_t from = lo > kSourceMapLookBack ? lo - kSourceMapLookBack : 0;
  const std::string_view before = text.substr(from, lo - from);
  return before.find("sourceMappingURL") != std::string_view::npos ||
         before.find("data:application/json") != std::string_view::npos;
}

bool printableNonEmpty(std::string_view s) { return !s.empty() && printableText(s); }

// The decoding b64Decode gives a run of the base64 pattern ([A-Za-z0-9+/_-]
// then at most two "="), when its first succeeding way of decoding turns out
// printable; nothing otherwise. Which way succeeds first follows from the
// run's characters and length alone (a run holds no line breaks and is over
// 20 characters long, so it never decodes to nothing), so only that way is
// tried, and it stops at the first byte that is not printable: most runs in
// ordinary text are long names, which decode to binary.
std::optional<std::string> printableBase64(std::string_view run) {
  size_t pads = 0;
  while (pads < run.size() && run[run.size() - 1 - pads] == '=') ++pads;
  const size_t data = run.size() - pads;
  const bool paddedOk = run.size() % 4 == 0, unpaddedOk = pads == 0 && data % 4 != 1;
  if (!paddedOk && !unpaddedOk) return std::nullopt;
  // Each group of four characters gives up to three bytes; every byte must
  // be printable. "+" and "-" both read as 62, "/" and "_" as 63: a run
  // that holds characters of one alphabet only decodes the same as in that
  // alphabet, and one that mixes them fails below, so most runs stop at
  // their first group without reading the rest.
  uint32_t acc = 0;
  int n = 0;
  bool stdChars = true, urlChars = true;
  auto ok = [](unsigned v) { return v == '\t' || v == '\n' || v == '\r' || (v >= 32 && v <= 126); };
  for (size_t i = 0; i < data; ++i) {
    const auto c = static_cast<unsigned char>(run[i]);
    int v = b64Value(c, false);
    if (v < 0) {
      v = b64Value(c, true);
      stdChars = false;
    } else if (v >= 62) {
      urlChars = false;
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++n == 4) {
      if (!ok(acc >> 16) || !ok((acc >> 8) & 0xFF) || !ok(acc & 0xFF)) return std::nullopt;
      n = 0;
      acc = 0;
    }
  }
  if (!stdChars && !urlChars) return std::nullopt;
  if ((n == 2 && !ok((acc >> 4) & 0xFF)) || (n == 3 && (!ok((acc >> 10) & 0xFF) || !ok((acc >> 2) & 0xFF))))
    return std::nullopt;
  return base64Decode(run, !stdChars, paddedOk);
}

}  // namespace

bool printableText(std::string_view s) {
  for (unsigned char c : s)
    if (!(c == '\t' || c == '\n' || c == '\r' || (c >= 32 && c <= 126))) return false;
  return true;
}

std::optional<std::string> decodeCharRun(std::string_view run) {
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t comma = run.find(',', start);
    const std::string_view el = trimSpace(run.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    std::string_view digits = el;
    int base = 10;
    if (el.size() >= 3 && el[0] == '0' && (el[1] == 'x' || el[1] == 'X')) {
      digits = el.substr(2);
      base = 16;
    }
    if (digits.empty()) return std::nullopt;
    int v = 0;
    for (unsigned char c : digits) {
      const int d = base == 16 ? hexVal(c) : (isDigit(c) ? c - '0' : -1);
      if (d < 0) return std::nullopt;
      v = v * base + d;
      if (v > 126) return std::nullopt;
    }
    if (v < 9) return std::nullopt;
    out.push_back(static_cast<char>(v));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string decodeHexRun(std::string_view run) {
  std::string out;
  for (size_t i = 0; i + 4 <= run.size(); i += 4) {
    const int hi = std::max(hexVal(static_cast<unsigned char>(run[i + 2])), 0);
    const int lo = std::max(hexVal(static_cast<unsigned char>(run[i + 3])), 0);
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::string decodeUniRun(std::string_view run) {
  std::string out;
  for (size_t i = 0; i + 6 <= run.size(); i += 6) {
    int v = 0;
    for (size_t k = 2; k < 6; ++k) v = v * 16 + std::max(hexVal(static_cast<unsigned char>(run[i + k])), 0);
    if (v <= 127) out.push_back(static_cast<char>(v));
  }
  return out;
}

std::optional<std::string> b64Decode(std::string_view run) {
  for (bool urlSafe : {false, true})
    for (bool padded : {true, false})
      if (auto d = base64Decode(run, urlSafe, padded); d && !d->empty()) return d;
  return std::nullopt;
}

bool decodedIsURL(std::string_view decoded) {
  if (!printableNonEmpty(decoded) || isMarkup(decoded)) return false;
  bool found = false;
  forEachURLHost(decoded, [&](size_t, size_t, std::string_view) {
    found = true;
    return false;
  });
  return found;
}

std::vector<encRun> encodedRuns(std::string_view text) {
  std::vector<encRun> runs;
  auto add = [&](size_t lo, size_t hi, std::string decoded) {
    runs.push_back(encRun{static_cast<int64_t>(lo), static_cast<int64_t>(hi), std::move(decoded)});
  };
  forEachRun(RunKind::CharCode, text, [&](size_t lo, size_t hi) {
    if (auto d = decodeCharRun(text.substr(lo, hi - lo)); d && printableNonEmpty(*d)) add(lo, hi, std::move(*d));
  });
  auto hex = [&](size_t lo, size_t hi) {
    std::string d = decodeHexRun(text.substr(lo, hi - lo));
    if (printableNonEmpty(d)) add(lo, hi, std::move(d));
  };
  auto uni = [&](size_t lo, size_t hi) {
    std::string d = decodeUniRun(text.substr(lo, hi - lo));
    if (printableNonEmpty(d)) add(lo, hi, std::move(d));
  };
  // The two kinds of escape in one walk; their runs never start at one
  // place, so the sort below orders them as two walks would.
  if (textrules_testing::Plain()) {
    forEachRun(RunKind::HexEscape, text, hex);
    forEachRun(RunKind::UniEscape, text, uni);
  } else {
    forEachEscapeRun(text, hex, uni);
  }
  forEachRun(RunKind::Base64, text, [&](size_t lo, size_t hi) {
    if (hi - lo > kLongestBase64Run) return;
    if (textrules_testing::Plain()) {
      if (holdsSourceMapMarker(text, lo)) return;
      auto d = b64Decode(text.substr(lo, hi - lo));
      if (!d || d->empty() || d->starts_with("{\"version\":3") || !printableText(*d)) return;
      add(lo, hi, std::move(*d));
      return;
    }
    // Most runs decode to binary: that test, which stops at the first byte
    // that is not printable, goes before the look for source-map markers.
    auto d = printableBase64(text.substr(lo, hi - lo));
    if (!d || d->empty() || d->starts_with("{\"version\":3") || !printableText(*d)) return;
    if (holdsSourceMapMarker(text, lo)) return;
    add(lo, hi, std::move(*d));
  });
  std::stable_sort(runs.begin(), runs.end(), [](const encRun& a, const encRun& b) {
    return a.lo != b.lo ? a.lo < b.lo : a.hi > b.hi;
  });
  return runs;
}

std::vector<std::string> splicedSchemeHosts(std::string_view text, const std::vector<encRun>& runs) {
  std::vector<std::string> out;
  if (runs.empty()) return out;
  // A URL match needs "://"; with none in the text and no ":" or "/" in a
  // spliced run, the spliced text holds none either.
  bool mayHold = !textrules_testing::Plain() ? holdsBytes(text, "://") : true;
  int64_t end = 0;
  for (const auto& r : runs) {
    if (r.lo < end) continue;
    end = r.hi;
    if (!mayHold && r.text.find_first_of(":/") != std::string::npos) mayHold = true;
  }
  if (!mayHold) return out;

  std::string spliced;
  spliced.reserve(text.size());
  std::vector<span> spans;
  end = 0;
  for (const auto& r : runs) {
    if (r.lo < end) continue;
    spliced.append(text.substr(static_cast<size_t>(end), static_cast<size_t>(r.lo - end)));
    const int64_t at = static_cast<int64_t>(spliced.size());
    spliced.append(r.text);
    spans.push_back(span{at, static_cast<int64_t>(spliced.size())});
    end = r.hi;
  }
  spliced.append(text.substr(static_cast<size_t>(end)));

  forEachURLHost(spliced, [&](size_t lo, size_t hi, std::string_view host) {
    // Spans are sorted and apart: the first that ends after the match's start
    // is the only one it can overlap first.
    auto it = std::upper_bound(spans.begin(), spans.end(), static_cast<int64_t>(lo),
                               [](int64_t v, const span& s) { return v < s.hi; });
    if (it == spans.end() || it->lo >= static_cast<int64_t>(hi)) return true;
    std::string h = asciiLower(host);
    if (h.size() > 3 && !namespaceHost(h)) out.push_back(std::move(h));
    return true;
  });
  if (!out.empty() && isMarkup(spliced)) out.clear();
  return out;
}

std::vector<std::string> hiddenURLHosts(std::string_view text) {
  if (text.empty() || text.size() > kAsmTextLimit) return {};
  const std::vector<encRun> runs = encodedRuns(text);
  std::set<std::string> hosts;
  for (const auto& r : runs) {
    if (!decodedIsURL(r.text)) continue;
    forEachURLHost(r.text, [&](size_t, size_t, std::string_view host) {
      std::string h = asciiLower(host);
      if (h.size() > 3) hosts.insert(std::move(h));
      return true;
    });
  }
  for (auto& h : splicedSchemeHosts(text, runs)) hosts.insert(std::move(h));
  return {hosts.begin(), hosts.end()};
}

// ---- Escapes that spell identifiers ------------------------------------------

namespace {
// The escape at a backslash p: its length and value, or 0 when none. A "\x"
// escape needs 3 more bytes, a "\u" escape 5, all inside the text.
size_t escapeAt(std::string_view t, size_t p, int* value) {
  if (p + 3 >= t.size()) return 0;
  const char kind = t[p + 1];
  const size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : 0;
  if (digits == 0 || p + 1 + digits >= t.size()) return 0;
  int v = 0;
  for (size_t i = 0; i < digits; ++i) {
    const int d = hexVal(static_cast<unsigned char>(t[p + 2 + i]));
    if (d < 0) return 0;
    v = v * 16 + d;
  }
  *value = v;
  return 2 + digits;
}
}  // namespace

bool hasIdentEscape(std::string_view t) {
  // Texts with many backslashes (TeX, regular expressions) ask for the next
  // one often and find it near: the byte steps spare memchr's start-up.
  ByteSteps backslashes(t, '\\');
  for (size_t p = backslashes.Next(0); p != std::string_view::npos; p = backslashes.Next(p + 1)) {
    int v = 0;
    const size_t len = escapeAt(t, p, &v);
    if (len > 0 && v <= 127 && isIdent(static_cast<unsigned char>(v))) {
      const bool before = p > 0 && isIdent(static_cast<unsigned char>(t[p - 1]));
      const bool after = p + len < t.size() && isIdent(static_cast<unsigned char>(t[p + len]));
      if (before || after) return true;
    }
  }
  return false;
}

std::string unescapeInline(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  size_t i = 0;
  while (i < t.size()) {
    const void* bs = std::memchr(t.data() + i, '\\', t.size() - i);
    const size_t p = bs ? static_cast<size_t>(static_cast<const char*>(bs) - t.data()) : t.size();
    out.append(t.substr(i, p - i));
    if (p == t.size()) break;
    int v = 0;
    const size_t len = escapeAt(t, p, &v);
    if (len == 0) {
      out.push_back('\\');
      i = p + 1;
      continue;
    }
    if (t[p + 1] == 'x' || v <= 127) out.push_back(static_cast<char>(v));
    i = p + len;
  }
  return out;
}

std::vector<std::string> unescapedCaps(std::string_view text) {
  if (text.empty() || text.size() > kAsmTextLimit || !hasIdentEscape(text)) return {};
  return scanCaps(unescapeInline(text));
}

namespace deobf_testing {
std::vector<std::pair<size_t, size_t>> runMatches(RunKind kind, std::string_view text, bool plain) {
  std::vector<std::pair<size_t, size_t>> out;
  const bool was = textrules_testing::Plain();
  textrules_testing::SetPlain(plain);
  forEachRun(kind, text, [&](size_t lo, size_t hi) { out.emplace_back(lo, hi); });
  textrules_testing::SetPlain(was);
  return out;
}
const std::string& runPattern(RunKind kind) { return runTables().re[static_cast<size_t>(kind)]->pattern(); }
}  // namespace deobf_testing

}  // namespace ravo::detect
