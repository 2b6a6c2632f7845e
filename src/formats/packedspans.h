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
// them; an encoded header is decoded for that). Elsewhere (deflate, bzip2,
// LZMA-alone) an end is taken from the unpacking's own decode when it is
// handed over (EndsFrom), else the data is decoded and the output thrown
// away (zlib, libbz2, our decoder, xz.h), against one budget of decoded
// bytes for the whole file and with the walk's deadline looked at as it goes;
// or, when decoding is not asked for, the end is not looked for and the bytes
// from the stream's data on are left. A Unix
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

// Output one file may decode at most to find the ends of its streams, all of
// them together: what a member's reading takes in (containers/member.h), so
// telling a file's ends never costs more than reading one member does.
inline constexpr int64_t kFindEndsBudget = int64_t{512} << 20;
// The budget in force: kFindEndsBudget, unless a test set another.
int64_t FindEndsBudget();

// How the ends that only decoding tells (deflate, bzip2, LZMA-alone) are
// found; one for a whole file, shared by every call made for it.
struct EndsFrom {
  // The ends the unpacking's decode told (StreamEnds::at): the k-th stream
  // that needs decoding ends at known[k]; the streams after them are decoded.
  std::vector<int64_t> known;
  // Whether a stream whose end is not known may be decoded to find it.
  bool decode = true;
  // Without decode: why the first stream whose end is not known is not told
  // (the damage or stop the unpacking met); none: it is simply not looked
  // for (PackedSpans::undecoded).
  std::optional<Error> stop;
  // Without decode and stop: whether a stream may still be looked into
  // within a small allowance (a run that does not unpack), or is left to a
  // decode that comes later (the unpacking's, which tells its ends).
  bool probe = true;
  // Whether a small gzip file may be inflated whole, its content kept for
  // the unpacking (PackedSpans::inflated), to find its end.
  bool keepWhole = true;
  // Output this file may still decode to find its ends.
  int64_t left = FindEndsBudget();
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
  // A stream's end was not looked for (no decoding asked): the bytes from end
  // on are its data or follow it, and were not told apart.
  bool undecoded = false;
  // The range's content when it is one gzip member that ends the range, no
  // larger than the quick way takes and with no header CRC (which only the
  // stream reader checks), inflated whole with its CRC-32 and length checked.
  InflatedWhole inflated;
};

// Why a stream's end was not told: the file's budget for finding ends was
// spent on it ("gzip: it decompresses to more than this build reads to find
// its end"), or the walk's time ran out first.
Error EndPastBudget(std::string_view format);
Error EndPastDeadline();

// The spans of the streams in at's bytes [from, to) (to < 0: the end), which
// begin with a compressed magic, their ends found as how says (null: decoded,
// against a budget of its own). An error only when at cannot be read or the
// bytes begin with no compressed magic; damage inside a stream, a spent
// budget and the time running out are told in the result.
Result<PackedSpans> FindPackedSpans(const ReaderAt& at, int64_t from = 0, int64_t to = -1, EndsFrom* how = nullptr);

namespace testing {
// Sets the budget for finding ends (0 restores kFindEndsBudget).
void SetFindEndsBudget(int64_t n);
// Output decoded by FindPackedSpans to find ends so far, by every thread.
int64_t EndsDecoded();
}  // namespace testing

}  // namespace ravo::formats
