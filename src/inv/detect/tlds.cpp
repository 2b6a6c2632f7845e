#include "inv/detect/tlds.h"

#include <algorithm>
#include <array>
#include <span>
#include <unordered_set>

namespace ravo::inv {

// Generated from data/tlds.txt, sorted and free of duplicates (the generator
// checks both).
std::span<const std::string_view> publishedTLDs();

namespace {

constexpr std::array<std::string_view, 11> kLocalTLDs = {
    "local", "localhost", "internal", "home", "corp", "lan",
    "intranet", "onion", "test", "example", "invalid"};

// A hash set over the generated names, built on first use: every candidate
// host is looked up.
bool published(std::string_view name) {
  static const std::unordered_set<std::string_view> set = [] {
    auto names = publishedTLDs();
    return std::unordered_set<std::string_view>(names.begin(), names.end());
  }();
  return set.count(name) != 0;
}

}  // namespace

bool isTLD(std::string_view name) {
  return published(name) ||
         std::find(kLocalTLDs.begin(), kLocalTLDs.end(), name) != kLocalTLDs.end();
}

size_t tldCount() {
  size_t n = publishedTLDs().size();
  for (auto l : kLocalTLDs)
    if (!published(l)) ++n;
  return n;
}

}  // namespace ravo::inv
