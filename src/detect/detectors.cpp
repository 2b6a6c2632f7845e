#include "detect/detectors.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "detect/markerobf.h"
#include "inv/glob.h"
#include "util/paths.h"
#include "util/startup.h"

namespace ravo::detect {

using namespace ravo::inv;

namespace {

// ---- Tables ---------------------------------------------------------------

constexpr std::array<std::string_view, 7> kShellNames = {"python3", "python", "bash", "fish",
                                                         "dash",    "zsh",    "sh"};
constexpr std::array<std::string_view, 2> kDownloaderNames = {"curl", "wget"};
constexpr std::array<std::string_view, 2> kDownloadWrappers = {"sudo", "env"};

template <size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view s) {
  for (auto x : list)
    if (x == s) return true;
  return false;
}

// ---- Character classes ----------------------------------------------------

inline unsigned char at(std::string_view w, size_t i) { return static_cast<unsigned char>(w[i]); }

inline bool identChar(int c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$';
}
inline bool flagChar(int c) { return identChar(c) || c == '-'; }

constexpr std::array<bool, 256> makeWordDelims() {
  std::array<bool, 256> d{};
  for (char c : std::string_view("\t\n\r \"&'();<>`|")) d[static_cast<unsigned char>(c)] = true;
  return d;
}
constexpr std::array<bool, 256> kWordDelim = makeWordDelims();

// The byte before index i: the byte just before it, or, when that byte is zero
// and i >= 2, the byte two before (it looks past the zero high byte of a
// UTF-16LE character). -1 at the window's start.
inline int byteBefore(std::string_view w, size_t i) {
  if (i == 0) return -1;
  const unsigned char b = at(w, i - 1);
  if (b == 0 && i >= 2) return at(w, i - 2);
  return b;
}

inline size_t skipBlanks(std::string_view w, size_t pos) {
  while (pos < w.size() && (w[pos] == ' ' || w[pos] == '\t')) ++pos;
  return pos;
}

// The bytes a word after a bar can start with and still lead to a command
// that pipeRole does not call Other: the first letters of its names, "-" of
// an option, and the blanks before a word.
constexpr std::array<bool, 256> makePipeWordStarts() {
  std::array<bool, 256> d{};
  for (char c : std::string_view("bcdefnpsz- \t")) d[static_cast<unsigned char>(c)] = true;
  return d;
}
constexpr std::array<bool, 256> kPipeWordStart = makePipeWordStarts();

// kPipeWordStart as two nibble tables for a vector lookup: a byte is in it
// when the bits of its low and its high nibble meet.
constexpr std::array<unsigned char, 16> makePipeStartNibbles(bool high) {
  std::array<unsigned char, 16> t{};
  for (unsigned c = 0; c < 128; ++c) {
    if (!kPipeWordStart[c]) continue;
    // One bit per high nibble that starts such a byte: 0, 2, 6 and 7.
    const unsigned bit = (c >> 4) == 0 ? 1 : (c >> 4) == 2 ? 2 : (c >> 4) == 6 ? 4 : 8;
    t[high ? c >> 4 : c & 15] |= static_cast<unsigned char>(bit);
  }
  return t;
}
// A byte class as two nibble tables for a vector byte lookup, the 16
// entries four times, one copy per 16-byte lane: a byte is in the class when
// the entry of its low four bits and that of its high four bits share a bit.
struct alignas(64) NibbleTables {
  unsigned char lo[64], hi[64];
};
constexpr NibbleTables makePipeStartTables() {
  NibbleTables n{};
  const auto lo = makePipeStartNibbles(false), hi = makePipeStartNibbles(true);
  for (int i = 0; i < 64; ++i) {
    n.lo[i] = lo[i % 16];
    n.hi[i] = hi[i % 16];
  }
  return n;
}
constexpr NibbleTables kPipeStartNibbles = makePipeStartTables();

// ---- Candidate search -----------------------------------------------------
//
// Each detector looks at few places of a window: a "|", "-c", "iex" in any
// case, "Fun", a ":" before "//" (or its UTF-16LE form), or a byte that can
// start an invisible sequence. One pass finds all of them as bit arrays,
// 64 positions a word, with the widest vector instructions the processor
// has; only those places get the exact tests.

constexpr int kLead = WindowMarks::kKinds;  // the hidden-character kind, over a chunk
constexpr int kAllKinds = WindowMarks::kKinds + 1;

// The kinds at one position (b0, b1, b2: the byte there and the two after it,
// zero past the end), as a bit per kind.
inline unsigned kindsAt(unsigned b0, unsigned b1, unsigned b2) {
  unsigned k = 0;
  if (b0 == '|') k |= 1u << WindowMarks::kBar;
  if (b0 == '|' && kPipeWordStart[b1]) k |= 1u << WindowMarks::kBarLead;
  if (b0 == '-' && b1 == 'c') k |= 1u << WindowMarks::kDashC;
  if ((b0 | 0x20) == 'i' && (b1 | 0x20) == 'e' && (b2 | 0x20) == 'x') k |= 1u << WindowMarks::kIex;
  if (b0 == 'F' && b1 == 'u' && b2 == 'n') k |= 1u << WindowMarks::kFunc;
  if (b0 == ':' && (b1 == '/' || (b1 == 0 && b2 == '/'))) k |= 1u << WindowMarks::kColon;
  if (kWordDelim[b0]) k |= 1u << WindowMarks::kDelim;
  if (b0 == '/') k |= 1u << WindowMarks::kSlash;
  // Lead bytes with a second byte that an invisible sequence can have:
  // E2 80/81, F3 A0, EF BB/B8, C2 AD.
  if ((b0 == 0xE2 && (b1 & 0xFE) == 0x80) || (b0 == 0xF3 && b1 == 0xA0) ||
      (b0 == 0xEF && (b1 == 0xBB || b1 == 0xB8)) || (b0 == 0xC2 && b1 == 0xAD))
    k |= 1u << kLead;
  return k;
}

// Marks positions [from, n) of p; out[k] holds (n + 63) / 64 words per kind.
// Only the kinds in want are written; their words from the one holding from
// are cleared first (those before it were written whole by a vector pass).
void markScalar(const unsigned char* p, size_t n, unsigned want, uint64_t* const* out, size_t from) {
  const size_t words = (n + 63) / 64;
  for (int kind = 0; kind < kAllKinds; ++kind)
    if (want >> kind & 1)
      for (size_t w = from / 64; w < words; ++w) out[kind][w] = 0;
  for (size_t i = from; i < n; ++i) {
    unsigned k = kindsAt(p[i], i + 1 < n ? p[i + 1] : 0, i + 2 < n ? p[i + 2] : 0);
    // A pair needs its zero byte inside the window.
    if (p[i] >= 0x20 && p[i] <= 0x7E) {
      k |= 1u << WindowMarks::kPrint;
      if (i + 1 < n && p[i + 1] == 0) k |= 1u << WindowMarks::kPair;
    }
    k &= want;
    if (!k) continue;
    for (int kind = 0; kind < kAllKinds; ++kind)
      if (k >> kind & 1) out[kind][i / 64] |= uint64_t{1} << (i % 64);
  }
}

#if defined(__x86_64__) || defined(__i386__)
// The word delimiters as nibble tables (one bit per high nibble 0-7; bytes
// from 0x80 get none).
constexpr NibbleTables makeDelimNibbles() {
  NibbleTables t{};
  for (unsigned c = 0; c < 128; ++c)
    if (kWordDelim[c])
      for (unsigned lane = 0; lane < 4; ++lane) t.lo[lane * 16 + (c & 15)] |= static_cast<unsigned char>(1u << (c >> 4));
  for (unsigned h = 0; h < 8; ++h)
    for (unsigned lane = 0; lane < 4; ++lane) t.hi[lane * 16 + h] = static_cast<unsigned char>(1u << h);
  return t;
}
constexpr NibbleTables kDelimNibbles = makeDelimNibbles();

// 64 positions a step while 66 bytes can be read; the rest scalar. The
// window kinds are found together (they share the loads), the lead bytes of
// invisible sequences, which are looked for in a chunk, apart.
// 64 positions a step; the last step loads with a mask, reading zero past
// the end as the scalar rule does. The window kinds are found together (they
// share the loads), the lead bytes of invisible sequences, which are looked
// for in a chunk, apart.
__attribute__((target("avx512bw"))) inline __mmask64 tailMask(size_t n, size_t at) {
  if (at >= n) return 0;
  return n - at >= 64 ? ~__mmask64{0} : (__mmask64{1} << (n - at)) - 1;
}

__attribute__((target("avx512bw,popcnt"))) void markAVX512(const unsigned char* p, size_t n, unsigned want,
                                                           uint64_t* const* out, int64_t* high, bool* anyHigh,
                                                           int64_t* printable, bool* anyPair) {
#define eq(v, c) _mm512_cmpeq_epi8_mask((v), c)
  __m512i fold = _mm512_set1_epi8(0x20);
  // Blocks whose three loads stay inside p are read plainly.
  const size_t whole = n >= 66 ? (n - 66) / 64 * 64 + 64 : 0;
  if (want & ((1u << WindowMarks::kKinds) - 1)) {
    __m512i bar = _mm512_set1_epi8('|'), dash = _mm512_set1_epi8('-'), c = _mm512_set1_epi8('c'),
            li = _mm512_set1_epi8('i'), le = _mm512_set1_epi8('e'), lx = _mm512_set1_epi8('x'),
            F = _mm512_set1_epi8('F'), u = _mm512_set1_epi8('u'), nn = _mm512_set1_epi8('n'),
            colon = _mm512_set1_epi8(':'), slash = _mm512_set1_epi8('/');
    uint64_t* const oBar = out[WindowMarks::kBar];
    uint64_t* const oDash = out[WindowMarks::kDashC];
    uint64_t* const oIex = out[WindowMarks::kIex];
    uint64_t* const oFunc = out[WindowMarks::kFunc];
    uint64_t* const oColon = out[WindowMarks::kColon];
    uint64_t* const oDelim = out[WindowMarks::kDelim];
    uint64_t* const oSlash = out[WindowMarks::kSlash];
    uint64_t* const oPair = out[WindowMarks::kPair];
    uint64_t* const oPrint = out[WindowMarks::kPrint];
    uint64_t* const oBarLead = out[WindowMarks::kBarLead];
    __m512i space = _mm512_set1_epi8(0x20), printRange = _mm512_set1_epi8(0x7E - 0x20);
    const __m512i delimLo = _mm512_load_si512(kDelimNibbles.lo), delimHi = _mm512_load_si512(kDelimNibbles.hi);
    const __m512i pipeLo = _mm512_load_si512(kPipeStartNibbles.lo), pipeHi = _mm512_load_si512(kPipeStartNibbles.hi);
    __m512i low4 = _mm512_set1_epi8(0x0F);
    // The constants are hidden from the compiler so that it keeps them in
    // registers instead of broadcasting them afresh in every step.
    for (__m512i* k : {&fold, &bar, &dash, &c, &li, &le, &lx, &F, &u, &nn, &colon, &slash, &space, &printRange, &low4})
      asm("" : "+v"(*k));
    // Ternary-logic tables, of a, b and c: a | (b ^ c), (a | b) ^ c,
    // a | b | c and (a ^ b) | c. Combining in vectors keeps the step off the
    // mask registers, of which the processor has fewer units.
    constexpr int kOrXor = 0xF6, kXorOr = 0x56, kOr3 = 0xFE, kXorThenOr = 0xBE;
    // A macro, not a lambda: a lambda would not carry this function's target.
#define RAVO_MARK_STEP(i, x0, x1, x2, pairsIn)                                                       \
  do {                                                                                               \
    const size_t w = (i) / 64;                                                                       \
    const uint64_t print = _mm512_cmple_epu8_mask(_mm512_sub_epi8(x0, space), printRange);          \
    printBytes += __builtin_popcountll(print);                                                       \
    oPrint[w] = print;                                                                               \
    const uint64_t pair = print & _mm512_testn_epi8_mask(x1, x1) & (pairsIn);                        \
    oPair[w] = pair;                                                                                 \
    pairBits |= pair;                                                                                \
    const __mmask64 bars = eq(x0, bar);                                                              \
    oBar[w] = bars;                                                                                  \
    oBarLead[w] = _mm512_mask_test_epi8_mask(                                                        \
        bars, _mm512_shuffle_epi8(pipeLo, _mm512_and_si512(x1, low4)),                               \
        _mm512_shuffle_epi8(pipeHi, _mm512_and_si512(_mm512_srli_epi16(x1, 4), low4)));              \
    /* The kinds of two or three bytes: each byte's difference from the one */                    \
    /* sought, or'ed together in vectors, and zero where all agree. */                               \
    const __m512i dashV = _mm512_ternarylogic_epi64(_mm512_xor_si512(x0, dash), x1, c, kOrXor);      \
    oDash[w] = _mm512_testn_epi8_mask(dashV, dashV);                                                 \
    const __m512i iexV = _mm512_ternarylogic_epi64(_mm512_ternarylogic_epi64(x0, fold, li, kXorOr),  \
                                                   _mm512_ternarylogic_epi64(x1, fold, le, kXorOr),  \
                                                   _mm512_ternarylogic_epi64(x2, fold, lx, kXorOr), kOr3); \
    oIex[w] = _mm512_testn_epi8_mask(iexV, iexV);                                                    \
    const __m512i funcV =                                                                            \
        _mm512_ternarylogic_epi64(_mm512_ternarylogic_epi64(_mm512_xor_si512(x0, F), x1, u, kOrXor), x2, nn, kOrXor); \
    oFunc[w] = _mm512_testn_epi8_mask(funcV, funcV);                                                 \
    /* After ":", "/" or a zero then "/": the smaller difference of the two. */                      \
    const __m512i colonV = _mm512_ternarylogic_epi64(                                                \
        x0, colon, _mm512_min_epu8(_mm512_xor_si512(x1, slash), _mm512_ternarylogic_epi64(x1, x2, slash, kOrXor)), \
        kXorThenOr);                                                                                 \
    oColon[w] = _mm512_testn_epi8_mask(colonV, colonV);                                              \
    oDelim[w] = _mm512_test_epi8_mask(                                                               \
        _mm512_shuffle_epi8(delimLo, _mm512_and_si512(x0, low4)),                                    \
        _mm512_shuffle_epi8(delimHi, _mm512_and_si512(_mm512_srli_epi16(x0, 4), low4)));             \
    oSlash[w] = eq(x0, slash);                                                                       \
  } while (0)
    // The bytes of the window or'ed together: a window without a byte from
    // 0x80 holds no invisible sequence, and its chunk needs no pass of its own.
    __m512i seen = _mm512_setzero_si512();
    int64_t printBytes = 0;
    uint64_t pairBits = 0;
    size_t i = 0;
    for (; i < whole; i += 64) {
      const __m512i x0 = _mm512_loadu_si512(p + i), x1 = _mm512_loadu_si512(p + i + 1),
                    x2 = _mm512_loadu_si512(p + i + 2);
      RAVO_MARK_STEP(i, x0, x1, x2, ~__mmask64{0});
      seen = _mm512_or_si512(seen, x0);
    }
    for (; i < n; i += 64) {
      const __m512i x0 = _mm512_maskz_loadu_epi8(tailMask(n, i), p + i),
                    x1 = _mm512_maskz_loadu_epi8(tailMask(n, i + 1), p + i + 1),
                    x2 = _mm512_maskz_loadu_epi8(tailMask(n, i + 2), p + i + 2);
      RAVO_MARK_STEP(i, x0, x1, x2, tailMask(n, i + 1));
      seen = _mm512_or_si512(seen, x0);
    }
    if (anyHigh) *anyHigh = _mm512_movepi8_mask(seen) != 0;
    if (printable) *printable = printBytes;
    if (anyPair) *anyPair = pairBits != 0;
#undef RAVO_MARK_STEP
  } else if (want & (1u << kLead)) {
    const __m512i e2 = _mm512_set1_epi8(static_cast<char>(0xE2)),
                  fe = _mm512_set1_epi8(static_cast<char>(0xFE)),
                  x80 = _mm512_set1_epi8(static_cast<char>(0x80)),
                  f3 = _mm512_set1_epi8(static_cast<char>(0xF3)),
                  a0 = _mm512_set1_epi8(static_cast<char>(0xA0)),
                  ef = _mm512_set1_epi8(static_cast<char>(0xEF)),
                  bb = _mm512_set1_epi8(static_cast<char>(0xBB)),
                  b8 = _mm512_set1_epi8(static_cast<char>(0xB8)),
                  c2 = _mm512_set1_epi8(static_cast<char>(0xC2)),
                  ad = _mm512_set1_epi8(static_cast<char>(0xAD));
    uint64_t* const oLead = out[kLead];
    int64_t highBytes = 0;
    for (size_t i = 0; i < n; i += 64) {
      const bool inside = i < whole;
      const __m512i x0 = inside ? _mm512_loadu_si512(p + i) : _mm512_maskz_loadu_epi8(tailMask(n, i), p + i);
      // Every lead byte has its top bit set: plain ASCII is passed over at once.
      const __mmask64 hi = _mm512_movepi8_mask(x0);
      highBytes += __builtin_popcountll(hi);
      if (!hi) {
        oLead[i / 64] = 0;
        continue;
      }
      const __m512i x1 =
          inside ? _mm512_loadu_si512(p + i + 1) : _mm512_maskz_loadu_epi8(tailMask(n, i + 1), p + i + 1);
      oLead[i / 64] = (eq(x0, e2) & eq(_mm512_and_si512(x1, fe), x80)) | (eq(x0, f3) & eq(x1, a0)) |
                      (eq(x0, ef) & (eq(x1, bb) | eq(x1, b8))) | (eq(x0, c2) & eq(x1, ad));
    }
    if (high) *high = highBytes;
  }
#undef eq
}

__attribute__((target("avx2"))) inline uint64_t maskOf(__m256i lo, __m256i hi) {
  return uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(lo))} |
         uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(hi))} << 32;
}

// Nonzero in each byte of x that is in the class of t.
__attribute__((target("avx2"))) inline __m256i inClass(const NibbleTables& t, __m256i x) {
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  const __m256i lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.lo)),
                hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.hi));
  return _mm256_and_si256(_mm256_shuffle_epi8(lo, _mm256_and_si256(x, low4)),
                          _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi16(x, 4), low4)));
}

__attribute__((target("avx2"))) void markAVX2(const unsigned char* p, size_t n, unsigned want,
                                              uint64_t* const* out) {
  const __m256i fold = _mm256_set1_epi8(0x20);
#define RAVO_EQ(v, c) _mm256_cmpeq_epi8((v), _mm256_set1_epi8(static_cast<char>(c)))
#define RAVO_AND _mm256_and_si256
#define RAVO_OR _mm256_or_si256
  size_t i = 0;
  for (; i + 66 <= n; i += 64) {
    __m256i x0[2], x1[2], x2[2];
    for (int h = 0; h < 2; ++h) {
      x0[h] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32 * h));
      x1[h] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32 * h + 1));
      x2[h] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32 * h + 2));
    }
    const size_t w = i / 64;
    __m256i r[2];
    if (want & (1u << WindowMarks::kBar)) {
      for (int h = 0; h < 2; ++h) r[h] = RAVO_EQ(x0[h], '|');
      out[WindowMarks::kBar][w] = maskOf(r[0], r[1]);
    }
    if (want & (1u << WindowMarks::kBarLead)) {
      for (int h = 0; h < 2; ++h)
        r[h] = _mm256_andnot_si256(_mm256_cmpeq_epi8(inClass(kPipeStartNibbles, x1[h]), _mm256_setzero_si256()),
                                   RAVO_EQ(x0[h], '|'));
      out[WindowMarks::kBarLead][w] = maskOf(r[0], r[1]);
    }
    if (want & (1u << WindowMarks::kDashC)) {
      for (int h = 0; h < 2; ++h) r[h] = RAVO_AND(RAVO_EQ(x0[h], '-'), RAVO_EQ(x1[h], 'c'));
      out[WindowMarks::kDashC][w] = maskOf(r[0], r[1]);
    }
    if (want & (1u << WindowMarks::kIex)) {
      for (int h = 0; h < 2; ++h)
        r[h] = RAVO_AND(RAVO_AND(RAVO_EQ(RAVO_OR(x0[h], fold), 'i'), RAVO_EQ(RAVO_OR(x1[h], fold), 'e')),
                        RAVO_EQ(RAVO_OR(x2[h], fold), 'x'));
      out[WindowMarks::kIex][w] = maskOf(r[0], r[1]);
    }
    if (want & (1u << WindowMarks::kFunc)) {
      for (int h = 0; h < 2; ++h)
        r[h] = RAVO_AND(RAVO_AND(RAVO_EQ(x0[h], 'F'), RAVO_EQ(x1[h], 'u')), RAVO_EQ(x2[h], 'n'));
      out[WindowMarks::kFunc][w] = maskOf(r[0], r[1]);
    }
    if (want & (1u << WindowMarks::kDelim)) {
      for (int h = 0; h < 2; ++h)
        r[h] = _mm256_xor_si256(_mm256_cmpeq_epi8(inClass(kDelimNibbles, x0[h]), _mm256_setzero_si256()),
                                _mm256_set1_epi8(-1));
      out[WindowMarks::kDelim][w] = maskOf(r[0], r[1]);
    }
    if (want & (1u << WindowMarks::kPair)) {
      // Printable 0x20..0x7E moves to -128..-34 when 0x60 is added.
      for (int h = 0; h < 2; ++h)
        r[h] = RAVO_AND(_mm256_cmpgt_epi8(_mm256_set1_epi8(-33), _mm256_add_epi8(x0[h], _mm256_set1_epi8(0x60))),
                        RAVO_EQ(x1[h], 0));
      out[WindowMarks::kPair][w] = maskOf(r[0], r[1]);
    }
    if (want & (1u << WindowMarks::kPrint)) {
      for (int h = 0; h < 2; ++h)
        r[h] = _mm256_cmpgt_epi8(_mm256_set1_epi8(-33), _mm256_add_epi8(x0[h], _mm256_set1_epi8(0x60)));
      out[WindowMarks::kPrint][w] = maskOf(r[0], r[1]);
    }
    if (want & (1u << WindowMarks::kSlash)) {
      for (int h = 0; h < 2; ++h) r[h] = RAVO_EQ(x0[h], '/');
      out[WindowMarks::kSlash][w] = maskOf(r[0], r[1]);
    }
    if (want & (1u << WindowMarks::kColon)) {
      for (int h = 0; h < 2; ++h)
        r[h] = RAVO_AND(RAVO_EQ(x0[h], ':'),
                        RAVO_OR(RAVO_EQ(x1[h], '/'), RAVO_AND(RAVO_EQ(x1[h], 0), RAVO_EQ(x2[h], '/'))));
      out[WindowMarks::kColon][w] = maskOf(r[0], r[1]);
    }
    if (want & (1u << kLead)) {
      uint64_t m = 0;
      if (maskOf(x0[0], x0[1])) {
        for (int h = 0; h < 2; ++h) {
          const __m256i e2 = RAVO_AND(RAVO_EQ(x0[h], 0xE2),
                                      RAVO_EQ(RAVO_AND(x1[h], _mm256_set1_epi8(static_cast<char>(0xFE))), 0x80));
          const __m256i f3 = RAVO_AND(RAVO_EQ(x0[h], 0xF3), RAVO_EQ(x1[h], 0xA0));
          const __m256i ef = RAVO_AND(RAVO_EQ(x0[h], 0xEF), RAVO_OR(RAVO_EQ(x1[h], 0xBB), RAVO_EQ(x1[h], 0xB8)));
          const __m256i c2 = RAVO_AND(RAVO_EQ(x0[h], 0xC2), RAVO_EQ(x1[h], 0xAD));
          r[h] = RAVO_OR(RAVO_OR(e2, f3), RAVO_OR(ef, c2));
        }
        m = maskOf(r[0], r[1]);
      }
      out[kLead][w] = m;
    }
  }
#undef RAVO_EQ
#undef RAVO_AND
#undef RAVO_OR
  markScalar(p, n, want, out, i);
}

enum class Isa { Scalar, AVX2, AVX512 };
Isa pickIsa() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512bw")) return Isa::AVX512;
  if (__builtin_cpu_supports("avx2")) return Isa::AVX2;
  return Isa::Scalar;
}
const Isa kBestIsa = pickIsa();
std::atomic<Isa> gIsa{kBestIsa};  // narrower only in tests
#endif

// With high, the lead-byte pass also counts the bytes of value 0x80 or more
// (a pass asked for the lead kind alone). With anyHigh, the pass of the
// window's kinds tells whether a byte from 0x80 may stand in p: false only
// when it looked and found none.
// With printable, the pass of the window's kinds counts the bytes 0x20..0x7E
// where its vectors allow (else leaves it at -1). With anyPair, it tells
// whether it marked a pair: false only when it looked and found none.
void mark(const unsigned char* p, size_t n, unsigned want, uint64_t* const* out, int64_t* high = nullptr,
          bool* anyHigh = nullptr, int64_t* printable = nullptr, bool* anyPair = nullptr) {
  if (anyHigh) *anyHigh = true;
  if (printable) *printable = -1;
  if (anyPair) *anyPair = true;
#if defined(__x86_64__) || defined(__i386__)
  const Isa isa = gIsa.load(std::memory_order_relaxed);
  if (isa == Isa::AVX512) return markAVX512(p, n, want, out, high, anyHigh, printable, anyPair);
#endif
  if (high) *high = countNonASCII(std::string_view(reinterpret_cast<const char*>(p), n));
#if defined(__x86_64__) || defined(__i386__)
  if (isa == Isa::AVX2) return markAVX2(p, n, want, out);
#endif
  markScalar(p, n, want, out, 0);
}

// ---- Commands -------------------------------------------------------------

// The end of the word that starts at pos (the first delimiter or the window's
// end), and in *nameAt the index after its last "/" (left alone when it has
// none). Short words byte by byte; a long one, such as a run of encoded data
// after a bar, a vector block at a time.
inline size_t wordEndScalar(std::string_view w, size_t pos, size_t* nameAt) {
  size_t end = pos;
  while (end < w.size() && !kWordDelim[at(w, end)]) {
    if (w[end] == '/') *nameAt = end + 1;
    ++end;
  }
  return end;
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) size_t wordEndAVX2(std::string_view w, size_t pos, size_t* nameAt) {
  const auto* p = reinterpret_cast<const unsigned char*>(w.data());
  const size_t n = w.size();
  size_t i = pos;
  for (; i + 32 <= n; i += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    __m256i d = _mm256_setzero_si256();
    for (char c : std::string_view("\t\n\r \"&'();<>`|")) d = _mm256_or_si256(d, _mm256_cmpeq_epi8(x, _mm256_set1_epi8(c)));
    const uint32_t delim = static_cast<uint32_t>(_mm256_movemask_epi8(d));
    uint32_t slash = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, _mm256_set1_epi8('/'))));
    if (delim != 0) slash &= (delim & (0u - delim)) - 1;  // slashes before the first delimiter
    if (slash != 0) *nameAt = i + 32 - static_cast<size_t>(__builtin_clz(slash));
    if (delim != 0) return i + static_cast<size_t>(__builtin_ctz(delim));
  }
  return wordEndScalar(w, i, nameAt);
}
#endif

constexpr size_t kShortWord = 16;

inline size_t wordEnd(std::string_view w, size_t pos, size_t* nameAt) {
  const size_t stop = std::min(w.size(), pos + kShortWord);
  size_t end = pos;
  while (end < stop && !kWordDelim[at(w, end)]) {
    if (w[end] == '/') *nameAt = end + 1;
    ++end;
  }
  if (end < stop || end == w.size()) return end;
#if defined(__x86_64__) || defined(__i386__)
  if (gIsa.load(std::memory_order_relaxed) != Isa::Scalar) return wordEndAVX2(w, end, nameAt);
#endif
  return wordEndScalar(w, end, nameAt);
}

enum class Role { Runs, Wrapper, Other };

// The longest command name any list holds; a longer name is in none.
constexpr size_t kLongestName = 7;

// Shared walk of runsInterpreter and downloadsAt: at most four words, each
// skipping leading blanks; options (words beginning "-") and wrappers are
// passed over; the first other word decides. classify gets the word's
// command name and whether it is the first word and stands right at the
// start position.
// Word ends found by reading the bytes.
struct ReadWordEnds {
  size_t operator()(std::string_view w, size_t pos, size_t* nameAt) const { return wordEnd(w, pos, nameAt); }
};

// Word ends found in a window's delimiter and slash marks: the first
// delimiter at or after pos, and the last "/" before it, both found in one
// pass over the words from pos (a word can run far through binary data).
struct MarkedWordEnds {
  std::span<const uint64_t> delim, slash;
  size_t operator()(std::string_view w, size_t pos, size_t* nameAt) const {
    size_t end = w.size();
    for (size_t k = pos / 64; k < delim.size(); ++k) {
      const uint64_t from = k == pos / 64 ? ~uint64_t{0} << (pos % 64) : ~uint64_t{0};
      const uint64_t d = delim[k] & from;
      // The slashes before the delimiter, or in the whole word without one.
      const uint64_t s = slash[k] & from & ((d & (~d + 1)) - 1);
      if (s) *nameAt = k * 64 + 64 - static_cast<size_t>(__builtin_clzll(s));
      if (d) {
        end = std::min(w.size(), k * 64 + static_cast<size_t>(__builtin_ctzll(d)));
        break;
      }
    }
    return end;
  }
};

template <class Classify, class Ends = ReadWordEnds>
bool commandAt(std::string_view w, size_t pos, bool callEnds, Classify&& classify, Ends ends = {}) {
  const size_t start = pos;
  for (int word = 0; word < 4; ++word) {
    pos = skipBlanks(w, pos);
    if (pos >= w.size()) return false;
    // One pass over the word: its end and where its command name starts.
    size_t nameAt = pos;
    const size_t end = ends(w, pos, &nameAt);
    if (end == pos) return false;
    if (callEnds && end < w.size() && w[end] == '(') return false;
    const std::string_view name = w.substr(nameAt, end - nameAt);
    if (name.empty()) return false;
    if (name[0] != '-') {
      if (name.size() > kLongestName) return false;
      const Role r = classify(name, word == 0 && pos == start);
      if (r == Role::Runs) return true;
      if (r != Role::Wrapper) return false;
    }
    pos = end;
  }
  return false;
}

// ---- Hidden characters ----------------------------------------------------

enum class Kind { None, Bidi, ZeroWidth, Filler };

// The invisible sequence that starts at i (its lead byte is one of the four),
// wholly inside s, tried in list order: bidirectional controls, zero-width
// characters (not a byte-order mark that opens the stream), fillers.
Kind invisibleAt(std::string_view s, size_t i, bool streamStart, size_t* len) {
  if (i + 1 >= s.size()) return Kind::None;
  const unsigned char b0 = at(s, i), b1 = at(s, i + 1);
  const int b2 = i + 2 < s.size() ? at(s, i + 2) : -1;
  if (b0 == 0xE2 && b2 >= 0) {
    // U+202A, U+202B, U+202D, U+202E; U+2066, U+2067.
    if ((b1 == 0x80 && (b2 == 0xAA || b2 == 0xAB || b2 == 0xAD || b2 == 0xAE)) ||
        (b1 == 0x81 && (b2 == 0xA6 || b2 == 0xA7))) {
      *len = 3;
      return Kind::Bidi;
    }
    // U+200B, U+200C, U+200D; U+2060, U+2063.
    if ((b1 == 0x80 && (b2 == 0x8B || b2 == 0x8C || b2 == 0x8D)) ||
        (b1 == 0x81 && (b2 == 0xA0 || b2 == 0xA3))) {
      *len = 3;
      return Kind::ZeroWidth;
    }
    return Kind::None;
  }
  if (b0 == 0xF3 && b1 == 0xA0 && (b2 == 0x80 || b2 == 0x81)) {
    // A tag character U+E0000..U+E007F: its three-byte prefix, four bytes when
    // the continuation byte follows.
    *len = i + 3 < s.size() && at(s, i + 3) >= 0x80 && at(s, i + 3) <= 0xBF ? 4 : 3;
    return Kind::ZeroWidth;
  }
  if (b0 == 0xEF && b1 == 0xBB && b2 == 0xBF && !streamStart) {
    *len = 3;  // U+FEFF inside the text
    return Kind::ZeroWidth;
  }
  if (b0 == 0xC2 && b1 == 0xAD) {
    *len = 2;  // soft hyphen
    return Kind::Filler;
  }
  if (b0 == 0xEF && b1 == 0xB8 && b2 >= 0x80 && b2 <= 0x8F) {
    *len = 3;  // variation selectors U+FE00..U+FE0F
    return Kind::Filler;
  }
  return Kind::None;
}

}  // namespace

// ---- Shell tests ------------------------------------------------------------

// The role of a command name after a pipe (the shells and Python run,
// sudo, env, command, nohup and exec wrap), by length first: this runs for
// every bar of a file. kPipeWordStart holds the first letters of these names.
inline Role pipeRole(std::string_view n, bool glued) {
  switch (n.size()) {
    case 2:
      return n == "sh" ? Role::Runs : Role::Other;
    case 3:
      if (n == "zsh") return Role::Runs;
      return n == "env" ? Role::Wrapper : Role::Other;
    case 4:
      if (n == "bash" || n == "fish" || n == "dash") return Role::Runs;
      // "node" right after a bar is more often a word of a pattern such as
      // "text|node|comment" than a command; piped into it counts after a blank.
      if (n == "node") return glued ? Role::Other : Role::Runs;
      return n == "sudo" || n == "exec" ? Role::Wrapper : Role::Other;
    case 5:
      return n == "nohup" ? Role::Wrapper : Role::Other;
    case 6:
      return n == "python" ? Role::Runs : Role::Other;
    case 7:
      if (n == "python3") return Role::Runs;
      return n == "command" ? Role::Wrapper : Role::Other;
    default:
      return Role::Other;
  }
}

bool runsInterpreter(std::string_view window, size_t pos) {
  return commandAt(window, pos, true, pipeRole);
}

bool downloadsAt(std::string_view window, size_t pos) {
  return commandAt(window, pos, false, [](std::string_view name, bool) {
    if (in(kDownloaderNames, name)) return Role::Runs;
    return in(kDownloadWrappers, name) ? Role::Wrapper : Role::Other;
  });
}

namespace {

// The bars of words [0, words) that the quick test of pipeToShell leaves to
// try: words[i] holds the bars, but where no "/" stands in this and the next
// word and the next holds a delimiter, only those followed by a byte that can
// start a command word. The last word keeps its bars.
inline void barsLeftScalar(const uint64_t* bars, const uint64_t* leads, const uint64_t* slash, const uint64_t* delim,
                           size_t from, size_t words, uint64_t* left) {
  for (size_t i = from; i + 1 < words; ++i) {
    const uint64_t quick = uint64_t{(slash[i] | slash[i + 1]) == 0} & uint64_t{delim[i + 1] != 0};
    left[i] = bars[i] & (leads[i] | (quick - 1));
  }
  if (words > 0) left[words - 1] = bars[words - 1];
}

#if defined(__x86_64__)
// Eight words a step.
__attribute__((target("avx512f"))) void barsLeftAVX512(const uint64_t* bars, const uint64_t* leads,
                                                       const uint64_t* slash, const uint64_t* delim, size_t words,
                                                       uint64_t* left) {
  size_t i = 0;
  for (; i + 8 < words; i += 8) {
    const __m512i b = _mm512_loadu_si512(bars + i);
    const __m512i s = _mm512_or_si512(_mm512_loadu_si512(slash + i), _mm512_loadu_si512(slash + i + 1));
    const __m512i d = _mm512_loadu_si512(delim + i + 1);
    const __mmask8 quick = _mm512_testn_epi64_mask(s, s) & _mm512_test_epi64_mask(d, d);
    _mm512_storeu_si512(left + i, _mm512_mask_and_epi64(b, quick, b, _mm512_loadu_si512(leads + i)));
  }
  barsLeftScalar(bars, leads, slash, delim, i, words, left);
}
#endif

void barsLeft(const uint64_t* bars, const uint64_t* leads, const uint64_t* slash, const uint64_t* delim, size_t words,
              uint64_t* left) {
#if defined(__x86_64__)
  if (gIsa.load(std::memory_order_relaxed) == Isa::AVX512) return barsLeftAVX512(bars, leads, slash, delim, words, left);
#endif
  barsLeftScalar(bars, leads, slash, delim, 0, words, left);
}

}  // namespace

bool pipeToShell(const WindowMarks& m) {
  const std::string_view window = m.window();
  const size_t n = window.size();
  const auto delim = m.bits(WindowMarks::kDelim), slash = m.bits(WindowMarks::kSlash);
  const MarkedWordEnds ends{delim, slash};
  const size_t words = delim.size();
  auto tryBar = [&](size_t k) {
    // Plainly no command: the word after the bar starts with none of those
    // bytes, and no "/" stands in it before the delimiter that ends it, in
    // this or the next 64-bit word of marks. In compiled code a bar is an
    // opcode or an operand, hundreds of times in a window; this one test
    // spares each the walk through its words.
    if (const size_t p = k + 1; p < n) {
      const size_t i = p / 64;
      const uint64_t from = ~uint64_t{0} << (p % 64);
      const uint64_t d0 = delim[i] & from, s0 = slash[i] & from;
      const uint64_t d1 = i + 1 < words ? delim[i + 1] : 0, s1 = i + 1 < words ? slash[i + 1] : 0;
      // Below the lowest set bit; all bits when none is set.
      const auto below = [](uint64_t x) { return (x & (~x + 1)) - 1; };
      const bool slashFirst = d0 != 0 ? (s0 & below(d0)) != 0 : (s0 | (s1 & below(d1))) != 0;
      if (!(kPipeWordStart[at(window, p)] | ((d0 | d1) == 0) | slashFirst)) return false;
    }
    return byteBefore(window, k) != '|' && commandAt(window, k + 1, true, pipeRole, ends);
  };
  const auto bars = m.bits(WindowMarks::kBar), leads = m.bits(WindowMarks::kBarLead);
  // The quick test above for every bar of a word at once, where its answer
  // does not hang on the bar: without a "/" in this and the next word, and
  // with a delimiter in the next, only the bars followed by a byte that can
  // start a command word are left, which the marking pass found. Worked out
  // for all words first, without a branch: in compiled code a bar stands in
  // about one word of eight, "/" and the delimiters at random among them,
  // and a bar left to try in far fewer.
  thread_local std::vector<uint64_t> left;
  if (left.size() < words) left.resize(words);
  barsLeft(bars.data(), leads.data(), slash.data(), delim.data(), words, left.data());
  return eachMark(std::span<const uint64_t>(left.data(), words), tryBar);
}

bool pipeToShell(std::string_view window) {
  return pipeToShell(WindowMarks(window, 1u << WindowMarks::kBar));
}

bool shellPrecedes(std::string_view window, size_t pos) {
  size_t j = pos;
  while (j > 0 && (window[j - 1] == ' ' || window[j - 1] == '\t')) --j;
  if (j == pos || j == 0) return false;
  const size_t end = j;
  while (j > 0 && !kWordDelim[at(window, j - 1)]) --j;
  return in(kShellNames, baseName(window.substr(j, end - j)));
}

bool shellDashCFetches(const WindowMarks& m) {
  const std::string_view window = m.window();
  return eachMark(m.bits(WindowMarks::kDashC), [&](size_t i) {
    if (i + 2 < window.size() && identChar(at(window, i + 2))) return false;
    if (!shellPrecedes(window, i)) return false;
    const size_t from = i + 2;
    const std::string_view region = window.substr(from, std::min<size_t>(200, window.size() - from));
    if (size_t p = region.find("$("); p != std::string_view::npos && downloadsAt(region, p + 2))
      return true;
    if (size_t p = region.find('`'); p != std::string_view::npos && downloadsAt(region, p + 1))
      return true;
    return false;
  });
}

bool shellDashCFetches(std::string_view window) {
  return shellDashCFetches(WindowMarks(window, 1u << WindowMarks::kDashC));
}

bool iexRuns(const WindowMarks& m) {
  const std::string_view window = m.window();
  const size_t n = window.size();
  return eachMark(m.bits(WindowMarks::kIex), [&](size_t i) {
    if (i + 4 > n) return false;
    if (i != 0 && flagChar(byteBefore(window, i))) return false;
    size_t j = i + 3;
    if (window[j] != ' ' && window[j] != '\t') return false;
    j = skipBlanks(window, j);
    if (j >= n) return false;
    const char c = window[j];
    return c == '"' || c == '$' || c == '&' || c == '\'' || c == '.' || c == '@';
  });
}

bool iexRuns(std::string_view window) { return iexRuns(WindowMarks(window, 1u << WindowMarks::kIex)); }

namespace {

// Where the first "*/" at or after a position lies, remembered from search to
// search: within one window every later search starts further on, so a text
// full of unclosed comments is not searched to its end again and again.
struct CloseFinder {
  std::string_view w;
  size_t from = std::string_view::npos;  // where the last search started
  size_t at = std::string_view::npos;    // what it found
  size_t find(size_t pos) {
    if (from != std::string_view::npos && pos >= from && (at == std::string_view::npos || at >= pos))
      return at;
    from = pos;
    at = w.find("*/", pos);
    return at;
  }
};

size_t skipWideGapWith(std::string_view window, size_t pos, CloseFinder& close) {
  const size_t n = window.size();
  for (;;) {
    while (pos < n && (window[pos] == ' ' || window[pos] == '\t' || window[pos] == '\n' ||
                       window[pos] == '\r'))
      ++pos;
    if (pos + 1 < n && window[pos] == '/' && window[pos + 1] == '*') {
      const size_t c = close.find(pos + 2);
      pos = c == std::string_view::npos ? n : c + 2;
      continue;
    }
    return pos;
  }
}

}  // namespace

size_t skipWideGap(std::string_view window, size_t pos) {
  CloseFinder close{window};
  return skipWideGapWith(window, pos, close);
}

namespace {
StartupTable<std::vector<std::string>> g_ctorDecoderNames;
}  // namespace

const std::vector<std::string>& ctorDecoderNames() { return *g_ctorDecoderNames; }

void StartupDetectorTables() {
  std::vector<std::string> out;
  for (auto& g : storedTable("ctorDecoderNames"))
    for (auto& item : g.items) out.push_back(item);
  noteStartupBuilt(0, 0, static_cast<int>(out.size()));
  g_ctorDecoderNames.set(std::move(out));
}

namespace detectors_testing {
bool UseMarkWidth(int width) {
#if defined(__x86_64__) || defined(__i386__)
  const Isa want = width >= 64 ? Isa::AVX512 : width >= 32 ? Isa::AVX2 : Isa::Scalar;
  if (static_cast<int>(want) > static_cast<int>(kBestIsa)) return false;
  gIsa.store(want);
  return true;
#else
  return width == 0;
#endif
}
}  // namespace detectors_testing

bool funcCtorDecodes(const WindowMarks& m) {
  constexpr std::string_view kWord = "Function";
  const std::string_view window = m.window();
  const size_t n = window.size();
  CloseFinder close{window};
  return eachMark(m.bits(WindowMarks::kFunc), [&](size_t i) {
    if (window.substr(i, kWord.size()) != kWord) return false;
    if (i != 0 && identChar(byteBefore(window, i))) return false;
    const size_t p = skipWideGapWith(window, i + kWord.size(), close);
    if (p >= n || window[p] != '(') return false;
    const std::string_view arg = window.substr(skipWideGapWith(window, p + 1, close));
    for (const auto& name : ctorDecoderNames())
      if (arg.starts_with(name)) return true;
    return false;
  });
}

bool funcCtorDecodes(std::string_view window) {
  return funcCtorDecodes(WindowMarks(window, 1u << WindowMarks::kFunc));
}

// ---- Marks --------------------------------------------------------------------

namespace {
// One marks buffer per thread, sized for the largest window seen, so that a
// window's marks cost no allocation; marks made while it is taken get their
// own.
struct MarksPool {
  std::unique_ptr<uint64_t[]> buf;
  size_t words = 0;
  bool taken = false;
};
thread_local MarksPool tlsMarks;
}  // namespace

WindowMarks::WindowMarks(std::string_view window, unsigned want) : w_(window) {
  if (!(want & ((1u << kKinds) - 1))) return;
  // All kinds at once: they share the pass, and the vector kernels find
  // them together.
  const size_t words = (window.size() + 63) / 64;
  // Not cleared here: the marking pass writes every word.
  uint64_t* base;
  if (!tlsMarks.taken) {
    if (tlsMarks.words < words * kKinds) {
      tlsMarks.buf.reset(new uint64_t[words * kKinds]);
      tlsMarks.words = words * kKinds;
    }
    tlsMarks.taken = pooled_ = true;
    base = tlsMarks.buf.get();
  } else {
    store_.reset(new uint64_t[words * kKinds]);
    base = store_.get();
  }
  uint64_t* out[kAllKinds] = {};
  for (int k = 0; k < kKinds; ++k) out[k] = base + k * words;
  bool mayHoldPair = true;
  mark(reinterpret_cast<const unsigned char*>(window.data()), window.size(), (1u << kKinds) - 1, out, nullptr,
       &mayHoldHigh_, &printable_, &mayHoldPair);
  for (int k = 0; k < kKinds; ++k) bits_[k] = std::span<const uint64_t>(out[k], words);
  // The narrower passes do not say: their pair words are looked through.
  if (mayHoldPair) {
    uint64_t any = 0;
    for (uint64_t w : bits_[kPair]) any |= w;
    mayHoldPair = any != 0;
  }
  anyPair_ = mayHoldPair;
}

WindowMarks::~WindowMarks() {
  if (pooled_) tlsMarks.taken = false;
}

// ---- Hidden characters ------------------------------------------------------

HiddenDelta hiddenIn(std::string_view chunk, int64_t offset) {
  HiddenDelta d;
  // The marking pass writes every word, so a thread's buffer is reused
  // as it stands.
  thread_local std::vector<uint64_t> leadStore;
  const size_t words = (chunk.size() + 63) / 64;
  if (leadStore.size() < words) leadStore.resize(words);
  const std::span<const uint64_t> leads(leadStore.data(), words);
  uint64_t* out[kAllKinds] = {};
  out[kLead] = leadStore.data();
  mark(reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size(), 1u << kLead, out, &d.nonASCII);
  int64_t run = 0;
  size_t end = 0;  // just after the last sequence taken; a gap before the next ends a run
  eachMark(leads, [&](size_t i) {
    if (i < end) return false;
    if (i != end) run = 0;
    size_t len = 0;
    const bool streamStart = offset + static_cast<int64_t>(i) == 0;
    switch (invisibleAt(chunk, i, streamStart, &len)) {
      case Kind::Bidi:
        d.override = true;
        d.hiddenBytes += static_cast<int64_t>(len);
        run = 0;
        end = i + len;
        break;
      case Kind::ZeroWidth:
        ++d.zeroWide;
        [[fallthrough]];
      case Kind::Filler:
        d.hiddenBytes += static_cast<int64_t>(len);
        if (++run > d.longestRun) d.longestRun = run;
        end = i + len;
        break;
      case Kind::None:
        run = 0;
        break;
    }
    return false;
  });
  return d;
}

int64_t countNonASCII(std::string_view bytes) {
  return countBytesWhere(bytes, [](unsigned char b) { return static_cast<unsigned char>(b >> 7); });
}

bool hiddenByFigures(bool override, int64_t zeroWide, int64_t zeroRun, int64_t hiddenBytes,
                     int64_t nonASCII, int64_t bytes, std::string_view path) {
  if (bytes == 0) return false;
  const int64_t visible = bytes - hiddenBytes;
  const bool nearlyASCII = visible <= 0 || (nonASCII - hiddenBytes) * 100 / visible < 5;
  if (override && nearlyASCII) return true;
  if (zeroRun > 2) return true;
  return zeroWide > 0 &&
         (AgentInstruction(path) || IsEntryPoint(path) || path == kImageSettings);
}

}  // namespace ravo::detect
