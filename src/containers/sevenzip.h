// 7z archives: the opener registered under ".7z" and the coders of its folders.
//
// Layout read: a 32-byte start header (37 7A BC AF 27 1C, version, CRC, the
// next header's offset and size), pack streams, then the next header: plain
// (0x01) or encoded (0x17: a streams record whose folder 0 decodes to the
// plain header). Header records are property ids with 7z variable-length
// numbers; folders are coders joined by bind pairs and fed by pack streams;
// the sub-streams record cuts a folder's output into file streams. CRCs are
// never verified.
//
// Coders: Copy, Delta, LZMA, LZMA2 (on the shared LZMA core, strict: a match
// or chunk running past the declared size, a distance before the first byte
// or a cut input is damage) and BZip2. Encryption, the branch converters,
// PPMd, Deflate and the rest are "unsupported 7z coder".
//
// Memory: the header is held (at most 256 MiB, decoded or plain); pack
// streams are read in place from the open file; a folder is decoded as a
// stream whose history is its coder's dictionary (at most kWindowKeep).
// Members of one folder opened in order share one decoder moving forward; one
// asked for out of order restarts it; it is freed after the folder's last
// member. Every header count is checked against the header bytes left before
// it sizes anything.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "containers/registry.h"
#include "formats/stream.h"
#include "util/file.h"
#include "util/result.h"

namespace ravo::containers {

Error szBadSignature();  // "7z: bad signature"
Error szCorrupt();       // "7z: corrupt or malformed archive"
Error szTruncated();     // "7z: truncated data"
Error szUnsupported();   // "unsupported 7z coder"

// The largest next header, plain or decoded.
inline constexpr uint64_t kSzMaxHeader = uint64_t{256} << 20;
// The largest pack stream, folder output and coder output.
inline constexpr uint64_t kSzMaxSize = uint64_t{4} << 30;
// A coder yields at most this many times its first input.
inline constexpr uint64_t kSzMaxRatio = 100'000;
// Files in one archive, at most.
inline constexpr uint64_t kSzMaxFiles = 1 << 20;

// The opener: the members of the archive in f, each with its name ("/"
// separated), its stream's size and an Open that decodes it. A listing cut
// at kMaxMembers, or short of files or streams, carries a stop reason. An
// unreadable, malformed or encrypted header fails the opener.
Result<Listing> sevenzipOpen(std::shared_ptr<const File> f);

// The LZMA and LZMA2 coders as streams over in (which must outlive them),
// giving at most size bytes: fewer only at an end marker (LZMA) or when the
// data ends between chunks (LZMA2). props is the coder's property bytes (the
// properties byte and dictionary size for LZMA, the dictionary byte for
// LZMA2). Every damage is szCorrupt(); read errors of in pass unchanged.
formats::StreamPtr SzLzmaReader(formats::Stream& in, std::string_view props, uint64_t size);
formats::StreamPtr SzLzma2Reader(formats::Stream& in, std::string_view props, uint64_t size);

// The same over bytes in memory, after the size checks (size at most 4 GiB
// and 100,000 times the input): the decoded bytes, or the error.
Result<std::string> sevenzipLZMA1(std::string_view props, std::string_view in, uint64_t size);
Result<std::string> sevenzipLZMA2(std::string_view props, std::string_view in, uint64_t size);

}  // namespace ravo::containers
