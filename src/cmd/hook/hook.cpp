// Placeholder until the hooks are built.
#include "cmd/hook/hook.h"

namespace ravo::cmd {

Status hookCmd(std::vector<std::string>) { return Error("hook is not built yet"); }

}  // namespace ravo::cmd
