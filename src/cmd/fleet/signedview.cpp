// Placeholder until the signed fleet view is built.
#include "cmd/fleet/views.h"

namespace ravo::cmd {

Status fleetSigned(const std::string&, const std::string&, const std::string&, bool) {
  return Error("the signed fleet view is not built yet");
}

Status writeFleetCSV(const std::string&, const fleet::Fleet&) { return Error("--export is not built yet"); }

}  // namespace ravo::cmd
