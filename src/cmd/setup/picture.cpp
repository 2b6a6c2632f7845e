// Placeholder until the first picture is built.
#include "cmd/setup/picture.h"

namespace ravo::cmd {

Status firstPicture(const std::string&) { return Error("the first picture is not built yet"); }

std::vector<std::string> wroteLines(const Sched&) { return {}; }

}  // namespace ravo::cmd
