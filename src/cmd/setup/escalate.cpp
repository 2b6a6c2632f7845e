// Placeholder until the machine-wide re-run is built: no offer is made, so
// callers install in their own process.
#include "cmd/setup/escalate.h"

#include <cstdlib>

namespace ravo::cmd {

std::pair<std::string, bool> canEscalate(const SetupFlags&) { return {"", false}; }

Escalated escalate(const std::vector<std::string>&, const SetupFlags&) { return {}; }

Escalated goMachineWide(const std::string&, const std::string&, const std::string&, const SetupFlags&) { return {}; }

std::string username() {
  for (const char* name : {"USER", "LOGNAME"})
    if (const char* v = std::getenv(name); v && *v) return v;
  return "<your user>";
}

std::string retryLine(const std::string& key, const std::string& folder, const std::string& kind,
                      const SetupFlags& f) {
  std::string line = "ravo setup --where=" + key + " --path=" + quote(folder) + " --every=" + f.every +
                     " --schedule=" + kind;
  if (!f.team.empty()) line += " --team=<token> --to=" + quote(f.to);
  return line + " --yes";
}

}  // namespace ravo::cmd
