// Machine states, the bands of the fleet views and same-change groups: pure
// computations over a read fleet. Each machine is in exactly one of ten
// states; the bands list them in a fixed order of urgency; machines that
// found the same thing share one group, keyed by the SHA-256 of their sorted
// finding keys, so one decision of the manager covers all of them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "fleet/read.h"

namespace ravo::fleet {

struct state {
  std::string_view Key, Label;
  bool Loud, Covered;
};

// The ten states, in the state table's order.
const std::vector<state>& states();
const state& stateByKey(std::string_view key);

const state& stateOf(const Machine& m);

struct group {
  std::string Title, Why;
  bool Loud = false;
  std::vector<const Machine*> Machines;
};

// Exactly ten bands in the band order, empty ones included.
std::vector<group> bands(const Fleet& f);

struct FindingKey {
  std::string key;
  bool exact = false;
};
FindingKey findingKey(const Finding& f);
// The machine's change key and whether every finding behind it was exact;
// empty and false without findings.
FindingKey changeKey(const Machine& m);

struct changeGroup {
  std::string ID, Key;
  bool Exact = false;
  std::vector<const Machine*> Machines;

  std::string sameLine() const;
  std::string names(size_t n) const;
};

std::vector<changeGroup> groupChanges(const std::vector<Machine>& machines);

// The group whose short id is the typed text or whose key begins with it
// (trimmed, lower-cased); nullopt when none.
std::optional<changeGroup> findGroup(const Fleet& f, std::string_view typed);

// A span in whole minutes, hours or days: "no time", "1 minute", "47 hours",
// "2 days".
std::string roughly(int64_t ns);

}  // namespace ravo::fleet
