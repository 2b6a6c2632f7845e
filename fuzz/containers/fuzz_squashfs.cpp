// The squashfs opener, and the AppImage opener over the same bytes behind a
// small ELF header, then the first members opened and read (at most a
// megabyte each). Inputs whose last byte is odd are read with blocks decoded
// ahead on helper threads, as a large image is. It is also built alone under
// ThreadSanitizer (RAVO_FUZZ_THREADS), which runs its saved inputs.
#include <cstdint>
#include <string>

#include "containers/appimage.h"
#include "containers/squashfs.h"
#include "fuzz_opener.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ravo::containers::testing::SetSquashfsAheadFrom(size > 0 && (data[size - 1] & 1) ? 0 : -1);
  ravo::fuzz::listAndRead(data, size, ".squashfs", ravo::containers::squashfsOpen);
  if (size > 0 && data[0] == 0x7f) {
    ravo::fuzz::listAndRead(data, size, ".appimage", ravo::containers::appImageOpen);
  }
  return 0;
}
