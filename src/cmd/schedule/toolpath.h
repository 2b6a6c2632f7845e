// Where the running program lives, as jobs, hooks and the re-run through
// sudo name it, whether that place lasts, and the schedule's tag.
#pragma once

#include <optional>
#include <string>

#include "util/result.h"

namespace ravo::cmd {

// The running executable's absolute path with links resolved (the path as
// the system gives it when resolving fails); "cannot find executable path".
Result<std::string> toolPath();

// Why the executable at path will not last (a temporary folder, the home
// folder's Downloads or Desktop), or none when its place is fine.
std::optional<std::string> unstableTool(const std::string& path);

// The path is the folder or lies inside it, compared lexically.
bool within(const std::string& path, const std::string& folder);

// The first 8 hex digits of the SHA-256 of the absolute target path; the
// same as the store's tag of the target.
std::string tagFor(const std::string& target);

}  // namespace ravo::cmd
