// The cpio "new" ASCII reader over a stream.
#include <cstdint>
#include <string_view>

#include "containers/cpio.h"
#include "formats/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ravo::inv;
  using namespace ravo::formats;
  using namespace ravo::containers;
  // The member analysis has fuzz targets of its own; here the reader is fuzzed.
  ravo::containers::testing::SetMemberHashOnly(true);
  auto s = ViewStream(std::string_view(reinterpret_cast<const char*>(data), size));
  Inventory inv;
  unpackCpio(inv, *s, "x.cpio");
  return 0;
}
