// Pieces the registered openers share (openerkit.h).
#include "containers/openerkit.h"

#include "util/paths.h"

namespace ravo::containers {

std::string joinInside(std::string_view prefix, std::string_view name) {
  std::string joined = prefix.empty() ? std::string(name) : std::string(prefix) + "/" + std::string(name);
  std::string cleaned = cleanPath(joined);
  bool inside;
  if (prefix.empty()) {
    // The slash in "../" matters: a file named "..x" still counts as inside.
    inside = cleaned != "." && cleaned != ".." && cleaned.rfind("../", 0) != 0 && cleaned.rfind('/', 0) != 0;
  } else {
    const std::string top = cleanPath(prefix);
    // The byte after top must be a slash: "../database/x" under "data" cleans to "database/x",
    // which shares the four letters but has 'b' there, so the raw text is returned.
    inside = cleaned.size() > top.size() + 1 && cleaned.compare(0, top.size(), top) == 0 && cleaned[top.size()] == '/';
  }
  return inside ? cleaned : joined;
}

}  // namespace ravo::containers
