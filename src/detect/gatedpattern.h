// How a rule hands one of its patterns to the text gate (textgate.h): the
// kinds of text it is looked for in, and the cheaper ways to rule it out.
// The gate and the rules that give it patterns both read this, and neither
// includes the other for it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ravo::detect {

// The kinds of text the chain's gate tells apart by the path's extension
// (sourcekind.h): a pattern of a rule that reads one kind of file only is
// looked for in texts of that kind only, so the pass over other texts is
// shorter.
enum TextKind : unsigned {
  kNativeText = 1,  // isNativeSource
  kScriptText = 2,  // isJSFile
  kPythonText = 4,  // isPyFile
  kPhpText = 8,
  kPerlText = 16,
  kOtherText = 32,
};
inline constexpr unsigned kAnyText = 63;
struct GatedPattern {
  std::string pattern;
  unsigned kinds = kAnyText;  // the kinds of text whose rules run it over the whole text
  // When set, a quick test that holds on every text where the pattern has a
  // match. The pattern is then left out of the shared pass and looked for in
  // a database of its own, over the texts that pass only: a pattern built on
  // short, common words costs the shared pass more than its own pass and
  // the test together.
  bool (*mayHold)(std::string_view text) = nullptr;
  // With mayHold, when set: the pattern split in two choices of its
  // alternatives (TopAlternatives). The shared pass looks for rest, the
  // pattern's own database for held over the texts that pass mayHold only,
  // and the pattern may match where either is found. Unset, mayHold covers
  // the whole pattern.
  std::string held = {}, rest = {};
  // Without mayHold, when set: a pattern with a match wherever this one has
  // one that Hyperscan finds more cheaply (longer, rarer literals). The
  // shared pass looks for it instead, and the pattern's own database runs
  // over the texts where it is found only.
  std::string standIn = {};
};
// The top-level alternatives of an RE2 pattern, in order (the pattern itself
// when it has one), or nothing when a flag set at the top level ("(?i)")
// would reach past its own alternative.
std::vector<std::string_view> TopAlternatives(std::string_view pattern);

}  // namespace ravo::detect
