// PowerShell text compared in lower case: PowerShell ignores the case of its
// commands, so "InVoKe-ExPrEsSiOn" runs as well as the marker the capability
// scan looks for. The rows are psCapRows (caps.h); the text is lower-cased
// by the Unicode simple mapping, so letters such as U+0130 fold too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ravo::detect {

// The lower-cased path ends in ".ps1", ".psm1" or ".psd1".
bool isPowerShellFile(std::string_view path);
// The lower-cased text holds "powershell" or "pwsh".
bool invokesPowerShell(std::string_view lowerText);
// For a PowerShell file, or a text that starts PowerShell, the powers of the
// rows whose marker the lower-cased text holds, in row order; else nothing.
std::vector<std::string> psFoldedCaps(std::string_view path, std::string_view text);

// The text lower-cased by the Unicode simple mapping; invalid UTF-8 bytes are
// kept as they are.
std::string unicodeLower(std::string_view text);

// The two names psFoldedCaps looks for in any letter case, as patterns for
// the text gate: "powershell", then "pwsh".
const std::vector<std::string>& psGatePatterns();

}  // namespace ravo::detect
