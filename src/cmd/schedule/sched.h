// The schedule record of a target (schedule.json in its record folder), its
// checks, the two schedule indexes (scheduled.json per user and machine-wide),
// the interval and job-runner tables, and the running of system programs.
//
// schedule.json, two-space indent and a final line feed, keys in this order:
//   budget (left out when empty), kind, every, seconds, installed (RFC 3339,
//   local offset), unit, timer, watch, watchSum (each left out when empty),
//   runner, log, label, target, target_hex (the target's bytes in hex, only
//   when the text of a name that is not UTF-8 loses them; read in place of
//   target), tool, system (left out when false), store, report (left out
//   when empty).
// Keys are matched ignoring letter case; unknown keys are ignored; a value of
// the wrong JSON type fails the whole record. A record that does not decode
// or fails validate() counts as no schedule for every reader.
//
// scheduled.json: a JSON array of record-folder paths (null reads as empty).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/process.h"
#include "util/result.h"
#include "util/timefmt.h"

namespace ravo::cmd {

struct Sched {
  std::string budget;
  std::string kind;  // "launchd", "systemd", "cron" or "schtasks"
  std::string every;
  int64_t seconds = 0;
  Time installed;
  std::string unit, timer, watch, watchSum;
  std::string runner;
  std::string log;
  std::string label;
  std::string target;
  std::string tool;
  bool system = false;
  std::string store;  // set on every load to the folder read from
  std::string report;

  // The first failing check, in the fixed order: kind, every, seconds,
  // label, target/tool/log paths, runner, unit/timer/watch.
  Status validate() const;
  // The runner is the record folder's scheduled-run.{sh,cmd} or a
  // *-run.{sh,cmd} in the machine folder.
  Status checkRunner() const;
};

// The record's JSON text, and its reading (none when it does not decode;
// validate is not run).
std::string encodeSched(const Sched& s);
std::optional<Sched> decodeSched(std::string_view text);

// Writes schedule.json in s.store whole, with the record folder's mode.
Status saveSched(const Sched& s);
// The valid record of a folder, or none.
std::optional<Sched> loadSched(const std::string& dir);

Status safeLabel(std::string_view label);
Status checkUnitFile(const std::string& path);
// Both made absolute and cleaned lexically are the same; false when b is
// empty or either cannot be made absolute.
bool sameDir(const std::string& a, const std::string& b);
// Refuses a path holding a control character (below 32 or 127), then an
// empty path; role names the path in the message.
Status schedulablePath(std::string_view role, std::string_view path);

struct Interval {
  std::string_view key;
  int64_t seconds;
  std::string_view label;
};
const std::array<Interval, 6>& intervals();
std::optional<int64_t> everySeconds(std::string_view key);
// The interval's label, else "every " and the key.
std::string everySays(std::string_view key);

struct SchedKind {
  std::string name, shown, sentence;
};
// The job runners this machine offers: systemd when it runs the machine (for
// an account, when the account's own manager answers), then cron when its
// crontab program (or, for root, /etc/cron.d) is there.
std::vector<SchedKind> schedKinds();
// The error when schedKinds offers nothing: what was looked for.
Error noJobRunner();
// The row of schedKinds called name, or its first row for an empty name.
// Errors: noJobRunner() when there is none; for a name that is none of the
// four job runners, "--schedule takes launchd, systemd, cron or schtasks,
// not %q"; for one of them this machine lacks, "this machine has no job
// runner called %q".
Result<SchedKind> findSchedKind(const std::string& name);

// The job folders a record's job files may lie in.
std::vector<std::string> unitDirs();

std::string indexPath();        // ~/.ravo/scheduled.json; "" without a home folder
std::string systemIndexPath();  // scheduled.json in the machine folder
std::string myIndexPath();      // the machine index when this process owns the machine
// The list in an index's text; empty for anything but an array of strings.
std::vector<std::string> parseIndex(std::string_view text);
std::vector<std::string> readIndexAt(const std::string& path);
// The per-user list, then the machine list, each folder once.
std::vector<std::string> readIndex();
// Writes the list whole to the index this account writes (nothing without
// one); nullList writes the JSON literal null for an empty list. The error:
// "cannot list the schedule in %s: %w" (the index path).
Status writeIndex(const std::vector<std::string>& list, bool nullList = false);
// Adds the folder to the index this account writes; the write's error is
// returned, so an install never leaves a job that no index names.
Status rememberStore(const std::string& dir);
// Drops the folder from that index; failures are silent.
void forgetStore(const std::string& dir);

// Whether a path may be run or written into by a scheduled job: it and every
// folder above it belong to root, or (per account) to root or this user, and
// none is writable by group or others (a sticky folder above it passes). The
// error names the first path that fails.
Status outOfOthersReach(const std::string& path, bool machineWide);

// A system program found by name in the trusted folders (/bin, /usr/bin,
// /sbin, /usr/sbin, /usr/local/bin, /usr/local/sbin): the first that is not a
// folder and has an execute bit; as root also out of others' reach. A name
// beginning with "/" is returned untested.
Result<std::string> systemCmd(std::string_view name);

struct CmdResult {
  std::string output;         // trimmed; standard output alone when errors were kept apart
  std::string errors;         // trimmed standard error when kept apart
  std::optional<Error> error; // "exit status N", a start failure, or systemCmd's error
  bool ok() const { return !error; }
};
// Runs a system program found by systemCmd and waits for it.
CmdResult runCmd(std::string_view name, const std::vector<std::string>& args, const RunOptions& opt = {});

// The first line of the trimmed text, or "no reason given".
std::string firstLine(std::string_view text);

// " --budget <duration>" for a positive budget, else "".
std::string schedBudgetArg(const Sched& s);

// RAVO_SCHEDULED is exactly "1", the folder's record s (as loadSched read it)
// is valid, its runner is a regular file, and the record is per account or
// this process owns the machine.
bool startedByScheduler(const std::optional<Sched>& s);

// Process-wide answer of "is the effective user root" used by the back ends.
bool isRoot();

namespace testing {
// Puts other folders in place of the trusted folders (empty restores them).
void SetTrustedDirs(std::vector<std::string> dirs);
}  // namespace testing

}  // namespace ravo::cmd
