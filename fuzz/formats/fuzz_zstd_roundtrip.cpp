// Bytes compressed by libzstd, at a level and with options the first bytes
// choose, must decode back to themselves.
#include <zstd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "formats/zstd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int level = 1 + data[0] % 19;
  const uint8_t opts = data[1];
  const std::string_view src(reinterpret_cast<const char*>(data + 2), size - 2);
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, opts & 1);
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, (opts >> 1) & 1);
  // A small window makes the decoder's history ring wrap.
  if (opts & 4) ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 10);
  if (opts & 8) ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1);
  std::vector<char> out(ZSTD_compressBound(src.size()));
  const size_t n = ZSTD_compress2(c, out.data(), out.size(), src.data(), src.size());
  ZSTD_freeCCtx(c);
  if (ZSTD_isError(n)) std::abort();
  auto got = ravo::formats::zstdDecodeAll(std::string_view(out.data(), n));
  if (!got || *got != src) std::abort();
  return 0;
}
