// XXH32 and XXH64 as their specification gives them: four lanes over stripes
// of 16 (32) bytes, then the tail in 8-, 4- and 1-byte steps, then the
// avalanche.
#include "formats/xxhash.h"

#include <bit>
#include <cstring>

namespace ravo::formats {

namespace {

// Both hashers work the same way: reset() derives four lanes from the seed, update() mixes each
// complete stripe into them and keeps the remainder in buf_, and digest() combines lanes, total
// length and remainder. How the input is split between update() calls does not change the result.
// digest() alters no member, so more input may follow it.
constexpr uint32_t kP32_1 = 2654435761u, kP32_2 = 2246822519u, kP32_3 = 3266489917u, kP32_4 = 668265263u,
                   kP32_5 = 374761393u;
constexpr uint64_t kP64_1 = 11400714785074694791ull, kP64_2 = 14029467366897019727ull,
                   kP64_3 = 1609587929392839161ull, kP64_4 = 9650029242287828579ull,
                   kP64_5 = 2870177450012600261ull;

// memcpy allows an unaligned p, and the swap makes big-endian machines read the same little-endian
// value, so digests agree across platforms.
inline uint32_t rd32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}
inline uint64_t rd64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

inline uint32_t round32(uint32_t acc, uint32_t in) { return std::rotl(acc + in * kP32_2, 13) * kP32_1; }
inline uint64_t round64(uint64_t acc, uint64_t in) { return std::rotl(acc + in * kP64_2, 31) * kP64_1; }
inline uint64_t merge64(uint64_t acc, uint64_t v) { return (acc ^ round64(0, v)) * kP64_1 + kP64_4; }

}  // namespace

// buf_ keeps its old bytes; with held_ at 0 none of them is read.
void Xxh32::reset(uint32_t seed) {
  seed_ = seed;
  v_[0] = seed + kP32_1 + kP32_2;
  v_[1] = seed + kP32_2;
  v_[2] = seed;
  v_[3] = seed - kP32_1;
  total_ = 0;
  held_ = 0;
}

// On return held_ is always below 16. With 10 bytes held, 4 more are just stored (14); 5 more then
// complete a stripe with 2 and leave 3 held.
void Xxh32::update(const uint8_t* p, size_t n) {
  total_ += n;
  if (held_ + n < 16) {
    // An empty piece may come with a null p, which memcpy must not be given.
    if (n) std::memcpy(buf_ + held_, p, n);
    held_ += n;
    return;
  }
  if (held_) {
    const size_t k = 16 - held_;
    std::memcpy(buf_ + held_, p, k);
    for (int i = 0; i < 4; ++i) v_[i] = round32(v_[i], rd32(buf_ + 4 * i));
    p += k;
    n -= k;
    held_ = 0;
  }
  // Whole stripes are read straight from the caller's memory, without passing through buf_.
  uint32_t a = v_[0], b = v_[1], c = v_[2], d = v_[3];
  for (; n >= 16; p += 16, n -= 16) {
    a = round32(a, rd32(p));
    b = round32(b, rd32(p + 4));
    c = round32(c, rd32(p + 8));
    d = round32(d, rd32(p + 12));
  }
  v_[0] = a, v_[1] = b, v_[2] = c, v_[3] = d;
  if (n) std::memcpy(buf_, p, n);
  held_ = n;
}

uint32_t Xxh32::digest() const {
  // The test uses total_, not held_: after exactly 16 bytes nothing is held, yet the lanes carry
  // the input.
  uint32_t h = total_ >= 16 ? std::rotl(v_[0], 1) + std::rotl(v_[1], 7) + std::rotl(v_[2], 12) + std::rotl(v_[3], 18)
                            : seed_ + kP32_5;
  // The length enters modulo 2^32, while the 64-bit total_ keeps the test above right past 4 GiB.
  h += static_cast<uint32_t>(total_);
  const uint8_t* p = buf_;
  size_t n = held_;
  for (; n >= 4; p += 4, n -= 4) h = std::rotl(h + rd32(p) * kP32_3, 17) * kP32_4;
  for (; n > 0; ++p, --n) h = std::rotl(h + *p * kP32_5, 11) * kP32_1;
  h ^= h >> 15;
  h *= kP32_2;
  h ^= h >> 13;
  h *= kP32_3;
  h ^= h >> 16;
  return h;
}

uint32_t Xxh32::Of(const uint8_t* p, size_t n, uint32_t seed) {
  Xxh32 x(seed);
  x.update(p, n);
  return x.digest();
}

void Xxh64::reset(uint64_t seed) {
  seed_ = seed;
  v_[0] = seed + kP64_1 + kP64_2;
  v_[1] = seed + kP64_2;
  v_[2] = seed;
  v_[3] = seed - kP64_1;
  total_ = 0;
  held_ = 0;
}

// As Xxh32::update, with 32-byte stripes, so held_ ends below 32.
void Xxh64::update(const uint8_t* p, size_t n) {
  total_ += n;
  if (held_ + n < 32) {
    if (n) std::memcpy(buf_ + held_, p, n);
    held_ += n;
    return;
  }
  if (held_) {
    const size_t k = 32 - held_;
    std::memcpy(buf_ + held_, p, k);
    for (int i = 0; i < 4; ++i) v_[i] = round64(v_[i], rd64(buf_ + 8 * i));
    p += k;
    n -= k;
    held_ = 0;
  }
  uint64_t a = v_[0], b = v_[1], c = v_[2], d = v_[3];
  for (; n >= 32; p += 32, n -= 32) {
    a = round64(a, rd64(p));
    b = round64(b, rd64(p + 8));
    c = round64(c, rd64(p + 16));
    d = round64(d, rd64(p + 24));
  }
  v_[0] = a, v_[1] = b, v_[2] = c, v_[3] = d;
  if (n) std::memcpy(buf_, p, n);
  held_ = n;
}

uint64_t Xxh64::digest() const {
  uint64_t h;
  if (total_ >= 32) {
    h = std::rotl(v_[0], 1) + std::rotl(v_[1], 7) + std::rotl(v_[2], 12) + std::rotl(v_[3], 18);
    // Unlike XXH32, every lane is mixed in a second time.
    for (int i = 0; i < 4; ++i) h = merge64(h, v_[i]);
  } else {
    h = seed_ + kP64_5;
  }
  h += total_;
  const uint8_t* p = buf_;
  size_t n = held_;
  for (; n >= 8; p += 8, n -= 8) h = std::rotl(h ^ round64(0, rd64(p)), 27) * kP64_1 + kP64_4;
  // Fewer than 8 bytes remain, so one 4-byte step is enough: 31 held bytes go as 8+8+8, 4, then
  // three single bytes.
  if (n >= 4) {
    h = std::rotl(h ^ (uint64_t{rd32(p)} * kP64_1), 23) * kP64_2 + kP64_3;
    p += 4;
    n -= 4;
  }
  for (; n > 0; ++p, --n) h = std::rotl(h ^ (*p * kP64_5), 11) * kP64_1;
  h ^= h >> 33;
  h *= kP64_2;
  h ^= h >> 29;
  h *= kP64_3;
  h ^= h >> 32;
  return h;
}

// The hasher is local, so calls share no state.
uint64_t Xxh64::Of(const uint8_t* p, size_t n, uint64_t seed) {
  Xxh64 x(seed);
  x.update(p, n);
  return x.digest();
}

}  // namespace ravo::formats
