// `enroll`: joins this machine to a fleet and, when asked, starts watching a
// folder at the cadence the fleet page expects.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace ravo::cmd {

Status enrollCmd(std::vector<std::string> args);
// The watch cadence of an enrolment interval: "1h", "6h", "12h" or "24h".
std::string shortEvery(int64_t everyNs);
// The state label of a freshly enrolled machine.
std::string enrolState(std::string_view receipts, std::string_view id);

}  // namespace ravo::cmd
