// `accept` and `witness`: the two commands around a lost record. `accept` is
// the one way to clear the alarm of a deleted record: a person at a terminal
// declares what is in the folder now the new baseline. `witness` asks the
// machine's own log which runs it remembers and compares that with the record.
#pragma once

#include <string>
#include <vector>

#include "util/result.h"

namespace ravo::cmd {

Status accept(std::vector<std::string> args);
Status witnessCmd(std::vector<std::string> args);

}  // namespace ravo::cmd
