// Browser extension packages: the Cr24 header, the zip search, the zip behind it.
#include <cstdint>

#include "containers/crx.h"
#include "fuzz_opener.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ravo::fuzz::listAndRead(data, size, ".crx", ravo::containers::crxOpen);
  return 0;
}
