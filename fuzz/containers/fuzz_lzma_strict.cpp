// The 7z reader's strict LZMA and LZMA2 decoders over bytes in memory. The
// first byte picks the coder, the next two the declared size (at most 1 MiB),
// the next five the coder's properties.
#include <cstdint>
#include <string_view>

#include "containers/sevenzip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ravo::inv;
  using namespace ravo::containers;
  if (size < 8) return 0;
  const uint64_t declared = (uint64_t{data[1]} | (uint64_t{data[2]} << 8)) << 4;
  const std::string_view props(reinterpret_cast<const char*>(data + 3), 5);
  const std::string_view rest(reinterpret_cast<const char*>(data + 8), size - 8);
  if (data[0] & 1) {
    (void)sevenzipLZMA2(props.substr(0, 1), rest, declared);
  } else {
    (void)sevenzipLZMA1(props, rest, declared);
  }
  return 0;
}
