// The command line's words that every command shares: the global options
// (--budget, --coverage-out) taken out before a command is chosen, the
// did-you-mean word for a mistyped command, and the exit code under --gate.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace ravo::cmd {

// Takes --budget and --coverage-out (either dash form, with their values,
// after "=" or as the next argument) out of args, wherever they stand before
// a lone "--", and checks them against the command word. Returns what is
// left, or the problem as one line (the option named as it was typed). word,
// when given, receives the first word left, also on a problem, so that the
// refusal can show that command's usage.
Result<std::vector<std::string>> takeScanFlags(const std::vector<std::string>& args, std::string* word = nullptr);

// "unknown command %q", and ". Did you mean %q?" when a command is near.
std::string unknownCommand(std::string_view word);

// The did-you-mean word for a mistyped command, empty when none is near.
std::string nearestCommand(std::string_view word);

// With --gate: 2, 4 and 5 stay, everything else becomes 0.
int gateCode(int code);

}  // namespace ravo::cmd
