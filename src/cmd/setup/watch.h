// `watch`: one more folder on the scheduled checks without the setup wizard,
// the list of what is watched, and taking one folder back out.
//
// Its options are gathered from anywhere on the line (splitArgs): an option
// without "=" takes the next word as its value when that does not begin with
// "-", whatever kind of option it is, so a folder written right after a
// yes-or-no option is that option's value and no folder is left; only the
// word after --stop is still taken as the folder it stops.
#pragma once

#include <string>
#include <vector>

#include "util/result.h"

namespace ravo::cmd {

Status watchCmd(std::vector<std::string> args);

// What one watch command line asks for.
struct WatchOptions {
  std::string every;     // empty: currentEvery()
  std::string schedule;  // empty: the first job runner this machine offers
  std::string report;
  bool list = false;
  bool stop = false;
  bool noSudo = false;
  bool yes = false;
  bool noFirstScan = false;
  std::vector<std::string> folders;  // the words that no option took, and --stop's
};
// The options of a watch line. A problem (or -h) has been printed with the
// option list on standard error; the error is its text, or ErrHelp.
Result<WatchOptions> parseWatch(const std::vector<std::string>& args);

// Prints the installed schedules; never fails.
Status watchList();
// Removes the schedule of an absolute folder.
Status watchStop(const std::string& folder);
// The interval key of the first installed schedule that has one, else "12h".
std::string currentEvery();
// A target as the list's first column shows it: longer than 44 bytes, "..."
// and its last 41 bytes (from a character's start).
std::string listedTarget(const std::string& target);

}  // namespace ravo::cmd
