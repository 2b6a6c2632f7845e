#include "inv/interned.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "inv/hexdigest.h"

namespace ravo::inv {
namespace {

// The texts are mostly short (section names, labels): taken eight bytes at a
// time, inline, and mixed once at the end so that the low bits (the thread's
// slot, the probe's start) and the top ones (the shard) hang on every byte.
size_t hashOf(std::string_view s) {
  constexpr uint64_t kMul = 0x9e3779b97f4a7c15ULL;
  const char* p = s.data();
  const size_t n = s.size();
  uint64_t h = (n + 1) * kMul;
  auto load64 = [](const char* at) {
    uint64_t w;
    std::memcpy(&w, at, sizeof w);
    return w;
  };
  auto take = [&h](uint64_t w) {
    h = (h ^ w) * kMul;
    h ^= h >> 29;
  };
  if (n >= 8) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) take(load64(p + i));
    if (i < n) take(load64(p + n - 8));  // the last bytes, read again in part
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, sizeof a);
    std::memcpy(&b, p + n - 4, sizeof b);
    take(a | uint64_t{b} << 32);
  } else if (n > 0) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    take(u[0] | uint64_t{u[n / 2]} << 8 | uint64_t{u[n - 1]} << 16);
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return static_cast<size_t>(h);
}

// The table in shards by hash, each under its own lock: executables built
// with a section per function bring texts by the million that no thread has
// seen before, and one lock (held too while a table grows) would have every
// worker queue on it.
//
// A shard is an open-addressing table of tagged pointers: the low 48 bits
// are the address of the table's copy (user addresses on x86-64 and arm64
// stay below 2^47 unless asked for higher), the top 16 bits a piece of the hash
// that a probe compares before it reads the text. The copies sit in chunks
// that never move, so a text keeps its address while the table grows, and a
// new text costs no allocation of its own (a long one still has its
// characters on the heap).
constexpr size_t kShards = 64;
constexpr size_t kChunk = 256;
constexpr unsigned kTagShift = 48;
constexpr uint64_t kAddrMask = (uint64_t{1} << kTagShift) - 1;

// The tag takes hash bits that neither the probe's start (the low ones) nor
// the shard (the top six) use.
uint64_t tagOf(size_t h) { return (static_cast<uint64_t>(h) >> 36 & 0xffff) << kTagShift; }
const std::string* textOf(uint64_t slot) { return reinterpret_cast<const std::string*>(slot & kAddrMask); }

struct alignas(64) Shard {
  std::mutex mu;
  std::unique_ptr<uint64_t[]> slots;  // 0 is an empty slot
  size_t mask = 0;
  size_t used = 0;
  std::vector<std::unique_ptr<std::string[]>> chunks;
  size_t inLast = kChunk;  // copies made in the last chunk

  const std::string* find(size_t h, std::string_view text) const {
    if (!slots) return nullptr;
    const uint64_t tag = tagOf(h);
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const uint64_t s = slots[i];
      if (s == 0) return nullptr;
      if ((s & ~kAddrMask) == tag && *textOf(s) == text) return textOf(s);
    }
  }

  void place(uint64_t slot, size_t h) {
    size_t i = h & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = slot;
  }

  // Doubles the table (at most three quarters full), placing every text again.
  void grow() {
    const size_t n = slots ? 2 * (mask + 1) : 256;
    std::unique_ptr<uint64_t[]> old = std::move(slots);
    const size_t oldN = old ? mask + 1 : 0;
    slots = std::make_unique<uint64_t[]>(n);
    mask = n - 1;
    for (size_t i = 0; i < oldN; ++i)
      if (old[i] != 0) place(old[i], hashOf(*textOf(old[i])));
  }

  const std::string* add(size_t h, std::string_view text) {
    if (4 * (used + 1) > 3 * (slots ? mask + 1 : 0)) grow();
    if (inLast == kChunk) {
      chunks.push_back(std::make_unique<std::string[]>(kChunk));
      inLast = 0;
    }
    std::string* copy = &chunks.back()[inLast++];
    copy->assign(text);
    const auto addr = reinterpret_cast<uint64_t>(copy);
    place(tagOf(h) | addr, h);
    ++used;
    return copy;
  }
};

Shard* shards() {
  static Shard* t = new Shard[kShards];  // never freed: entries may outlive any static
  return t;
}

}  // namespace

const std::string* Interned::intern(std::string_view text) {
  if (text.empty()) return nullptr;
  // Each thread keeps the table's copies of the texts it asked for last, one
  // per slot of the text's hash: the members of one container and the
  // sections of like executables find their text without taking the shared
  // lock that every worker would otherwise queue on. The slot keeps the
  // hash too, so a slot holding another text is passed over without reading
  // that text (mostly a cache miss when new texts stream by).
  struct Recent {
    size_t hash;
    const std::string* text;
  };
  constexpr size_t kRecent = 256;
  thread_local std::array<Recent, kRecent> recent{};
  const size_t h = hashOf(text);
  Recent& slot = recent[h % kRecent];
  if (slot.hash == h && slot.text != nullptr && *slot.text == text) return slot.text;
  // The top bits pick the shard; the slot took the low ones.
  static_assert(sizeof(size_t) == 8 && kShards == 64);
  Shard& sh = shards()[h >> 58];
  std::lock_guard<std::mutex> lock(sh.mu);
  const std::string* found = sh.find(h, text);
  slot = Recent{h, found != nullptr ? found : sh.add(h, text)};
  return slot.text;
}

const std::string& Interned::empty_() {
  static const std::string none;
  return none;
}

std::ostream& operator<<(std::ostream& os, const Interned& s) { return os << s.str(); }

std::ostream& operator<<(std::ostream& os, const HexDigest& d) { return os << d.str(); }

void HexDigest::hex(const uint8_t* in, char* out) {
#if defined(__SSE2__)
  // Sixteen bytes at a time: each nibble becomes '0' + n, and 'a' - 10 + n
  // past 9; the two digits of a byte are interleaved, the high one first.
  const __m128i mask = _mm_set1_epi8(0x0f), nine = _mm_set1_epi8(9), zero = _mm_set1_epi8('0');
  const __m128i letters = _mm_set1_epi8('a' - '0' - 10);
  auto digits = [&](__m128i n) {
    return _mm_add_epi8(_mm_add_epi8(n, zero), _mm_and_si128(_mm_cmpgt_epi8(n, nine), letters));
  };
  for (int k = 0; k < 2; ++k) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * k));
    const __m128i hi = digits(_mm_and_si128(_mm_srli_epi16(b, 4), mask)), lo = digits(_mm_and_si128(b, mask));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * k), _mm_unpacklo_epi8(hi, lo));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * k + 16), _mm_unpackhi_epi8(hi, lo));
  }
#else
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < 32; ++i) {
    out[2 * i] = kDigits[in[i] >> 4];
    out[2 * i + 1] = kDigits[in[i] & 15];
  }
#endif
}

bool HexDigest::unhex(const char* text, uint8_t* out) {
#if defined(__SSE2__)
  // Sixteen digits at a time: each byte is told a digit or a letter a-f by
  // two unsigned range checks, made its nibble, and pairs of nibbles are
  // joined into bytes.
  const __m128i zero = _mm_set1_epi8('0'), a = _mm_set1_epi8('a'), bias = _mm_set1_epi8(-128);
  const __m128i tenFlipped = _mm_set1_epi8(-128 + 10), sixFlipped = _mm_set1_epi8(-128 + 6);
  const __m128i ten = _mm_set1_epi8(10), low = _mm_set1_epi16(0x00ff);
  __m128i joined[2];
  for (int half = 0; half < 2; ++half) {
    __m128i words[2];
    for (int k = 0; k < 2; ++k) {
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 32 * half + 16 * k));
      // c - '0' < 10 and c - 'a' < 6 as unsigned bytes: compared as signed
      // ones with the top bit flipped.
      const __m128i d = _mm_sub_epi8(c, zero), l = _mm_sub_epi8(c, a);
      const __m128i isDigit = _mm_cmpgt_epi8(tenFlipped, _mm_xor_si128(d, bias));
      const __m128i isLetter = _mm_cmpgt_epi8(sixFlipped, _mm_xor_si128(l, bias));
      if (_mm_movemask_epi8(_mm_or_si128(isDigit, isLetter)) != 0xffff) return false;
      const __m128i v = _mm_or_si128(_mm_and_si128(isDigit, d), _mm_andnot_si128(isDigit, _mm_add_epi8(l, ten)));
      // Little-endian words: the first digit of a pair is the low byte.
      words[k] = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(v, low), 4), _mm_srli_epi16(v, 8));
    }
    joined[half] = _mm_packus_epi16(words[0], words[1]);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), joined[0]);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), joined[1]);
  return true;
#else
  auto nibble = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  uint8_t bytes[32];
  for (size_t i = 0; i < 32; ++i) {
    const int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  std::memcpy(out, bytes, sizeof bytes);
  return true;
#endif
}

}  // namespace ravo::inv
