// Running a system program: by absolute path, with an argument vector (never
// through a shell), standard input from the null device or from a given
// text, the tool's own environment and working folder, and no time limit.
// Standard output and standard error come back together, in the order
// written, or apart when the caller reads standard output as data (a
// program's complaint on standard error must never be taken for its answer).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace ravo {

struct RunResult {
  bool started = false;  // the program could be started
  int exitCode = -1;     // its exit code; -1 when it did not exit normally
  std::string output;    // standard output and error together, or standard output alone when kept apart
  std::string errors;    // standard error when kept apart; else empty
};

struct RunOptions {
  size_t maxOutput = size_t{1} << 20;  // bytes kept of each stream; the rest is read and dropped
  bool keepErrorsApart = false;        // standard error goes to errors
  std::optional<std::string> input;    // written to standard input, then closed; none: the null device
};

// Runs path with args (argv[0] is path) and waits for it to end. A program
// that cannot be started gives started false and the reason in output.
RunResult RunProgram(const std::string& path, const std::vector<std::string>& args, const RunOptions& opt = {});

// Runs path with args attached to this process's standard output and error
// and, unless input is given (written to a pipe on its standard input, then
// closed), its standard input: for a program that talks to the person at the
// terminal, such as sudo asking for a password. While it runs this process
// ignores SIGINT and SIGQUIT, which the terminal sends to both: an interrupted
// child then shows as a failed run instead of ending the caller. Nothing is
// captured; a program that cannot be started gives started false and the
// reason in output.
RunResult RunAttached(const std::string& path, const std::vector<std::string>& args,
                      const std::optional<std::string>& input = std::nullopt);

// A path that names an entry that is not a folder and has an execute bit
// (links followed).
bool CanRun(const std::string& path);

}  // namespace ravo
