// Unpacking as a walk unpacks, member analysis on: each member is hashed,
// scanned and checked, and a member that is one compressed stream is decoded
// into a member of its own. The first byte picks the name the rest is
// unpacked under (a package, a tar under each compression, a zip, an RPM, a
// cpio archive, a lone compressed file); the bytes' magic may still pick
// another reader, as in a walk.
#include <cstdint>
#include <iterator>

#include "containers/unpack.h"
#include "fuzz_file.h"
#include "inv/inventory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ravo::inv;
  using namespace ravo::containers;
  static constexpr const char* kNames[] = {
      "x.deb",     "x.tar",     "x.tar.gz", "x.tar.bz2", "x.tar.xz", "x.tar.zst", "x.tar.lz4", "x.tar.lzma",
      "x.tar.Z",   "x.zip",     "x.jar",    "x.rpm",     "x.cpio",   "x.gz",      "x.bz2",     "x.xz",
      "x.zst",     "x.lz4",     "x.Z",
  };
  if (size < 1) return 0;
  const char* name = kNames[data[0] % std::size(kNames)];
  auto f = ravo::fuzz::inputFile(data + 1, size - 1, ".in");
  if (!f) return 0;
  // Inputs of even size are read from memory, as a walk reads a container it
  // read whole, so members lend the held bytes in place.
  if (size % 2 == 0) std::const_pointer_cast<ravo::File>(f)->Hold({reinterpret_cast<const char*>(data + 1), size - 1});
  Inventory inv;
  Entry own;
  own.Path = name;
  inv.Entries.push_back(own);
  (void)unpack(inv, f, name);
  return 0;
}
