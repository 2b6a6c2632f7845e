// Unix compress (".Z"): the LZW coding of the compress tool. Magic 1F 9D, a
// flags byte (low five bits: the largest code width, 9 to 16; top bit: block
// mode, in which code 256 is CLEAR), then codes of 9 bits and up, least
// significant bit first, read in groups of as many bytes as the code width;
// a width change and a CLEAR drop the rest of the group. A code past the
// next free one is "compress: corrupt input", as compress itself refuses it.
//
// The decoder streams: it holds the two code tables (2^maxbits entries), one
// string and a small input buffer, never the whole input or output. A stream
// that simply ends, even inside a group, ends the output without an error.
#pragma once

#include <string>
#include <string_view>

#include "formats/stream.h"
#include "util/result.h"

namespace ravo::formats {

// Input bytes read at most; more is "compress: input larger than this build
// reads".
inline constexpr int64_t kCompressInputLimit = int64_t{1} << 30;
// Output bytes given at most; a string that would pass it is "compress:
// output larger than this build reads".
inline constexpr int64_t kCompressOutputLimit = int64_t{1} << 31;

// Decodes a whole .Z stream held in memory: the decoded bytes or the error
// that ended it (no partial output).
Result<std::string> decompressZ(std::string_view in);

// The "compress" stream decoder: checks the header and decodes up to the first
// output byte before it returns, so a stream refused at its start gives the
// error here; damage met later is a read error of the returned stream, after
// the bytes decoded before it. in must outlive the result.
Result<StreamPtr> dotZStream(Stream& in);

}  // namespace ravo::formats
