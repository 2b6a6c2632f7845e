// Raw bytes: which bytes of a file or member the capability scanner never
// reads, and the note for them when they are not decoded.
#include "containers/rawbytes.h"

#include <algorithm>
#include <cstring>

#include "containers/ar_deb.h"
#include "detect/capscan.h"
#include "formats/rpm.h"
#include "util/bytereader.h"

namespace ravo::containers {

using namespace ravo::formats;
using namespace ravo::detect;

namespace {

bool startsWith(std::string_view s, std::string_view magic) { return s.substr(0, magic.size()) == magic; }

// An ar archive's members are walked through their headers up to this many:
// a package holds a handful, and a static library, whose members are never
// compressed, is not walked further than that.
constexpr int kArMembersWalked = 64;
// Bytes of a member's data read to test it for a compressed magic.
constexpr size_t kMagicBytes = 16;


// The data areas of an ar archive's members that begin with a compressed
// magic.
std::vector<std::pair<int64_t, int64_t>> arCompressedMembers(const ReaderAt& at) {
  std::vector<std::pair<int64_t, int64_t>> areas;
  std::string header, data;
  int64_t off = 8;
  for (int i = 0; i < kArMembersWalked; ++i) {
    if (!at.readAt(off, kArHeaderSize, &header) || header.size() != kArHeaderSize) break;
    const int64_t size = arHeaderSize(header);
    const int64_t from = off + static_cast<int64_t>(kArHeaderSize);
    if (size < 0 || size > at.size() - from) break;
    if (!at.readAt(from, static_cast<size_t>(std::min<int64_t>(size, kMagicBytes)), &data)) break;
    if (!compressedMagic(data).empty()) areas.emplace_back(from, from + size);
    off = from + size + (size & 1);
  }
  return areas;
}

// A zip archive's directory: the end record is looked for in the last
// 64 KiB and 22 bytes, the directory itself is read whole up to 64 MiB, and
// at most the end record's count of entries (under 65,535) is walked.
constexpr int64_t kZipTail = 65557;
constexpr int64_t kZipDirectoryMost = int64_t{64} << 20;
constexpr size_t kZipEntry = 46;
constexpr size_t kZipLocal = 30;

uint32_t le16(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8;
}
uint32_t le32(std::string_view b, size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

// The data areas of a zip archive's members that are stored compressed
// (any method but 0, "stored"), from its central directory and each one's
// local header. An archive whose directory does not read, or that needs
// zip64 records, gives none: it is scanned as any file.
std::vector<std::pair<int64_t, int64_t>> zipCompressedMembers(const ReaderAt& at) {
  std::vector<std::pair<int64_t, int64_t>> areas;
  const int64_t size = at.size();
  if (size < 22) return areas;
  const int64_t tailFrom = std::max<int64_t>(0, size - kZipTail);
  std::string tail;
  if (!at.readAt(tailFrom, static_cast<size_t>(size - tailFrom), &tail)) return areas;
  const size_t end = tail.rfind(std::string_view("PK\x05\x06", 4));
  if (end == std::string::npos || tail.size() - end < 22) return areas;
  const uint32_t entries = le16(tail, end + 10);
  const int64_t dirSize = le32(tail, end + 12);
  const int64_t dirAt = le32(tail, end + 16);
  if (entries == 0xffff || dirAt == 0xffffffff || dirSize > kZipDirectoryMost || dirAt > size - dirSize) return areas;
  std::string dir, local;
  if (!at.readAt(dirAt, static_cast<size_t>(dirSize), &dir) || static_cast<int64_t>(dir.size()) != dirSize) return areas;
  size_t pos = 0;
  for (uint32_t i = 0; i < entries && dir.size() - pos >= kZipEntry; ++i) {
    if (std::string_view(dir).substr(pos, 4) != std::string_view("PK\x01\x02", 4)) break;
    const uint32_t method = le16(dir, pos + 10);
    const int64_t packed = le32(dir, pos + 20);
    const size_t names = le16(dir, pos + 28) + le16(dir, pos + 30) + le16(dir, pos + 32);
    const int64_t localAt = le32(dir, pos + 42);
    pos += kZipEntry + names;
    if (pos > dir.size() || packed == 0xffffffff || localAt == 0xffffffff) break;
    if (method == 0 || packed == 0 || localAt > size - static_cast<int64_t>(kZipLocal)) continue;
    if (!at.readAt(localAt, kZipLocal, &local) || local.size() != kZipLocal ||
        std::string_view(local).substr(0, 4) != std::string_view("PK\x03\x04", 4)) {
      continue;
    }
    const int64_t from = localAt + static_cast<int64_t>(kZipLocal) + le16(local, 26) + le16(local, 28);
    if (from >= size) continue;
    areas.emplace_back(from, std::min(size, from + packed));
  }
  // Kept sorted and apart, as the scrub walks them.
  std::sort(areas.begin(), areas.end());
  std::vector<std::pair<int64_t, int64_t>> joined;
  for (const auto& a : areas) {
    if (!joined.empty() && a.first <= joined.back().second) {
      joined.back().second = std::max(joined.back().second, a.second);
    } else {
      joined.push_back(a);
    }
  }
  return joined;
}

}  // namespace

std::string_view compressedMagic(std::string_view h) {
  const auto at = [&](size_t i) { return static_cast<unsigned char>(h[i]); };
  if (h.size() >= 3 && at(0) == 0x1f && at(1) == 0x8b && at(2) == 8) return "gzip";
  // Unix compress: the third byte gives the largest code width, 9 to 16 bits.
  if (h.size() >= 3 && at(0) == 0x1f && at(1) == 0x9d && (at(2) & 0x1f) >= 9 && (at(2) & 0x1f) <= 16) {
    return "compress";
  }
  // bzip2: the level, then a block's magic or the end-of-stream one.
  if (h.size() >= 10 && startsWith(h, "BZh") && at(3) >= '1' && at(3) <= '9' &&
      (h.substr(4, 6) == "\x31\x41\x59\x26\x53\x59" || h.substr(4, 6) == "\x17\x72\x45\x38\x50\x90")) {
    return "bzip2";
  }
  if (startsWith(h, std::string_view("\xfd" "7zXZ\0", 6))) return "xz";
  if (startsWith(h, "\x28\xb5\x2f\xfd")) return "zstd";
  if (startsWith(h, "\x04\x22\x4d\x18")) return "lz4";
  if (startsWith(h, "7z\xbc\xaf\x27\x1c")) return "7z";
  // lzma alone: the usual properties byte, a dictionary size in whole 64 KiB,
  // and an unpacked size that is unknown (all ones) or below 2^56.
  if (h.size() >= 13 && at(0) == 0x5d && at(1) == 0 && at(2) == 0 &&
      (at(12) == 0 || h.substr(5, 8) == "\xff\xff\xff\xff\xff\xff\xff\xff")) {
    return "lzma";
  }
  return {};
}

RawBytes RawBytes::Of(std::string_view head, const ReaderAt* at) {
  RawBytes r;
  if (const std::string_view comp = compressedMagic(head); !comp.empty()) {
    r.areas_.emplace_back(0, kEnd);
    r.note_ = "a " + std::string(comp) + " stream this run did not unpack, so nothing in it was checked";
    return r;
  }
  if (startsWith(head, "\xed\xab\xee\xdb")) {
    Result<int64_t> payload = at ? rpmPayloadOffset(*at) : Result<int64_t>(int64_t{0});
    if (!payload) return r;  // not walked: read as any file
    r.areas_.emplace_back(*payload, kEnd);
    r.note_ = "an rpm payload this run did not unpack, so nothing in it was checked";
    return r;
  }
  if (startsWith(head, std::string_view("PK\x03\x04", 4))) {
    // A streamed member's archive is not at hand: scanned as any file.
    if (at) r.areas_ = zipCompressedMembers(*at);
    if (!r.areas_.empty()) {
      r.note_ = "a zip archive this run did not unpack, so nothing in its compressed members was checked";
    }
    return r;
  }
  if (startsWith(head, "!<arch>\n")) {
    // Without the archive at hand, a package's members are raw as a whole.
    if (at) {
      r.areas_ = arCompressedMembers(*at);
    } else if (startsWith(head.substr(8), "debian-binary")) {
      r.areas_.emplace_back(0, kEnd);
    }
    if (!r.areas_.empty()) {
      r.note_ = "an ar package this run did not unpack, so nothing in its compressed members was checked";
    }
  }
  return r;
}

void RawBytes::Write(CapScanner& sc, std::string_view piece, int64_t off, size_t carried, bool held) const {
  if (areas_.empty()) {
    sc.Write(piece, carried, held);
    return;
  }
  const int64_t end = off + static_cast<int64_t>(piece.size());
  int64_t pos = off;
  // Carried bytes count only back to the end of the last area before them.
  bool areaBefore = false;
  int64_t after = 0;
  const auto write = [&](int64_t to) {
    size_t c = 0;
    if (pos == off) c = areaBefore ? static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(carried), pos - after)) : carried;
    sc.Write(piece.substr(static_cast<size_t>(pos - off), static_cast<size_t>(to - pos)), c, held);
  };
  for (const auto& [from, to] : areas_) {
    if (to <= pos) {
      areaBefore = true;
      after = to;
      continue;
    }
    if (from >= end) break;
    if (from > pos) write(from);
    areaBefore = true;
    after = to;
    pos = std::max(pos, to);
    if (pos >= end) return;
  }
  if (pos < end) write(end);
}

}  // namespace ravo::containers
