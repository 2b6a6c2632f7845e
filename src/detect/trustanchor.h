// Trust anchors: keys and certificates a file carries as text and that the
// software built from it will trust (a PEM block, a public-key pin, an SSH
// public key, or a key held in a named constant). Each is recorded as the
// internal power token "trust-anchor:" KEY "=" DIGEST: the anchor's kind and
// the first 8 bytes of the SHA-256 of its value, never the value itself. The
// comparison of two inventories turns a kind whose digest changed into
// trust-changed. Test material and certificate bundles are exempt
// (trustExempt), also from the secrets rule.
//
// The six patterns are stored scrambled in data/markers-trustanchors.txt.
// Pure functions over read-only tables; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "detect/sourcepatterns.h"

namespace ravo::detect {

// The tokens of the anchors in content, one per anchor key (the last match of
// a key wins), sorted; empty for an exempt path.
std::vector<std::string> trustAnchors(std::string_view path, std::string_view content);

// Whether path (with "\" made "/", lower-cased) is test material or a
// certificate bundle.
bool trustExempt(std::string_view path);

// The first 8 bytes of the SHA-256 of bytes, as 16 lower-case hex digits.
std::string anchorDigest(std::string_view bytes);

// The six patterns with their roles and the groups each role reads.
std::vector<RulePattern> trustAnchorPatterns();

namespace trust_detail {
// The text of every pattern of the anchors, for the text gate (textgate.h).
std::vector<std::string> GatedPatterns();
}  // namespace trust_detail

// A start-up step (startup/steps.cpp), building its table.
void StartupTrustAnchorPatterns();

}  // namespace ravo::detect
