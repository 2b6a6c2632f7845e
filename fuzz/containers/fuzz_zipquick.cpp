// The quick way to zip members' data against libarchive's own reading: the
// two inventories of one zip must be the same, byte for byte. The input is a
// zip made here from the fuzz bytes (members split at '|', stored and
// deflated in turn) with a few bytes of it then damaged, so most inputs reach
// the members; with the first byte's high bit set the rest is the zip itself.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "containers/member.h"
#include "containers/unpack.h"
#include "fuzz_file.h"

namespace {

void le(std::string& out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::string deflateRaw(std::string_view in) {
  z_stream s{};
  if (deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&s, static_cast<uLong>(in.size())), '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

std::string makeZip(std::string_view body) {
  std::string zip, dir;
  uint16_t count = 0;
  size_t start = 0;
  while (start <= body.size() && count < 64) {
    size_t bar = body.find('|', start);
    if (bar == std::string_view::npos) bar = body.size();
    const std::string_view data = body.substr(start, bar - start);
    const std::string name = "m" + std::to_string(count);
    const uint16_t method = count % 2 ? 8 : 0;
    const std::string stored = method ? deflateRaw(data) : std::string(data);
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    const uint64_t offset = zip.size();
    // The fields the local header and the directory entry share: version
    // needed, flags, method, time, checksum, sizes and the name's length.
    auto shared = [&](std::string& out) {
      le(out, 20, 2);
      le(out, 0, 2);
      le(out, method, 2);
      le(out, 0, 4);
      le(out, crc, 4);
      le(out, stored.size(), 4);
      le(out, data.size(), 4);
      le(out, name.size(), 2);
    };
    std::string local;
    le(local, 0x04034b50, 4);
    shared(local);
    le(local, 0, 2);
    zip += local + name + stored;
    le(dir, 0x02014b50, 4);
    le(dir, 0x0314, 2);  // made on unix
    shared(dir);
    le(dir, 0, 6);
    le(dir, 0, 2);
    le(dir, uint64_t{0100644} << 16, 4);
    le(dir, offset, 4);
    dir += name;
    ++count;
    start = bar + 1;
  }
  const uint64_t dirAt = zip.size();
  zip += dir;
  le(zip, 0x06054b50, 4);
  le(zip, 0, 4);
  le(zip, count, 2);
  le(zip, count, 2);
  le(zip, dir.size(), 4);
  le(zip, dirAt, 4);
  le(zip, 0, 2);
  return zip;
}

std::string inventoryOf(const std::string& zip, bool quick) {
  using namespace ravo::inv;
  using namespace ravo::containers;
  testing::SetZipQuick(quick);
  auto f = ravo::fuzz::inputFile(reinterpret_cast<const uint8_t*>(zip.data()), zip.size(), ".zip");
  if (!f) return "";
  Inventory inv;
  Entry own;
  own.Path = "x.zip";
  inv.Entries.push_back(own);
  (void)unpackZip(inv, f, "x.zip");
  return inv.Encode();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ravo::containers::testing::SetMemberHashOnly(true);
  const auto zip = ravo::fuzz::damagedInput(data, size, [&](std::string_view body) { return makeZip(body); });
  if (!zip) return 0;
  ravo::fuzz::sameInventories(inventoryOf(*zip, false), inventoryOf(*zip, true), "libarchive");
  return 0;
}
