// Raw bytes: the parts of a file or member that are not its own text but
// another content packed into it: exactly the bytes a decoder takes as
// compressed data (formats/packedspans.h) of a compressed stream (gzip,
// bzip2, xz, lzma, zstd, lz4, compress, 7z), of the compressed members of an
// ar package and of an RPM payload, and the deflated members of a zip
// archive. Such bytes are hashed like any others but never given to the
// capability scanner: whatever markers they happen to hold are noise, and
// their powers come only from the decoded content (the members that
// unpacking records). Every other byte (a gzip header's name and comment,
// skippable frames, whatever follows the last stream) is scanned as text.
// What is not decoded carries the note of this file's areas, so it is never
// called read; bytes that cannot be told apart from a stream (one that does
// not read to its end, or has no end mark) stay raw and carry a note of
// their own whatever is decoded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/packedspans.h"
#include "formats/stream.h"
#include "util/readerat.h"

namespace ravo::detect {
class CapScanner;
}

namespace ravo::containers {

using detect::CapScanner;

// How the ends of the streams that only decoding tells (gzip, bzip2, lzma)
// are found when raw bytes are judged.
enum class Spans {
  kNone,      // not walked: a compressed stream is raw as a whole (only none() and note() are wanted)
  kDecode,    // decoded to find them, against one budget for the file (formats/packedspans.h)
  kNoDecode,  // not looked for: a run that does not unpack leaves such a stream's data raw
  // A gzip or bzip2 file the unpacking will decode: raw as a whole and
  // pending() until Settle takes the ends from that decode (a small gzip
  // file inflated whole at once is told at once, its content kept).
  kLater,
};

class RawBytes {
 public:
  // Nothing raw: every byte is scanned.
  RawBytes() = default;

  // Judged from the head (the first bytes, up to kHeadSize) and the bytes
  // read through at: a compressed stream's spans, an ar or RPM package's
  // compressed members and payload within their spans, a zip's deflated
  // members, the ends found as spans says. Without at (null) a compressed
  // stream and a Debian package are raw as a whole and a zip is scanned.
  static RawBytes Of(std::string_view head, const ReaderAt* at, Spans spans = Spans::kDecode);

  // Judged with Spans::kLater and not told yet: the areas are the whole
  // content until Settle.
  bool pending() const { return pending_; }

  // Tells a pending file's spans from at, taking the ends its unpacking's
  // decode noted (null: none, so they are decoded here, as kDecode does).
  void Settle(const ReaderAt& at, const formats::StreamEnds* ends);

  // Writes to the scanner the bytes of at outside the raw areas, reading
  // only those: the scan of a file whose areas were told after it was read.
  void ScanOutside(CapScanner& sc, const ReaderAt& at) const;

  // Whether Of could find raw bytes in a content with this head: a
  // compressed stream, an RPM, zip or ar archive.
  static bool Possible(std::string_view head);

  bool none() const { return areas_.empty(); }
  // No byte is scanned.
  bool whole() const { return !areas_.empty() && areas_.front().first == 0 && areas_.front().second == kEnd; }

  // Writes to the scanner the bytes of piece, which starts at stream offset
  // off, that lie outside the raw areas; carried and held as in
  // CapScanner::Write (carried bytes inside a raw area are not counted). The
  // areas' bytes are left out and the scanned parts joined, so offsets past
  // an area inside the stream are offsets among the bytes scanned.
  void Write(CapScanner& sc, std::string_view piece, int64_t off, size_t carried, bool held = false) const;

  // The bytes of all (the whole content) outside the raw areas, joined: the
  // text that the text rules read.
  std::string Outside(std::string_view all) const;

  // The note for a content whose raw bytes were not decoded: "a gzip stream
  // this run did not unpack, so nothing in it was checked" and the like;
  // empty when nothing is raw.
  const std::string& note() const { return note_; }

  // The note for raw bytes that no decoding reads, so that the content is
  // never called read: a stream that does not read to its end, one with no
  // end mark. Empty when none.
  const std::string& untold() const { return untold_; }

  // A gzip file's content, when finding its spans inflated it whole: taken
  // by its unpacking, which then does not inflate it again (none after).
  formats::InflatedWhole takeInflated() { return std::exchange(inflated_, formats::InflatedWhole{}); }

 private:
  static constexpr int64_t kEnd = INT64_MAX;
  std::vector<std::pair<int64_t, int64_t>> areas_;  // [from, to), sorted and apart
  std::string note_;
  std::string untold_;
  formats::InflatedWhole inflated_;
  bool pending_ = false;
};

using formats::compressedMagic;

}  // namespace ravo::containers
