// RAR archives: the RAR 5.0 format (signature 52 61 72 21 1A 07 01 00) and
// the older RAR 1.5 to 4.x format (52 61 72 21 1A 07 00), at the very start
// of the file only.
//
// RAR 5.0 headers: CRC32 (u32, checked over the rest of the header), header
// size, type and flags as variable-length numbers (7 bits a byte, lowest
// first, at most 10 bytes and 64 bits), an optional extra area at the end of
// the header and an optional data area after it. RAR 1.5 to 4.x blocks: CRC
// (u16, not checked), type, flags, header size, then a u32 added data size
// when flag 0x8000 is set; file blocks carry packed and unpacked sizes
// (64-bit with flag 0x0100) and the name.
//
// Nothing is unpacked: a file kept with the store method is read in place
// from the open archive; a compressed, split, encrypted or data-less file is
// still listed, and its Open returns why it cannot be read. Folders are not
// listed. Headers are read with positioned reads, so memory does not grow
// with the archive; member names held are bounded. Encrypted headers fail
// the opener: nothing behind them can be read.
#pragma once

#include <cstdint>
#include <memory>

#include "containers/registry.h"
#include "util/file.h"
#include "util/result.h"

namespace ravo::containers {

// The largest archive read; exactly this size is still read.
inline constexpr int64_t kRarMaxFile = int64_t{1} << 30;
// Members listed at most; one more fails the opener.
inline constexpr size_t kRarMaxMembers = 200'000;
// Bytes of member names held at most; past that the listing stops with a note.
inline constexpr uint64_t kRarMaxNameBytes = uint64_t{64} << 20;

Error rarMalformed();   // "rar: truncated or malformed structure"
Error rarBadSignature(); // "rar: not a RAR archive (bad signature)"

// The registered opener for ".rar": the files of the archive in header
// order, named with "\" turned into "/". A structural error, a RAR 5.0
// header CRC32 mismatch, encrypted headers or more than kRarMaxMembers
// members fail it whole; a read error of the file is returned unchanged.
Result<Listing> rarOpen(std::shared_ptr<const File> file);

}  // namespace ravo::containers
