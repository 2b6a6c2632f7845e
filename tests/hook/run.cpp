/*
 * Runs a child program through testutil::Run with its folder and environment set, and searches its
 * text for a substring.
 */
#include "hook/run.h"

namespace ravo::hooktest {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

Ran runIn(const std::string& cwd, const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  testutil::RunOptions o;
  o.env = env;
  o.cwd = cwd;
  return Ran{testutil::Run(argv, o)};
}

}  // namespace ravo::hooktest
