// The tar reader over plain, gzip and bzip2 streams.
#include <cstdint>
#include <string_view>

#include "containers/unpack.h"
#include "formats/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ravo::inv;
  using namespace ravo::formats;
  using namespace ravo::containers;
  // The member analysis has fuzz targets of its own; here the reader is fuzzed.
  ravo::containers::testing::SetMemberHashOnly(true);
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Inventory inv;
  Budget budget;
  auto raw = ViewStream(in);
  if (size >= 2 && data[0] == 0x1f && data[1] == 0x8b) {
    auto gz = GzipReader(*raw);
    if (gz) readTarStream(inv, **gz, "x.tgz", budget);
  } else if (size >= 3 && in.substr(0, 3) == "BZh") {
    auto bz = Bzip2Reader(*raw);
    readTarStream(inv, *bz, "x.tbz2", budget);
  } else {
    readTarStream(inv, *raw, "x.tar", budget);
  }
  return 0;
}
