// Where git runs its hooks from, as a git configuration file sets it
// (core.hooksPath). git then runs every hook from that folder in place of the
// repository's own hooks folder: one that a walk of the repository never sees.
// A file that sets it gains the power hijack-loader, and carries the internal
// power token "hooks-path:" followed by the value, so that a value changed
// later is told from the one kept. A file that includes another
// (include.path, includeIf.<condition>.path) lets that file set it: it gains
// the same power and carries the token "git-include:" followed by the named
// path for each include.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravo::detect {

// Whether path names a file git reads its settings from: "config" or
// "config.worktree" in a git folder at any depth (".git/config"), in a bare
// repository named as one ("srv.git/config") or in a submodule's under a git
// folder's "modules", a user's ".gitconfig" or ".config/git/config", or the
// machine's "etc/gitconfig". A bare repository named otherwise is told by
// what its folder holds, which the path alone does not show.
bool isGitConfig(std::string_view path);

// What a configuration file sets that decides where git runs hooks from.
struct GitHookSettings {
  std::optional<std::string> hooksPath;  // core.hooksPath, the last one set
  std::vector<std::string> includes;     // include.path and includeIf.*.path, in order
};

// The settings read as git reads a configuration file, whatever bytes it
// holds: section and variable names in any case, a variable on the line of
// its section header, quoted values with escapes, comments after "#" or ";"
// outside quotes, lines continued with a backslash, white space as git tells
// it (space, tab, carriage return and line feed only), and a name or value cut
// at a NUL byte as git hands it on. The last hooks path set wins; a variable
// written without "=" sets an empty value. Reading stops where git would
// refuse the file, keeping what was set before.
GitHookSettings gitHookSettings(std::string_view content);

// The core.hooksPath of gitHookSettings; nothing when unset.
std::optional<std::string> gitHooksPath(std::string_view content);

// For the content of a file git reads settings from: "hijack-loader" and a
// token per setting when it sets a hooks path or includes a file. Empty
// otherwise.
std::vector<std::string> gitConfigCaps(std::string_view content);

// gitConfigCaps when isGitConfig(path), else empty.
std::vector<std::string> hooksPathCaps(std::string_view path, std::string_view content);

}  // namespace ravo::detect
