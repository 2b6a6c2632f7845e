// Raw bytes: the parts of a file or member that are not its own text but
// another content packed into it: a compressed stream (gzip, bzip2, xz,
// lzma, zstd, lz4, compress, 7z) as a whole, the compressed members of an ar
// package or a zip archive, the payload of an RPM package. Such bytes are
// hashed like any others but never given to the capability scanner:
// whatever markers they happen to hold are noise, and their powers come only
// from the decoded content (the members that unpacking records). What is not
// decoded carries the note of this file's areas, so it is never called read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/readerat.h"

namespace ravo::detect {
class CapScanner;
}

namespace ravo::containers {

using detect::CapScanner;

class RawBytes {
 public:
  // Nothing raw: every byte is scanned.
  RawBytes() = default;

  // Judged from the head (the first bytes, up to kHeadSize) and, for an ar,
  // zip or RPM archive, from its headers read through at (null: not read;
  // a Debian package's bytes are then raw as a whole, a zip's scanned).
  static RawBytes Of(std::string_view head, const ReaderAt* at);

  bool none() const { return areas_.empty(); }
  // No byte is scanned.
  bool whole() const { return !areas_.empty() && areas_.front().first == 0 && areas_.front().second == kEnd; }

  // Writes to the scanner the bytes of piece, which starts at stream offset
  // off, that lie outside the raw areas; carried and held as in
  // CapScanner::Write (carried bytes inside a raw area are not counted). The
  // areas' bytes are left out and the scanned parts joined, so offsets past
  // an area inside the stream are offsets among the bytes scanned.
  void Write(CapScanner& sc, std::string_view piece, int64_t off, size_t carried, bool held = false) const;

  // The note for a content whose raw bytes were not decoded: "a gzip stream
  // this run did not unpack, so nothing in it was checked" and the like;
  // empty when nothing is raw.
  const std::string& note() const { return note_; }

 private:
  static constexpr int64_t kEnd = INT64_MAX;
  std::vector<std::pair<int64_t, int64_t>> areas_;  // [from, to), sorted and apart
  std::string note_;
};

// The compression of a stream that begins with head, by its magic: "gzip",
// "bzip2", "xz", "lzma", "zstd", "lz4", "compress" or "7z"; empty for none.
std::string_view compressedMagic(std::string_view head);

}  // namespace ravo::containers
