#include "inv/detect/mininghash.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace ravo::inv {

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
bool verifyAt(const unsigned char* b, size_t n, size_t pos, const Plan& plan) {
  for (const auto& l : plan.lanes)
    if (pos + l.len <= n && hashAt(b + pos, l.len) == l.hash) return true;
  return false;
}

template <int W>
struct Vec {
  typedef unsigned char U __attribute__((vector_size(W)));
  typedef signed char M __attribute__((vector_size(W)));
};

// Tests the W positions [j, j+W) of b, which must hold plan.maxLen + W - 1
// readable bytes from j; n is the length of the real data (positions whose
// string would run past it are not taken).
template <int W>
inline __attribute__((always_inline)) bool block(const unsigned char* b, size_t n, size_t j,
                                                 const Plan& plan) {
  using U = typename Vec<W>::U;
  using M = typename Vec<W>::M;
  U s{}, w{};
  M acc{};
  size_t next = 0;
  const size_t lanes = plan.lanes.size();
  for (uint32_t m = 1; m <= plan.maxLen; ++m) {
    U x;
    std::memcpy(&x, b + j + m - 1, W);
    w += s;
    s += x;
    while (next < lanes && plan.lanes[next].len == m) {
      const Lane& l = plan.lanes[next++];
      const U d = static_cast<unsigned char>(l.hi) - w;
      acc |= (s == static_cast<unsigned char>(l.lo)) & (d <= static_cast<unsigned char>(l.carryMax));
    }
  }
  uint64_t words[W / 8];
  std::memcpy(words, &acc, W);
  for (int k = 0; k < W / 8; ++k) {
    uint64_t v = words[k];
    while (v) {
      const int bit = __builtin_ctzll(v);
      const size_t pos = j + static_cast<size_t>(k * 8 + bit / 8);
      if (pos < n && verifyAt(b, n, pos, plan)) return true;
      v &= ~(0xFFULL << (bit & ~7));
    }
  }
  return false;
}

template <int W>
inline __attribute__((always_inline)) bool scanWith(const unsigned char* b, size_t n,
                                                    const Plan& plan) {
  const size_t reach = plan.maxLen + W - 1;  // bytes one block reads
  size_t j = 0;
  for (; j + reach <= n; j += W)
    if (block<W>(b, n, j, plan)) return true;
  if (j >= n) return false;
  // The rest, zero-padded so every block reads inside the buffer.
  unsigned char pad[2 * (kMaxFilterLen + W)];
  std::memset(pad, 0, sizeof pad);
  const size_t rest = n - j;
  std::memcpy(pad, b + j, rest);
  for (size_t k = 0; k < rest; k += W)
    if (block<W>(pad, rest, k, plan)) return true;
  return false;
}

__attribute__((target("avx512bw"))) bool scan64(const unsigned char* b, size_t n,
                                                const Plan& plan) {
  return scanWith<64>(b, n, plan);
}
__attribute__((target("avx2"))) bool scan32(const unsigned char* b, size_t n, const Plan& plan) {
  return scanWith<32>(b, n, plan);
}
bool scan16(const unsigned char* b, size_t n, const Plan& plan) {
  return scanWith<16>(b, n, plan);
}

using ScanFn = bool (*)(const unsigned char*, size_t, const Plan&);

ScanFn pickScan() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512bw")) return scan64;
  if (__builtin_cpu_supports("avx2")) return scan32;
#endif
  return scan16;
}

const ScanFn kScan = pickScan();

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
  return kScan(reinterpret_cast<const unsigned char*>(window.data()), window.size(), storedPlan());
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
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (width == 64 && __builtin_cpu_supports("avx512bw")) fn = scan64;
  if (width == 32 && __builtin_cpu_supports("avx2")) fn = scan32;
#endif
  if (width == 16) fn = scan16;
  if (!fn) return false;
  *ran = true;
  if (window.empty() || fps.empty()) return false;
  for (const auto& f : fps)
    if (f.len == 0 || f.len > kMaxFilterLen) return scanMiningHashRolling(window, fps);
  const Plan plan = makePlan(fps);
  return fn(reinterpret_cast<const unsigned char*>(window.data()), window.size(), plan);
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

}  // namespace ravo::inv
