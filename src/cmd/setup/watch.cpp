// Placeholder until the watch command is built.
#include "cmd/setup/watch.h"

namespace ravo::cmd {

Status watchCmd(std::vector<std::string>) { return Error("watch is not built yet"); }

}  // namespace ravo::cmd
