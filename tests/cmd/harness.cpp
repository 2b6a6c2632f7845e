#include "cmd/harness.h"

namespace ravo::cmdtest {

const std::string& home() {
  static const TempDir home;
  static const std::string path = home.path();
  return path;
}

Run ravo(const std::vector<std::string>& args, const RunOpts& opts) { return ravoUnder({}, args, opts); }

// The command tests share one fixed environment and always give standard
// input as a pipe, so every run sees the same terminal-less user.
Run ravoUnder(const std::vector<std::string>& starter, const std::vector<std::string>& args, const RunOpts& opts) {
  testutil::RunOptions o;
  o.env = {"PATH=/usr/bin:/bin", "HOME=" + home(), "TERM=xterm"};
  o.env.insert(o.env.end(), opts.env.begin(), opts.env.end());
  o.input = opts.input;
  o.cwd = opts.cwd;
  std::vector<std::string> argv = starter;
  argv.push_back(RAVO_BINARY);
  argv.insert(argv.end(), args.begin(), args.end());
  return testutil::Run(argv, o);
}

}  // namespace ravo::cmdtest
