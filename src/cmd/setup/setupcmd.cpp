// Placeholder until the setup command is built.
#include "cmd/setup/setup.h"

namespace ravo::cmd {

Status setupCmd(std::vector<std::string>) { return Error("setup is not built yet"); }

}  // namespace ravo::cmd
