// Files that cannot run.
#include "analysis/cannotrun.h"

#include <array>

#include "analysis/analysis.h"
#include "inv/glob.h"
#include "inv/inventory.h"
#include "util/jsonparse.h"
#include "util/parallel.h"

namespace ravo::analysis {

using namespace ravo::inv;

namespace {

// These are compared with lower-cased paths, so they have to be lower case. The leading dot makes
// index.d.ts match but not a bare d.ts.
constexpr std::array<std::string_view, 3> kDeclarationSuffixes = {".d.ts", ".d.mts", ".d.cts"};
constexpr std::array<std::string_view, 9> kSourceMapSuffixes = {".js.map",  ".mjs.map", ".cjs.map",
                                                                ".ts.map",  ".tsx.map", ".jsx.map",
                                                                ".css.map", ".mts.map", ".cts.map"};

bool endsWith(std::string_view s, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap for a string shorter than the
  // suffix.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool endsWithAny(std::string_view lower, const auto& suffixes) {
  for (auto s : suffixes)
    if (endsWith(lower, s)) return true;
  return false;
}

// Entries per range when a large inventory is shared out.
constexpr size_t kEntriesPerRange = 4096;

void quieten(Entry& e) {
  e.Caps.clear();
  e.Counts.clear();
  e.Triggers.clear();
  e.Bands.clear();
  e.CannotRun = true;
}

}  // namespace

bool isSourceMap(std::string_view path) {
  const std::string lower = lowerText(path);
  // Each listed suffix ends in .map, so the first test changes no answer and spares other paths
  // the loop.
  return endsWith(lower, ".map") && endsWithAny(lower, kSourceMapSuffixes);
}

bool cannotRun(std::string_view path) {
  const std::string lower = lowerText(path);
  return endsWithAny(lower, kDeclarationSuffixes) || isSourceMap(path);
}

void quietenSourceMap(Entry& e, std::string_view path, std::optional<std::string_view> content) {
  // An entry without powers has nothing to clear and is left without the CannotRun flag, even if
  // it is a source map.
  if (e.Caps.empty() || !content || !isSourceMap(path)) return;
  std::string_view text = *content;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  auto doc = json::Raw::Read(text);
  // Content that fails to parse, or parses to an array or a plain value, keeps its powers.
  if (doc && doc->isObject()) quieten(e);
}

void quietenFilesThatCannotRun(Inventory& inv) {
  // Every entry is looked at once, right after the walk with the other cores
  // idle: a large tree's are shared out.
  ForRanges(inv.Entries.size(), kEntriesPerRange, [&inv](size_t, size_t begin, size_t end) {
    // Each range changes only its own entries, so the ranges need no lock between them.
    for (size_t i = begin; i < end; ++i) {
      Entry& e = inv.Entries[i];
      if (e.Caps.empty()) continue;
      const std::string lower = lowerText(e.Path);
      // Only the declaration suffixes are tested here, since a source map cannot be judged by its
      // path alone.
      if (endsWithAny(lower, kDeclarationSuffixes)) quieten(e);
    }
  });
}

}  // namespace ravo::analysis
