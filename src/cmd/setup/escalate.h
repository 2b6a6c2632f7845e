// The machine-wide re-run under sudo, the user's name for messages and the
// retry line of an interrupted setup.
//
// The re-run is the same command with the same choices, "--yes" (nobody is
// left to answer), the walk budget and, for setup, the witness folder, run as
// sudo <tool> <args...> with an argument vector, never through a shell. The
// password is typed to sudo at the terminal; this program never sees it. A
// join token never goes on the command line: the re-run gets "--team=-" and
// the token on its standard input. The offer is made only for an executable
// that root's job would run (root-owned, with every folder above it, and
// writable by nobody else); the root child checks that again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/setup/setup.h"
#include "util/result.h"

namespace ravo::cmd {

// Whether the re-run did the work, and its error. The caller stops when
// either is set and otherwise installs in its own process.
struct Escalated {
  bool done = false;
  Status err;
};

// The executable's path, and whether the machine-wide offer is made at all.
std::pair<std::string, bool> canEscalate(const SetupFlags& f);
// args: the re-run's arguments after the executable's path.
Escalated escalate(const std::vector<std::string>& args, const SetupFlags& f);
// setup's re-run for a spot key, an absolute folder and a job runner's name.
Escalated goMachineWide(const std::string& key, const std::string& folder, const std::string& kind,
                        const SetupFlags& f);
std::string username();

// As root: an error when a job of root's would refuse this executable (its
// file or a folder above it belongs to, or is writable by, another account).
// Ok for any other account.
Status machineWideTool();

// The argument list given to sudo: the tool, args (a "--team=" value other
// than "-" is moved into token and replaced by "--team=-"), "--yes",
// "--budget=" with budgetWords of budget, and for setup "--witness=" with
// witnessDir when that is not empty.
std::vector<std::string> sudoArgs(const std::string& tool, const std::vector<std::string>& args, int64_t budget,
                                  const std::string& witnessDir, std::optional<std::string>* token);
// "sudo" and the argument list as printed, a team value shown as "<token>".
std::string shownSudoLine(const std::vector<std::string>& argv);
std::string retryLine(const std::string& key, const std::string& folder, const std::string& kind,
                      const SetupFlags& f);

}  // namespace ravo::cmd
