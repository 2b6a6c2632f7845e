// Install hooks of a package.json.
#include "detect/installhook.h"

#include <algorithm>

#include "detect/manifest.h"

namespace ravo::detect {

namespace {

bool isInstallScript(std::string_view name) {
  return name == "preinstall" || name == "install" || name == "postinstall";
}

// White space as Go's strings.Fields knows it in ASCII.
bool isSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A run of white space only sets gap; the blank is written when the next other byte arrives, so a
// trailing run leaves nothing. "  node  a.js \n" becomes "node a.js".
std::string collapseSpace(std::string_view s) {
  std::string out;
  bool gap = false;
  for (char c : s) {
    if (isSpaceByte(c)) {
      // Still false while out is empty, which drops leading white space.
      gap = !out.empty();
      continue;
    }
    if (gap) out.push_back(' ');
    gap = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::vector<std::string> installHooks(std::string_view path, std::string_view content) {
  // The name is compared first, so other files are never parsed. Content that does not parse gives
  // the same empty result as a manifest without hooks.
  if (pathBase(path) != "package.json" || content.empty()) return {};
  auto pj = readPackageJSON(content);
  if (!pj) return {};
  std::vector<std::string> out;
  for (const auto& [key, scripts] : lastMembers(pj->root)) {
    if (key != "scripts") continue;
    for (const auto& [name, command] : stringMembers(scripts))
      if (isInstallScript(name)) out.push_back(name + ": " + collapseSpace(command));
  }
  // Makes the order independent of the manifest's: install, postinstall, preinstall.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace ravo::detect
