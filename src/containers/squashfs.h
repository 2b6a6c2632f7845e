// squashfs 4.0 images (".squashfs", ".sqsh", ".sfs", ".snap"), also read
// inside AppImage programs (appimage.h).
//
// Layout read (little-endian throughout): a 96-byte superblock (magic
// "hsqs", block size and its log, compressor id, version 4.x, the root
// inode's reference and the starts of the inode, directory and fragment
// tables); metadata blocks of at most 8 KiB decoded, each behind a 2-byte
// header (stored length, bit 15: stored as it is); inodes addressed by a
// reference (metadata block start << 16 | offset in the decoded bytes);
// directory listings as runs of a 12-byte header and its entries; a file as
// its data blocks (a 32-bit entry each: stored length, bit 24 stored as it
// is, 0 a hole) and an optional tail in a shared fragment block.
//
// Compressors: gzip (libdeflate) and zstd (our decoder), each block in one
// call straight into its buffer; lzma and xz (the registry's stream decoders);
// lzo and lz4 images are listed when their metadata is stored, and every
// member of them is "squashfs %s unsupported".
//
// Memory: the image is read in place. A member is rebuilt block by block as
// a stream, a hole costing nothing; its block list is read from the metadata
// as it goes. In a large image, helper threads decode the next blocks of the
// member being read and the first blocks of the members after it, at most
// 32 MiB of blocks ahead. Metadata blocks decoded while listing sit in an LRU of at most
// kSqfsMetaCache bytes, dropped when the listing is done; the last fragment
// block decoded is kept for the members that share it. A file that is one
// decoded piece lends that block to its analysis instead of a copy.
//
// Limits, each with its note on the container: folders deeper than
// kSqfsMaxDepth ("it nests deeper than this build reads"), kSqfsMaxMembers
// files, kSqfsMaxEntries directory entries or kSqfsMaxNameBytes of member
// names ("it holds more members than this build lists"), a failing
// subdirectory, an unreadable inode, a damaged listing or a folder met twice
// ("this build stopped part way through it"). A file rebuilt shorter than
// its declared size ends with a read error.
#pragma once

#include <cstdint>
#include <memory>

#include "containers/registry.h"
#include "util/file.h"
#include "util/result.h"

namespace ravo::containers {

inline constexpr int kSqfsMaxDepth = 128;
inline constexpr int64_t kSqfsMaxMembers = 200000;
// Directory entries read in all, so a forged tree of folders that are not
// members cannot keep a worker busy.
inline constexpr int64_t kSqfsMaxEntries = 1000000;
inline constexpr int64_t kSqfsMaxNameBytes = int64_t{64} << 20;
inline constexpr int64_t kSqfsMetaCache = int64_t{64} << 20;
// Images at least this long have their blocks decoded a little ahead of
// their use on a few helper threads.
inline constexpr int64_t kSqfsAheadFrom = int64_t{4} << 20;
// The largest decoded metadata block.
inline constexpr size_t kSqfsMetaBlock = 8192;
// The largest file size read from an inode (16 GiB).
inline constexpr int64_t kSqfsMaxFileSize = int64_t{16} << 30;
// A file may declare at most this many times the image's length.
inline constexpr int64_t kSqfsMaxExpansion = 1000;

// The opener for squashfs images: the regular files of the image that is f.
Result<Listing> squashfsOpen(std::shared_ptr<const File> f);

// The same for an image that lies at [base, base + size) of f; every offset
// of the image counts from base.
Result<Listing> squashfsAt(std::shared_ptr<const File> f, int64_t base, int64_t size);

namespace testing {
// Sets the image length from which blocks are decoded ahead (0: every
// image; negative: the default).
void SetSquashfsAheadFrom(int64_t n);
}  // namespace testing

}  // namespace ravo::containers
