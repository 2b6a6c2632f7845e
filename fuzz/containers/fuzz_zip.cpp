// The zip reader (libarchive, seekable) over an open file.
#include <cstdint>

#include "containers/unpack.h"
#include "fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ravo::inv;
  using namespace ravo::containers;
  // The member analysis has fuzz targets of its own; here the reader is fuzzed.
  testing::SetMemberHashOnly(true);
  auto f = ravo::fuzz::inputFile(data, size, ".zip");
  if (!f) return 0;
  Inventory inv;
  (void)unpackZip(inv, f, "x.zip");
  return 0;
}
