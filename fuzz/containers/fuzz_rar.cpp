// RAR archives, RAR 5 and RAR 4 headers: list, then read the stored members.
#include <cstdint>

#include "containers/rar.h"
#include "fuzz_opener.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ravo::fuzz::listAndRead(data, size, ".rar", ravo::containers::rarOpen);
  return 0;
}
