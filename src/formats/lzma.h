// LZMA and LZMA2, the layers under the xz and LZMA-alone containers (xz.h) and
// the 7z reader:
//   ByteInput      compressed bytes pulled from a stream, with zeroed slack
//                  after them so a symbol may be decoded without bounds tests;
//   LzmaWindow     the history: only the declared dictionary is kept (at
//                  most kWindowKeep), in a circular buffer that grows with
//                  the output up to that size;
//   LzmaDecoder    the range decoder and the LZMA loop of the LZMA SDK
//                  (11-bit probabilities, literal, match, rep and length
//                  coders, distance slots, end marker);
//   Lzma2Decoder   LZMA2 chunks (stored and LZMA, with their resets).
// Each layer gives the bytes it produced into the window, or an Error. A
// range decoder that reads past its input fails with "xz: truncated input";
// a distance past the declared dictionary or before the first byte is "xz:
// corrupt input", and one past what this build keeps is "xz: window larger
// than this build keeps". Checksums are never computed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "formats/stream.h"
#include "util/result.h"

namespace ravo::formats {

// The history kept at most, whatever a stream declares.
inline constexpr uint64_t kWindowKeep = uint64_t{256} << 20;
// The smallest dictionary a decoder keeps (as the xz tools do).
inline constexpr uint64_t kMinDictionary = 4096;

// The errors of the xz and LZMA layers.
Error xzTruncated();
Error xzCorrupt();
Error xzUnsupportedFilter();
Error xzWindowTooLarge();

// Compressed bytes pulled from a stream (or held in memory) in large reads.
// The bytes at [pos, end) are the ones not yet taken; kSlack zero bytes stand
// after end, so a decoder may run a little past it and notice afterwards.
class ByteInput {
 public:
  static constexpr size_t kSlack = 64;
  explicit ByteInput(Stream& in, size_t capacity = 256 << 10);

  // Makes at least n bytes (n <= capacity) available from pos; returns the
  // count available, fewer only at the end of the input.
  Result<size_t> need(size_t n);
  // Bytes available without reading further.
  size_t avail() const { return end_ - pos_; }
  const uint8_t* data() const { return buf_.get() + pos_; }
  const uint8_t* end() const { return buf_.get() + end_; }
  // Takes n available bytes.
  void skip(size_t n) { pos_ += n; }
  // Moves pos to p, a pointer inside [data(), end()].
  void seek(const uint8_t* p) { pos_ = static_cast<size_t>(p - buf_.get()); }
  // Whether the input has ended (after the bytes available).
  bool ended() const { return eof_; }
  // Input bytes taken so far (up to pos).
  int64_t taken() const { return base_ + static_cast<int64_t>(pos_); }
  size_t capacity() const { return cap_; }

 private:
  Stream& in_;
  size_t cap_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  int64_t base_ = 0;  // input bytes before buf_[0]
  bool eof_ = false;
};

// The history window. Decoders write at pos; the bytes [flushed, pos) are
// decoded and not yet handed out.
struct LzmaWindow {
  // Bytes beyond the circular part: a match copy may write a few bytes past
  // its end, and the bytes it touches there are never history.
  static constexpr size_t kOver = 64;

  // Starts a dictionary of the declared size (a new block or stream): the
  // history is dropped. Keeps min(max(declared, kMinDictionary), keep).
  void reset(uint64_t declared, uint64_t keep = kWindowKeep);
  // A dictionary reset inside a stream (LZMA2): positions count from here.
  void resetDictionary() { sinceReset = 0; }
  // Where a decoder may write up to, at most want bytes from pos: grows the
  // buffer or wraps it to the start when all was handed out. Equal to pos
  // when nothing can be written before a flush.
  size_t room(size_t want);
  // Hands out up to n decoded bytes into out; returns the count.
  size_t flush(uint8_t* out, size_t n);
  size_t pending() const { return pos - flushed; }

  struct Free {
    void operator()(uint8_t* p) const;
  };
  std::unique_ptr<uint8_t, Free> buf;  // alloc + kOver bytes
  size_t alloc = 0;
  size_t cap = 0;       // bytes of buf in use (circular once cap == size)
  size_t size = 0;      // the circular size the buffer grows to
  size_t pos = 0;
  size_t flushed = 0;
  uint64_t sinceReset = 0;  // bytes written since the last dictionary reset
  uint64_t dictLimit = 0;   // distances below this are history (declared, kept)
  uint64_t declared = 0;    // the dictionary the stream declared (at least 4096)
};

// The LZMA properties from one byte (lc + 9 lp + 45 pb); false above 224.
struct LzmaProps {
  unsigned lc = 0, lp = 0, pb = 0;
  static bool FromByte(uint8_t b, LzmaProps* out);
};

// The LZMA decoder: probabilities, state, reps, the range decoder and a match
// left part way. Writes into a window.
class LzmaDecoder {
 public:
  enum class Stop { kOut, kInput, kEndMark };

  // New properties (the literal tables grow only when they must).
  void setProps(const LzmaProps& p);
  // Every probability to 1/2, state 0, reps 0, no match pending.
  void resetState();
  // Starts the range decoder on five bytes at in; false when the first is
  // not zero, which an encoder never writes (xz refuses it).
  bool initRange(const uint8_t*& in);
  // Whether the range decoder is finished, its code zero: where an encoder
  // ends its data, and where xz asks for it (at a known size, after an end
  // marker).
  bool finished() const { return code_ == 0; }
  // Decodes symbols into w up to the window position stop. Stops with kOut
  // there, with kEndMark at an end marker when allowEnd, and once the input
  // position passes inLimit: when inLimit is the input's real end
  // (limitIsEnd; the bytes after it read as zeros) the symbol that ran past
  // it is taken back and the error is "xz: truncated input", else it stops
  // with kInput for the caller to bring more input. A match that does not
  // fit before stop stays pending.
  Result<Stop> run(LzmaWindow& w, size_t stop, const uint8_t*& in, const uint8_t* inLimit, bool limitIsEnd,
                   bool allowEnd);
  // Bytes of a match still to copy.
  uint32_t pendingMatch() const { return remLen_; }

 private:
  Status farDistance(const LzmaWindow& w, uint64_t dist) const;

  LzmaProps props_;
  std::vector<uint16_t> probs_;
  uint32_t range_ = 0, code_ = 0;
  uint32_t state_ = 0;
  uint32_t rep0_ = 0, rep1_ = 0, rep2_ = 0, rep3_ = 0;
  uint32_t remLen_ = 0;
};

// LZMA2 chunks, one after the other, from a ByteInput into a window.
class Lzma2Decoder {
 public:
  enum class Step { kOutput, kEnd };
  // Starts LZMA2 data: needs properties first and, unless needDictReset is
  // false (7z folders), a dictionary reset.
  void start(bool needDictReset = true);
  // Decodes until the window position stop, or the data's end: the 0x00
  // chunk, or the end of the input or of budget bytes when budget >= 0 (data
  // without its end chunk is accepted). Gives kEnd at the end. A chunk is
  // taken from the input whole when it starts; its bytes must stay in place
  // (no need() on the input) until the chunk is done (midChunk).
  Result<Step> produce(ByteInput& in, LzmaWindow& w, size_t stop, int64_t budget);
  // Whether a chunk is part way.
  bool midChunk() const { return phase_ != Phase::kControl; }
  // Input bytes taken since start().
  uint64_t consumed() const { return consumed_; }
  // Whether the data ended with its end chunk (0x00).
  bool endChunk() const { return endChunk_; }

 private:
  enum class Phase { kControl, kLzma, kStored };
  LzmaDecoder lz_;
  Phase phase_ = Phase::kControl;
  bool needDict_ = true;
  bool needProps_ = true;
  uint32_t left_ = 0;            // bytes left in the chunk's output
  uint64_t consumed_ = 0;
  bool endChunk_ = false;
  const uint8_t* chunkEnd_ = nullptr;
  const uint8_t* at_ = nullptr;  // the range decoder's position
};

// Decodes LZMA2 data held in memory with a dictionary of dict bytes, up to
// limit bytes of output (0: no limit, else more output is an error) and at
// most keep bytes of history. Gives the bytes and the input consumed (the
// whole input when its end chunk is missing).
struct Lzma2Bytes {
  std::string out;
  size_t consumed = 0;
};
Result<Lzma2Bytes> decodeLzma2Bytes(std::string_view data, uint64_t dict, uint64_t limit,
                                     uint64_t keep = kWindowKeep);

// The dictionary size an LZMA2 properties byte declares; 40 is 4 GiB - 1.
uint64_t lzma2DictSize(uint8_t b);

}  // namespace ravo::formats
