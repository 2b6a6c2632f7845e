#include "detect/mininghash.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define RAVO_MINING_SIMD 1
#else
#define RAVO_MINING_SIMD 0
#endif

namespace ravo::detect {

namespace {

// Pool protocol schemes, pool hosts and miner settings, by length and hash.
constexpr std::array<MiningFingerprint, 8> kFingerprints = {{
    {11, 0xbdc82bf0f3ec4e82ULL},
    {22, 0xc90a2c60d66beb96ULL},
    {5, 0x22fc9cfe6bULL},
    {10, 0x82b8b592c35c6dbfULL},
    {11, 0xbdc82bf0f3eb5c8dULL},
    {22, 0xd3359ebf2e90900dULL},
    {6, 0x6d7e314f5199ULL},
    {12, 0x27456b7dbb8b27c0ULL},
}};

// Up to this length, 256^n < 2^64 / 257 keeps the hash below 2^64, so it is
// the string's bytes as base-257 digits and gives them back exactly.
constexpr uint32_t kReadableLen = 7;

// The longest fingerprint the lane filter takes: its carry bound below must
// stay under 256.
constexpr uint32_t kMaxFilterLen = 64;

uint64_t hashAt(const unsigned char* p, uint32_t n) {
  uint64_t h = 0;
  for (uint32_t i = 0; i < n; ++i) h = h * 257 + p[i];
  return h;
}

// Per fingerprint: what the low 16 bits of a matching hash require of the
// byte sum S (mod 256) and the weighted sum W = sum of b[i]*(n-1-i) (mod 256).
// hash mod 2^16 = S_full + 256*W, so its low byte is S mod 256 and its high
// byte is W + floor(S_full/256), where the carry is at most 255*n/256.
struct Lane {
  uint32_t len;
  uint64_t hash;
  unsigned char lo, hi, carryMax;
};

struct Plan {
  std::vector<Lane> lanes;  // sorted by length
  uint32_t maxLen = 0;
};

Plan makePlan(std::span<const MiningFingerprint> fps) {
  Plan p;
  for (const auto& f : fps) {
    Lane l{f.len, f.hash, static_cast<unsigned char>(f.hash & 0xFF),
           static_cast<unsigned char>((f.hash >> 8) & 0xFF),
           static_cast<unsigned char>(255u * f.len / 256u)};
    p.lanes.push_back(l);
    p.maxLen = std::max(p.maxLen, f.len);
  }
  std::sort(p.lanes.begin(), p.lanes.end(),
            [](const Lane& a, const Lane& b) { return a.len < b.len; });
  return p;
}

// Exact test of every fingerprint at position pos of a buffer of size n.
[[maybe_unused]] bool verifyAt(const unsigned char* b, size_t n, size_t pos, const Plan& plan) {
  for (const auto& l : plan.lanes)
    if (pos + l.len <= n && hashAt(b + pos, l.len) == l.hash) return true;
  return false;
}

// The lane filter, written once per vector width with that width's
// instructions. Each kernel tests the positions [j, j+W) of b, which must hold
// plan.maxLen + W - 1 readable bytes from j; n is the length of the real data
// (positions whose string would run past it are not taken). It returns the
// positions that pass as a bit mask (bit t for position j+t).
//
// Per position it keeps S (sum of the bytes so far) and Wt (their weighted
// sum): adding the m-th byte raises every earlier byte's weight by one, so
// Wt += S before S += b[j+m-1].
#define RAVO_MINING_KERNEL(NAME, TARGET, W, MASK_T, VEC, LOAD, ADD, SUB, SET1, PASS)            \
  TARGET inline __attribute__((always_inline)) MASK_T NAME(const unsigned char* b, size_t j,     \
                                                           const Plan& plan) {                \
    VEC s = SET1(0), w = SET1(0);                                                               \
    MASK_T acc = 0;                                                                             \
    size_t next = 0;                                                                            \
    const size_t lanes = plan.lanes.size();                                                     \
    for (uint32_t m = 1; m <= plan.maxLen; ++m) {                                               \
      const VEC x = LOAD(b + j + m - 1);                                                        \
      w = ADD(w, s);                                                                            \
      s = ADD(s, x);                                                                            \
      while (next < lanes && plan.lanes[next].len == m) {                                       \
        const Lane& l = plan.lanes[next++];                                                     \
        const VEC d = SUB(SET1(static_cast<char>(l.hi)), w);                                    \
        acc |= PASS(s, SET1(static_cast<char>(l.lo)), d, SET1(static_cast<char>(l.carryMax)));  \
      }                                                                                         \
    }                                                                                           \
    return acc;                                                                                 \
  }

// The same filter for the stored fingerprints, unrolled with their lengths
// and constants known when compiling.
constexpr uint32_t kStoredMaxLen = [] {
  uint32_t m = 0;
  for (const auto& f : kFingerprints) m = std::max(m, f.len);
  return m;
}();
constexpr char storedLo(size_t k) { return static_cast<char>(kFingerprints[k].hash & 0xFF); }
constexpr char storedHi(size_t k) { return static_cast<char>((kFingerprints[k].hash >> 8) & 0xFF); }
constexpr char storedCarry(size_t k) { return static_cast<char>(255u * kFingerprints[k].len / 256u); }

// Each fingerprint keeps its own mask, so a passing position is checked
// against that fingerprint only.
// Lengths at which the kernel asks whether to go on: summing the m-th byte is
// useful only when a printable stretch of at least m bytes starts in the
// block (every stored string is printable, see below), and stretches of 10
// and of 22 bytes are much rarer than of 5, in code and far more in prose.
constexpr uint32_t kMidLen = 10;
static_assert(kMidLen < kStoredMaxLen);
// The longest fingerprint below each gate length: past it, summing more
// bytes serves no fingerprint that the gate left open.
constexpr uint32_t longestBelow(uint32_t len) {
  uint32_t m = 0;
  for (const auto& f : kFingerprints)
    if (f.len < len && f.len > m) m = f.len;
  return m;
}
constexpr uint32_t kBelowMid = longestBelow(kMidLen);
constexpr uint32_t kBelowMax = longestBelow(kStoredMaxLen);

#define RAVO_MINING_KERNEL_STORED(NAME, TARGET, W, MASK_T, VEC, LOAD, ADD, SUB, SET1, PASS) \
  TARGET inline __attribute__((always_inline)) void NAME(const unsigned char* b, size_t j,  \
                                                         MASK_T* acc, bool toMid,         \
                                                         bool toMax) {                    \
    VEC s = SET1(0), w = SET1(0);                                                           \
    _Pragma("GCC unroll 16") for (size_t k = 0; k < kFingerprints.size(); ++k) acc[k] = 0;  \
    _Pragma("GCC unroll 64") for (uint32_t m = 1; m <= kStoredMaxLen; ++m) {                \
      if ((m > kBelowMid && !toMid) || (m > kBelowMax && !toMax)) break;                    \
      const VEC x = LOAD(b + j + m - 1);                                                    \
      w = ADD(w, s);                                                                        \
      s = ADD(s, x);                                                                        \
      _Pragma("GCC unroll 16") for (size_t k = 0; k < kFingerprints.size(); ++k) {         \
        if (kFingerprints[k].len == m)                                                      \
          acc[k] = PASS(s, SET1(storedLo(k)), SUB(SET1(storedHi(k)), w), SET1(storedCarry(k))); \
      }                                                                                     \
    }                                                                                       \
  }

#if RAVO_MINING_SIMD
#define RAVO_TARGET_SSE2
#define RAVO_TARGET_AVX2 __attribute__((target("avx2")))
#define RAVO_TARGET_AVX512 __attribute__((target("avx512bw")))

inline __m128i load16(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline uint32_t pass16(__m128i s, __m128i lo, __m128i d, __m128i cmax) {
  const __m128i ok = _mm_and_si128(_mm_cmpeq_epi8(s, lo), _mm_cmpeq_epi8(_mm_min_epu8(d, cmax), d));
  return static_cast<uint32_t>(_mm_movemask_epi8(ok));
}
RAVO_MINING_KERNEL(lanes16, RAVO_TARGET_SSE2, 16, uint32_t, __m128i, load16, _mm_add_epi8,
                   _mm_sub_epi8, _mm_set1_epi8, pass16)
RAVO_MINING_KERNEL_STORED(stored16, RAVO_TARGET_SSE2, 16, uint32_t, __m128i, load16, _mm_add_epi8,
                          _mm_sub_epi8, _mm_set1_epi8, pass16)

RAVO_TARGET_AVX2 inline __m256i load32(const unsigned char* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
RAVO_TARGET_AVX2 inline uint32_t pass32(__m256i s, __m256i lo, __m256i d, __m256i cmax) {
  const __m256i ok =
      _mm256_and_si256(_mm256_cmpeq_epi8(s, lo), _mm256_cmpeq_epi8(_mm256_min_epu8(d, cmax), d));
  return static_cast<uint32_t>(_mm256_movemask_epi8(ok));
}
RAVO_MINING_KERNEL(lanes32, RAVO_TARGET_AVX2, 32, uint32_t, __m256i, load32, _mm256_add_epi8,
                   _mm256_sub_epi8, _mm256_set1_epi8, pass32)
RAVO_MINING_KERNEL_STORED(stored32, RAVO_TARGET_AVX2, 32, uint32_t, __m256i, load32,
                          _mm256_add_epi8, _mm256_sub_epi8, _mm256_set1_epi8, pass32)

RAVO_TARGET_AVX512 inline __m512i load64(const unsigned char* p) { return _mm512_loadu_si512(p); }
RAVO_TARGET_AVX512 inline uint64_t pass64(__m512i s, __m512i lo, __m512i d, __m512i cmax) {
  return _mm512_cmpeq_epi8_mask(s, lo) & _mm512_cmple_epu8_mask(d, cmax);
}
RAVO_MINING_KERNEL(lanes64, RAVO_TARGET_AVX512, 64, uint64_t, __m512i, load64, _mm512_add_epi8,
                   _mm512_sub_epi8, _mm512_set1_epi8, pass64)
RAVO_MINING_KERNEL_STORED(stored64, RAVO_TARGET_AVX512, 64, uint64_t, __m512i, load64,
                          _mm512_add_epi8, _mm512_sub_epi8, _mm512_set1_epi8, pass64)

// Runs a kernel over the whole buffer: blocks in place while they fit, then
// the rest copied into a zero-padded buffer; every passing position gets the
// full hash.
template <int W, class Kernel>
inline __attribute__((always_inline)) bool scanWith(const unsigned char* b, size_t n,
                                                    const Plan& plan, Kernel&& kernel) {
  auto verify = [&](const unsigned char* base, size_t len, size_t j, uint64_t mask) {
    while (mask) {
      const size_t pos = j + static_cast<size_t>(__builtin_ctzll(mask));
      if (pos < len && verifyAt(base, len, pos, plan)) return true;
      mask &= mask - 1;
    }
    return false;
  };
  const size_t reach = plan.maxLen + W - 1;  // bytes one block reads
  size_t j = 0;
  for (; j + reach <= n; j += W)
    if (uint64_t m = kernel(b, j, plan); m && verify(b, n, j, m)) return true;
  if (j >= n) return false;
  unsigned char pad[2 * (kMaxFilterLen + W)];
  std::memset(pad, 0, sizeof pad);
  const size_t rest = n - j;
  std::memcpy(pad, b + j, rest);
  for (size_t k = 0; k < rest; k += W)
    if (uint64_t m = kernel(pad, k, plan); m && verify(pad, rest, k, m)) return true;
  return false;
}

RAVO_TARGET_AVX512 bool scan64(const unsigned char* b, size_t n, const Plan& plan) {
  return scanWith<64>(b, n, plan, lanes64);
}
RAVO_TARGET_AVX2 bool scan32(const unsigned char* b, size_t n, const Plan& plan) {
  return scanWith<32>(b, n, plan, lanes32);
}
bool scan16(const unsigned char* b, size_t n, const Plan& plan) {
  return scanWith<16>(b, n, plan, lanes16);
}

// The stored fingerprints: blocks in place while they fit, then the rest
// zero-padded; a passing position gets the full hash of its fingerprint.
// Every stored string is printable ASCII without spaces (the tests recompute
// the stored hashes from the strings), so a string can only stand where at
// least as many such bytes as the shortest one has follow each other; blocks
// without such a stretch, most of a compiled program, are passed over.
constexpr uint32_t kStoredMinLen = [] {
  uint32_t m = 255;
  for (const auto& f : kFingerprints) m = std::min(m, f.len);
  return m;
}();

RAVO_TARGET_AVX512 inline uint64_t printable64(const unsigned char* p) {
  const __m512i d = _mm512_sub_epi8(_mm512_loadu_si512(p), _mm512_set1_epi8(0x21));
  return _mm512_cmple_epu8_mask(d, _mm512_set1_epi8(0x7E - 0x21));
}
RAVO_TARGET_AVX2 inline uint64_t printable32(const unsigned char* p) {
  const __m256i d = _mm256_sub_epi8(load32(p), _mm256_set1_epi8(0x21));
  const __m256i ok = _mm256_cmpeq_epi8(_mm256_min_epu8(d, _mm256_set1_epi8(0x7E - 0x21)), d);
  return static_cast<uint32_t>(_mm256_movemask_epi8(ok));
}
inline uint64_t printable16(const unsigned char* p) {
  const __m128i d = _mm_sub_epi8(load16(p), _mm_set1_epi8(0x21));
  const __m128i ok = _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(0x7E - 0x21)), d);
  return static_cast<uint32_t>(_mm_movemask_epi8(ok));
}

// The positions p < w from which bits p .. p+len-1 of m are all set.
inline uint64_t runStarts(unsigned __int128 m, unsigned len, unsigned w) {
  unsigned __int128 r = m;
  unsigned have = 1;
  while (have * 2 <= len) {
    r &= r >> have;
    have *= 2;
  }
  if (have < len) r &= r >> (len - have);
  return static_cast<uint64_t>(r) & (w == 64 ? ~uint64_t{0} : (uint64_t{1} << w) - 1);
}

// Which printable stretches start at one of the W positions at p: at least
// kStoredMinLen, kMidLen and kStoredMaxLen bytes long (reads W +
// kStoredMaxLen - 1 bytes). A statement setting three bools, written inline
// so that it keeps its function's target.
#define RAVO_MINING_GATE(SHORT, MID, LONG, W, PRINTABLE, p)                                 \
  bool SHORT, MID, LONG;                                                                    \
  {                                                                                         \
    constexpr unsigned kReach = kStoredMaxLen - 1;                                          \
    unsigned __int128 gm = static_cast<unsigned __int128>(PRINTABLE(p)) |                   \
                           static_cast<unsigned __int128>(PRINTABLE((p) + kReach)) << kReach; \
    if (W < kReach) gm |= static_cast<unsigned __int128>(PRINTABLE((p) + W)) << W;          \
    SHORT = runStarts(gm, kStoredMinLen, W) != 0;                                           \
    MID = runStarts(gm, kMidLen, W) != 0;                                                   \
    LONG = runStarts(gm, kStoredMaxLen, W) != 0;                                            \
  }

// Two passes: the blocks that fit in b, then the rest copied into a
// zero-padded buffer. Written as a macro so that each copy carries its
// vector width's target and the kernel inlines into it.
#define RAVO_MINING_SCAN_STORED(NAME, TARGET, W, MASK_T, KERNEL, PRINTABLE)               \
  TARGET bool NAME(const unsigned char* b, size_t n, const Plan&) {                        \
    constexpr size_t kCount = kFingerprints.size();                                        \
    const size_t reach = kStoredMaxLen + W - 1;                                            \
    const size_t inPlace = n >= reach ? (n - reach) / W * W + W : 0;                       \
    unsigned char pad[2 * (kMaxFilterLen + W)];                                            \
    for (int pass = 0; pass < 2; ++pass) {                                                 \
      const unsigned char* base = b;                                                       \
      size_t len = n, to = inPlace;                                                        \
      if (pass == 1) {                                                                     \
        if (inPlace >= n) break;                                                           \
        len = n - inPlace;                                                                 \
        std::memset(pad, 0, sizeof pad);                                                   \
        std::memcpy(pad, b + inPlace, len);                                                \
        base = pad;                                                                        \
        to = len;                                                                          \
      }                                                                                    \
      for (size_t j = 0; j < to; j += W) {                                                 \
        RAVO_MINING_GATE(anyRun, midRun, longRun, W, PRINTABLE, base + j)                 \
        if (!anyRun) continue;                                                             \
        MASK_T acc[kCount];                                                                \
        KERNEL(base, j, acc, midRun, longRun);                                             \
        MASK_T any = 0;                                                                    \
        for (size_t k = 0; k < kCount; ++k) any |= acc[k];                                 \
        if (!any) continue;                                                                \
        for (size_t k = 0; k < kCount; ++k) {                                              \
          for (uint64_t m = acc[k]; m; m &= m - 1) {                                       \
            const size_t pos = j + static_cast<size_t>(__builtin_ctzll(m));                \
            const auto& f = kFingerprints[k];                                              \
            if (pos + f.len <= len && hashAt(base + pos, f.len) == f.hash) return true;    \
          }                                                                                \
        }                                                                                  \
      }                                                                                    \
    }                                                                                      \
    return false;                                                                          \
  }

// The AVX-512 scan of the stored fingerprints. The same filter as the
// kernels above, arranged for this width: the run gate takes seven shifts
// (runs of 5 from runs of 4, of 10 from two of 5, of 22 from two of 10 and
// one of 5); each test compares against constants held in memory instead of
// broadcast in the loop, with "hi - w <= carry" asked as
// "w + (carry - hi) <= carry" (both mod 256), which holds exactly when it
// does; the masks of a block are merged, and only a block where one passes
// has its positions hashed against every fingerprint.
static_assert(kStoredMinLen == 5 && kMidLen == 10 && kStoredMaxLen == 22,
              "the AVX-512 run gate is written for stretches of 5, 10 and 22 bytes");

struct alignas(64) StoredConstants {
  unsigned char lo[kFingerprints.size()][64];
  unsigned char adj[kFingerprints.size()][64];
  unsigned char carry[kFingerprints.size()][64];
};
constexpr StoredConstants makeStoredConstants() {
  StoredConstants c{};
  for (size_t k = 0; k < kFingerprints.size(); ++k) {
    for (int i = 0; i < 64; ++i) {
      c.lo[k][i] = static_cast<unsigned char>(storedLo(k));
      c.adj[k][i] = static_cast<unsigned char>(storedCarry(k) - storedHi(k));
      c.carry[k][i] = static_cast<unsigned char>(storedCarry(k));
    }
  }
  return c;
}
constexpr StoredConstants kStoredConstants = makeStoredConstants();

RAVO_TARGET_AVX512 inline __attribute__((always_inline)) __mmask64 storedPass64(const StoredConstants& c,
                                                                                 __m512i s, __m512i w,
                                                                                 size_t k) {
  const auto* lo = reinterpret_cast<const __m512i*>(c.lo[k]);
  const auto* adj = reinterpret_cast<const __m512i*>(c.adj[k]);
  const auto* carry = reinterpret_cast<const __m512i*>(c.carry[k]);
  return _mm512_cmpeq_epi8_mask(s, _mm512_load_si512(lo)) &
         _mm512_cmple_epu8_mask(_mm512_add_epi8(w, _mm512_load_si512(adj)), _mm512_load_si512(carry));
}

// The bytes the stored strings are made of: lowercase letters, digits and
// the bytes '"', '+', '-', '.' and '/' (the tests check every string). A
// stretch of these is rarer than one of printable bytes in code and prose,
// so fewer blocks are summed to their longest fingerprint.
constexpr bool storedByte(unsigned c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '"' || c == '+' || c == '-' || c == '.' ||
         c == '/';
}
// The fingerprints too long to be read back from their hash are made of
// fewer bytes still (no '"' or '/'), and each holds one of '+', '-' and '.':
// a stretch of lowercase words or of a path has none, so it is passed over.
constexpr bool longByte(unsigned c) { return storedByte(c) && c != '"' && c != '/'; }
constexpr bool longMark(unsigned c) { return c == '+' || c == '-' || c == '.'; }
struct alignas(64) ClassTable {
  unsigned char t[128];
};
// Bit 7: a byte of the stored strings; bit 6: of the long ones; bit 5: one
// of the long ones' marks.
constexpr ClassTable makeClassTable() {
  ClassTable c{};
  for (unsigned i = 0; i < 128; ++i)
    c.t[i] = static_cast<unsigned char>((storedByte(i) ? 0x80 : 0) | (longByte(i) ? 0x40 : 0) | (longMark(i) ? 0x20 : 0));
  return c;
}
constexpr ClassTable kClassTable = makeClassTable();

// Bit t: byte t of p is printable and not a space.
struct PrintableGate {
  RAVO_TARGET_AVX512 uint64_t operator()(const unsigned char* p) const { return printable64(p); }
};
// Bit t: byte t of p is one the stored strings are made of, looked up in a
// 128-entry table (bytes from 0x80 are in no string).
struct ClassGate {
  __attribute__((target("avx512bw,avx512vbmi"))) uint64_t operator()(const unsigned char* p) const {
    const __m512i x = _mm512_loadu_si512(p);
    const __m512i lo = _mm512_load_si512(kClassTable.t);
    const __m512i hi = _mm512_load_si512(kClassTable.t + 64);
    return _mm512_movepi8_mask(_mm512_permutex2var_epi8(lo, x, hi)) & ~_mm512_movepi8_mask(x);
  }
};
// Sums the bytes from the 64 positions at p up to the stored lengths the gate
// left open, and gives whether one of those positions holds a stored string
// whole within the len bytes of base (p = base + j). With LongOnly, only the
// fingerprints too long to be read back from their hash are tested, at the
// positions of cand.
template <bool LongOnly>
RAVO_TARGET_AVX512 inline __attribute__((always_inline)) bool sumBlock64(const StoredConstants* consts,
                                                                         const unsigned char* base, size_t len,
                                                                         size_t j, bool toMid, bool toMax,
                                                                         uint64_t cand = ~uint64_t{0}) {
  const unsigned char* p = base + j;
  __m512i s = _mm512_setzero_si512(), w = _mm512_setzero_si512();
  __mmask64 any = 0;
#pragma GCC unroll 32
  for (uint32_t m = 1; m <= kStoredMaxLen; ++m) {
    if ((m > kBelowMid && !toMid) || (m > kBelowMax && !toMax)) break;
    const __m512i x = _mm512_loadu_si512(p + m - 1);
    w = _mm512_add_epi8(w, s);
    s = _mm512_add_epi8(s, x);
#pragma GCC unroll 16
    for (size_t k = 0; k < kFingerprints.size(); ++k)
      if (kFingerprints[k].len == m && (!LongOnly || m > kReadableLen)) any |= storedPass64(*consts, s, w, k);
  }
  for (uint64_t m = any & cand; m; m &= m - 1) {
    const size_t pos = j + static_cast<size_t>(__builtin_ctzll(m));
    for (const auto& f : kFingerprints)
      if ((!LongOnly || f.len > kReadableLen) && pos + f.len <= len && hashAt(base + pos, f.len) == f.hash)
        return true;
  }
  return false;
}

template <class Gate>
RAVO_TARGET_AVX512 inline __attribute__((always_inline)) bool scanStored64With(const unsigned char* b, size_t n,
                                                                               Gate gate) {
  constexpr size_t W = 64;
  constexpr unsigned kReach = kStoredMaxLen - 1;
  const size_t reach = kStoredMaxLen + W - 1;
  const size_t inPlace = n >= reach ? (n - reach) / W * W + W : 0;
  // The constants are read through a pointer the compiler cannot see
  // through, so that it folds them into the compares as memory operands
  // instead of broadcasting them afresh in every block.
  const StoredConstants* consts = &kStoredConstants;
  asm("" : "+r"(consts));
  unsigned char pad[2 * (kMaxFilterLen + W)];
  for (int pass = 0; pass < 2; ++pass) {
    const unsigned char* base = b;
    size_t len = n, to = inPlace;
    if (pass == 1) {
      if (inPlace >= n) break;
      len = n - inPlace;
      std::memset(pad, 0, sizeof pad);
      std::memcpy(pad, b + inPlace, len);
      base = pad;
      to = len;
    }
    uint64_t next = to > 0 ? gate(base) : 0;
    for (size_t j = 0; j < to; j += W) {
      const unsigned char* p = base + j;
      // Bit t of (hi:lo): byte t passes the gate, for t < 64 + kReach; then
      // the positions where stretches of 2, 4, 5, 10 and 22 such bytes start,
      // shifted as 128-bit pairs. A block's high part is the low bits of the
      // next block's gate, which is readable whenever a next block exists.
      const uint64_t gLo = next;
      uint64_t gHi;
      if (j + W < to) {
        next = gate(p + W);
        gHi = next & ((uint64_t{1} << kReach) - 1);
      } else {
        gHi = gate(p + kReach) >> (W - kReach);
      }
      const auto shr = [](uint64_t lo, uint64_t hi, unsigned k) { return (lo >> k) | (hi << (64 - k)); };
      const uint64_t r2Lo = gLo & shr(gLo, gHi, 1), r2Hi = gHi & (gHi >> 1);
      const uint64_t r4Lo = r2Lo & shr(r2Lo, r2Hi, 2), r4Hi = r2Hi & (r2Hi >> 2);
      const uint64_t r5Lo = r4Lo & shr(gLo, gHi, 4), r5Hi = r4Hi & (gHi >> 4);
      if (r5Lo == 0) continue;
      const uint64_t r10Lo = r5Lo & shr(r5Lo, r5Hi, 5), r10Hi = r5Hi & (r5Hi >> 5);
      const bool toMid = r10Lo != 0;
      const bool toMax = toMid && (r10Lo & shr(r10Lo, r10Hi, 10) & shr(r5Lo, r5Hi, 17)) != 0;
      if (sumBlock64<false>(consts, base, len, j, toMid, toMax)) return true;
    }
  }
  return false;
}
RAVO_TARGET_AVX512 bool scanStored64(const unsigned char* b, size_t n, const Plan&) {
  return scanStored64With(b, n, PrintableGate{});
}
__attribute__((target("avx512bw,avx512vbmi"))) bool scanStored64Class(const unsigned char* b, size_t n,
                                                                       const Plan&) {
  return scanStored64With(b, n, ClassGate{});
}

// The search of the long fingerprints alone. Their strings are made of fewer
// bytes still (no '"' or '/'), and each holds one of '+', '-' and '.': a
// string can start only where as many such bytes as it is long follow each
// other with a mark among them, which a stretch of lowercase words or of a
// path never has. That gate is worked out for
// eight blocks at once: their bit masks stand in the lanes of one vector,
// each beside the next block's, and the funnel shifts of 64-bit lanes move
// bits across block ends as the 128-bit shifts of one block would.
constexpr size_t kLongGroup = 8 * 64;
// Bytes a group reads: the gate of its eight blocks and of the next one.
constexpr size_t kLongGroupReach = kLongGroup + 64;
static_assert(kLongGroupReach >= kLongGroup - 64 + kStoredMaxLen + 63,
              "a group's sums read no further than its gate");

#define RAVO_TARGET_LONG __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2")))

// Bit t of *in: byte t of p is one of the long strings' bytes; of *mark:
// one of their marks.
RAVO_TARGET_LONG inline __attribute__((always_inline)) void longGate(const unsigned char* p, __m512i lo, __m512i hi,
                                                                     uint64_t* in, uint64_t* mark) {
  const __m512i x = _mm512_loadu_si512(p);
  const __m512i c = _mm512_maskz_permutex2var_epi8(~_mm512_movepi8_mask(x), lo, x, hi);
  _store_mask64(reinterpret_cast<__mmask64*>(in), _mm512_test_epi8_mask(c, _mm512_set1_epi8(0x40)));
  _store_mask64(reinterpret_cast<__mmask64*>(mark), _mm512_test_epi8_mask(c, _mm512_set1_epi8(0x20)));
}

// The groups that start below to; only the first gated blocks are read, the
// gates of the others are empty (the zero padding past a short rest).
RAVO_TARGET_LONG inline __attribute__((always_inline)) bool scanLongGroups(const StoredConstants* consts,
                                                                           const unsigned char* base, size_t len,
                                                                           size_t to, size_t gated) {
  const __m512i lo = _mm512_load_si512(kClassTable.t);
  const __m512i hi = _mm512_load_si512(kClassTable.t + 64);
  // A shift right within a lane, as a funnel shift from zero.
  const __m512i zero = _mm512_setzero_si512();
  // The gate of the next group is worked out before this one is read back:
  // the masks are stored one by one and loaded as a vector, which must wait
  // for stores that have not yet left the core. A row holds the nine gates
  // of a group (its blocks and the next), padded to 16 so each row is aligned.
  alignas(64) uint64_t in[2][16], mark[2][16], cand[8], max[8];
#define RAVO_GATE_OF(block, inBits, markBits)                       \
  do {                                                              \
    if ((block) < gated) {                                          \
      longGate(base + 64 * (block), lo, hi, (inBits), (markBits)); \
    } else {                                                        \
      *(inBits) = *(markBits) = 0;                                  \
    }                                                               \
  } while (0)
  for (size_t k = 0; k <= 8 && to > 0; ++k) RAVO_GATE_OF(k, &in[0][k], &mark[0][k]);
  unsigned cur = 0;
  for (size_t j = 0; j < to; j += kLongGroup, cur ^= 1) {
    if (j + kLongGroup < to) {
      in[cur ^ 1][0] = in[cur][8];
      mark[cur ^ 1][0] = mark[cur][8];
      for (size_t k = 1; k <= 8; ++k) RAVO_GATE_OF((j + kLongGroup) / 64 + k, &in[cur ^ 1][k], &mark[cur ^ 1][k]);
    }
    const __m512i g = _mm512_load_si512(in[cur]), gh = _mm512_loadu_si512(in[cur] + 1);
    const __m512i r2 = _mm512_and_si512(g, _mm512_shrdi_epi64(g, gh, 1));
    const __m512i r2h = _mm512_and_si512(gh, _mm512_shrdi_epi64(gh, zero, 1));
    const __m512i r4 = _mm512_and_si512(r2, _mm512_shrdi_epi64(r2, r2h, 2));
    const __m512i r4h = _mm512_and_si512(r2h, _mm512_shrdi_epi64(r2h, zero, 2));
    const __m512i r5 = _mm512_and_si512(r4, _mm512_shrdi_epi64(g, gh, 4));
    const __m512i r5h = _mm512_and_si512(r4h, _mm512_shrdi_epi64(gh, zero, 4));
    const __m512i r10 = _mm512_and_si512(r5, _mm512_shrdi_epi64(r5, r5h, 5));
    const __m512i r10h = _mm512_and_si512(r5h, _mm512_shrdi_epi64(r5h, zero, 5));
    // A string holds a mark among its own bytes: one of at most 12 bytes
    // needs a mark in the 12 bytes from its start, one of 22 in the 22.
    static_assert(kBelowMax == 12 && kStoredMaxLen == 22, "the long strings are of at most 12 bytes, or of 22");
    __m512i m = _mm512_load_si512(mark[cur]), mh = _mm512_loadu_si512(mark[cur] + 1);
#define RAVO_SMEAR(K)                                            \
  m = _mm512_or_si512(m, _mm512_shrdi_epi64(m, mh, K));          \
  mh = _mm512_or_si512(mh, _mm512_shrdi_epi64(mh, zero, K));
    RAVO_SMEAR(1) RAVO_SMEAR(2) RAVO_SMEAR(4) RAVO_SMEAR(4)
    const __m512i m12 = m;
    RAVO_SMEAR(10)
#undef RAVO_SMEAR
    const __m512i r22 = _mm512_and_si512(
        _mm512_and_si512(r10, _mm512_shrdi_epi64(r10, r10h, 10)), _mm512_shrdi_epi64(r5, r5h, 17));
    const __m512i x = _mm512_and_si512(r22, m);
    const __m512i c = _mm512_or_si512(_mm512_and_si512(r10, m12), x);
    const __mmask8 blocks = _mm512_test_epi64_mask(c, c);
    if (blocks == 0) continue;
    _mm512_store_si512(cand, c);
    _mm512_store_si512(max, x);
    for (unsigned k = blocks; k; k &= k - 1) {
      const unsigned b = static_cast<unsigned>(__builtin_ctz(k));
      if (sumBlock64<true>(consts, base, len, j + 64 * b, true, max[b] != 0, cand[b])) return true;
    }
  }
  return false;
}
#undef RAVO_GATE_OF

RAVO_TARGET_LONG bool scanStored64Long(const unsigned char* b, size_t n, const Plan&) {
  const StoredConstants* consts = &kStoredConstants;
  asm("" : "+r"(consts));
  // Groups in place while their reads fit, then the rest zero-padded: zero
  // bytes pass no gate, and no string is taken past the real bytes.
  const size_t inPlace = n >= kLongGroupReach ? (n - kLongGroupReach) / kLongGroup * kLongGroup + kLongGroup : 0;
  if (inPlace > 0 && scanLongGroups(consts, b, n, inPlace, SIZE_MAX)) return true;
  if (inPlace >= n) return false;
  // The rest is shorter than a group's reach: only its own blocks are gated,
  // and a block's sums read at most kStoredMaxLen - 1 bytes past it.
  const size_t rest = n - inPlace, blocks = (rest + 63) / 64;
  alignas(64) unsigned char pad[kLongGroupReach + 64];
  static_assert((kLongGroupReach + 63) / 64 * 64 + 64 <= sizeof pad, "the rest's blocks and their sums fit");
  std::memcpy(pad, b + inPlace, rest);
  std::memset(pad + rest, 0, blocks * 64 + 64 - rest);
  return scanLongGroups(consts, pad, rest, rest, blocks);
}
RAVO_MINING_SCAN_STORED(scanStored32, RAVO_TARGET_AVX2, 32, uint32_t, stored32, printable32)
RAVO_MINING_SCAN_STORED(scanStored16, RAVO_TARGET_SSE2, 16, uint32_t, stored16, printable16)

using ScanFn = bool (*)(const unsigned char*, size_t, const Plan&);

template <ScanFn F64, ScanFn F32, ScanFn F16>
ScanFn pickScan() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512bw")) return F64;
  if (__builtin_cpu_supports("avx2")) return F32;
  return F16;
}

const ScanFn kScan = pickScan<scan64, scan32, scan16>();
// The stored search, with the class gate where the table lookup exists.
ScanFn pickStored() {
  const ScanFn f = pickScan<scanStored64, scanStored32, scanStored16>();
  return f == scanStored64 && __builtin_cpu_supports("avx512vbmi") ? scanStored64Class : f;
}
const ScanFn kScanStored = pickStored();
// The search of the long fingerprints alone where it is built; elsewhere the
// whole search, which finds the short strings too.
const ScanFn kScanLong =
    kScanStored == scanStored64Class && __builtin_cpu_supports("avx512vbmi2") ? scanStored64Long : kScanStored;
#else
// Without x86 vector instructions: the plain rolling hash.
using ScanFn = bool (*)(const unsigned char*, size_t, const Plan&);
bool scanRolling(const unsigned char* b, size_t n, const Plan& plan) {
  std::vector<MiningFingerprint> fps;
  for (const auto& l : plan.lanes) fps.push_back({l.len, l.hash});
  return scanMiningHashRolling(std::string_view(reinterpret_cast<const char*>(b), n), fps);
}
const ScanFn kScan = scanRolling;
const ScanFn kScanStored = scanRolling;
const ScanFn kScanLong = scanRolling;
#endif

const Plan& storedPlan() {
  static const Plan p = makePlan(kFingerprints);
  return p;
}

}  // namespace

std::span<const MiningFingerprint> miningFingerprints() { return kFingerprints; }

uint64_t miningHash(std::string_view s) {
  return hashAt(reinterpret_cast<const unsigned char*>(s.data()), static_cast<uint32_t>(s.size()));
}

bool scanMiningHash(std::string_view window) {
  if (window.empty()) return false;
  return kScanStored(reinterpret_cast<const unsigned char*>(window.data()), window.size(),
                     storedPlan());
}

std::vector<std::string> miningShortStrings() {
  std::vector<std::string> out;
  for (const auto& f : kFingerprints) {
    if (f.len == 0 || f.len > kReadableLen) continue;
    std::string s(f.len, '\0');
    uint64_t h = f.hash;
    bool ok = true;
    for (uint32_t i = f.len; i-- > 0;) {
      const uint64_t digit = h % 257;
      ok = ok && digit < 256;
      s[i] = static_cast<char>(digit);
      h /= 257;
    }
    // A value that is no hash of f.len bytes matches nothing.
    if (ok && h == 0) out.push_back(std::move(s));
  }
  return out;
}

bool scanMiningHashLong(std::string_view window) {
  if (window.empty()) return false;
  return kScanLong(reinterpret_cast<const unsigned char*>(window.data()), window.size(), storedPlan());
}

bool scanMiningHashWith(std::string_view window, std::span<const MiningFingerprint> fps) {
  if (window.empty() || fps.empty()) return false;
  for (const auto& f : fps)
    if (f.len == 0 || f.len > kMaxFilterLen) return scanMiningHashRolling(window, fps);
  const Plan plan = makePlan(fps);
  return kScan(reinterpret_cast<const unsigned char*>(window.data()), window.size(), plan);
}

bool scanMiningHashLanes(std::string_view window, std::span<const MiningFingerprint> fps,
                         int width, bool* ran) {
  *ran = false;
  ScanFn fn = nullptr;
#if RAVO_MINING_SIMD
  __builtin_cpu_init();
  if (width == 64 && __builtin_cpu_supports("avx512bw")) fn = scan64;
  if (width == 32 && __builtin_cpu_supports("avx2")) fn = scan32;
  if (width == 16) fn = scan16;
#else
  (void)width;
#endif
  if (!fn) return false;
  *ran = true;
  if (window.empty() || fps.empty()) return false;
  for (const auto& f : fps)
    if (f.len == 0 || f.len > kMaxFilterLen) return scanMiningHashRolling(window, fps);
  const Plan plan = makePlan(fps);
  return fn(reinterpret_cast<const unsigned char*>(window.data()), window.size(), plan);
}

bool scanMiningHashStoredLanes(std::string_view window, int width, bool* ran) {
  *ran = false;
  ScanFn fn = nullptr;
#if RAVO_MINING_SIMD
  __builtin_cpu_init();
  if (width == 64 && __builtin_cpu_supports("avx512bw")) fn = scanStored64;
  if (width == 65 && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi"))
    fn = scanStored64Class;
  if (width == 32 && __builtin_cpu_supports("avx2")) fn = scanStored32;
  if (width == 16) fn = scanStored16;
#else
  (void)width;
#endif
  if (!fn) return false;
  *ran = true;
  if (window.empty()) return false;
  return fn(reinterpret_cast<const unsigned char*>(window.data()), window.size(), storedPlan());
}

bool scanMiningHashRolling(std::string_view window, std::span<const MiningFingerprint> fps) {
  if (fps.empty() || window.empty()) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(window.data());
  const size_t n = window.size();
  std::vector<uint32_t> lens;
  for (const auto& f : fps) lens.push_back(f.len);
  std::sort(lens.begin(), lens.end());
  lens.erase(std::unique(lens.begin(), lens.end()), lens.end());
  for (uint32_t len : lens) {
    if (len == 0 || len > n) continue;
    auto hit = [&](uint64_t h) {
      for (const auto& f : fps)
        if (f.len == len && f.hash == h) return true;
      return false;
    };
    uint64_t pow = 1;  // 257^(len-1)
    for (uint32_t i = 1; i < len; ++i) pow *= 257;
    uint64_t h = hashAt(b, len);
    if (hit(h)) return true;
    for (size_t j = len; j < n; ++j) {
      h = (h - pow * b[j - len]) * 257 + b[j];
      if (hit(h)) return true;
    }
  }
  return false;
}

}  // namespace ravo::detect
