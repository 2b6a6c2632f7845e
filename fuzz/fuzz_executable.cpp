// The executable readers: ReadBinary (PE, ELF, Mach-O thin and universal, then
// the managed-code readers), HiddenCode and SignedFromFile over the same bytes.
#include <cstdint>
#include <string_view>

#include "inv/detect/binary.h"
#include "inv/detect/hiddencode.h"
#include "inv/detect/sign.h"
#include "util/readerat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ravo;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  BytesAt src(bytes);
  inv::ReadBinary(src, static_cast<int64_t>(size));
  inv::HiddenCode(src);
  inv::SignedFromFile(src);
  return 0;
}
