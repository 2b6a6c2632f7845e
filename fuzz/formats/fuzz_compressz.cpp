// The Unix compress decoder as a stream, read in odd pieces; at most 4 MiB
// of output is read.
#include <cstdint>
#include <string>
#include <string_view>

#include "formats/compressz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ravo::formats;
  StreamPtr src = ViewStream(std::string_view(reinterpret_cast<const char*>(data), size));
  auto s = dotZStream(*src);
  if (!s) return 0;
  std::string buf(40009, '\0');
  int64_t total = 0;
  while (total < (int64_t{4} << 20)) {
    auto r = (*s)->Read(buf.data(), buf.size());
    if (!r || *r == 0) break;
    total += static_cast<int64_t>(*r);
  }
  return 0;
}
