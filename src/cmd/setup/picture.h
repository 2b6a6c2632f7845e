// What a schedule wrote, and the first picture taken right after installing.
#pragma once

#include <string>
#include <vector>

#include "cmd/schedule/sched.h"
#include "util/result.h"

namespace ravo::cmd {

// One default run on folder; the error of that run, or none.
Status firstPicture(const std::string& folder);
// The lines naming a record's files, each printed after four spaces.
std::vector<std::string> wroteLines(const Sched& s);

}  // namespace ravo::cmd
