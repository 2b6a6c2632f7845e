// The LZ4 decoder on whole inputs: frames and blocks, read out in small
// pieces as the tar reader does; at most 1 MiB of output is read, so that a
// few bytes that ask for a thousand times more do not spend the run.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "formats/lz4.h"
#include "formats/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ravo::formats;
  auto in = ViewStream(std::string_view(reinterpret_cast<const char*>(data), size));
  auto s = lz4DecodeFrame(*in);
  if (!s) return 0;
  char buf[32 << 10];
  uint64_t total = 0;
  while (total < (uint64_t{1} << 20)) {
    auto r = (*s)->Read(buf, sizeof buf);
    if (!r || *r == 0) break;
    total += *r;
  }
  if (total > lz4OutputLimit(size)) std::abort();
  return 0;
}
