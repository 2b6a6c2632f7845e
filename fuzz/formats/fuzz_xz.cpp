// The xz and LZMA-alone containers as streams, read in odd pieces; the first
// byte picks the container. At most 4 MiB of output is read.
#include <cstdint>
#include <string>
#include <string_view>

#include "formats/xz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ravo::formats;
  if (size < 1) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  StreamPtr src = ViewStream(rest);
  StreamPtr s = (data[0] & 1) ? LzmaAloneReader(*src) : XzReader(*src);
  std::string buf(65521, '\0');
  int64_t total = 0;
  while (total < (int64_t{4} << 20)) {
    auto r = s->Read(buf.data(), buf.size());
    if (!r || *r == 0) break;
    total += static_cast<int64_t>(*r);
  }
  return 0;
}
