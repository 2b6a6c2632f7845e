// ISO 9660 images: descriptors and the directory walk, then the members.
#include <cstdint>

#include "containers/iso9660.h"
#include "fuzz_opener.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ravo::fuzz::listAndRead(data, size, ".iso", ravo::containers::isoOpen);
  return 0;
}
