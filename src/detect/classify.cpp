// Data files and files that load as code.
#include "detect/classify.h"

#include <array>

#include "detect/media.h"
#include "detect/mo.h"
#include "detect/pdf.h"
#include "inv/glob.h"

namespace ravo::detect {

using namespace ravo::inv;

namespace {

// Keep the size equal to the number of entries: a larger one leaves empty views at the end, and
// endsWith accepts an empty suffix for every name. Entries must be lower case, as loadsAsCode
// lower-cases only the name.
constexpr std::array<std::string_view, 10> kCodeSuffixes = {".pkl",    ".pickle", ".pt",         ".pth", ".ckpt",
                                                            ".joblib", ".dill",   ".npy_pickle", ".pyc", ".pyo"};

bool endsWith(std::string_view s, std::string_view suffix) {
  // The size test goes first because the subtraction would wrap for a name shorter than the
  // suffix.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool isCatalogName(std::string_view lower) { return endsWith(lower, ".mo") || endsWith(lower, ".gmo"); }

}  // namespace

bool isDataFile(std::string_view name) {
  const std::string lower = lowerText(name);
  return isCatalogName(lower) || endsWith(lower, ".pdf") || mediaExt(name);
}

DataVerdict readsAsData(std::string_view name, std::string_view head, std::string_view content) {
  const std::string lower = lowerText(name);
  // The name settles the kind: a complete picture called "a.mo" fails here and never reaches
  // inertMedia.
  if (isCatalogName(lower)) {
    const std::string_view magic = head.substr(0, 4);
    // The two literals are one magic in both byte orders.
    if (head.size() >= 4 && (magic == "\xDE\x12\x04\x95" || magic == "\x95\x04\x12\xDE") && validMO(content))
      return {true, ""};
    return {false, std::string(kCatalogNote)};
  }
  if (endsWith(lower, ".pdf")) {
    if (validPDF(content)) return {true, ""};
    return {false, std::string(kPDFNote)};
  }
  const MediaVerdict m = inertMedia(name, content);
  if (m.valid) return {true, ""};
  return {false, m.mediaName ? std::string(kMediaNote) : std::string()};
}

bool loadsAsCode(std::string_view name) {
  const std::string lower = lowerText(name);
  for (auto s : kCodeSuffixes)
    if (endsWith(lower, s)) return true;
  return false;
}

}  // namespace ravo::detect
