// `hook`: the git and npm hooks and the baselines they compare against.
#pragma once

#include <string>
#include <vector>

#include "util/result.h"

namespace ravo::cmd {

Status hookCmd(std::vector<std::string> args);

}  // namespace ravo::cmd
