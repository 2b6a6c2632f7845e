// The power vocabulary and the read-only tables capability detection works
// from: the capability rule table (20 rules of byte markers, in the order the
// scanner tries them and lists their powers), the five match-mode sets, the
// counted powers and the count hold-back, and the name tables for imported
// symbols, managed-code names and PowerShell text. All of them are stored
// scrambled (markerobf.h) and built once: the start-up ones by the start-up
// step (util/startup.h), the others on first use under their own guard. No
// table is written after it was built, so readers need no lock.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ravo::detect {

struct CapRule {
  std::string name;                  // the power
  std::vector<std::string> markers;  // in stored order: the first that matches is the trigger
};

// A group of a name table: one power and its lower-case names.
struct CapNames {
  std::string cap;
  std::vector<std::string> names;
  // Per name: true when it stands for the whole name only, not for every
  // name it begins (only the import table marks names so).
  std::vector<bool> whole;
};

// One row of the PowerShell table: a lower-case marker and its power.
struct PsCapRow {
  std::string marker;
  std::string power;
};

// The 28 powers a rule may name, sorted in byte order.
std::vector<std::string> KnownCaps();

// First-use tables.
const std::vector<CapRule>& capRules();
int countHoldBack();
const std::vector<CapNames>& importCapPrefixes();
const std::vector<CapNames>& javaCapNames();
const std::vector<CapNames>& wasmCapNames();
const std::vector<CapNames>& dotnetCapNames();
const std::vector<PsCapRow>& psCapRows();

// Start-up sets.
const std::set<std::string>& countedPowers();
const std::set<std::string, std::less<>>& atCmdMarkers();
const std::set<std::string, std::less<>>& boundaryMarkers();  // the six start-up members
const std::set<std::string, std::less<>>& noDotMarkers();
// First-use sets.
const std::set<std::string, std::less<>>& wordEndMarkers();
const std::set<std::string, std::less<>>& atFlagMarkers();
const std::string& boundaryMarkerLate();  // the seventh member of boundaryMarkers

// Membership of all seven boundary markers.
bool isBoundaryMarker(std::string_view marker);

// The hold-back of a marker list: twice the longest marker's length, minus
// one; -1 for no markers.
int holdBackOf(const std::vector<std::string_view>& markers);

// The union of two power lists, sorted in byte order, without duplicates.
std::vector<std::string> mergeCaps(const std::vector<std::string>& a, const std::vector<std::string>& b);

// The union of two destination lists, sorted in byte order, without duplicates.
std::vector<std::string> mergeHosts(const std::vector<std::string>& a, const std::vector<std::string>& b);

// Whether the powers reach out: fetch, websocket, shell-pipe, blockchain-c2 or
// network-shell.
bool canReach(const std::vector<std::string>& caps);

// Start-up steps (startup/steps.cpp), each building its tables.
void StartupCountedPowers();
void StartupAtCmdMarkers();
void StartupBoundaryMarkers();

}  // namespace ravo::detect
