// Runs a program (ravo, git, npm) as a hook test needs it: an argument
// vector, a working folder and a whole environment in; exit code and both
// output streams out.
#pragma once

#include <string>
#include <vector>

#include "testutil/run.h"

namespace ravo::hooktest {

struct Ran : testutil::ChildOutput {
  std::string all() const { return out + err; }
};

Ran runIn(const std::string& cwd, const std::vector<std::string>& argv, const std::vector<std::string>& env);

bool has(const std::string& text, const std::string& part);

}  // namespace ravo::hooktest
