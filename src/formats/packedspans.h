// Packed spans: where the compressed data of a run of streams lies in a byte
// range that begins with a compressed magic, and where the last stream ends.
// Streams of one format back to back are walked one after another: gzip
// members, bzip2 streams, xz streams (with their zero padding), zstd and lz4
// frames; an LZMA-alone stream, a 7z archive and a Unix compress stream stand
// alone. What a decoder never takes as compressed data is left out of the
// spans, for the caller to read as plain bytes: a gzip member's header (its
// extra field, name and comment) and trailer, zstd and lz4 skippable frames,
// and every byte after the last stream.
//
// Where the format gives the layout without decoding, it is walked: xz block
// headers and LZMA2 chunk headers, then the index and footer; zstd block
// headers; lz4 block sizes; the 7z start header (the archive ends after its
// next header) and the next header's pack streams (the archive's data is the
// start header, the pack streams and the next header, not bytes between
// them; an encoded header is decoded for that). Elsewhere the data is
// decoded and the output thrown away: deflate (zlib), bzip2 (libbz2),
// LZMA-alone (our decoder, xz.h). A Unix
// compress stream has no end mark: it is taken to run to the range's end and
// said to be untold. A stream that does not read to its end ends the walk
// with the reason. One its decoder refuses (a bad header, corrupt or cut
// data) took only the bytes before the point where it was refused: those
// are its data, and what follows is read as plain bytes. One that decodes to
// more than a member's reading takes in cannot be told apart from what
// follows from its start on.
//
// Pure function of the bytes; it reads them through a ReaderAt, in place when
// they are in memory, and allocates nothing sized by a header field but a
// 7z next header that the bytes hold and its decoding (64 MiB at most).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "util/readerat.h"
#include "util/result.h"

namespace ravo::formats {

// The compression of bytes that begin with head, by its magic: "gzip",
// "bzip2", "xz", "lzma", "zstd", "lz4", "compress" or "7z"; empty for none.
std::string_view compressedMagic(std::string_view head);

// A gzip file's content inflated whole, in one call, while its spans were
// found: handed on, so that its unpacking does not inflate it again.
struct InflatedWhole {
  std::shared_ptr<const char[]> bytes;  // null: none
  size_t size = 0;
};

struct PackedSpans {
  std::string_view format;  // as compressedMagic names it
  // The compressed data, [from, to) offsets of the ReaderAt, sorted and apart.
  std::vector<std::pair<int64_t, int64_t>> spans;
  // Where what can be told ends: after the last whole stream, or, with
  // damage, where the stream that failed can no longer be told apart.
  int64_t end = 0;
  // The format has no end mark (compress): the stream is taken to run to the
  // range's end, and bytes after its real end cannot be told from it.
  bool untold = false;
  // Why a stream did not read to its end; the bytes from end on are not told.
  std::optional<Error> damage;
  // With damage: the stream's decoder refused its bytes at end (a header or
  // data it does not take, or the bytes ran out), so it took those before
  // end (in the spans) and none after: from end on the bytes are no
  // stream's and are read as plain bytes. Without it, what follows end
  // cannot be told apart from the stream (one that decodes to more than is
  // decoded to find its end).
  bool refused = false;
  // The range's content when it is one gzip member that ends the range, no
  // larger than the quick way takes and with no header CRC (which only the
  // stream reader checks), inflated whole with its CRC-32 and length checked.
  InflatedWhole inflated;
};

// The spans of the streams in at's bytes [from, to) (to < 0: the end), which
// begin with a compressed magic. An error only when at cannot be read or the
// bytes begin with no compressed magic; damage inside a stream is told in the
// result.
Result<PackedSpans> FindPackedSpans(const ReaderAt& at, int64_t from = 0, int64_t to = -1);

}  // namespace ravo::formats
