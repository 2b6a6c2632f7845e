// The ar package reader with its tar payloads.
#include <cstdint>

#include "fuzz_file.h"
#include "inv/formats/ar_deb.h"
#include "inv/member.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ravo::inv;
  // The member analysis has fuzz targets of its own; here the reader is fuzzed.
  testing::SetMemberHashOnly(true);
  auto f = ravo::fuzz::inputFile(data, size, ".deb");
  if (!f) return 0;
  Inventory inv;
  (void)unpackAr(inv, f, "x.deb");
  return 0;
}
