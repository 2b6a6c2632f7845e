// Runs the built ravo executable as a user would: arguments, standard input
// and environment in; standard output, standard error and exit code out.
#pragma once

#include <string>
#include <vector>

#include "testutil/run.h"
#include "testutil/tempdir.h"

namespace ravo::cmdtest {

using Run = testutil::ChildOutput;
using testutil::readFile;
using testutil::TempDir;

struct RunOpts {
  std::string input;                // written to standard input, then closed
  std::vector<std::string> env;     // extra "KEY=VALUE" entries
  std::string cwd;                  // working folder, empty: unchanged
};

// Runs RAVO_BINARY with args under a small fixed environment (PATH, HOME set
// to a private temporary folder, TERM=xterm) plus opts.env.
Run ravo(const std::vector<std::string>& args, const RunOpts& opts = {});
// The same, with ravo started by another program (absolute path and its
// arguments before ravo's own), such as strace.
Run ravoUnder(const std::vector<std::string>& starter, const std::vector<std::string>& args,
              const RunOpts& opts = {});

// The private home folder that every run of ravo() gets as HOME.
const std::string& home();

}  // namespace ravo::cmdtest
