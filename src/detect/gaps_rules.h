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

namespace re2 {
class RE2;
}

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

// One stored or fixed pattern of the rules, for the tests: its role, the
// pattern and the capturing groups the role reads (the pattern must have at
// least that many).
struct RulePattern {
  std::string role;
  const re2::RE2* re;
  int groupsRead;
};
std::vector<RulePattern> sourceRulePatterns();

namespace gaps_testing {
// The comparison sites of gate names (start and end offsets, sorted, without
// repeats): by the search the rule uses, or, with plain, by each name's
// pattern over the whole text.
std::vector<std::pair<size_t, size_t>> GateNameSites(std::string_view content, const std::vector<std::string>& names,
                                                     bool plain);
}  // namespace gaps_testing

struct GatedPattern;
namespace gaps_detail {
// The patterns of the rules that the text gate covers (textgate.h).
std::vector<GatedPattern> GatedPatterns();
// The quick test of the local-constant pattern: false only for a text where
// it has no match.
bool LocalConstMayHold(std::string_view text);
// Whether the local-constant pattern is the one that test was written for.
bool LocalConstTested(std::string_view pattern);
// The quick test of the network-shell pattern's netcat alternatives: false
// only for a text where neither has a match.
bool NetcatMayHold(std::string_view text);
// Splits the network-shell pattern into those alternatives (held) and the
// rest; false when the pattern is not the one the test was written for.
bool NetcatSplit(std::string_view pattern, std::string* held, std::string* rest);
}  // namespace gaps_detail

// Start-up steps (startup/steps.cpp), each building its tables.
void StartupSourceRulePlainPatterns();
void StartupSourceRules(int step);

}  // namespace ravo::detect
