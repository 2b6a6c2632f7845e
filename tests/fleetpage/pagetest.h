// Shared helpers of the page tests: findings and times made short, substring
// counts, and a fixture that shows times in UTC.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "fleet/line.h"
#include "util/timefmt.h"

namespace ravo::cmd::pagetest {

inline Time when(std::string_view rfc3339) { return *ParseRFC3339(rfc3339); }

inline fleet::Finding finding(const std::string& path, std::vector<std::string> powers, const std::string& app = "",
                              const std::string& part = "", const std::string& sha = "") {
  fleet::Finding f;
  f.path = path;
  f.powers = std::move(powers);
  f.app = app;
  f.part = part;
  f.sha256 = sha;
  return f;
}

inline bool has(std::string_view text, std::string_view piece) { return text.find(piece) != std::string_view::npos; }

inline size_t count(std::string_view text, std::string_view piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + piece.size())) ++n;
  return n;
}

// The pages show local time: the tests read them in UTC.
class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

}  // namespace ravo::cmd::pagetest
