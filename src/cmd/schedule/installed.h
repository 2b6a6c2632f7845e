// The schedules installed on this machine for this account: every record of
// the indexes that still loads, in index order.
#pragma once

#include <vector>

#include "cmd/schedule/sched.h"

namespace ravo::cmd {

std::vector<Sched> installed();

}  // namespace ravo::cmd
