// The command line's words that every command shares: the global options
// (--budget, --coverage-out) taken out before a command is chosen, the
// did-you-mean word for a mistyped command, and the exit code under --gate.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace ravo::cmd {

// Takes --budget and --coverage-out (with their values, after "=" or as the
// next argument) out of args, wherever they stand before a lone "--", and
// checks them against the command word. Returns what is left.
Result<std::vector<std::string>> takeScanFlags(const std::vector<std::string>& args);

// The did-you-mean word for a mistyped command, empty when none is near.
std::string nearestCommand(std::string_view word);

// With --gate: 2, 4 and 5 stay, everything else becomes 0.
int gateCode(int code);

}  // namespace ravo::cmd
