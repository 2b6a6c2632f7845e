// Placeholder until the fleet command and the witness-folder view is built.
#include "cmd/fleet/views.h"

namespace ravo::cmd {

Status fleetCmd(std::vector<std::string>) { return Error("fleet is not built yet"); }

Result<std::vector<FleetTarget>> mergeFleet(const std::string&) { return Error("fleet is not built yet"); }

std::map<std::string, std::string> fleetNames(const std::string&) { return {}; }

std::string shortGap(int64_t) { return {}; }

}  // namespace ravo::cmd
