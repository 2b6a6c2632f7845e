// Binary property lists ("bplist00"): their strings sit in a compact object
// table that a text scan cannot read. binaryPlistText walks the table from the
// top object and writes every string and data object out as one line;
// readPlistEntry scans that text for powers and records them on the entry.
//
// Layout relied on (integers big-endian, unsigned): the 8-byte header; the
// 32-byte trailer (byte 6 offset size, byte 7 reference size, bytes 8-15 the
// object count, 16-23 the top object, 24-31 the offset table's position); the
// offset table, one entry per object; objects of one marker byte (type in the
// high nibble, a small count in the low one, 15 meaning a count integer
// follows) and their bytes, all before the offset table.
#pragma once

#include <string>
#include <string_view>

#include "inv/inventory.h"
#include "util/result.h"

namespace ravo::analysis {

// Limits of the reader.
inline constexpr int64_t kPlistMinSize = 40;
inline constexpr int64_t kPlistMaxSize = int64_t{16} << 20;
inline constexpr uint64_t kPlistMaxObjects = 100000;
inline constexpr int kPlistMaxDepth = 64;
inline constexpr uint64_t kPlistMaxRefs = 100000;
inline constexpr size_t kPlistMaxText = (size_t{16} << 20) - 1;

// The text of every data and string object reachable from the top object,
// each object once, in depth-first order, each followed by a line feed: data
// and ASCII strings as their bytes, UTF-16 strings as UTF-8 (a lone surrogate
// as U+FFFD). A malformed list is one of the reader's fixed errors ("invalid
// or unsupported binary plist", "invalid plist reference or cycle", ...),
// never a fault; nothing is allocated beyond the limits above.
Result<std::string> binaryPlistText(std::string_view content);

// Fills the entry from a property list's content: format "BPLIST"; when the
// text cannot be read, the note "binary plist could not be read: " and the
// error, and no longer inert; else the powers and hosts of one scan of the
// text merged in, the text flag set, counts and the triggers of its powers
// replaced, bands cleared.
void readPlistEntry(inv::Entry& e, std::string_view content);

}  // namespace ravo::analysis
