// The known top-level domains: the published root-zone names (data/tlds.txt,
// made once from the ICANN section of the public suffix list, internationalised
// names in their "xn--" form) and eleven local names that private networks
// use ("local", "localhost", "internal", "home", "corp", "lan", "intranet",
// "onion", "test", "example", "invalid"). Read-only; safe from any thread.
#pragma once

#include <string_view>

namespace ravo::detect {

// Whether name (lower case, no dot) is a published or a local top-level domain.
bool isTLD(std::string_view name);

// How many names the set holds (published and local, each counted once).
size_t tldCount();

// A start-up step (startup/steps.cpp), building its table.
void StartupTLDs();

}  // namespace ravo::detect
