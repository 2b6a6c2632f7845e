// The quick way to a small gzip file (inflated whole with libdeflate) against
// the streamed reading with zlib: the two inventories of one file must be the
// same, byte for byte. The input is gzipped here (with a header CRC when the
// first byte's bit 3 is set) and then a few bytes of the result are damaged,
// so most inputs reach the inflation; with the first byte's high bit set the
// rest is the gzip file itself.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_file.h"
#include "inv/member.h"
#include "inv/unpack.h"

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
  testing::SetGzipQuick(quick);
  auto f = ravo::fuzz::inputFile(reinterpret_cast<const uint8_t*>(gz.data()), gz.size(), ".gz");
  if (!f) return "";
  Inventory inv;
  Entry own;
  own.Path = "x.gz";
  own.Format = "GZIP";
  inv.Entries.push_back(own);
  {
    MemberBatch batch(inv);  // as unpack has one
    (void)unpackTar(inv, f, "x.gz", true);
  }
  return inv.Encode();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ravo::inv::testing::SetMemberHashOnly(true);
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string gz;
  if (data[0] & 0x80) {
    gz = std::string(in.substr(1));
  } else {
    // Up to seven damaged bytes: (position u16, xor u8) each, then the body.
    const size_t damages = data[0] & 7;
    const size_t head = 1 + 3 * damages;
    if (size < head) return 0;
    gz = gzip(in.substr(head), (data[0] & 8) != 0);
    for (size_t k = 0; k < damages && !gz.empty(); ++k) {
      const size_t at = (data[1 + 3 * k] | (size_t{data[2 + 3 * k]} << 8)) % gz.size();
      gz[at] = static_cast<char>(gz[at] ^ data[3 + 3 * k]);
    }
  }
  const std::string slow = inventoryOf(gz, false);
  const std::string quick = inventoryOf(gz, true);
  if (slow != quick) {
    std::fprintf(stderr, "the quick way changed the inventory:\n--- streamed\n%s\n--- quick\n%s\n", slow.c_str(),
                 quick.c_str());
    std::abort();
  }
  return 0;
}
