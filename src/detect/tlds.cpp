#include "detect/tlds.h"
#include "util/startup.h"

#include <algorithm>
#include <array>
#include <span>
#include <unordered_set>

namespace ravo::detect {

// Generated from data/tlds.txt, sorted and free of duplicates (the generator
// checks both).
std::span<const std::string_view> publishedTLDs();

namespace {

constexpr std::array<std::string_view, 11> kLocalTLDs = {
    "local", "localhost", "internal", "home", "corp", "lan",
    "intranet", "onion", "test", "example", "invalid"};

// A hash set over the generated names, built by the start-up step: every
// candidate host is looked up.
StartupTable<std::unordered_set<std::string_view>> g_published;

bool published(std::string_view name) { return g_published->count(name) != 0; }

}  // namespace

void StartupTLDs() {
  auto names = publishedTLDs();
  g_published.set(std::unordered_set<std::string_view>(names.begin(), names.end()));
}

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

}  // namespace ravo::detect
