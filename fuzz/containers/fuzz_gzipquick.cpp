// The quick way to a small gzip file (inflated whole with libdeflate) against
// the streamed reading with zlib: the two inventories of one file must be the
// same, byte for byte. The input is gzipped here (with a header CRC when the
// first byte's bit 3 is set) and then a few bytes of the result are damaged,
// so most inputs reach the inflation; with the first byte's high bit set the
// rest is the gzip file itself.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "containers/member.h"
#include "containers/unpack.h"
#include "fuzz_file.h"

namespace {

std::string gzip(std::string_view in, bool headerCRC) {
  z_stream s{};
  if (deflateInit2(&s, 6, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  gz_header h{};
  h.hcrc = headerCRC ? 1 : 0;
  h.name = reinterpret_cast<Bytef*>(const_cast<char*>("m"));
  deflateSetHeader(&s, &h);
  std::string out(deflateBound(&s, static_cast<uLong>(in.size())) + 64, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

std::string inventoryOf(const std::string& gz, bool quick) {
  using namespace ravo::inv;
  using namespace ravo::containers;
  testing::SetGzipQuick(quick);
  auto f = ravo::fuzz::inputFile(reinterpret_cast<const uint8_t*>(gz.data()), gz.size(), ".gz");
  if (!f) return "";
  Inventory inv;
  Entry own;
  own.Path = "x.gz";
  own.Format = "GZIP";
  inv.Entries.push_back(own);
  // The quick way reads a gzip file of odd size from memory, as a walk
  // reads a file it read whole.
  if (quick && gz.size() % 2 == 1) std::const_pointer_cast<ravo::File>(f)->Hold(gz);
  {
    MemberBatch batch(inv);  // as unpack has one
    (void)unpackTar(inv, f, "x.gz", true);
  }
  return inv.Encode();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ravo::containers::testing::SetMemberHashOnly(true);
  const auto gz =
      ravo::fuzz::damagedInput(data, size, [&](std::string_view body) { return gzip(body, (data[0] & 8) != 0); });
  if (!gz) return 0;
  ravo::fuzz::sameInventories(inventoryOf(*gz, false), inventoryOf(*gz, true), "streamed");
  return 0;
}
