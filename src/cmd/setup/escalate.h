// The machine-wide re-run under sudo, the user's name for messages and the
// retry line of an interrupted setup.
#pragma once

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
std::string retryLine(const std::string& key, const std::string& folder, const std::string& kind,
                      const SetupFlags& f);

}  // namespace ravo::cmd
