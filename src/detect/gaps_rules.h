// The source-code rules: small detectors, each looking in the text of one
// file for a shape of code that one power names, and giving that power at most
// once: a comparison against a hidden word that opens a shell (magic-gate),
// outside input reaching a command or code runner (input-exec), a built-in
// second password (auth-bypass), a privilege assigned inside a test
// (priv-assign), a loop that never finishes (runaway-loop), a network shell
// (network-shell) and a read of stored credentials (secrets). Two members give
// internal power tokens instead: the toolchain pin ("toolchain-pin:NAME/N")
// and the trust anchors (trustanchor.h), which the comparison of two
// inventories turns into toolchain-downgrade and trust-changed.
//
// The patterns are stored scrambled in data/markers-sourcerules.txt, except
// the few fixed plain ones here; all are compiled once, by the start-up step
// (util/startup.h). Every rule is a pure function of the path and the
// content (at most 8 MiB): every window, line and argument scan is bounded and
// cut at the ends of the content, so a rule answers in time linear in the
// text. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "detect/sourcepatterns.h"

namespace ravo::detect {

// The powers and tokens of the rules below, in this order: magic-gate,
// input-exec, auth-bypass, priv-assign, runaway-loop, the toolchain pin, the
// trust anchors, network-shell, secrets. The caller merges them (mergeCaps).
std::vector<std::string> gapCaps(std::string_view path, std::string_view content);

// Each rule: an empty list or one power (one token for the pin).
std::vector<std::string> magicGateCaps(std::string_view path, std::string_view content);
std::vector<std::string> inputExecCaps(std::string_view path, std::string_view content);
std::vector<std::string> authBypassCaps(std::string_view path, std::string_view content);
std::vector<std::string> privAssignCaps(std::string_view path, std::string_view content);
std::vector<std::string> runawayLoopCaps(std::string_view content);
std::vector<std::string> toolchainPinCap(std::string_view path, std::string_view content);
std::vector<std::string> revShellCaps(std::string_view path, std::string_view content);
std::vector<std::string> secretReadCaps(std::string_view path, std::string_view content);

// The arguments of the call whose "(" is at content[open]: the bytes after it
// up to the ")" that closes it (nested parentheses counted), looking at most
// 400 bytes on; when no ")" closes it there, up to that limit (or the end).
std::string_view callArgs(std::string_view content, size_t open);

// The start value of a loop's start text: the first "=\s*(\d+)" read as an
// unsigned 64-bit number; 0 without one or when it does not fit.
uint64_t loopStart(std::string_view start);

// The first match of re in content, groups 1 and 2 read as decimal numbers:
// major * 1000 + minor; -1 when there is none or a number does not fit.
int64_t pinVer(const re2::RE2& re, std::string_view content);

// Every compiled pattern of the rules and of the trust anchors, for the tests.
std::vector<RulePattern> sourceRulePatterns();

namespace gaps_testing {
// The comparison sites of gate names (start and end offsets, sorted, without
// repeats): by the search the rule uses, or, with plain, by each name's
// pattern over the whole text.
std::vector<std::pair<size_t, size_t>> GateNameSites(std::string_view content, const std::vector<std::string>& names,
                                                     bool plain);
}  // namespace gaps_testing

// Start-up steps (startup/steps.cpp), each building its tables.
void StartupSourceRulePlainPatterns();
void StartupSourceRules(int step);

}  // namespace ravo::detect
