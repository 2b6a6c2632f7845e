// Lost records and run receipts. A record folder can be deleted or rewritten
// by whoever can write beside the target; this notices it from evidence kept
// elsewhere (the per-user anchor, the witness folder, the system log) before
// anything is walked, and makes every answered run leave that evidence.
#pragma once

#include <cstdint>
#include <string>

#include "store/record.h"

namespace ravo::cmd {

// Evidence that an earlier record existed or differed; empty unless found.
struct Wiped {
  bool found = false;
  int64_t height = 0;       // the newest run the witness remembers
  std::string who;          // the witness's words
  std::string witnessSeal;  // the seal id the witness kept for that height
  bool rewritten = false;   // the record carries another seal at that height
  std::string recordSeal;   // the record's last seal (only when rewritten)
};

// Asks the witnesses in order: the anchor, the witness folder, the system
// log (read only when its reader exists and the record is empty, or the run was
// started by the scheduler and the record is deep enough to compare seals).
// intervalNanos is the schedule's interval, 0 without a schedule.
Wiped checkWiped(const store::Target& target, const std::string& recordDir, int64_t height, const std::string& seal,
                 int64_t intervalNanos, bool startedByScheduler);

// Prints the alarm of a record that lost runs (or, rewritten, of one that
// changed) on standard output.
void reportWiped(const Wiped& w, const std::string& target, const std::string& recordDir);
void reportRewritten(const Wiped& w, const std::string& target, const std::string& recordDir);

// The note a first look prints about how shallow the machine's memory is;
// empty for none. hasSchedule: the record folder holds a valid schedule.
std::string shallowNote(bool hasSchedule);

// Files the anchor and the witness lines of an answered run; a witness folder
// that cannot be written prints its warning, nothing else is reported.
void noteRun(const store::Target& target, int64_t height, const std::string& seal, int64_t loudCount);

}  // namespace ravo::cmd
