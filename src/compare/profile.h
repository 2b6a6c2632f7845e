// Read-only summaries of inventories:
//   - the profile of one copy: how many files were looked at and in which
//     formats, which compiled and which readable files carry powers, what was
//     not read at all or only in part, and which files stand out;
//   - the timeline of several versions, oldest first: in which version each
//     power first appeared on each file;
//   - the formats this build cannot open yet.
// None of them reads a file.
//
// Powers that do not count as a power here: "url" and the internal tokens
// ("toolchain-pin:", "trust-anchor:", "hooks-path:", "git-include:").
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "inv/inventory.h"
#include "util/json.h"
#include "util/result.h"

namespace ravo::compare {

// One entry as a profile shows it. The texts taken from the entry are views
// into the inventory, which must outlive the profile and stay unchanged: a
// profile of a large tree then copies no paths.
struct Actor {
  std::string_view Archive;  // left out of JSON when empty
  inv::HexDigest SHA256;     // left out of JSON when empty
  std::string_view Path;
  std::string_view Format;
  // The entry's powers; in Unread, one string instead: why the content was
  // not read.
  std::vector<std::string> Caps;
  int64_t Size = 0;
  // In Partial the partial reads joined by ", "; in Standout the reason or
  // the name of the combination of powers; else empty.
  std::string Note;
  bool Powers = false;  // in Standout: whether its powers are what matters
};

// What one copy can do. A list left empty is written as null.
struct Profile {
  int64_t Files = 0;  // every entry, a container whose members were read included
  std::vector<Actor> Compiled, Text, Opaque, Unread, Partial;
  std::map<std::string, int64_t> Formats;  // non-empty format -> entries
  std::vector<Actor> Standout;
};

// The profile of inv (its actors view inv's entries). Compiled, Text and
// Standout run by number of powers, most first, then by path; Opaque by size,
// largest first; Unread by path; Partial in inventory order. An entry stands
// out once at most: for the first rule of standoutReason that applies, else
// under the name of the first combination of powers it shows.
Profile BuildProfile(const inv::Inventory& inv);

// Why an entry stands out and whether its powers are what matters; an empty
// reason and false when it is no standout (an empty reason and true when only
// its powers make it stand out).
std::pair<std::string, bool> standoutReason(const inv::Entry& e);

// Writes p as one JSON object: Files, Compiled, Text, Opaque, Unread,
// Partial, Formats (an object, {} when empty), Standout.
void WriteProfile(json::Writer& w, const Profile& p);

// One line of a timeline.
struct FirstSeen {
  std::string Path;     // the path key, its first NUL shown as " :: "
  std::string Cap;      // the power
  std::string Version;  // the label of the version where it first appeared
  int64_t Absent = 0;   // earlier entries under the key without the power
  bool operator==(const FirstSeen&) const = default;
};

// Where each power first appeared on each path key, over inventories given
// oldest first, one label each. Powers of the first inventory are the
// baseline and never listed; a power that goes and comes back is listed once.
// Sorted by Absent, largest first, then by path. Empty for fewer than two
// inventories; an error when the number of labels differs from the number of
// inventories.
Result<std::vector<FirstSeen>> Timeline(const std::vector<const inv::Inventory*>& invs,
                                        const std::vector<std::string>& labels);
Result<std::vector<FirstSeen>> Timeline(const std::vector<inv::Inventory>& invs,
                                        const std::vector<std::string>& labels);

// One format this build does not read yet.
struct Pending {
  std::string Name;
  std::string Kind;    // compression name of a decoder that would read it
  std::string Suffix;  // suffix of an opener that would read it
  std::string Unlocks;
  int Priority = 0;  // lower first
};

// The formats for which neither the decoder nor the opener that would read
// them is registered, by priority, then by name.
std::vector<Pending> MissingFormats();

}  // namespace ravo::compare
