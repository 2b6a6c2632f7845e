// The power vocabulary and the capability tables.
#include "detect/caps.h"

#include <algorithm>
#include <mutex>

#include "detect/markerobf.h"
#include "util/startup.h"

namespace ravo::detect {

namespace {

using StrSet = std::set<std::string, std::less<>>;

// Joins the items of each group in table order and drops the group labels. Duplicates survive
// here; setOf is what collapses them.
std::vector<std::string> flatItems(std::string_view table) {
  std::vector<std::string> out;
  for (auto& g : storedTable(table))
    for (auto& s : g.items) out.push_back(s);
  return out;
}

// StrSet compares with std::less<>, so callers can look up a string_view without building a
// std::string first.
StrSet setOf(std::string_view table) {
  auto items = flatItems(table);
  return StrSet(items.begin(), items.end());
}

// A first-use name table (its name is the stored table's).
std::vector<CapNames> namesOf(std::string_view table) {
  noteFirstUse(table);
  std::vector<CapNames> out;
  for (auto& g : storedTable(table)) {
    // Built from the group's values alone, so whole[i] describes items[i] only while the stored
    // table keeps the two lists in step. Any value other than "whole" gives false.
    std::vector<bool> whole;
    for (const auto& v : g.values) whole.push_back(v == "whole");
    out.push_back(CapNames{g.label, std::move(g.items), std::move(whole)});
  }
  return out;
}

// Filled by the Startup functions below, while the other tables here build themselves on first
// call. The accessors that dereference these depend on that startup step having run.
StartupTable<std::set<std::string>> g_countedPowers;
StartupTable<StrSet> g_atCmdMarkers, g_boundaryMarkers, g_noDotMarkers;

}  // namespace

// The function-local static runs its initializer once, even with concurrent first callers, so the
// first use is noted once and the returned reference stays valid for later calls.
const std::vector<CapRule>& capRules() {
  static const std::vector<CapRule> rules = [] {
    noteFirstUse("capRules");
    std::vector<CapRule> out;
    for (auto& g : storedTable("capRules")) out.push_back(CapRule{g.label, std::move(g.items)});
    return out;
  }();
  return rules;
}

const std::set<std::string>& countedPowers() { return *g_countedPowers; }
const StrSet& atCmdMarkers() { return *g_atCmdMarkers; }
const StrSet& boundaryMarkers() { return *g_boundaryMarkers; }
const StrSet& noDotMarkers() { return *g_noDotMarkers; }

const StrSet& wordEndMarkers() {
  static const StrSet s = [] {
    noteFirstUse("wordEndMarkers");
    return setOf("wordEndMarkers");
  }();
  return s;
}

const StrSet& atFlagMarkers() {
  static const StrSet s = [] {
    noteFirstUse("atFlagMarkers");
    return setOf("atFlagMarkers");
  }();
  return s;
}

// Kept apart from boundaryMarkers(), so a full membership test has to go through isBoundaryMarker.
// An empty stored table makes at(0) throw, and the static then stays unbuilt until a later call
// tries again.
const std::string& boundaryMarkerLate() {
  static const std::string s = [] {
    noteFirstUse("boundaryMarkers (seventh member)");
    return flatItems("boundaryMarkersLate").at(0);
  }();
  return s;
}

bool isBoundaryMarker(std::string_view m) {
  // The late marker is loaded only when the set lookup misses, so a hit does not trigger its
  // first-use note.
  return boundaryMarkers().count(m) > 0 || m == boundaryMarkerLate();
}

void StartupCountedPowers() {
  g_countedPowers.set({"fetch", "exec", "shell-pipe", "decode-run", "encoded-command", "secrets", "user-files",
                       "run-script", "network-shell", "persistence"});
}

void StartupAtCmdMarkers() { g_atCmdMarkers.set({". ./"}); }

void StartupBoundaryMarkers() {
  StrSet boundary = setOf("boundaryMarkers");
  // The size has to be read before the set is moved into its table on the next line.
  noteStartupBuilt(0, 0, static_cast<int>(boundary.size()));
  g_boundaryMarkers.set(std::move(boundary));
  StrSet noDot = setOf("noDotMarkers");
  noteStartupBuilt(0, 0, static_cast<int>(noDot.size()));
  g_noDotMarkers.set(std::move(noDot));
}

// Gives twice the longest marker's length, less one: markers of 5 and 8 bytes give 2 * 8 - 1 = 15.
// The cast comes before the subtraction, so an empty list gives -1 instead of wrapping around.
int holdBackOf(const std::vector<std::string_view>& markers) {
  size_t most = 0;
  for (auto m : markers) most = std::max(most, 2 * m.size());
  return static_cast<int>(most) - 1;
}

// Only rules whose name is in countedPowers() contribute. The result is cached, so
// StartupCountedPowers must come before the first call; a set filled later would not change it.
int countHoldBack() {
  static const int d = [] {
    noteFirstUse("countHoldBack");
    std::vector<std::string_view> ms;
    for (auto& r : capRules())
      if (countedPowers().count(r.name))
        for (auto& m : r.markers) ms.push_back(m);
    return holdBackOf(ms);
  }();
  return d;
}

const std::vector<CapNames>& importCapPrefixes() {
  static const std::vector<CapNames> t = namesOf("importCapPrefixes");
  return t;
}
const std::vector<CapNames>& javaCapNames() {
  static const std::vector<CapNames> t = namesOf("javaCapNames");
  return t;
}
const std::vector<CapNames>& wasmCapNames() {
  static const std::vector<CapNames> t = namesOf("wasmCapNames");
  return t;
}
const std::vector<CapNames>& dotnetCapNames() {
  static const std::vector<CapNames> t = namesOf("dotnetCapNames");
  return t;
}

// Flattens the groups to one row per item, repeating the label: a group with three items yields
// three rows.
const std::vector<PsCapRow>& psCapRows() {
  static const std::vector<PsCapRow> t = [] {
    noteFirstUse("psCapRows");
    std::vector<PsCapRow> out;
    for (auto& g : storedTable("psCapRows"))
      for (auto& m : g.items) out.push_back(PsCapRow{m, g.label});
    return out;
  }();
  return t;
}

// Draws on the rule names, the import prefix groups and the fixed list below; a capability found
// only in another table has to be added to one of these to appear.
std::vector<std::string> KnownCaps() {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& s) {
    if (seen.insert(s).second) out.push_back(s);
  };
  for (auto& r : capRules()) add(r.name);
  for (auto& g : importCapPrefixes()) add(g.cap);
  for (const char* s : {"magic-gate", "input-exec", "auth-bypass", "priv-assign", "runaway-loop",
                        "toolchain-downgrade", "trust-changed"})
    add(s);
  std::sort(out.begin(), out.end());
  return out;
}

namespace {
std::vector<std::string> unionSorted(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  // std::unique removes only adjacent repeats, so the sort must come first. Inputs may be
  // unsorted: {"fetch", "exec"} and {"exec"} give {"exec", "fetch"}.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}
}  // namespace

std::vector<std::string> mergeCaps(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return unionSorted(a, b);
}

// Hosts are compared byte for byte, so spellings that differ in case stay separate entries.
std::vector<std::string> mergeHosts(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return unionSorted(a, b);
}

// One exact match is enough, and an empty list gives false. A new capability that implies network
// access must be added to this condition by hand.
bool canReach(const std::vector<std::string>& caps) {
  for (const auto& c : caps)
    if (c == "fetch" || c == "websocket" || c == "shell-pipe" || c == "blockchain-c2" || c == "network-shell")
      return true;
  return false;
}

}  // namespace ravo::detect
