/*
 * Finds the sections of compiled files whose hashes differ between two inventories. SectionChanges
 * pairs entries by path key, each side keyed from its own root, and ChangedSections pairs the
 * sections of two entries by name.
 */
#include "compare/binary.h"

#include <unordered_map>

#include "compare/reconcile.h"

namespace ravo::compare {

using namespace ravo::inv;

std::vector<std::string> ChangedSections(const std::vector<Section>& cur, const std::vector<Section>& before) {
  std::unordered_map<std::string_view, const HexDigest*> old;
  for (const auto& s : before) old[s.Name.str()] = &s.SHA256;
  std::vector<std::string> changed;
  for (const auto& s : cur) {
    auto o = old.find(s.Name.str());
    if (o == old.end()) {
      changed.push_back(s.Name.str() + " (new)");
    } else if (*o->second != s.SHA256) {
      changed.push_back(s.Name);
    }
  }
  return changed;
}

std::map<FileKey, std::vector<std::string>> SectionChanges(const Inventory& cur, const Inventory& prev) {
  const auto roots = RootPair(cur, prev);
  // Entries without sections stay out of the index, so a file that had none before is skipped
  // instead of having all its sections listed as new.
  const EntryIndex before = indexEntries(prev, roots.second, [](const Entry& e) { return !e.Sections.empty(); });
  Keyer curKey(roots.first);
  std::map<FileKey, std::vector<std::string>> out;
  for (const auto& e : cur.Entries) {
    if (e.Sections.empty()) continue;
    const Entry* old = before.find(curKey(e));
    if (!old) continue;
    auto changed = ChangedSections(e.Sections, old->Sections);
    if (!changed.empty()) out[{e.Archive, e.Path}] = std::move(changed);
  }
  return out;
}

}  // namespace ravo::compare
