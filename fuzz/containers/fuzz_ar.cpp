// The ar package reader with its tar payloads.
#include <cstdint>

#include "containers/ar_deb.h"
#include "containers/member.h"
#include "fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ravo::inv;
  using namespace ravo::containers;
  // The member analysis has fuzz targets of its own; here the reader is fuzzed.
  testing::SetMemberHashOnly(true);
  auto f = ravo::fuzz::inputFile(data, size, ".deb");
  if (!f) return 0;
  // Inputs of odd size are read from memory, as a walk reads a package it
  // read whole.
  if (size % 2 == 1) std::const_pointer_cast<ravo::File>(f)->Hold({reinterpret_cast<const char*>(data), size});
  Inventory inv;
  (void)unpackAr(inv, f, "x.deb");
  return 0;
}
