// The Zstandard decoder on whole inputs: frames, blocks and sequences, read
// out in small pieces as the tar reader does, and the one-call decoder on the
// same bytes, whose output must match wherever both succeed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "inv/formats/zstd.h"
#include "inv/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ravo::inv;
  auto in = ViewStream(std::string_view(reinterpret_cast<const char*>(data), size));
  auto s = zstdDecode(*in);
  std::string streamed;
  bool streamedWhole = false;
  if (s) {
    char buf[32 << 10];
    uint64_t total = 0;
    // Enough to pass a few history wraps; the cap alone allows far more.
    while (total < (uint64_t{64} << 20)) {
      auto r = (*s)->Read(buf, sizeof buf);
      if (!r) break;
      if (*r == 0) {
        streamedWhole = true;
        break;
      }
      total += *r;
      if (streamed.size() < (size_t{1} << 20)) streamed.append(buf, *r);
    }
    if (total > zstdOutputLimit(size)) std::abort();
  }

  constexpr size_t kCap = size_t{1} << 20;
  std::vector<uint8_t> src(size + kZstdSlack);
  if (size) std::memcpy(src.data(), data, size);
  std::vector<uint8_t> out(kCap + kZstdSlack);
  auto n = zstdDecodeInto(std::span(src.data(), size), out.data(), kCap);
  if (n && *n > kCap) std::abort();
  if (n && streamedWhole && (streamed.size() != *n || std::memcmp(streamed.data(), out.data(), *n) != 0)) {
    std::abort();
  }
  return 0;
}
