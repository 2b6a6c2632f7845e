// The end of running a program in a test: both of its output pipes read to
// their ends (in whatever order the child writes them), then its exit.
#pragma once

#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace ravo::testutil {

struct ChildOutput {
  int code = -1;          // the exit code, or 128 + the signal that ended it
  bool signalled = false;  // a signal ended it
  std::string out;
  std::string err;
};

// Takes ownership of the read ends outFd and errFd.
inline ChildOutput drainAndWait(pid_t pid, int outFd, int errFd) {
  ChildOutput r;
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  int open = 2;
  char buf[65536];
  while (open > 0 && ::poll(fds, 2, -1) >= 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.signalled = !WIFEXITED(status);
  r.code = r.signalled ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  return r;
}

}  // namespace ravo::testutil
