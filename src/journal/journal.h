// Disk-journal types: what a disk's own change journal could say about files
// that arrived and left between two runs. No journal reader exists in this
// build, so the list stays empty; the printer still knows every status.
#pragma once

#include <string>
#include <string_view>

#include "util/timefmt.h"

namespace ravo::journal {

// One file that a disk journal saw arrive and leave.
struct Gone {
  std::string Dir;
  std::string Name;
  Time When;
};

// The journal's answer: 0 read, 1 no journal this run can read, 2 the journal
// was deleted and started again, 3 it no longer reaches back that far.
using Status = int;

inline constexpr Status kRead = 0;
inline constexpr Status kNoJournal = 1;
inline constexpr Status kRestarted = 2;
inline constexpr Status kTooShort = 3;

inline std::string_view statusText(Status s) {
  switch (s) {
    case kRead: return "read";
    case kRestarted: return "the disk's journal was deleted and started again";
    case kTooShort: return "the disk's journal no longer reaches back that far";
    default: return "this disk keeps no journal this run can read";
  }
}

}  // namespace ravo::journal
