// The saved-image reader over an open file: the first byte picks plain mode
// (the rest as a tar) or one-pass mode (the rest gzip-compressed here first,
// so the tar structure inside is what gets fuzzed).
#include <zlib.h>

#include <cstdint>
#include <string>

#include "containers/image.h"
#include "containers/member.h"
#include "containers/unpack.h"
#include "fuzz_file.h"

namespace {

std::string gzip(const uint8_t* data, size_t size) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&z, size) + 64, '\0');
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ravo::inv;
  using namespace ravo::containers;
  testing::SetMemberHashOnly(true);
  if (size < 1) return 0;
  const bool gz = data[0] & 1;
  Inventory inv;
  Entry own;
  own.Path = gz ? "x.tar.gz" : "x.tar";
  inv.Entries.push_back(own);
  if (gz) {
    const std::string z = gzip(data + 1, size - 1);
    auto f = ravo::fuzz::inputFile(reinterpret_cast<const uint8_t*>(z.data()), z.size(), ".tar.gz");
    if (!f) return 0;
    (void)gzImageHint(*f);
    (void)unpackGzImage(inv, f, own.Path);
  } else {
    auto f = ravo::fuzz::inputFile(data + 1, size - 1, ".tar");
    if (!f) return 0;
    (void)looksLikeImage(*f);
    (void)unpackImage(inv, f, own.Path);
  }
  return 0;
}
