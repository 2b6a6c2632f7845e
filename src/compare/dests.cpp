#include "compare/dests.h"

#include <algorithm>
#include <unordered_set>

#include "compare/reconcile.h"
#include "inv/glob.h"

namespace ravo::compare {

using namespace ravo::inv;

namespace {

bool holdsAny(const std::vector<std::string>& powers, std::initializer_list<std::string_view> names) {
  return std::any_of(powers.begin(), powers.end(), [&](const std::string& p) {
    return std::find(names.begin(), names.end(), p) != names.end();
  });
}

}  // namespace

bool reachesFor(std::string_view path, const std::vector<std::string>& powers, bool hasSections) {
  // A README that downloads names hosts as a matter of course; only one that
  // pipes into a shell makes a new host worth a look.
  if (isProse(path)) return holdsAny(powers, {"shell-pipe", "network-shell"});
  return hasSections || holdsAny(powers, {"fetch", "websocket", "shell-pipe", "network-shell"}) ||
         namesASource(path);
}

std::map<FileKey, std::vector<std::string>> NewDests(const Inventory& cur, const Inventory& prev) {
  const auto roots = RootPair(cur, prev);
  // Previous hosts by key position; a key whose entries name none is still
  // present, with an empty set.
  KeyIndex keys(prev.Entries.size());
  std::vector<std::unordered_set<std::string_view>> hosts;
  Keyer prevKey(roots.second);
  for (const auto& e : prev.Entries) {
    bool added = false;
    const size_t pos = keys.insert(prevKey(e), &added);
    if (added) hosts.emplace_back();
    hosts[pos].insert(e.Dests.begin(), e.Dests.end());
  }
  Keyer curKey(roots.first);
  std::map<FileKey, std::vector<std::string>> out;
  for (const auto& e : cur.Entries) {
    if (e.Dests.empty() || !reachesFor(e.Path, e.Caps, !e.Sections.empty())) continue;
    const size_t pos = keys.find(curKey(e));
    if (pos == KeyIndex::npos) continue;
    std::vector<std::string> fresh;
    for (const auto& d : e.Dests)
      if (!hosts[pos].count(d)) fresh.push_back(d);
    if (fresh.empty()) continue;
    std::sort(fresh.begin(), fresh.end());
    fresh.erase(std::unique(fresh.begin(), fresh.end()), fresh.end());
    out[{e.Archive, e.Path}] = std::move(fresh);
  }
  return out;
}

std::set<std::string> KnownHosts(const Inventory& inv) {
  std::set<std::string> out;
  for (const auto& e : inv.Entries) out.insert(e.Dests.begin(), e.Dests.end());
  return out;
}

}  // namespace ravo::compare
