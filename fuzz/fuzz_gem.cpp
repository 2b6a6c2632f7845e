// gem packages: the outer tar, data.tar.gz and its members.
#include <cstdint>

#include "fuzz_opener.h"
#include "inv/formats/gem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ravo::fuzz::listAndRead(data, size, ".gem", ravo::inv::gemOpen);
  return 0;
}
