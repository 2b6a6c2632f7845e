// Bytes compressed by liblz4, with frame options the first bytes choose, must
// decode back to themselves.
#include <lz4frame.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "formats/lz4.h"

// The first byte gives the compression level, 0 to 12, and the bits of the second fill the frame
// header; the rest is the payload, which may be empty.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t opts = data[1];
  const std::string_view src(reinterpret_cast<const char*>(data + 2), size - 2);
  LZ4F_preferences_t prefs{};
  prefs.compressionLevel = data[0] % 13;
  // LZ4F_max64KB starts four consecutive sizes, so opts 6 gives 1 MiB blocks, linked through bit
  // 4.
  prefs.frameInfo.blockSizeID = static_cast<LZ4F_blockSizeID_t>(LZ4F_max64KB + (opts & 3));
  prefs.frameInfo.blockMode = (opts & 4) ? LZ4F_blockLinked : LZ4F_blockIndependent;
  prefs.frameInfo.blockChecksumFlag = (opts & 8) ? LZ4F_blockChecksumEnabled : LZ4F_noBlockChecksum;
  prefs.frameInfo.contentChecksumFlag = (opts & 16) ? LZ4F_contentChecksumEnabled : LZ4F_noContentChecksum;
  prefs.frameInfo.contentSize = (opts & 32) ? src.size() : 0;
  // The bound is taken with the same preferences, so lack of room cannot explain an error below.
  std::vector<char> out(LZ4F_compressFrameBound(src.size(), &prefs));
  const size_t n = LZ4F_compressFrame(out.data(), out.size(), src.data(), src.size(), &prefs);
  if (LZ4F_isError(n)) std::abort();
  auto got = ravo::formats::lz4DecodeAll(std::string_view(out.data(), n));
  if (!got || *got != src) std::abort();
  return 0;
}
