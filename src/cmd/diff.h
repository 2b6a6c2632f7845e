// `ravo diff`: compares the version a user runs with the update they are
// about to install, with no history: each side is walked now or read from an
// inventory file, and the comparison is printed, or written as the diff
// record (diffjson.h), a SARIF log or a page.
#pragma once

#include <string>
#include <vector>

#include "inv/inventory.h"
#include "util/result.h"

namespace ravo::cmd {

// An inventory file when one is named, else a walk of target under step
// (containers opened, no exclusions, the budget, no progress display).
Result<inv::Inventory> loadOrWalk(const std::string& inventoryFile, const std::string& target,
                                  const std::string& step, int64_t budget);

// The label of a diff: the last element of --new made absolute, else of
// --new-inventory, else empty.
std::string diffTarget(const std::string& newPath, const std::string& newInventory);

// `ravo diff`: ends the process itself with 1 (loud), 5 (a deny rule broken)
// or 2 (the report page asked for could not be written, after the report).
Status diffCmd(std::vector<std::string> args);

}  // namespace ravo::cmd
