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

#include "cmd/console/help.h"
#include "cmd/console/process.h"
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

// Prints the incomplete-scan outputs asked for, then "ravo: %v" on standard
// error; returns 2. Every command error reaches the user through this.
int failWith(const Error& err);

// ---- the default road ----

// What the default road's command line holds once its options are taken out.
struct DefaultArgs {
  std::string path;
  std::string name;   // empty when not given
  bool sarif = false;
  bool gate = false;
  size_t denyRules = 0;  // rule texts given with --deny / --deny-from
};

// Arms the rules of the --deny values and of the --deny-from files and
// reports how many rule texts they gave, or the error to print. Supplied by
// the deny-rule component.
using DenyTaker =
    std::function<Result<size_t>(const std::vector<std::string>& rules, const std::vector<std::string>& files)>;

// Runs the command-line steps of the default road over args (the words after
// the program name): parses them as a command's options are parsed (--report,
// --deny, --deny-from, --sarif, --gate; an unknown option, a second value of
// --report or a third word is refused with the full help), arms the report,
// the deny rules through takeDeny (none when empty), then the refusals: --gate
// without a rule, no path, a mistyped command word (unless after "--"). A
// refusal is printed and its exit code (2) returned, -h gives 0; otherwise
// nothing is returned and out is filled.
std::optional<int> prepareDefault(std::vector<std::string> args, DefaultArgs& out,
                                  const DenyTaker& takeDeny = {});

// The default run: given the words after the program name with the global
// options taken out (the first word is no command word), runs the whole
// default road and returns the process exit code, having printed its own
// refusals and errors (through prepareDefault and failWith).
int runDefault(std::vector<std::string> args);

}  // namespace ravo::cmd
