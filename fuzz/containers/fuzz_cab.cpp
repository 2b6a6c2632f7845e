// The cabinet opener over an open file, then its first members read (at most
// a megabyte each).
#include <cstdint>

#include "containers/cab.h"
#include "fuzz_opener.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ravo::fuzz::listAndRead(data, size, ".cab", ravo::containers::cabOpen);
  return 0;
}
