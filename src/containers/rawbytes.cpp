// Raw bytes: which bytes of a file or member the capability scanner never
// reads, and the note for them when they are not decoded.
#include "containers/rawbytes.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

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


using Areas = std::vector<std::pair<int64_t, int64_t>>;

// The raw areas of the compressed streams in [from, to) of at: their spans,
// and, when a stream cannot be told apart from what follows it (it has no
// end mark, or decodes to more than is decoded to find its end), everything
// from where it can no longer be told; *untold gets the note of a stream
// that does not read to its end or has none. What follows the point where
// a decoder refused a stream is no stream's, and is scanned. Without spans
// (or when the bytes cannot be read), the range whole.
void streamAreas(const ReaderAt& at, int64_t from, int64_t to, EndsFrom* how, Areas& areas, std::string* untold,
                 InflatedWhole* inflated = nullptr) {
  auto s = how ? FindPackedSpans(at, from, to, how) : Result<PackedSpans>(Error("not walked"));
  if (!s) {
    areas.emplace_back(from, to);
    return;
  }
  if (inflated) *inflated = std::move(s->inflated);
  areas.insert(areas.end(), s->spans.begin(), s->spans.end());
  if (s->undecoded) {
    // Not looked for: left raw, under the note of what was not unpacked.
    areas.emplace_back(s->end, to);
  } else if (s->damage) {
    if (!s->refused) areas.emplace_back(s->end, to);
    if (untold->empty()) {
      *untold = "a " + std::string(s->format) +
                " stream that could not be read to its end, so the rest was not checked: " + s->damage->what();
    }
  } else if (s->untold && untold->empty()) {
    *untold = "a " + std::string(s->format) +
              " stream has no end mark, so any bytes after it cannot be told apart and were not checked";
  }
}

// Sorted, with touching or overlapping areas joined.
Areas joined(Areas areas) {
  std::sort(areas.begin(), areas.end());
  Areas out;
  for (const auto& a : areas) {
    if (a.first >= a.second) continue;
    if (!out.empty() && a.first <= out.back().second) {
      out.back().second = std::max(out.back().second, a.second);
    } else {
      out.push_back(a);
    }
  }
  return out;
}

// The raw areas of an ar archive's members that begin with a compressed
// magic: their streams' spans within each body.
Areas arCompressedMembers(const ReaderAt& at, EndsFrom* how, std::string* untold) {
  Areas areas;
  std::string header, data;
  int64_t off = 8;
  for (int i = 0; i < kArMembersWalked; ++i) {
    if (!at.readAt(off, kArHeaderSize, &header) || header.size() != kArHeaderSize) break;
    const int64_t size = arHeaderSize(header);
    const int64_t from = off + static_cast<int64_t>(kArHeaderSize);
    if (size < 0 || size > at.size() - from) break;
    if (!at.readAt(from, static_cast<size_t>(std::min<int64_t>(size, kMagicBytes)), &data)) break;
    if (!compressedMagic(data).empty()) streamAreas(at, from, from + size, how, areas, untold);
    off = from + size + (size & 1);
  }
  return joined(std::move(areas));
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
  return joined(std::move(areas));
}

}  // namespace

bool RawBytes::Possible(std::string_view head) {
  return !compressedMagic(head).empty() || startsWith(head, "\xed\xab\xee\xdb") ||
         startsWith(head, std::string_view("PK\x03\x04", 4)) || startsWith(head, "!<arch>\n");
}

namespace {

// One budget and one way of finding ends for every stream of the file.
std::optional<EndsFrom> endsFrom(Spans spans) {
  if (spans == Spans::kNone) return std::nullopt;
  EndsFrom how;
  if (spans == Spans::kNoDecode) {
    how.decode = false;
    how.keepWhole = false;
  }
  return how;
}

}  // namespace

RawBytes RawBytes::Of(std::string_view head, const ReaderAt* at, Spans spans) {
  RawBytes r;
  std::optional<EndsFrom> how = endsFrom(spans);
  EndsFrom* const walk = how ? &*how : nullptr;
  if (const std::string_view comp = compressedMagic(head); !comp.empty()) {
    if (at && spans == Spans::kLater && (comp == "gzip" || comp == "bzip2")) {
      // The unpacking decodes it: its ends come from that decode (Settle).
      // Only a small gzip file is inflated now, whole, for the unpacking
      // to take.
      how->decode = false;
      how->probe = false;
      auto s = comp == "gzip" ? FindPackedSpans(*at, 0, at->size(), walk) : Result<PackedSpans>(Error("later"));
      if (s && s->inflated.bytes) {
        r.inflated_ = std::move(s->inflated);
        Areas areas(s->spans.begin(), s->spans.end());
        r.areas_ = joined(std::move(areas));
      } else {
        r.areas_.emplace_back(0, kEnd);
        r.pending_ = true;
      }
    } else if (at) {
      Areas areas;
      streamAreas(*at, 0, at->size(), walk, areas, &r.untold_, &r.inflated_);
      r.areas_ = joined(std::move(areas));
      if (!r.areas_.empty() && r.areas_.back().second >= at->size()) r.areas_.back().second = kEnd;
    } else {
      r.areas_.emplace_back(0, kEnd);
    }
    r.note_ = "a " + std::string(comp) + " stream this run did not unpack, so nothing in it was checked";
    return r;
  }
  if (startsWith(head, "\xed\xab\xee\xdb")) {
    if (!at) {
      r.areas_.emplace_back(0, kEnd);
    } else {
      // The headers are the package's own (its scripts live there); a
      // payload that is not compressed is read as they are.
      Result<int64_t> payload = rpmPayloadOffset(*at);
      if (!payload) return r;  // not walked: read as any file
      std::string magic;
      if (!at->readAt(*payload, kMagicBytes, &magic) || compressedMagic(magic).empty()) return r;
      Areas areas;
      streamAreas(*at, *payload, at->size(), walk, areas, &r.untold_);
      r.areas_ = joined(std::move(areas));
    }
    if (!r.areas_.empty()) r.note_ = "an rpm payload this run did not unpack, so nothing in it was checked";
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
      r.areas_ = arCompressedMembers(*at, walk, &r.untold_);
    } else if (startsWith(head.substr(8), "debian-binary")) {
      r.areas_.emplace_back(0, kEnd);
    }
    if (!r.areas_.empty()) {
      r.note_ = "an ar package this run did not unpack, so nothing in its compressed members was checked";
    }
  }
  return r;
}

void RawBytes::Settle(const ReaderAt& at, const StreamEnds* ends) {
  if (!pending_) return;
  pending_ = false;
  EndsFrom how;
  if (ends) {
    how.known = ends->at;
    how.left -= ends->drained;
    // What the unpacking met where it stopped stands: that stream is not
    // decoded again; but damage is looked at once more, within what is left
    // of the budget, to find where its decoder refused the bytes, so that a
    // line after a broken stream is read as text.
    if (ends->stop && !ends->damaged) {
      how.decode = false;
      how.stop = ends->stop;
    }
  }
  Areas areas;
  streamAreas(at, 0, at.size(), &how, areas, &untold_);
  areas_ = joined(std::move(areas));
  if (!areas_.empty() && areas_.back().second >= at.size()) areas_.back().second = kEnd;
}

void RawBytes::ScanOutside(CapScanner& sc, const ReaderAt& at) const {
  constexpr size_t kPiece = 256 << 10;
  const int64_t size = at.size();
  std::string piece;
  int64_t pos = 0;
  const auto scan = [&](int64_t to) {
    while (pos < to) {
      const auto n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kPiece), to - pos));
      if (!at.readAt(pos, n, &piece) || piece.empty()) {
        pos = to;
        return;
      }
      Write(sc, piece, pos, 0);
      pos += static_cast<int64_t>(piece.size());
    }
  };
  for (const auto& [from, to] : areas_) {
    if (from >= size) break;
    scan(from);
    pos = std::max(pos, to);
  }
  scan(size);
  sc.Flush();
}

void RawBytes::Write(CapScanner& sc, std::string_view piece, int64_t off, size_t carried, bool held) const {
  if (areas_.empty()) {
    sc.Write(piece, carried, held);
    return;
  }
  const int64_t end = off + static_cast<int64_t>(piece.size());
  int64_t pos = off;
  // The first area that ends after the piece's start; the one before it, if
  // any, is the last area before the piece.
  auto it = std::upper_bound(areas_.begin(), areas_.end(), off,
                             [](int64_t at, const std::pair<int64_t, int64_t>& a) { return at < a.second; });
  // Carried bytes count only back to the end of the last area before them.
  bool areaBefore = it != areas_.begin();
  int64_t after = areaBefore ? std::prev(it)->second : 0;
  const auto write = [&](int64_t to) {
    size_t c = 0;
    if (pos == off) c = areaBefore ? static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(carried), pos - after)) : carried;
    sc.Write(piece.substr(static_cast<size_t>(pos - off), static_cast<size_t>(to - pos)), c, held);
  };
  for (; it != areas_.end(); ++it) {
    const auto [from, to] = *it;
    if (from >= end) break;
    if (from > pos) write(from);
    areaBefore = true;
    after = to;
    pos = std::max(pos, to);
    if (pos >= end) return;
  }
  if (pos < end) write(end);
}

std::string RawBytes::Outside(std::string_view all) const {
  std::string out;
  int64_t pos = 0;
  const auto size = static_cast<int64_t>(all.size());
  for (const auto& [from, to] : areas_) {
    if (from >= size) break;
    if (from > pos) out.append(all.substr(static_cast<size_t>(pos), static_cast<size_t>(from - pos)));
    pos = std::max(pos, to);
  }
  if (pos < size) out.append(all.substr(static_cast<size_t>(pos)));
  return out;
}

}  // namespace ravo::containers
