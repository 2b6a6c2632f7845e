/*
 * Sorts the machines of a fleet into states and display bands, and groups those that show the same
 * findings. stateOf picks one row of the state table for a machine, and bands collects machines by
 * that row's key. Separately, findingKey feeds changeKey, whose hash groupChanges uses to merge
 * machines and findGroup to look a group up. Bands and groups hold pointers into the caller's
 * machine list, so that list must outlive them and must not be resized meanwhile.
 */
#include "fleet/state.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "util/ascii.h"
#include "util/hash.h"

namespace ravo::fleet {

namespace {

// Row order matters: stateByKey returns the last row for an unknown key, so "monitoring" has to
// stay at the end unless that fallback is meant to change.
const std::vector<state>& table() {
  static const std::vector<state> t = {
      {"retired", "retired", false, false},
      {"denied", "a rule you set was broken", true, true},
      {"gained", "gained a capability", true, true},
      {"broken", "its own record does not add up", true, true},
      {"dark", "went dark", true, false},
      {"never_checked_in", "never checked in", true, false},
      {"coverage_incomplete", "coverage incomplete", true, false},
      {"needs_review", "needs review", true, true},
      {"installed", "installed, no receipt yet", true, false},
      {"monitoring", "monitoring", false, true},
  };
  return t;
}

// Display order, separate from the state table's. Each key must match a table row, or the band
// takes the fallback row's title.
struct BandRow {
  std::string_view key, why;
};
constexpr BandRow kBands[] = {
    {"denied", ""},
    {"gained", ""},
    {"broken", ""},
    {"dark", ""},
    {"never_checked_in", "Enrolled, past its own window, and never heard from."},
    {"installed", "Enrolled and still inside its own window."},
    {"coverage_incomplete", "The walk did not finish. No verdict for these folders."},
    {"needs_review", "Existing software. Review notes do not remove findings."},
    {"monitoring", ""},
    {"retired", ""},
};

std::string sortedPowers(const Finding& f) {
  std::vector<std::string> p = f.powers ? *f.powers : std::vector<std::string>{};
  std::sort(p.begin(), p.end());
  std::string out;
  for (size_t i = 0; i < p.size(); ++i) {
    if (i > 0) out += ",";
    out += p[i];
  }
  return out;
}

std::string counted(int64_t n, std::string_view unit) {
  return fmt::format("{} {}{}", n, unit, n == 1 ? "" : "s");
}

}  // namespace

const std::vector<state>& states() { return table(); }

const state& stateByKey(std::string_view key) {
  for (const auto& s : table())
    if (s.Key == key) return s;
  return table().back();
}

// The first match wins, so the order of the tests is the ranking. A dark machine that also has a
// Denied finding is "denied", not "dark".
const state& stateOf(const Machine& m) {
  if (m.Retired) return stateByKey("retired");
  if (!m.Denied.empty()) return stateByKey("denied");
  if (!m.Gained.empty()) return stateByKey("gained");
  if (!m.Broken.empty()) return stateByKey("broken");
  if (m.Dark) return stateByKey(m.Runs == 0 ? "never_checked_in" : "dark");
  if (!m.Incomplete.empty()) return stateByKey("coverage_incomplete");
  // Only a "cleared" review settles a finding; one unreviewed or "confirmed" finding keeps the
  // whole machine in needs_review.
  for (const auto& f : m.Setup)
    if (!f.review || f.review->verdict != "cleared") return stateByKey("needs_review");
  if (m.Setup.empty() && m.Verdict == "first look") return stateByKey("needs_review");
  if (m.Runs > 0) return stateByKey("monitoring");
  return stateByKey("installed");
}

std::vector<group> bands(const Fleet& f) {
  std::map<std::string_view, std::vector<const Machine*>> by;
  for (const auto& m : f.Machines) by[stateOf(m).Key].push_back(&m);
  // Dark machines that stateOf ranked higher are missing from the dark band, so they are counted
  // for its Why text. With two of them it begins "2 more went dark too".
  int64_t darkToo = 0;
  for (std::string_view k : {"denied", "gained", "broken"})
    for (const Machine* m : by[k])
      if (m->Dark) ++darkToo;
  std::vector<group> out;
  for (const auto& row : kBands) {
    const state& s = stateByKey(row.key);
    group g;
    g.Title = std::string(s.Label);
    g.Why = std::string(row.why);
    if (row.key == "dark" && darkToo > 0)
      g.Why = fmt::format("{} more went dark too, listed above under what they found.", darkToo);
    g.Loud = s.Loud;
    g.Machines = by[row.key];
    out.push_back(std::move(g));
  }
  return out;
}

// The "h:" and "n:" prefixes keep keys by hash apart from keys by name. Without a hash, app and
// path stand in for the content and the key is marked inexact.
FindingKey findingKey(const Finding& f) {
  if (!f.sha256.empty()) return {"h:" + f.sha256 + "|" + sortedPowers(f), true};
  return {"n:" + f.app + "|" + f.path + "|" + sortedPowers(f), false};
}

FindingKey changeKey(const Machine& m) {
  std::vector<const Finding*> list;
  for (const auto& f : m.Denied) list.push_back(&f);
  for (const auto& f : m.Gained) list.push_back(&f);
  // Setup findings count only when nothing was denied or gained, so existing software does not
  // split machines that share a new change.
  const bool change = !list.empty();
  if (!change)
    for (const auto& f : m.Setup) list.push_back(&f);
  if (list.empty()) return {"", false};
  std::vector<std::string> keys;
  bool exact = true;
  for (const Finding* f : list) {
    FindingKey k = findingKey(*f);
    exact = exact && k.exact;
    keys.push_back(std::move(k.key));
  }
  // Sorted so that the order of a machine's findings does not alter the hash. The prefix below
  // keeps a new change apart from existing software with identical findings.
  std::sort(keys.begin(), keys.end());
  std::string text = change ? "change:" : "setup:";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) text += "\n";
    text += keys[i];
  }
  return {Sha256Hex(text), exact};
}

std::vector<changeGroup> groupChanges(const std::vector<Machine>& machines) {
  std::vector<changeGroup> out;
  std::map<std::string, size_t> at;
  for (const auto& m : machines) {
    FindingKey k = changeKey(m);
    // Machines without findings each get a group of their own; the empty key must not merge them.
    if (k.key.empty()) {
      out.push_back(changeGroup{"", "", false, {&m}});
      continue;
    }
    if (auto it = at.find(k.key); it != at.end()) {
      out[it->second].Machines.push_back(&m);
      continue;
    }
    // An index rather than a pointer, because push_back may move the groups.
    at[k.key] = out.size();
    out.push_back(changeGroup{k.key.substr(0, 8), k.key, k.exact, {&m}});
  }
  return out;
}

std::string changeGroup::sameLine() const {
  const size_t n = Machines.size();
  // The first machine can speak for the group: the "change:" or "setup:" prefix is hashed into the
  // key they share.
  const Machine* first = Machines.empty() ? nullptr : Machines.front();
  const bool found = first && (!first->Gained.empty() || !first->Denied.empty());
  return fmt::format("{} {}{}{}", n, n == 1 ? "machine" : "machines",
                     found ? " found " : " hold existing software with ",
                     Exact ? "the same file and the same capabilities"
                           : "the same path and the same capabilities, matched by name");
}

// Five machines with n = 3 give "a, b, c and 2 more".
std::string changeGroup::names(size_t n) const {
  std::string out;
  size_t shown = std::min(n, Machines.size());
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ", ";
    out += Machines[i]->Name.empty() ? Machines[i]->ID : Machines[i]->Name;
  }
  if (Machines.size() > shown) out += fmt::format(" and {} more", Machines.size() - shown);
  return out;
}

std::optional<changeGroup> findGroup(const Fleet& f, std::string_view typed) {
  std::string t = asciiLower(trimSpace(typed));
  // An empty prefix would match the first group that has a key.
  if (t.empty()) return std::nullopt;
  for (auto& g : groupChanges(f.Machines)) {
    if (g.Key.empty()) continue;
    if (g.ID == t || g.Key.compare(0, t.size(), t) == 0) return g;
  }
  return std::nullopt;
}

// Divisions round down: 30 seconds is "0 minutes", 47 h 59 min is "47 hours" and 71 hours is "2
// days".
std::string roughly(int64_t ns) {
  if (ns <= 0) return "no time";
  constexpr int64_t kMinute = 60LL * 1000000000LL;
  if (ns < kHour) return counted(ns / kMinute, "minute");
  int64_t hours = ns / kHour;
  if (hours < 48) return counted(hours, "hour");
  return counted(hours / 24, "day");
}

}  // namespace ravo::fleet
