// AppImage programs: the ELF part's end, then the squashfs image after it.
#include "containers/appimage.h"

#include <fmt/format.h>

#include <cstring>
#include <string>

#include "containers/squashfs.h"
#include "util/bytereader.h"

namespace ravo::containers {

namespace {

constexpr size_t kSqfsSuper = 96;
// The search reads the file in pieces of this size.
constexpr size_t kScanPiece = size_t{1} << 20;

// Where the section header table ends: the ELF part's end as the runtime
// writes it. 0 when the table ends past the file or the sum overflows.
Result<int64_t> elfImageEnd(const File& f) {
  char head[64];
  auto got = f.ReadAt(head, sizeof head, 0);
  if (!got) return got.error();
  const Error notElf("appimage: not an ELF file");
  if (*got < 6 || std::memcmp(head, "\x7f" "ELF", 4) != 0) return notElf;
  const uint8_t cls = static_cast<uint8_t>(head[4]);
  const uint8_t data = static_cast<uint8_t>(head[5]);
  if (data != 1 && data != 2) return notElf;
  const bool big = data == 2;
  ByteReader r(std::string_view(head, *got));
  auto u16 = [&](size_t at) {
    r.seek(at);
    return uint64_t{big ? r.u16be() : r.u16le()};
  };
  uint64_t off = 0, entSize = 0, count = 0;
  if (cls == 1 && *got >= 52) {
    r.seek(32);
    off = big ? r.u32be() : r.u32le();
    entSize = u16(46);
    count = u16(48);
  } else if (cls == 2 && *got >= 64) {
    r.seek(40);
    off = big ? r.u64be() : r.u64le();
    entSize = u16(58);
    count = u16(60);
  } else {
    return notElf;
  }
  const uint64_t table = entSize * count;  // at most 2^32
  if (off > static_cast<uint64_t>(f.size()) || table > static_cast<uint64_t>(f.size()) - off) return 0;
  return static_cast<int64_t>(off + table);
}

// Whether the bytes at p (at least kSqfsSuper of them) open a squashfs
// superblock with a sound block size.
bool looksLikeSuper(const unsigned char* p) {
  if (std::memcmp(p, "hsqs", 4) != 0) return false;
  const uint32_t blockSize = uint32_t{p[12]} | (uint32_t{p[13]} << 8) | (uint32_t{p[14]} << 16) |
                             (uint32_t{p[15]} << 24);
  const uint32_t log = uint32_t{p[22]} | (uint32_t{p[23]} << 8);
  return log >= 12 && log <= 20 && blockSize == (uint32_t{1} << log);
}

}  // namespace

Result<int64_t> appImageSquashfsOffset(const File& f) {
  auto end = elfImageEnd(f);
  if (!end) return end.error();
  const int64_t size = f.size();
  const Error none("appimage: no squashfs image found");
  unsigned char super[kSqfsSuper];
  auto candidate = [&](int64_t at) -> Result<bool> {
    if (at < 0 || size - at < static_cast<int64_t>(kSqfsSuper)) return false;
    auto got = f.ReadAt(super, sizeof super, at);
    if (!got) return got.error();
    return *got == sizeof super && looksLikeSuper(super);
  };
  auto first = candidate(*end);
  if (!first) return first.error();
  if (*first) return *end;

  // Every 4-aligned position from there, read in pieces that overlap by a
  // superblock so a candidate near a piece's end is seen whole.
  std::string buf(kScanPiece + kSqfsSuper, '\0');
  int64_t from = (*end + 3) & ~int64_t{3};
  while (size - from >= static_cast<int64_t>(kSqfsSuper)) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size - from));
    auto got = f.ReadAt(buf.data(), want, from);
    if (!got) return got.error();
    if (*got < kSqfsSuper) break;
    const auto* p = reinterpret_cast<const unsigned char*>(buf.data());
    const size_t last = *got - kSqfsSuper;  // the last start whose superblock is in the piece
    for (size_t i = 0; i <= last; i += 4) {
      if (p[i] == 'h' && looksLikeSuper(p + i)) return from + static_cast<int64_t>(i);
    }
    from += static_cast<int64_t>((last / 4 + 1) * 4);
  }
  return none;
}

Result<Listing> appImageOpen(std::shared_ptr<const File> f) {
  const int64_t size = f->size();
  if (size > kAppImageMax) {
    return Error(fmt::format("appimage: {} byte file exceeds {} byte bound", size, kAppImageMax));
  }
  auto at = appImageSquashfsOffset(*f);
  if (!at) return at.error();
  return squashfsAt(std::move(f), *at, size - *at);
}

}  // namespace ravo::containers
