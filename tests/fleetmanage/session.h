// A console session of the tests: a body (such as fleetManage) runs in a
// forked child whose standard input and output are pipes, as when answers
// are piped to ravo. The test answers in one go, or waits for a question to
// appear, acts on the folder, and answers then. Each child starts with fresh
// prompt state, colour off and local time in UTC.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>

#include "cmd/console/prompts.h"
#include "cmd/console/ui.h"
#include "util/result.h"

namespace ravo::cmd::testenv {

class Session {
 public:
  // before runs in the child first (limits, say).
  explicit Session(std::function<Status()> body, std::function<void()> before = {}) {
    int in[2], outp[2];
    if (::pipe(in) != 0 || ::pipe(outp) != 0) return;
    ::signal(SIGPIPE, SIG_IGN);
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(outp[1], 1);
      ::dup2(outp[1], 2);
      for (int fd : {in[0], in[1], outp[0], outp[1]}) ::close(fd);
      ::setenv("TZ", "UTC", 1);
      ::tzset();
      cmd::testing::SetColour(false);
      cmd::testing::ResetInput();
      // Answers are written as the test goes; a loaded machine may take a while.
      cmd::testing::SetAnswerWait(60000);
      if (before) before();
      Status st = body();
      if (!st) std::printf("ravo: %s\n", st.error().what().c_str());
      std::fflush(stdout);
      ::_exit(st ? 0 : 2);
    }
    ::close(in[0]);
    ::close(outp[1]);
    in_ = in[1];
    out_ = outp[0];
  }
  ~Session() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void send(const std::string& text) {
    if (in_ >= 0) (void)!::write(in_, text.data(), text.size());
  }

  // Reads until text appears after what earlier waits consumed; false after
  // 30 seconds or at the end of the output.
  bool waitFor(const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      if (size_t at = out.find(text, seen_); at != std::string::npos) {
        seen_ = at + text.size();
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readSome(static_cast<int>(left.count()))) return false;
    }
  }

  // Closes standard input, reads the rest and gives the exit code.
  int finish() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    while (readSome(60000)) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string out;

 private:
  bool readSome(int ms) {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char buf[8192];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    out.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  size_t seen_ = 0;
  bool reaped_ = false;
};

// Runs body with all of input piped at once; its output and exit code.
struct Ran {
  std::string out;
  int code = -1;
};
inline Ran runSession(const std::function<Status()>& body, const std::string& input,
                      const std::function<void()>& before = {}) {
  Session s(body, before);
  s.send(input);
  Ran r;
  r.code = s.finish();
  r.out = s.out;
  return r;
}

}  // namespace ravo::cmd::testenv
