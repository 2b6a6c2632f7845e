// The comparison of destinations between two inventories: which hosts a file
// names now that it did not name under its path key before (NewDests), when
// its powers or its kind make a new host matter (reachesFor), and every host
// an inventory names (KnownHosts). Reads no file and cannot fail.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "compare/vanished.h"
#include "inv/inventory.h"

namespace ravo::compare {

// Whether a new host named by the file at path matters. Prose counts only when
// its powers hold shell-pipe or network-shell; any other file when it has
// compiled sections, its powers hold fetch, websocket, shell-pipe or
// network-shell, or its path names a package source.
bool reachesFor(std::string_view path, const std::vector<std::string>& powers, bool hasSections);

// Per current entry whose path key existed before (container targets, entries
// without destinations and those reachesFor passes over left out): the
// destinations not named under that key before, sorted, under the entry's
// container label and Path.
std::map<FileKey, std::vector<std::string>> NewDests(const inv::Inventory& cur, const inv::Inventory& prev);

// Every destination of every entry.
std::set<std::string> KnownHosts(const inv::Inventory& inv);

}  // namespace ravo::compare
