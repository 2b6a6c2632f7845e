// The gate of the text rules: one pass over a text tells which of the rules'
// patterns can match somewhere in it, so that a pattern that cannot is never
// run over it.
//
// The patterns are compiled together into one Hyperscan database in its
// prefilter mode, which matches at least everything each pattern matches (a
// loosened form of it), and scanned once; a pattern it does not report has no
// match in the whole text. That says nothing of a part of the text matched as
// a text of its own (a window, a line, a group), whose edges "^", "$" and
// "\b" read differently: only runs over the whole text are gated. A pattern
// Hyperscan cannot take is never ruled out.
//
// The chain's gate (ChainGateIndex) is built once, on first use, from the
// patterns the producers name; TextGateScope holds its answer for one text on
// the calling thread, so the producers of one chain share one pass.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "detect/gatedpattern.h"

namespace ravo::detect {

class PatternGate {
 public:
  // patterns: RE2 syntax over Latin-1 bytes. One that Hyperscan cannot take,
  // or might read otherwise (a byte outside ASCII, a Unicode class), is never
  // ruled out; nor is one that include (when given) leaves out.
  explicit PatternGate(const std::vector<std::string>& patterns, const std::vector<bool>* include = nullptr);
  ~PatternGate();
  PatternGate(const PatternGate&) = delete;
  PatternGate& operator=(const PatternGate&) = delete;

  size_t size() const { return n_; }
  // Per pattern, whether it may match somewhere in text (as a whole).
  std::vector<bool> Scan(std::string_view text) const;
  // Whether the pattern at this index is ever ruled out.
  bool Gated(size_t index) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  size_t n_ = 0;
};

// The patterns of the text chain that the gate covers, each with its index in
// the chain's gate. Groups name where the patterns come from.
enum class GateGroup { SourceRules, TrustAnchors, AliasCall, DecoderCall, PowerShell };

// The kind of the text at path.
TextKind TextKindOf(std::string_view path);

// The index in the chain's gate of the pattern text given for group, or -1
// when the gate does not cover it.
int ChainGateIndex(GateGroup group, std::string_view pattern);

// Holds the chain gate's answer for one text on this thread while it lives.
// A scope for a text that an outer scope already holds (the same bytes at the
// same place) reuses that answer.
class TextGateScope {
 public:
  // path: the text's path, whose kind says which patterns to look for; a
  // scope without one looks for those of every kind of text only.
  explicit TextGateScope(std::string_view text, std::string_view path = {});
  ~TextGateScope();
  TextGateScope(const TextGateScope&) = delete;
  TextGateScope& operator=(const TextGateScope&) = delete;

  // Whether s is the scope's text itself (the same bytes at the same place).
  bool Covers(std::string_view s) const { return s.data() == text_.data() && s.size() == text_.size(); }
  // Whether the pattern at this index may match in the text as a whole;
  // true for -1.
  bool May(int index) const { return index < 0 || plain_ || (*may_)[static_cast<size_t>(index)]; }

 private:
  std::string_view text_;
  std::vector<bool> own_;
  const std::vector<bool>* may_ = &own_;
  const TextGateScope* outer_ = nullptr;
  bool plain_ = false;
};

// The scope active on this thread for text, or null.
const TextGateScope* ActiveTextGate(std::string_view text);

// Builds the chain's gate; later calls do nothing. First use builds it too.
void StartupTextGate();

// Compiles the chain gate's database of every kind of text now, as first use
// would (the build stores them, hsprebuilt.h).
void BuildAllTextGates();

namespace textgate_testing {
// The patterns of the chain's gate, by index.
const std::vector<std::string>& ChainPatterns();
// Per pattern of the chain's gate, whether texts of kind look for it.
std::vector<bool> KindPatterns(TextKind kind);
// The databases the gate of kind compiles: the patterns given to each (the
// shared one reads stand-ins and the rest of split patterns, an own one the
// held part) and the ones it takes.
std::vector<std::pair<std::vector<std::string>, std::vector<bool>>> KindDatabases(TextKind kind);
}  // namespace textgate_testing

}  // namespace ravo::detect
