// Gained powers: which entries can now do something they could not do under
// the same path key before. Two internal power tokens an entry may carry are
// resolved here into the two powers that exist only between two inventories:
//   "toolchain-pin:" file "/" version  -> "toolchain-downgrade" when a pin of
//                                          the same file had a higher version;
//   "trust-anchor:" kind "=" value      -> "trust-changed" when an anchor of the
//                                          same kind had another value;
//   "hooks-path:" folder                -> "hijack-loader" when the file held
//                                          no hooks path or another before;
//   "git-include:" file                 -> the same, for a git config that
//                                          includes a file it did not before.
// A gain is kept only when it is worth a reader's attention (worthReading).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "compare/reconcile.h"
#include "detect/caps.h"
#include "inv/glob.h"
#include "inv/inventory.h"

namespace ravo::compare {

// The 23 powers whose gain is reported wherever a gain is looked for.
extern const std::array<std::string_view, 23> alwaysReportPowers;
bool alwaysReport(std::string_view power);

bool isToolchainPin(std::string_view power);  // begins with "toolchain-pin:"
bool isTrustAnchor(std::string_view power);   // begins with "trust-anchor:"
bool isHooksPath(std::string_view power);     // begins with "hooks-path:" or "git-include:"

// Whether the powers hold one that is neither url nor an internal token.
bool actionable(const std::vector<std::string>& caps);

// Whether the entry is code that can act: content not read, compiled
// sections, non-empty and not text, a power always worth reporting, or fetch
// or websocket.
bool CanAct(const inv::Entry& e);

// Whether a gain of these powers on this entry deserves a reader's attention.
bool worthReading(const std::vector<std::string>& gained, const inv::Entry& e);

// "toolchain-pin:NAME/VERSION" -> {NAME, VERSION}; nothing for any other text.
std::optional<std::pair<std::string, int64_t>> splitPin(std::string_view power);

// "trust-anchor:KIND=VALUE" (split at the last "=") -> {KIND, VALUE}.
std::optional<std::pair<std::string, std::string>> splitAnchor(std::string_view power);

// gained without its pins, plus one "toolchain-downgrade" per earlier pin of
// the same file with a higher version.
std::vector<std::string> resolveToolchainPins(const std::vector<std::string>& gained,
                                              const std::vector<std::string>& before);

// gained without its anchors, plus one "trust-changed" when an anchor kind
// held before now has another value (never for a new file).
std::vector<std::string> resolveTrustAnchors(const std::vector<std::string>& gained,
                                             const std::vector<std::string>& before, bool newFile);

// gained without its hooks paths, plus "hijack-loader" (once) when it held
// one and the file is not new: a hooks path set or changed.
std::vector<std::string> resolveHooksPaths(const std::vector<std::string>& gained, bool newFile);

// words joined with ", ".
std::string joinWords(const std::vector<std::string>& words);

// For every current entry the Watch matches (entries without powers passed
// over; a container's own bytes count as a file's): the powers it holds now and did not
// hold under its path key before, resolved and kept when worth reading.
// Sorted by Entry.Path; Gained keeps the entry's order, resolved powers last.
std::vector<Finding> GainedCaps(const inv::Watch& w, const inv::Inventory& cur, const inv::Inventory& prev);

// GainedCaps, less what the explaining inventories account for: a finding
// whose SHA-256 an explaining entry holds is dropped, and the powers that an
// explaining entry at the same root-stripped path holds are taken out of
// Gained (a finding left with none is dropped).
std::vector<Finding> GainedCapsExplained(const inv::Watch& w, const inv::Inventory& cur, const inv::Inventory& prev,
                                         const std::vector<const inv::Inventory*>& explaining);
std::vector<Finding> GainedCapsExplained(const inv::Watch& w, const inv::Inventory& cur, const inv::Inventory& prev,
                                         const std::vector<inv::Inventory>& explaining);

}  // namespace ravo::compare
