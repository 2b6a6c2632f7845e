// GNU translation catalogs.
#include "detect/mo.h"

#include <cstdint>

namespace ravo::detect {

bool validMO(std::string_view d) {
  const uint64_t size = d.size();
  if (size < 28) return false;
  bool little;
  if (d.substr(0, 4) == "\xDE\x12\x04\x95") {
    little = true;
  } else if (d.substr(0, 4) == "\x95\x04\x12\xDE") {
    little = false;
  } else {
    return false;
  }
  auto u32 = [&](uint64_t at) {
    uint64_t v = 0;
    for (size_t i = 0; i < 4; ++i) {
      // The most significant byte is taken first, which is the one at offset 3 in a little-endian
      // file.
      const uint64_t b = static_cast<uint8_t>(d[at + (little ? 3 - i : i)]);
      v = v << 8 | b;
    }
    return v;
  };
  const uint64_t n = u32(8);
  if (n == 0) return true;
  for (const uint64_t table : {u32(12), u32(16)}) {
    // This must pass before the loop, since u32 checks no bounds itself. Two strings with a table
    // at 28 need at least 44 bytes.
    if (table > size || table + 8 * n > size) return false;
    for (uint64_t i = 0; i < n; ++i) {
      const uint64_t len = u32(table + 8 * i), off = u32(table + 8 * i + 4);
      if (off + len > size) return false;
    }
  }
  return true;
}

}  // namespace ravo::detect
