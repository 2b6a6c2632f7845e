// The compound file opener over an open file, then its first streams read
// (at most a megabyte each).
#include <cstdint>

#include "fuzz_opener.h"
#include "containers/cfb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ravo::fuzz::listAndRead(data, size, ".msi", ravo::containers::cfbOpen);
  return 0;
}
