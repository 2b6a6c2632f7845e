// Where git runs its hooks from, as a git configuration file sets it
// (core.hooksPath). git then runs every hook from that folder in place of the
// repository's own hooks folder: one that a walk of the repository never sees.
// A file that sets it gains the power hijack-loader, and carries the internal
// power token "hooks-path:" followed by the value, so that a value changed
// later is told from the one kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravo::detect {

// Whether path names a file git reads its settings from: "config" or
// "config.worktree" in a git folder at any depth (".git/config") or in a
// submodule's under a git folder's "modules", a user's ".gitconfig" or
// ".config/git/config", or the machine's "etc/gitconfig".
bool isGitConfig(std::string_view path);

// The core.hooksPath the content sets, read as git reads a configuration
// file: section and variable names in any case, a variable on the line of its
// section header, quoted values with escapes, comments after "#" or ";"
// outside quotes, lines continued with a backslash. The last setting wins; a
// variable written without "=" sets an empty value. Reading stops where git
// would refuse the file, keeping what was set before. Nothing when unset.
std::optional<std::string> gitHooksPath(std::string_view content);

// For a git configuration file that sets a hooks path: "hijack-loader" and
// the token "hooks-path:" followed by the value. Empty otherwise.
std::vector<std::string> hooksPathCaps(std::string_view path, std::string_view content);

}  // namespace ravo::detect
