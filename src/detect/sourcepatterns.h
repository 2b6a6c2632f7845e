// The texts of the source rules' patterns (gaps_rules.h), by role, and the
// forms the text gate (textgate.h) takes of those it covers. The rules
// compile them and the gate gathers them: both read them here, below both.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "detect/gatedpattern.h"

namespace re2 {
class RE2;
}

namespace ravo::detect {

// One stored or fixed pattern of the rules, for the tests: its role, the
// pattern and the capturing groups the role reads (the pattern must have at
// least that many).
struct RulePattern {
  std::string role;
  const re2::RE2* re;
  int groupsRead;
};

// The calls of C that compare strings, as a pattern.
inline constexpr const char* kComparisonCalls = "(?:strcmp|strncmp|strcasecmp|strstr|strncasecmp|memcmp)";

// One pattern of the source rules: its role, the text it compiles from, the
// groups its role reads, and whether it was restored from the scrambled
// table rather than written here.
struct SourcePatternText {
  std::string role, text;
  int groups;
  bool stored;
};
// Every pattern of the rules, by role, in the order the rules' tables take
// them. Restores the stored ones on first use.
const std::vector<SourcePatternText>& SourceRulePatternTexts();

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

}  // namespace ravo::detect
