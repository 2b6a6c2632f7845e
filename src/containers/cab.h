// Cabinet files (".cab"): the opener registered under ".cab".
//
// Layout read (all numbers little-endian): a header ("MSCF", reserved words,
// the cabinet size, the offset of the first file record, version, folder and
// file counts, flags; with flag 0x0004 the header, folder and data reserve
// sizes; the header reserve; with flags 0x0001 and 0x0002 the names of the
// previous and next cabinet and disk, stepped over), then the folder records
// (first data block, block count, encoding), the file records from their
// offset (size, offset in the folder's unpacked bytes, folder index, date,
// time, attributes, NUL-terminated name) and each folder's data blocks back
// to back (checksum, data size, unpacked size, data reserve, data).
// A data block's checksum (when not 0) and unpacked size are checked: a
// block that fails either fails its folder from there on, so the members in
// or after it end with that reason. Dates and attributes are never looked at.
//
// Encodings: stored and MSZIP (each block "CK" and a raw deflate stream
// whose preset dictionary is the last 32 KiB the folder gave before it).
// LZX and Quantum folders and files that continue into another cabinet are
// listed with an Open that says why they cannot be read.
//
// Memory: the file is read in place. Every folder's block headers are walked
// once while listing, in folder order, against the cabinet's block limit; a
// folder is decoded front to back as its members are opened in order,
// holding one block and the 32 KiB history; a member asked for behind the
// decoder restarts its folder. A member whose bytes end before its declared
// size ends with a read error.
#pragma once

#include <cstdint>
#include <memory>

#include "containers/registry.h"
#include "util/file.h"
#include "util/result.h"

namespace ravo::containers {

// The largest cabinet file read; exactly this size is still read.
inline constexpr int64_t kCabMaxFile = int64_t{512} << 20;
// Data blocks in one cabinet, all folders together.
inline constexpr int64_t kCabMaxBlocks = 1'048'576;
// Unpacked bytes in one cabinet, all folders together (a folder decoded
// twice counts once).
inline constexpr int64_t kCabMaxUnpacked = int64_t{1} << 30;
// Bytes decoded in one cabinet counting every restart of a folder, so
// members listed out of their folder's order cannot keep a worker decoding
// the same gigabyte again and again.
inline constexpr int64_t kCabMaxDecoded = int64_t{4} << 30;
// Member names held for one cabinet; past it the listing stops with the
// too-many-members note.
inline constexpr int64_t kCabMaxNames = int64_t{64} << 20;

// The opener: one member per file record, in record order, named with "\"
// turned into "/", sized by the record. A malformed header, folder or file
// record fails the opener; a folder that cannot be read makes its files'
// Open (or their reading) fail with the reason. A read error of the file
// passes unchanged.
Result<Listing> cabOpen(std::shared_ptr<const File> f);

}  // namespace ravo::containers
