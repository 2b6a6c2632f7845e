// Substring search for the text rules.
#include "detect/bytesearch.h"

#include <cstdint>
#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ravo::detect {

namespace {

constexpr size_t kNpos = std::string_view::npos;

size_t memmemFrom(std::string_view hay, std::string_view needle, size_t from) {
  const void* p = memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return p ? static_cast<size_t>(static_cast<const char*>(p) - hay.data()) : kNpos;
}

#if defined(__x86_64__)
// Places where the first and last bytes agree but the middle does not are
// paid for by their middle's length; past this many bytes of such checks
// (plus a share of the text passed) the search goes on with memmem.
constexpr size_t kSpareChecks = 4096;

__attribute__((target("avx2"))) size_t findAVX2(std::string_view hay, std::string_view needle, size_t from) {
  const size_t m = needle.size();
  const char* h = hay.data();
  const __m256i first = _mm256_set1_epi8(needle[0]);
  const __m256i last = _mm256_set1_epi8(needle[m - 1]);
  size_t wasted = 0;
  size_t i = from;
  // Steps of 64 places while they fit, then of 32; the checks a text makes
  // wasteful grow only where first and last bytes agree, so the move to
  // memmem is weighed there.
  for (; i + m + 63 <= hay.size(); i += 64) {
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i));
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i + 32));
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i + m - 1));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i + m + 31));
    const auto lo = static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a0, first), _mm256_cmpeq_epi8(b0, last))));
    const auto hi = static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a1, first), _mm256_cmpeq_epi8(b1, last))));
    uint64_t mask = static_cast<uint64_t>(hi) << 32 | lo;
    if (mask == 0) continue;
    while (mask != 0) {
      const size_t at = i + static_cast<size_t>(__builtin_ctzll(mask));
      if (m <= 2 || std::memcmp(h + at + 1, needle.data() + 1, m - 2) == 0) return at;
      wasted += m;
      mask &= mask - 1;
    }
    if (wasted > kSpareChecks + (i - from)) return memmemFrom(hay, needle, i + 64);
  }
  // Each step reads h[i, i + 32) and h[i + m - 1, i + m + 31).
  for (; i + m + 31 <= hay.size(); i += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i + m - 1));
    auto mask = static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last))));
    while (mask != 0) {
      const size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      if (m <= 2 || std::memcmp(h + at + 1, needle.data() + 1, m - 2) == 0) return at;
      wasted += m;
      mask &= mask - 1;
    }
    if (wasted > kSpareChecks + (i - from)) return memmemFrom(hay, needle, i + 32);
  }
  return i + m <= hay.size() ? memmemFrom(hay, needle, i) : kNpos;
}

// The first i in [from, end) with h[i] == first and h[i + 1] one of the
// seconds (four, repeated to fill), or end; h[end + 32] must be readable.
__attribute__((target("avx2"))) size_t pairAVX2(const char* h, size_t from, size_t end, char first,
                                                const char* seconds) {
  const __m256i f = _mm256_set1_epi8(first);
  const __m256i s0 = _mm256_set1_epi8(seconds[0]), s1 = _mm256_set1_epi8(seconds[1]);
  const __m256i s2 = _mm256_set1_epi8(seconds[2]), s3 = _mm256_set1_epi8(seconds[3]);
  for (size_t i = from; i < end; i += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i));
    const auto firsts = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, f)));
    if (firsts == 0) continue;
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i + 1));
    const __m256i sec = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(b, s0), _mm256_cmpeq_epi8(b, s1)),
                                        _mm256_or_si256(_mm256_cmpeq_epi8(b, s2), _mm256_cmpeq_epi8(b, s3)));
    const uint32_t both = firsts & static_cast<uint32_t>(_mm256_movemask_epi8(sec));
    if (both != 0) return std::min(end, i + static_cast<size_t>(__builtin_ctz(both)));
  }
  return end;
}

// The first i in [from, end) with h[i] == a, b or c, or end; end - from is
// a multiple of 32.
__attribute__((target("avx2"))) size_t anyOf3AVX2(const char* h, size_t from, size_t end, char a, char b, char c) {
  const __m256i va = _mm256_set1_epi8(a), vb = _mm256_set1_epi8(b), vc = _mm256_set1_epi8(c);
  for (size_t i = from; i < end; i += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i));
    const __m256i ab = _mm256_or_si256(_mm256_cmpeq_epi8(x, va), _mm256_cmpeq_epi8(x, vb));
    const auto m = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(ab, _mm256_cmpeq_epi8(x, vc))));
    if (m != 0) return i + static_cast<size_t>(__builtin_ctz(m));
  }
  return end;
}

__attribute__((target("avx2"))) uint64_t maskAVX2(const char* p, char c) {
  const __m256i want = _mm256_set1_epi8(c);
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  const auto lo = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, want)));
  const auto hi = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, want)));
  return static_cast<uint64_t>(hi) << 32 | lo;
}
#endif

thread_local bool noVector = false;

// Masks ByteSteps reads past its last one before it hands the search to
// memchr.
constexpr int kInPlaceMasks = 4;

}  // namespace

bool VectorSearch() {
#if defined(__x86_64__)
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes && !noVector;
#else
  return false;
#endif
}

size_t findBytes(std::string_view hay, std::string_view needle, size_t from) {
  if (from > hay.size()) return kNpos;
  if (needle.empty()) return from;
  if (needle.size() > hay.size() - from) return kNpos;
  if (needle.size() == 1) {
    const void* p = std::memchr(hay.data() + from, needle[0], hay.size() - from);
    return p ? static_cast<size_t>(static_cast<const char*>(p) - hay.data()) : kNpos;
  }
#if defined(__x86_64__)
  if (VectorSearch()) return findAVX2(hay, needle, from);
#endif
  return memmemFrom(hay, needle, from);
}

size_t findAnyByte(std::string_view hay, char a, char b, char c, size_t from) {
  if (from >= hay.size()) return kNpos;
  size_t i = from;
#if defined(__x86_64__)
  if (VectorSearch()) {
    const size_t end = from + (hay.size() - from) / 32 * 32;
    if (const size_t at = anyOf3AVX2(hay.data(), from, end, a, b, c); at < end) return at;
    i = end;
  }
#endif
  size_t at = findByteIn(hay, a, i, hay.size());
  if (const size_t bt = findByteIn(hay, b, i, at == kNpos ? hay.size() : at); bt != kNpos) at = bt;
  if (const size_t ct = findByteIn(hay, c, i, at == kNpos ? hay.size() : at); ct != kNpos) at = ct;
  return at;
}

bool holdsPairOf(std::string_view hay, char first, std::string_view seconds) {
  if (seconds.empty() || seconds.size() > 4 || hay.size() < 2) return false;
  size_t i = 0;
#if defined(__x86_64__)
  if (VectorSearch() && hay.size() >= 33) {
    char s[4];
    for (size_t k = 0; k < 4; ++k) s[k] = seconds[k % seconds.size()];
    // Steps of 32 while the byte after each place's vector is in the text.
    const size_t end = (hay.size() - 33) / 32 * 32 + 32;
    if (pairAVX2(hay.data(), 0, end, first, s) < end) return true;
    i = end;
  }
#endif
  for (; i + 1 < hay.size(); ++i)
    if (hay[i] == first && seconds.find(hay[i + 1]) != std::string_view::npos) return true;
  return false;
}

void ByteSteps::load(size_t at) {
  base_ = at;
  mask_ = 0;
  const size_t n = std::min<size_t>(64, t_.size() - at);
#if defined(__x86_64__)
  if (n == 64 && vector_) {
    mask_ = maskAVX2(t_.data() + at, c_);
    return;
  }
#endif
  for (size_t i = 0; i < n; ++i)
    if (t_[at + i] == c_) mask_ |= uint64_t{1} << i;
}

size_t ByteSteps::nextFrom(size_t from) {
  if (from >= t_.size()) return kNpos;
  if (!vector_) return findByteIn(t_, c_, from, t_.size());
  if (from >= t_.size()) return kNpos;
  if (base_ == kNpos || from < base_ || from >= base_ + 64) load(from);
  const uint64_t m = mask_ & (~uint64_t{0} << (from - base_));
  if (m != 0) return base_ + static_cast<size_t>(__builtin_ctzll(m));
  // None in the mask's reach: the next few masks are read in place (a
  // frequent byte is seldom far, and memchr's start-up costs more than
  // they do), then a longer stretch without the byte is passed by memchr,
  // and the mask is read again from the place it finds.
  size_t next = base_ + 64;
#if defined(__x86_64__)
  for (int k = 0; k < kInPlaceMasks && next + 64 <= t_.size(); ++k, next += 64)
    if (const uint64_t ahead = maskAVX2(t_.data() + next, c_); ahead != 0) {
      base_ = next;
      mask_ = ahead;
      return next + static_cast<size_t>(__builtin_ctzll(ahead));
    }
#endif
  const size_t at = findByteIn(t_, c_, next, t_.size());
  if (at == kNpos) return kNpos;
  load(at);
  return at;
}

namespace bytesearch_testing {
void SetNoVector(bool on) { noVector = on; }
size_t plainFind(std::string_view hay, std::string_view needle, size_t from) {
  if (from > hay.size()) return kNpos;
  if (needle.empty()) return from;
  return memmemFrom(hay, needle, from);
}
}  // namespace bytesearch_testing

}  // namespace ravo::detect
