// Static libraries: ar archives, thin Mach-O objects, universal files.
#include <cstdint>

#include "containers/argeneric.h"
#include "fuzz_opener.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ravo::fuzz::listAndRead(data, size, ".a", ravo::containers::arGenericOpen);
  return 0;
}
