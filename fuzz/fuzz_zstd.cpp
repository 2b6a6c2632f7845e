// The Zstandard decoder on whole inputs: frames, blocks and sequences, read
// out in small pieces as the tar reader does.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "inv/formats/zstd.h"
#include "inv/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ravo::inv;
  auto in = ViewStream(std::string_view(reinterpret_cast<const char*>(data), size));
  auto s = zstdDecode(*in);
  if (!s) return 0;
  char buf[32 << 10];
  uint64_t total = 0;
  // Enough to pass a few history wraps; the cap alone allows far more.
  while (total < (uint64_t{64} << 20)) {
    auto r = (*s)->Read(buf, sizeof buf);
    if (!r || *r == 0) break;
    total += *r;
  }
  if (total > zstdOutputLimit(size)) std::abort();
  return 0;
}
