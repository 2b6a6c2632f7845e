// Readable streams for the container readers: a stream over a range of an open
// file, over bytes in memory, and the gzip and bzip2 decompressors. A stream is
// read front to back; closing is destroying it. Decompressors borrow their
// input, which must outlive them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/file.h"
#include "util/result.h"

namespace ravo::formats {

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads up to n bytes into buf; returns the bytes read, 0 only at the end of
  // the stream. Damage met while reading is an error; after an error the
  // stream stays at its error.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Whether a read of many blocks' worth at once pays: the stream then
  // decodes them straight into the caller's buffer, several at a time,
  // instead of copying each there piece by piece.
  virtual bool WantsLargeReads() const { return false; }
  // Bytes a stream already holds decoded, lent out in place.
  struct Held {
    std::shared_ptr<const void> owner;  // keeps bytes alive
    std::string_view bytes;
    size_t pinned = 0;  // the memory owner keeps alive
  };
  // Before the first read: every byte of the stream at once, when they lie
  // in one piece the stream holds and are at most most bytes, so a small
  // member shares its decoded block instead of being copied out of it. The
  // stream is then at its end. Nothing when it cannot (read as usual).
  virtual std::optional<Held> TakeWhole(size_t /*most*/) { return std::nullopt; }
};

using StreamPtr = std::unique_ptr<Stream>;

// The bytes [off, off+len) of an open file (len < 0: to the end of the file),
// read with pread. The file is shared so members can outlive their opener.
StreamPtr FileStream(std::shared_ptr<const File> f, int64_t off = 0, int64_t len = -1);

// A stream over bytes held in memory.
StreamPtr MemoryStream(std::string data);

// A stream over an unowned string view (the bytes must outlive the stream).
StreamPtr ViewStream(std::string_view data);

// Largest number of decompressed bytes one decompressor gives before it fails
// with ErrDecodedLimit: twice the per-container member budget, so a container
// whose members fill the budget is still read whole, while a small file that
// inflates without end cannot keep a worker busy for hours.
inline constexpr int64_t kDecodedLimit = int64_t{8} << 30;

// The error of a decompressor that reached kDecodedLimit.
extern const Error ErrDecodedLimit;

// Where a decompressor's streams ended, in offsets of its input: a gzip
// member after its trailer, a bzip2 stream after its end mark; handed to
// formats/packedspans.h so that the streams' ends are not found by decoding
// them a second time. Written by the decompressor's thread, read once the
// stream is gone.
struct StreamEnds {
  std::vector<int64_t> at;
  // The decompressor read to the end of its last stream: what follows, if
  // anything, begins none.
  bool all = false;
  // Why the ends after at are not known and are not to be looked for again
  // (damage, the budget for finding ends spent, the time up).
  std::optional<Error> stop;
  // The stop is damage the decompressor met (not the budget or the time):
  // the walk of the stream's spans may decode it again to find exactly where
  // its decoder refused the bytes, so that what follows is read as text.
  bool damaged = false;
  // Output decoded only to reach the ends, after the reader was done.
  int64_t drained = 0;
  void reset() { *this = StreamEnds{}; }
};

// A gzip decompressor (one or more members back to back). The error is
// returned when the first header does not read. With ends, each member's
// end is noted there.
Result<StreamPtr> GzipReader(Stream& in, StreamEnds* ends = nullptr);

// A bzip2 decompressor (one or more streams back to back). A stream that is not
// bzip2 shows as a read error on the first read. With ends, each stream's end
// is noted there.
StreamPtr Bzip2Reader(Stream& in, StreamEnds* ends = nullptr);

// Decompresses ahead of its reader: in is read on a thread of its own, at most
// a few megabytes ahead, so the reader's analysis and the decompression run
// side by side. The thread starts at the first read and ends with the stream.
StreamPtr ReadAhead(StreamPtr in);

// Compressed inputs at least this large are worth a read-ahead thread.
inline constexpr int64_t kReadAheadFrom = int64_t{1} << 20;

// Starts a decoder's stream: its first bytes are read ahead, so damage met
// before the first output byte fails the start (the caller's "cannot
// decompress" note) while damage met later is a read error of the stream,
// after the bytes decoded before it. The decoder's Read must give the bytes
// it produced before it reports an error on the next call.
Result<StreamPtr> StartDecoded(StreamPtr s);

// s.Read with a fault (an exception escaping a decoder) turned into the error
// "a decoder fault on this stream: ...". Every reader reads its input through
// it, so a faulting decoder marks one file or member and never ends a run.
Result<size_t> ReadGuarded(Stream& s, char* buf, size_t n);

// Reads until n bytes were read or the stream ended; returns the bytes read.
Result<size_t> ReadFull(Stream& s, char* buf, size_t n);

// Reads and drops n bytes; returns the bytes dropped (fewer at the end).
Result<int64_t> Discard(Stream& s, int64_t n);

// Reads the stream to its end; the first read error is returned instead.
Result<std::string> ReadToEnd(Stream& s);

}  // namespace ravo::formats
