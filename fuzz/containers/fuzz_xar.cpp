// xar archives: header, table of contents (expat), members from the heap.
#include <cstdint>

#include "fuzz_opener.h"
#include "containers/xar.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ravo::fuzz::listAndRead(data, size, ".xar", ravo::containers::xarOpen);
  return 0;
}
