// Placeholder until the witness-folder page is built.
#include "cmd/fleet/views.h"

namespace ravo::cmd {

Status writeFleetHTML(const std::string&, const std::string&, const std::vector<FleetTarget>&) {
  return Error("the witness-folder page is not built yet");
}

}  // namespace ravo::cmd
