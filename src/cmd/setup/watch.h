// `watch`: one more folder on the scheduled checks, the list, and stopping one.
#pragma once

#include <string>
#include <vector>

#include "util/result.h"

namespace ravo::cmd {

Status watchCmd(std::vector<std::string> args);

}  // namespace ravo::cmd
