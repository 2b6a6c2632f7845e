// Packed spans over any bytes: the first byte picks where the range starts
// (the bytes before it stand for a container's own), the rest is the range.
// The spans must be sorted, apart and inside the range, and the end inside it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "formats/packedspans.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ravo::formats;
  if (size < 1) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const int64_t from = std::min<int64_t>(data[0] % 16, static_cast<int64_t>(bytes.size()));
  const ravo::BytesAt at(bytes);
  auto s = FindPackedSpans(at, from, -1);
  if (!s) return 0;
  const auto to = static_cast<int64_t>(bytes.size());
  int64_t last = from;
  for (const auto& [a, b] : s->spans) {
    if (a < last || a >= b || b > to) std::abort();
    last = b;
  }
  if (s->end < from || s->end > to) std::abort();
  return 0;
}
