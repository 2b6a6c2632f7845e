// asar archives: header, JSON table of contents, members in place.
#include <cstdint>

#include "containers/asar.h"
#include "fuzz_opener.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ravo::fuzz::listAndRead(data, size, ".asar", ravo::containers::asarOpen);
  return 0;
}
