// The walk through an RPM file's headers to its payload, and the payload.
#include <cstdint>

#include "containers/unpack.h"
#include "formats/rpm.h"
#include "fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ravo::inv;
  using namespace ravo::formats;
  using namespace ravo::containers;
  // The member analysis has fuzz targets of its own; here the reader is fuzzed.
  ravo::containers::testing::SetMemberHashOnly(true);
  auto f = ravo::fuzz::inputFile(data, size, ".rpm");
  if (!f) return 0;
  (void)rpmPayloadOffset(*f);
  Inventory inv;
  (void)unpackRpm(inv, f, "x.rpm");
  return 0;
}
