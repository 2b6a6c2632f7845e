// The image settings that changed between two inventories, member by member.
// The image reader keeps each image's settings texts in the Note of a
// synthetic member (containers/imagesettings.h); these are read back here.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "inv/inventory.h"

namespace ravo::compare {

// A file's place in an inventory: its container label and its path. Every
// image's settings member has the same path, so lookups by path alone would let
// two images overwrite each other's lines.
using FileKey = std::pair<std::string, std::string>;  // {Archive, Path}

inline FileKey keyOf(const inv::Entry& e) { return {e.Archive, e.Path}; }

// For every current entry with a non-empty Note whose path key also carried a
// different note before, its change lines, keyed by the entry's container
// label and path. Entries with no lines are left out. Cannot fail.
std::map<FileKey, std::vector<std::string>> ImageSettingChanges(const inv::Inventory& cur,
                                                                const inv::Inventory& prev);

}  // namespace ravo::compare
