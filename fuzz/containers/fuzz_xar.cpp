// xar archives: header, table of contents (expat), members from the heap.
#include <cstdint>

#include "containers/xar.h"
#include "fuzz_opener.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ravo::fuzz::listAndRead(data, size, ".xar", ravo::containers::xarOpen);
  return 0;
}
