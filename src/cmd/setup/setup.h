// The guided setup: its options, the table of spots, and the helpers that
// setup, watch and the machine-wide re-run share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "util/timefmt.h"

namespace ravo::cmd {

// The options of one setup run; watch fills the same record for the
// machine-wide offer.
struct SetupFlags {
  std::string where;
  std::string path;
  std::string every = "12h";
  std::string schedule;  // empty: the platform's first job runner
  bool yes = false;
  bool noSchedule = false;
  bool noFirstScan = false;
  bool noSudo = false;
  std::string witness;
  bool witnessSet = false;
  std::string report;  // only watch fills it
  std::string team;    // a join token: never printed, logged or put on a command line
  std::string to;
};

// `setup` and its words.
Status setupCmd(std::vector<std::string> args);

// Fills f from setup's words (see flags.cpp for the grammar); the mode word
// ("--list", "--status" or "--remove", at most one of them), else "". Error:
// ErrUsage once a refusal and the usage were printed, or ErrHelp once "-h"
// or "--help" printed the usage.
Result<std::string> readSetupFlags(SetupFlags& f, const std::vector<std::string>& args);

// A folder a spot guesses from the working folder, and whether something of
// the spot's kind was found there.
struct Guess {
  std::string folder;
  bool found = false;
};

// One place the tool can be put. The table is fixed; the menu numbers follow
// its order.
struct Spot {
  std::string_view key;
  std::string_view title;
  std::string_view example;
  std::string_view baseline;
  bool firstRun = false;
  bool schedulable = false;
  Guess (*guess)(const std::string& workdir) = nullptr;
  std::vector<std::string> (*next)(const std::string& folder) = nullptr;  // "Run this"
  std::vector<std::string_view> worth;
  std::vector<std::string_view> further;  // only the spots that take no schedule
};

// The eight spots in menu order.
const std::vector<Spot>& spots();
// The spot with exactly this key, or nullptr.
const Spot* findSpot(std::string_view key);

// The numbered menu: the chosen spot's key, "" when nothing was picked (an
// empty answer or the end of input); "%q is not one of the numbers above".
Result<std::string> ask(const std::string& workdir);
// The spot's page; its "Run this" lines name folder when one is given (the
// folder --path gave, the one the schedule will check), else the guess.
void show(const std::string& workdir, const Spot& s, const std::string& folder = {});
// The advice of a spot that takes no schedule; nothing for the others.
void showFurther(const Spot& s);

// ---- the schedule offer (offer.cpp) ----

// Turns a schedulable spot into a running scheduled check: the folder, the
// runner and interval, the warnings, the plan, one question, the machine-wide
// offer, the fleet step, the install, what it wrote, the further folders and
// the first pictures. Returns the first error that ends it.
Status offerSchedule(const std::string& workdir, const Spot& s, SetupFlags& f);
// The "What it can touch" lines for a job runner and folder.
std::vector<std::string> reachLines(const std::string& kind, const std::string& folder);
// The plan lines after the check line: none, or the fleet line.
std::vector<std::string> planLines(const SetupFlags& f);
// The folders that get a schedule, the chosen one first.
std::vector<std::string> setupScope(const std::string& key, const std::string& folder);
std::vector<std::string> endpointScope(const std::string& system, const std::string& folder,
                                       const std::string& home);
// Prints the scope ("Watch scope:" and one line per folder) and returns it.
std::vector<std::string> describeScope(std::vector<std::string> scope);
// An interval key's label, else "every " and the key.
std::string everyWords(std::string_view key);
// True for every first-picture error but the walk's time-out (wrapped or not).
bool setupFailedOn(const Error& err);

// ---- status and removal (setupcmd.cpp) ----

// Prints the last install, the witness folder and every installed schedule;
// ends the process with exit code 1 when a problem was shown.
Status schedStatus();
// Removes every installed schedule after one question (none with yes);
// "%d could not be removed".
Status schedRemove(bool yes);

// A time in local time as "9 Mar 2026 14:05".
std::string stampText(const Time& t);

// The text as one shell word for a printed line: unchanged when the shell
// takes it as it stands, between double quotes when only blanks and tabs
// stand in the way, else between single quotes (quoteIfNeeded).
std::string quote(std::string_view text);

}  // namespace ravo::cmd
