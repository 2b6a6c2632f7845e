// Compound files (".msi", ".msp", ".cfb"): the opener registered under those
// suffixes.
//
// Layout read (all numbers little-endian): a 512-byte header (signature D0 CF
// 11 E0 A1 B1 1A E1, major version 3 or 4 at 26, byte order FFFE at 28,
// sector and mini sector shifts at 30 and 32, first directory sector at 48,
// mini stream cutoff at 56, first mini FAT sector at 60, first DIFAT sector
// and DIFAT sector count at 68 and 72, 109 FAT sector numbers from 76), then
// sectors of 512 (version 3) or 4096 bytes (version 4), sector n at byte
// (n + 1) * size. The FAT, found through the header and the DIFAT chain,
// links each sector to the next of its chain; the directory is a chain of
// 128-byte entries (name in UTF-16, kind, left and right siblings, first
// child, first sector, size) whose red-black trees this reader walks as
// plain binary trees. Streams below the cutoff live in the mini stream (the
// root entry's chain) in mini sectors linked by the mini FAT.
//
// Names: Windows Installer packs its table names two letters to a 16-bit
// unit (0x3800 to 0x4840); those are decoded to letters so the same stream
// always gets the same readable path.
//
// Memory: the file is read in place. The FAT holds at most one entry per
// sector of the file; the directory at most kCfbMaxEntries entries; the mini
// FAT and the mini stream are kept as their chains' sector numbers. Chains
// visit each sector once, so no chain loops. A stream whose chain ends
// before its declared size ends with a read error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "containers/registry.h"
#include "util/file.h"
#include "util/result.h"

namespace ravo::containers {

// The largest compound file read.
inline constexpr int64_t kCfbMaxFile = int64_t{1} << 30;
// Directory entries read; past it the listing carries the too-many note.
inline constexpr int64_t kCfbMaxEntries = 200'000;
// Streams listed; past it the listing carries the too-many note.
inline constexpr int64_t kCfbMaxMembers = 100'000;
// Stream paths and storage paths held for one file.
inline constexpr int64_t kCfbMaxNames = int64_t{64} << 20;
// Sectors loaded to read mini streams, all streams of one file together.
// A chain read in order loads each sector once (real mini streams take a
// few thousand); past it the stream being read ends with a read error.
inline constexpr int64_t kCfbMaxMiniLoads = int64_t{16} << 20;

// The opener: one member per stream, named by the path of storage names
// above it joined with "/" (the root's name left out), in the walk's order
// (left siblings, right siblings, then the entry or the storage's contents).
// A header that fails a check fails the opener; broken chains only shorten
// what they back. Read errors of the file pass unchanged.
Result<Listing> cfbOpen(std::shared_ptr<const File> f);

// A directory entry's name from its 16-bit units: Windows Installer's packed
// letters decoded, the rest read as UTF-16 (an unpaired surrogate becomes
// U+FFFD), given as UTF-8.
std::string cfbDecodeName(const std::vector<uint16_t>& units);

namespace testing {
// Sets the mini stream load limit (0 restores kCfbMaxMiniLoads).
void SetCfbMiniLoadLimit(int64_t n);
}  // namespace testing

}  // namespace ravo::containers
