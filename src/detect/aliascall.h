// Aliased fetching: fetch for a text that binds a fetching function to
// another name (a JavaScript alias of fetch, Python's urlopen imported under
// another name, a PowerShell alias of Invoke-WebRequest...), so that its calls
// carry no fetching marker. The alias-call pattern is stored scrambled in
// data/markers-assembled.txt, one alternative a line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ravo::detect {

// {"fetch"} when the alias-call pattern matches in a text of 1 byte to 8 MiB;
// else nothing.
std::vector<std::string> aliasCaps(std::string_view text);

// The alias-call pattern as compiled (its stored alternatives joined).
const std::string& aliasCallPattern();
// The stand-in the text gate looks for in its place (GatedPattern::standIn),
// or nothing when no stored form has a part to leave out.
std::string aliasCallStandIn();

// A start-up step (startup/steps.cpp), building its table.
void StartupAliasCallPattern();

}  // namespace ravo::detect
