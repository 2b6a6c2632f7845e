// Helpers of the setup tests: standard output captured around a call, and
// standard input fed from a text (then closed) for the console questions.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "cmd/console/prompts.h"
#include "cmd/console/ui.h"
#include "testutil/run.h"

namespace ravo::setuptest {

// Everything fn writes to standard output, colour off.
template <class F>
std::string captureStdout(F&& fn) {
  cmd::testing::SetColour(false);
  std::fflush(stdout);
  char tmpl[] = "/tmp/ravo-setupout-XXXXXX";
  int fd = ::mkstemp(tmpl);
  ::unlink(tmpl);
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  fn();
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::string text;
  char buf[4096];
  ssize_t n;
  ::lseek(fd, 0, SEEK_SET);
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

// Standard input becomes text followed by the end of input; the questions
// treat it as a pipe (not attended).
inline void feedStdin(const std::string& text) {
  int p[2];
  if (::pipe(p) != 0) return;
  if (!text.empty() && ::write(p[1], text.data(), text.size()) < 0) return;
  ::close(p[1]);
  ::dup2(p[0], STDIN_FILENO);
  ::close(p[0]);
  cmd::testing::ResetInput();
  cmd::testing::SetAttended([] { return false; });
  cmd::testing::SetAnswerWait(5000);
}

}  // namespace ravo::setuptest

#include <optional>
#include <utility>
#include <vector>

namespace ravo::setuptest {

struct RavoRun {
  int code = -1;
  std::string out, err;
};

struct RavoOpts {
  std::optional<std::string> input;  // written to standard input (a pipe), which is then closed
  std::vector<std::pair<std::string, std::string>> env;  // set in the child (empty value: unset)
  std::string cwd;
};

// Runs the built ravo with colour off and COLUMNS unset; standard output and
// standard error apart; the rest of the environment is the test's own.
// Standard input is a pipe, empty without input.
inline RavoRun runRavo(const std::vector<std::string>& args, const RavoOpts& o = {}) {
  testutil::RunOptions opts;
  opts.inheritEnv = true;
  opts.env = {"NO_COLOR=1", "COLUMNS"};
  for (const auto& [k, v] : o.env) opts.env.push_back(v.empty() ? k : k + "=" + v);
  opts.input = o.input.value_or("");
  opts.cwd = o.cwd;
  const testutil::ChildOutput c = testutil::RunRavo(args, opts);
  RavoRun r;
  r.code = c.signalled ? -1 : c.code;
  r.out = c.out;
  r.err = c.err;
  return r;
}

}  // namespace ravo::setuptest
