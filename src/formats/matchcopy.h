// The match copies the LZ77-family decoders share: wide copies that may run
// up to 15 bytes past their end, so callers keep that much slack in their
// output buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ravo::formats {

// Copies len bytes from src to dst in 16-byte steps; may write up to 15 bytes
// past dst + len and read as far past src + len.
inline void wideCopy(uint8_t* dst, const uint8_t* src, size_t len) {
  uint8_t* const end = dst + len;
  do {
    std::memcpy(dst, src, 16);
    dst += 16;
    src += 16;
  } while (dst < end);
}

// Copies a match of len bytes from off bytes back, repeating bytes when the
// two overlap; may write up to 15 bytes past the end. Offsets below 8 first
// spread the pattern so that the rest moves in 8-byte steps.
inline void copyMatch(uint8_t* d, size_t off, size_t len) {
  uint8_t* const end = d + len;
  if (off >= 16) {
    wideCopy(d, d - off, len);
    return;
  }
  if (off == 1 && len > 64) {
    std::memset(d, d[-1], len);
    return;
  }
  const uint8_t* s = d - off;
  if (off < 8) {
    static constexpr uint8_t kAhead[8] = {0, 1, 2, 1, 4, 4, 4, 4};
    static constexpr uint8_t kBack[8] = {8, 8, 8, 7, 8, 9, 10, 11};
    d[0] = s[0];
    d[1] = s[1];
    d[2] = s[2];
    d[3] = s[3];
    s += kAhead[off];
    std::memcpy(d + 4, s, 4);
    s -= kBack[off];
    s += 8;
    d += 8;
  }
  // Now s is at least 8 bytes behind d.
  while (d < end) {
    std::memcpy(d, s, 8);
    d += 8;
    s += 8;
  }
}

}  // namespace ravo::formats
