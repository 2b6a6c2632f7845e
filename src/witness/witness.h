// Witness receipts: every recorded run leaves one line in places its record
// folder does not control (the system log, and a witness folder the user names
// for copies off the machine), so a later run learns the highest run and seal
// ever recorded for a target.
//
// Receipt line:  RAVO-WITNESS t=<tag> h=<height> id=<seal id> b=<fingerprint>[ n=<count>]
// Witness folder log "ravo-<tag>.log" (0600): "<RFC 3339 UTC, whole seconds> <line>\n".
// Setting: ~/.ravo/config.json {"witnessDir": folder} (left out when empty).
//
// Readers never fail: a missing program, a failed run, a missing or odd file
// reads as no receipt. A reader believes no height above the number of
// receipts it saw for the tag, and the system log counts only lines sent by
// root or by the user of this run.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"
#include "util/timefmt.h"
#include "witness/syslog.h"

namespace ravo::witness {

struct Receipt {
  int64_t Height = 0;
  std::string Seal;
  std::string Fingerprint;
  int64_t Count = 0;
  bool Found = false;
  // From the system log: how much of it could be read. A receipt not found
  // in a log that was not read whole says nothing of the runs.
  LogAccess Log = LogAccess::Read;
};

// Why the system log could not be read, in the words every command uses:
// "this account cannot read the system log: ask with sudo" (Denied), "this
// machine keeps no log ravo can read" (Absent); "" when it was read.
std::string UnreadLogSays(LogAccess access);

// The receipt line (" n=" only when count > 0).
std::string line(std::string_view tag, int64_t height, std::string_view seal,
                 std::string_view fingerprint, int64_t count);

// The system logger exists and can be run.
bool Available();
// The system log reader exists and can be run.
bool Readable();

// Writes the receipt line to the system log under the tag "ravo". A failed
// run is "PROGRAM: output".
Status Record(std::string_view tag, int64_t height, std::string_view seal,
              std::string_view fingerprint, int64_t count);

// The highest receipt of tag in the system log over the look-back span, and
// how much of the log could be read.
Receipt Newest(std::string_view tag, std::chrono::nanoseconds span);

// The witness folder set in config.json, or "".
std::string ExternalDir();
// Sets the witness folder ("" clears it). Errors: "cannot find a home folder
// to remember this in", "cannot write to %s: %w", or the write's error.
Status SetExternalDir(const std::string& dir);
// The folder exists and a probe file can be made and removed in it.
bool ExternalReachable(const std::string& dir);
// Appends the time and receipt line to the folder's log for tag ("" : nothing).
Status AppendExternal(const std::string& dir, std::string_view tag, const Time& when,
                      int64_t height, std::string_view seal, std::string_view fingerprint,
                      int64_t count);
// The highest believable receipt of tag in the folder's log.
Receipt NewestExternal(const std::string& dir, std::string_view tag);

// The best (highest, first of equals) receipt of tag in text; bound > 0 skips
// heights above it.
Receipt highestUpTo(std::string_view text, std::string_view tag, int64_t bound);
// Matches of the receipt pattern whose tag is tag, valid heights or not.
int64_t receiptsFor(std::string_view text, std::string_view tag);
// The log reader's look-back argument ("5m", "31m", "2h", "15d").
std::string macWindow(std::chrono::nanoseconds span);

}  // namespace ravo::witness
