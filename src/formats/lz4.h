// Our own LZ4 decoder: the LZ4 frame format (magic 0x184D2204; flags and
// block-descriptor bytes; optional content size and dictionary id, both
// unused; a header checksum; blocks of at most 4 MiB, stored or compressed,
// each with an optional checksum; an end mark and an optional content
// checksum) over the LZ4 block format (token, literals, 2-byte offset, match).
// The header, block and content checksums (XXH32) are verified: a mismatch
// is an error, after the bytes decoded before it. Every frame of the input is
// decoded, skippable frames are passed over, and anything else after a frame
// is an error. History is the last 64 KiB of the frame (none across blocks
// when the frame says its blocks are independent). The output never passes
// lz4OutputLimit of the block bytes read so far.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "formats/stream.h"
#include "util/result.h"

namespace ravo::formats {

// The largest block of the frame format, stored or decoded.
inline constexpr size_t kLz4BlockMax = 4 << 20;
// How far back a match reaches.
inline constexpr size_t kLz4Window = 64 << 10;
// The output never passes this, whatever the input.
inline constexpr uint64_t kLz4Ceiling = 2097152000;
// Bytes past the end of a block's input and of its output that the wide
// copies may touch.
inline constexpr size_t kLz4Slack = 64;

// The output cap for the block bytes read so far: 0 for none, 1,000 times
// them up to 2,097,152 bytes, else kLz4Ceiling.
uint64_t lz4OutputLimit(uint64_t blockBytes);

// Decodes one compressed block src into dst (pos onwards), where the history
// bytes before pos may be referenced; at most limit bytes are produced, and
// passing it is "lz4: output exceeds safety cap" when capped (else the
// block-size error). src must be followed by kLz4Slack readable bytes, dst by
// as many writable ones. Returns the bytes produced.
Result<size_t> lz4DecodeBlock(std::span<const uint8_t> src, uint8_t* dst, size_t pos, size_t history,
                              size_t limit, bool capped);

// The "lz4" stream decoder: every frame of in, joined. Damage before the
// first output byte fails the start; later damage is a read error, after the
// bytes decoded before it.
Result<StreamPtr> lz4DecodeFrame(Stream& in);

// Decodes a whole input held in memory (tests, fuzzing, the benchmark).
Result<std::string> lz4DecodeAll(std::string_view in);

}  // namespace ravo::formats
