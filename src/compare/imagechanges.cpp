/*
 * Pairs entries of two inventories by compare key, so an image whose label differs only in version
 * digits can still meet its earlier note, then turns differing notes into change lines.
 */
#include "compare/imagechanges.h"

#include <unordered_map>

#include "compare/reconcile.h"
#include "containers/imagesettings.h"

namespace ravo::compare {

using namespace ravo::containers;
using namespace ravo::inv;

std::map<FileKey, std::vector<std::string>> ImageSettingChanges(const Inventory& cur,
                                                                const Inventory& prev) {
  // Named copies, not structured bindings: lambdas cannot capture those in C++20 under clang.
  const auto roots = RootPair(cur, prev);
  const KeyRoot& curRoot = roots.first;
  const KeyRoot& prevRoot = roots.second;
  auto keyCur = [&](const Entry& e) { return CompareKey(e, curRoot); };
  auto keyPrev = [&](const Entry& e) { return CompareKey(e, prevRoot); };
  std::unordered_map<std::string, const std::string*> before;
  for (const auto& e : prev.Entries) {
    // Stores a pointer into prev, not a copy; when keys repeat, the last non-empty note wins.
    if (!e.Note.empty()) before[keyPrev(e)] = &e.Note.str();
  }
  std::map<FileKey, std::vector<std::string>> out;
  for (const auto& e : cur.Entries) {
    if (e.Note.empty()) continue;
    auto it = before.find(keyCur(e));
    if (it == before.end() || *it->second == e.Note) continue;
    auto lines = settingLines(*it->second, e.Note);
    // Keyed by the entry's own label, since a compare key may hold "app-#.tar" for "app-1.2.tar".
    if (!lines.empty()) out[keyOf(e)] = std::move(lines);
  }
  return out;
}

}  // namespace ravo::compare
