// The comparison of compiled files between two inventories: which hashed
// sections of an executable changed since the previous inventory. Reads no
// file and cannot fail.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "compare/vanished.h"
#include "inv/inventory.h"

namespace ravo::compare {

// The names of the sections in cur (in its order) whose SHA-256 differs from
// the same-named section in before, and of those new there ("NAME (new)").
// Sections that disappeared give nothing; a later section of a name in
// before wins.
std::vector<std::string> ChangedSections(const std::vector<inv::Section>& cur, const std::vector<inv::Section>& before);

// Per current entry with sections whose path key had sections before: its
// changed sections, when any, under the entry's container label and Path.
std::map<FileKey, std::vector<std::string>> SectionChanges(const inv::Inventory& cur, const inv::Inventory& prev);

}  // namespace ravo::compare
