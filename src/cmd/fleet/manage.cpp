// Placeholder until the management session is built.
#include "cmd/fleet/views.h"

namespace ravo::cmd {

Status fleetManage(const std::string&) { return Error("fleet manage is not built yet"); }

}  // namespace ravo::cmd
