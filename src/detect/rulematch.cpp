/*
 * Prepares and runs RE2 patterns for the source rules: the lines of a stored group become one
 * alternation, a pattern string becomes a byte-wise matcher, and the first match is found by
 * ending the walk of each at once.
 */
#include "detect/rulematch.h"

#include "detect/markerobf.h"

namespace ravo::detect::rules {

std::unique_ptr<re2::RE2> compile(const std::string& pattern) {
  re2::RE2::Options o;
  o.set_encoding(re2::RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(pattern, o);
  if (!re->ok()) stopOnBrokenTable("a source-rule pattern does not compile: " + re->error());
  return re;
}

std::map<std::string, std::string> storedPatterns(std::string_view table) {
  std::map<std::string, std::string> out;
  for (auto& g : storedTable(table)) {
    std::string joined;
    if (g.items.size() == 1) {
      joined = std::move(g.items[0]);
    } else {
      for (const auto& item : g.items) {
        if (!joined.empty()) joined += '|';
        // Non-capturing groups keep each line's alternatives and inline flags to itself without
        // shifting capture numbers: "ab" and "c|d" give "(?:ab)|(?:c|d)".
        joined += "(?:" + item + ")";
      }
    }
    out[g.label] = std::move(joined);
  }
  return out;
}

bool first(const re2::RE2& re, std::string_view text, Match& m) {
  return each(re, text, [&](const Match& x) {
    m = x;
    return true;
  });
}

}  // namespace ravo::detect::rules
