// The xz and LZMA-alone containers over the LZMA layers (lzma.h).
//
// xz: streams (12-byte header: FD 37 7A 58 5A 00, flags with the check type;
// blocks; index; 12-byte footer ending "YZ"), joined and padded with zero
// bytes in multiples of four. A block header declares up to four filters:
// Delta (id 3) any number of times before LZMA2 (id 0x21), which must be the
// last; any other filter (the branch filters of `xz --x86` and friends) is
// "xz: unsupported filter". LZMA-alone: a properties byte, a 32-bit
// dictionary size and a 64-bit size (all ones: unknown, ended by the end
// marker), then LZMA data.
//
// Both decode as streams: the compressed input is pulled in pieces and only
// the declared dictionary is kept as history (lzma.h). CRC32, CRC64 and
// SHA-256 are never computed. What xz itself holds to the data is held
// here too, so that no byte is taken as read that xz refuses: a block's
// declared sizes, its end chunk and zero padding, the index's records
// against the blocks, the footer's index size and flags; LZMA-alone data
// ends at its declared size with the range decoder finished or an end
// marker. The output stops with an error at xzOutputLimit of the
// compressed bytes taken so far.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "formats/stream.h"
#include "util/result.h"

namespace ravo::formats {

// The output allowed for n compressed bytes: n x 100,000, at most
// 2,097,152,000 (a multiple of 512). Passing it is an error wrapping
// ErrDecodedLimit ("xz: it decompresses to more than this build reads").
int64_t xzOutputLimit(int64_t n);

// The xz Delta filter's decoder: a 256-byte history that carries from one call
// to the next, for one filter of one block.
class DeltaFilter {
 public:
  explicit DeltaFilter(unsigned distance = 1) : dist_(distance) {}
  void apply(uint8_t* p, size_t n);

 private:
  unsigned dist_;
  uint8_t pos_ = 0;
  uint8_t hist_[256] = {};
};

// Undoes one Delta filter of the given distance (1 to 256) over bytes, in
// place, from a fresh history.
void deltaDecode(uint8_t* p, size_t n, unsigned distance);

// Decodes a whole xz input held in memory: its bytes or the first error (no
// partial output). An empty input, or zero padding alone, gives no bytes.
Result<std::string> decodeXz(std::string_view in);

// Decodes a whole LZMA-alone input held in memory.
Result<std::string> decodeLzmaAlone(std::string_view in);

// The "xz" and "lzma" stream decoders: they decode up to the first output
// byte before they return, so a stream refused at its start (a bad header,
// an unsupported filter) fails here; damage met later is a read error of the
// returned stream, after the bytes decoded before it. in must outlive the
// result.
Result<StreamPtr> xzStream(Stream& in);
Result<StreamPtr> lzmaStream(Stream& in);

// Decodes the LZMA-alone stream at the start of in with its output thrown
// away: the input bytes the stream took, its header included (what follows
// it is not its own), or the error that stopped it, with the bytes taken
// before it in *upTo when given; kPastLimit once more than most bytes were
// decoded.
inline constexpr const char* kPastLimit = "lzma: decoded past the limit";
Result<int64_t> lzmaAloneExtent(Stream& in, int64_t most, int64_t* upTo = nullptr);

// The same decoders' streams without the first read done (for tests and the
// benchmark, which read them whole).
StreamPtr XzReader(Stream& in);
StreamPtr LzmaAloneReader(Stream& in);

}  // namespace ravo::formats
