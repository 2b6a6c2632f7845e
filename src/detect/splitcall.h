// Names built from pieces: the powers of function names that exist only once
// a script joins its pieces ("ev" + "al") or decodes a literal's escapes
// ("\x65\x76\x61\x6c"), looked up exactly in the split-call map (17 names,
// stored scrambled in data/markers-assembled.txt).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "detect/assembled.h"

namespace ravo::detect {

// The powers of the split-call names that the view's chains of 2 or more
// pieces join to, then (when the text holds "\x" or "\u") those that escaped
// literals spell; each once, in the order found. Nothing without a view.
std::vector<std::string> splitCallCapsIn(std::string_view text, const std::optional<asmView>& view);

// The split-call map and the escaped-literal pattern are built by the
// start-up step (util/startup.h).

namespace splitcall_testing {
// The matches [lo, hi) of the escaped-literal pattern: by the hand-written
// matcher, or by RE2 over the stored pattern when plain is set.
std::vector<std::pair<size_t, size_t>> escapedLiterals(std::string_view text, bool plain);
// Whether the stored pattern is the one the hand-written matcher reads.
bool HandMatched();
}  // namespace splitcall_testing

// Start-up steps (startup/steps.cpp), each building its tables.
void StartupSplitCallNames();
void StartupEscapedLiteral();

}  // namespace ravo::detect
