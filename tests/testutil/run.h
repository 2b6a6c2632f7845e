// Runs a program from a test the way a user or a job would start it: an
// argument vector (the program by absolute path first, never through a
// shell), an environment, standard input, a working folder and, as root,
// another account in; the exit code and both output streams out.
//
// The child inherits the test's private mount namespace (isolate.cpp), so a
// ravo started here never touches the machine's own records either.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "testutil/tempdir.h"

namespace ravo::testutil {

struct ChildOutput {
  int code = -1;           // the exit code, or 128 + the signal that ended it
  bool signalled = false;  // a signal ended it
  std::string out;
  std::string err;
};

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
};

struct RunOptions {
  // The child's environment starts empty, or as this process's own when
  // inheritEnv; then each "KEY=VALUE" of env is set, and each bare "KEY"
  // removed, in order.
  bool inheritEnv = false;
  std::vector<std::string> env;
  // Written to standard input, a pipe then closed. Without it standard input
  // is /dev/null. Kept small: it is written whole before the output is read.
  std::optional<std::string> input;
  std::string cwd;            // empty: this process's own
  std::optional<Account> as;  // run as this account, supplementary groups cleared (root only)
};

// Runs argv to its end and collects what it wrote. As a shell would, the
// child exits 127 when the program is not there, and 126 when it cannot be
// run or the account or the folder cannot be taken.
// Throws std::runtime_error when no child could be made.
ChildOutput Run(const std::vector<std::string>& argv, const RunOptions& opts = {});

#ifdef RAVO_BINARY
// The built ravo with args.
inline ChildOutput RunRavo(const std::vector<std::string>& args, const RunOptions& opts = {}) {
  std::vector<std::string> argv{RAVO_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, opts);
}

// A line the program printed for the user, pasted into /bin/sh as it
// stands: "ravo" is the built one, first on PATH (a folder every account
// may read), then /usr/bin and /bin.
inline ChildOutput Paste(const std::string& line, RunOptions opts = {}) {
  static const TempDir bin;
  static const bool linked = [] {
    ::chmod(bin.path().c_str(), 0755);
    return ::symlink(RAVO_BINARY, bin.path("ravo").c_str()) == 0;
  }();
  if (!linked) return ChildOutput{127, false, "", "no ravo to paste into"};
  opts.env.push_back("PATH=" + bin.path() + ":/usr/bin:/bin");
  return Run({"/bin/sh", "-c", line}, opts);
}
#endif

}  // namespace ravo::testutil
