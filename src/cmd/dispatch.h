// The entry of the ravo command: start-up in its fixed order, the global
// options (--budget, --coverage-out), the command table, the default road's
// command-line checks, the short usage and the full help, and the process
// exit codes:
//   0 nothing found / a command returned no error   1 something found
//   2 a wrong command line or an error               3 first run, no verdict
//   4 another run holds the record lock              5 a deny rule was broken
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace ravo::cmd {

// A command function: the arguments after its word; an error ends the run
// with "ravo: %v" and exit code 2, no error with 0. A command that found
// something calls finish(1) itself after its report is out.
using CommandFunc = Status (*)(std::vector<std::string> args);

struct Command {
  std::string_view word;
  std::string_view summary;
  CommandFunc run;  // null for `self`, which the dispatcher runs itself
};

// The command table, in the order of the full help's list.
const std::vector<Command>& commandTable();

// The process entry: never returns for a command that ends through finish.
int Main(int argc, char** argv);

// Start-up tables of the command, in their fixed order (idempotent).
void initStartup();

// Ends the process with the code, after flushing standard output and error.
[[noreturn]] void finish(int code);

// Prints the incomplete-scan outputs asked for, then "ravo: %v" on standard
// error; returns 2. Every command error reaches the user through this.
int failWith(const Error& err);

// An error whose whole text, line breaks included, is the program's own (no
// data in it, or its data already escaped): failWith prints it as it stands.
Error ownLines(std::string text);
// Whether err is one made by ownLines.
bool isOwnLines(const Error& err);
// The error's text as a terminal may show it: an own text as it stands, any
// other with its control characters escaped.
std::string shownError(const Error& err);

// ---- process-wide values set from the command line ----

// The walk time budget in nanoseconds (0: no limit).
int64_t walkBudget();
void setWalkBudget(int64_t ns);
// The coverage file path (empty: none).
const std::string& coveragePath();
void setCoveragePath(std::string path);
// The report page path (empty: none).
const std::string& reportPath();
void armReportHTML(std::string path);

// ---- global options ----

// Takes --budget and --coverage-out (with their values, after "=" or as the
// next argument) out of args, wherever they stand before a lone "--", and
// checks them against the command word. Returns what is left.
Result<std::vector<std::string>> takeScanFlags(const std::vector<std::string>& args);

// "none" or "0": 0; else a non-negative duration (45m, 1h30m).
Result<int64_t> parseBudget(std::string_view text);
// "none" for 0 or less, else the duration text (45m0s).
std::string budgetWords(int64_t ns);

// Positionals and options of a line whose options may stand anywhere: an
// argument beginning with "-" is an option; without "=" it takes the next
// argument as its value when that does not begin with "-".
struct SplitArgs {
  std::vector<std::string> positionals;
  std::vector<std::string> options;
};
SplitArgs splitArgs(const std::vector<std::string>& args);

// Levenshtein distance of two byte strings.
size_t editDistance(std::string_view a, std::string_view b);
// The did-you-mean word for a mistyped command, empty when none is near.
std::string nearestCommand(std::string_view word);

// The two help texts.
std::string_view shortUsage();
std::string_view fullHelp();
// One command's usage, taken from the full help so the two never differ:
// "Usage:", its synopsis lines, a blank line and its paragraph.
std::string commandUsage(std::string_view word);

// ---- the default road ----

// What the default road's command line holds once its options are taken out.
struct DefaultArgs {
  std::string path;
  std::string name;   // empty when not given
  bool sarif = false;
  bool gate = false;
  size_t denyRules = 0;  // rule texts given with --deny / --deny-from
};

// Takes the deny options out of args and reports how many rule texts they
// gave, or the error to print. Supplied by the deny-rule component.
using DenyTaker = std::function<Result<size_t>(std::vector<std::string>& args)>;

// Runs the command-line steps of the default road over args (the words after
// the program name): --report (armed at once), the deny options through
// takeDeny (none when empty), --sarif, --gate, then the refusals: --gate
// without a rule, no path, an option where the path or name stands, a third
// argument, a mistyped command word. A refusal is printed and its exit code
// (2) returned; otherwise nothing is returned and out is filled.
std::optional<int> prepareDefault(std::vector<std::string> args, DefaultArgs& out,
                                  const DenyTaker& takeDeny = {});

// With --gate: 2, 4 and 5 stay, everything else becomes 0.
int gateCode(int code);

}  // namespace ravo::cmd
