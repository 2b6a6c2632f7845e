// The compound file opener over an open file, then its first streams read
// (at most a megabyte each).
#include <cstdint>

#include "containers/cfb.h"
#include "fuzz_opener.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ravo::fuzz::listAndRead(data, size, ".msi", ravo::containers::cfbOpen);
  return 0;
}
