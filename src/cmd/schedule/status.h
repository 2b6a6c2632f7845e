// `status` and `snapshots`: are the scheduled checks alive and quiet, and
// which local snapshots the system keeps for a folder's volume.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace ravo::cmd {

// Prints the summary and one row per scheduled folder; ends the process with
// exit code 1 itself when a problem is shown. The only error: an argument.
Status statusCmd(std::vector<std::string> args);

// Lists the system's local snapshots of the folder's volume; exit code 0
// whatever the system programs answer.
Status snapshotsCmd(std::vector<std::string> args);

// The mount point in `df -P` output (the sixth field), or "".
std::string mountFromDf(std::string_view dfOutput);

}  // namespace ravo::cmd
