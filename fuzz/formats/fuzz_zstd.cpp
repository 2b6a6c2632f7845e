// The Zstandard decoder on whole inputs: frames, blocks and sequences, read
// out in small pieces as the tar reader does, and the one-call decoder on the
// same bytes, whose output must match wherever both succeed. At most 1 MiB
// is read from either: a few bytes can ask for hundreds of megabytes, and a
// target that writes them runs a few inputs a second under the sanitizers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formats/stream.h"
#include "formats/zstd.h"

namespace {
constexpr uint64_t kMaxOut = uint64_t{1} << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ravo::formats;
  auto in = ViewStream(std::string_view(reinterpret_cast<const char*>(data), size));
  auto s = zstdDecode(*in);
  std::string streamed;
  bool streamedWhole = false;
  if (s) {
    char buf[32 << 10];
    uint64_t total = 0;
    // Enough to pass several history wraps of a small window.
    while (total < kMaxOut) {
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

  constexpr size_t kCap = kMaxOut;
  std::vector<uint8_t> src(size + kZstdSlack);
  if (size) std::memcpy(src.data(), data, size);
  // Kept from one input to the next: its bytes need no clearing.
  static std::vector<uint8_t> out(kCap + kZstdSlack);
  auto n = zstdDecodeInto(std::span(src.data(), size), out.data(), kCap);
  if (n && *n > kCap) std::abort();
  if (n && streamedWhole && (streamed.size() != *n || std::memcmp(streamed.data(), out.data(), *n) != 0)) {
    std::abort();
  }
  return 0;
}
