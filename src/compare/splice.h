// Spliced payloads: code slipped into the middle of a minified text file whose
// two ends stayed the same. Both versions must lie on disk with the bytes the
// two inventories recorded (as when two release folders are compared side by
// side); the inserted middle alone is scanned for powers and hidden hosts.
//
// Files are opened only beneath each inventory's root through the file layer:
// a recorded path that is absolute, climbs with "..", or passes a link on the
// way gives no note, so a record read from elsewhere never makes the program
// read a file outside the folder it compares.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compare/vanished.h"
#include "inv/inventory.h"

namespace ravo::compare {

// What was found in the inserted bytes.
struct SpliceNote {
  std::vector<std::string> Caps;   // powers found in the inserted bytes
  std::vector<std::string> Hosts;  // destinations hidden there
  int64_t Bytes = 0;               // length of the inserted bytes
  bool operator==(const SpliceNote&) const = default;
};

// Files above this size are not reread for the splice test.
inline constexpr int64_t kSpliceReadLimit = int64_t{8} << 20;
// Fewer inserted bytes than this are no splice.
inline constexpr size_t kSpliceMinInsert = 16;

// Whether path names a folder (links followed).
bool isDir(const std::string& path);

// The whole regular file rel beneath root, when it is 1 byte to 8 MiB long
// and its SHA-256 (lower-case hex) equals sha exactly; nothing otherwise
// (also when rel is absolute, holds "..", or a link stands on the way).
std::optional<std::string> readIfSHA(const std::string& root, std::string_view rel, std::string_view sha);

// The splice test on two versions of one file already in memory: the
// inserted middle when the common prefix and suffix cover at least 90% of the
// old bytes and the middle is 16 bytes or more, scanned for powers and hidden
// hosts; a middle with no host counts only when its powers are worth a
// reader's attention for a text of that length at path. Nothing otherwise.
std::optional<SpliceNote> spliceBytes(std::string_view path, std::string_view oldBytes, std::string_view newBytes);

// readIfSHA of both versions of rel, then spliceBytes with the new file's
// joined path. Nothing when either does not read as recorded.
std::optional<SpliceNote> spliceCheck(const std::string& oldRoot, const std::string& newRoot, std::string_view rel,
                                      std::string_view oldSHA, std::string_view newSHA);

// Per current minified text file on disk (not a member, not the container
// target) whose previous version under the same Path has another SHA-256 and
// for which spliceCheck answers: its note, under {"", Path}. Empty unless
// both roots are folders.
std::map<FileKey, SpliceNote> SplicedPayloads(const inv::Inventory& cur, const inv::Inventory& prev);

}  // namespace ravo::compare
