// Our own Zstandard decoder (RFC 8878), in layers that each return the bytes
// they produced or an error, so each is tested and fuzzed alone:
//   bits     a backward bit reader over a 64-bit container (FSE and Huffman
//            streams) and a forward one for table descriptions;
//   tables   FSE tables from a table description or a predefined distribution,
//            Huffman tables from weights;
//   blocks   the literals section and the sequences section of a compressed
//            block, with repeat offsets and repeatable tables;
//   frames   frame headers, raw, RLE and compressed blocks, skippable frames
//            and frames joined back to back, streamed.
// The decoder keeps as history only the frame's declared window (or, for a
// single-segment frame, its content size), at most kZstdKeepMax bytes. A match
// past the window is damage; one past what is kept is "zstd: window larger
// than this build keeps". Dictionaries are refused; a frame's content
// checksum (the low 32 bits of XXH64) is verified, and a mismatch is an
// error after the frame's bytes. The output never passes zstdOutputLimit of the
// compressed bytes taken so far.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "formats/stream.h"
#include "util/result.h"

namespace ravo::formats {

inline constexpr const char* kZstdTruncated = "zstd: truncated input";
inline constexpr const char* kZstdMalformed = "zstd: malformed frame";
inline constexpr const char* kZstdDictionary = "zstd: dictionaries are not supported";
inline constexpr const char* kZstdCap = "zstd: decoded size exceeds cap";
inline constexpr const char* kZstdWindow = "zstd: window larger than this build keeps";
inline constexpr const char* kZstdChecksum = "zstd: content checksum mismatch";

// The largest block, compressed or decoded.
inline constexpr size_t kZstdBlockMax = 128 << 10;
// The most history one frame keeps.
inline constexpr uint64_t kZstdKeepMax = uint64_t{256} << 20;
// The output never passes this, whatever the input.
inline constexpr uint64_t kZstdCeiling = 2097152000;
// Bytes past the end of the literals and output buffers that the wide copies
// may touch.
inline constexpr size_t kZstdSlack = 64;

// The output cap for n compressed bytes: n x 100,000, at most kZstdCeiling.
uint64_t zstdOutputLimit(uint64_t n);

// ---- Tables ----------------------------------------------------------------

struct ZstdFSEEntry {
  uint16_t newState = 0;
  uint8_t symbol = 0;
  uint8_t nbBits = 0;
};

// An FSE decoding table; rle: one symbol, read with no bits.
struct ZstdFSE {
  std::vector<ZstdFSEEntry> table;
  int tableLog = 0;
  bool rle = false;
  uint8_t rleSym = 0;
};

// A table description as read: the normalised counts (-1: less than one),
// the last symbol, the accuracy log and the bytes the description took.
struct ZstdNCount {
  std::array<int16_t, 256> counts{};
  int lastSymbol = -1;
  int accuracyLog = 0;
  size_t used = 0;
};

// Reads an FSE table description whose symbols go up to maxSymbol.
Result<ZstdNCount> zstdReadNCount(std::span<const uint8_t> src, int maxSymbol);

// Builds the decoding table of counts (one per symbol, up to the last).
Result<ZstdFSE> zstdBuildFSE(std::span<const int16_t> counts, int accuracyLog);

// The same for a predefined distribution; one that does not build stops the
// program ("zstd: bad predefined FSE table: ...").
ZstdFSE mustBuildFSE(std::span<const int16_t> counts, int accuracyLog);

// A table of one symbol.
ZstdFSE zstdRLEFSE(uint8_t symbol);

struct ZstdHuffEntry {
  uint8_t symbol = 0;
  uint8_t nbBits = 0;
};

// The largest Huffman table log.
inline constexpr int kZstdHuffLogMax = 12;

// A Huffman decoding table: its first 2^tableLog cells, looked up by the next
// tableLog bits. Held in place, so a block's new table costs no allocation.
struct ZstdHuff {
  std::array<ZstdHuffEntry, size_t{1} << kZstdHuffLogMax> table;
  int tableLog = 0;
};

// Builds the table from the weights of all symbols but the last (whose weight
// the others imply).
Result<ZstdHuff> zstdBuildHuff(std::span<const uint8_t> weights);

// Reads a Huffman tree description into out; returns the bytes it took.
Result<size_t> zstdDecodeHuffWeights(std::span<const uint8_t> src, ZstdHuff& out);

// ---- Blocks ----------------------------------------------------------------

// A cell of a sequence decoding table: the FSE step with the code's baseline
// and extra-bit count folded in.
struct ZstdSeqCell {
  uint32_t base = 0;
  uint16_t nextState = 0;
  uint8_t addBits = 0;
  uint8_t nbBits = 0;
};

// The largest sequence table log.
inline constexpr int kZstdSeqLogMax = 9;

// A sequence decoding table: its first 2^tableLog cells (one for a table of
// one symbol). Held in place, so a block's new table costs no allocation.
struct ZstdSeqTable {
  std::array<ZstdSeqCell, size_t{1} << kZstdSeqLogMax> cells;
  int tableLog = 0;
};

// What one frame carries from block to block.
struct ZstdBlockState {
  uint32_t rep[3] = {1, 4, 8};
  ZstdHuff huff;
  bool huffOk = false;
  // The repeatable tables: a predefined one or the state's own copy.
  const ZstdSeqTable* ll = nullptr;
  const ZstdSeqTable* of = nullptr;
  const ZstdSeqTable* ml = nullptr;
  ZstdSeqTable llOwn, ofOwn, mlOwn;
  // Sets the repeat offsets to 1, 4, 8 and forgets the repeatable tables.
  void reset();
};

// The literals of one block: in the input, or in the scratch buffer given to
// decodeLiterals (kZstdBlockMax + kZstdSlack bytes).
struct ZstdLiterals {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// Decodes the literals section at the start of a compressed block; returns
// the bytes it took. The block's bytes must be followed by kZstdSlack
// readable bytes.
Result<size_t> decodeLiterals(std::span<const uint8_t> block, ZstdBlockState& st, uint8_t* scratch,
                              ZstdLiterals& out);

// Where a block's output goes: the history buffer's current segment from
// base, written at pos; the segment before the last wrap ends at oldEnd (0:
// none). At most limit bytes may be written; the buffer has kZstdSlack bytes
// of room after pos + limit.
struct ZstdOut {
  uint8_t* base = nullptr;
  size_t pos = 0;
  size_t oldEnd = 0;
  size_t limit = 0;
  bool limitIsCap = false;  // limit comes from the output cap, not the block size
  uint64_t frameBefore = 0; // bytes this frame produced before this block
  uint64_t window = 0;      // the frame's declared window
  uint64_t keep = 0;        // the history kept: the window, at most kZstdKeepMax
};

// Decodes the sequences section src with the block's literals, writing the
// block's output at out.pos; returns the bytes produced.
Result<size_t> decodeSequences(std::span<const uint8_t> src, ZstdLiterals lits, ZstdBlockState& st,
                               const ZstdOut& out);

// ---- Frames ----------------------------------------------------------------

// The "zstd" stream decoder: every frame of in, joined; skippable frames are
// passed over. Damage before the first output byte fails the start; later
// damage is a read error, after the bytes decoded before it.
Result<StreamPtr> zstdDecode(Stream& in);

// Decodes a whole input held in memory (tests, fuzzing, the benchmark).
Result<std::string> zstdDecodeAll(std::string_view in);

// Decodes every frame of in straight into out, the output itself serving as
// history: for small inputs whose decoded size has a known bound (a squashfs
// block). Returns the bytes produced; output past cap is kZstdCap. in must be
// followed by kZstdSlack readable bytes and out must have cap + kZstdSlack
// bytes. The same checks as the stream decoder, without its buffers.
Result<size_t> zstdDecodeInto(std::span<const uint8_t> in, uint8_t* out, size_t cap);

// A start-up step (startup/steps.cpp), building its table.
void StartupZstdTables();

}  // namespace ravo::formats
