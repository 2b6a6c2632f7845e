/*
 * Starts a program with fork and execve and turns its end into a ChildOutput. The argument and
 * environment arrays are built before the fork, since the child may not allocate there. The parent
 * then closes its copies of the child's pipe ends, feeds the input and closes that pipe too, and
 * only then drains both outputs and reaps the child. The closing matters: a write end left open in
 * the parent would keep the reads from ever reaching their end.
 */
#include "testutil/run.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace ravo::testutil {

namespace {

std::vector<std::string> environmentOf(const RunOptions& opts) {
  std::vector<std::string> env;
  if (opts.inheritEnv)
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& change : opts.env) {
    const size_t eq = change.find('=');
    const std::string key = change.substr(0, eq);
    // The "=" is part of the match, so a change to HOME leaves HOMEDIR=x alone. Earlier entries of
    // the key go first, so the last change wins.
    std::erase_if(env, [&](const std::string& e) { return e.compare(0, key.size() + 1, key + "=") == 0; });
    if (eq != std::string::npos) env.push_back(change);
  }
  return env;
}

// The pointers lead into the strings themselves, so the vector must outlive them unchanged.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Both pipes read to their ends (in whatever order the child writes them),
// then the child's exit. Takes ownership of outFd and errFd.
ChildOutput drainAndWait(pid_t pid, int outFd, int errFd) {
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
        // poll skips a negative descriptor, so the finished pipe no longer wakes the loop.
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
  // A child ended by SIGKILL (9) gives 137.
  r.code = r.signalled ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  return r;
}

}  // namespace

ChildOutput Run(const std::vector<std::string>& argv, const RunOptions& opts) {
  if (argv.empty()) throw std::runtime_error("no program to run");
  std::vector<std::string> args = argv, env = environmentOf(opts);
  std::vector<char*> argp = pointersTo(args), envp = pointersTo(env);

  // Close-on-exec drops the original descriptors at execve, while the dup2 copies on 0 to 2 stay
  // open.
  int in[2] = {-1, -1}, outp[2], errp[2];
  if (opts.input ? ::pipe2(in, O_CLOEXEC) != 0 : (in[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) < 0)
    throw std::runtime_error(std::string("standard input: ") + std::strerror(errno));
  if (::pipe2(outp, O_CLOEXEC) != 0 || ::pipe2(errp, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // Only async-signal-safe calls from here: the test may run threads.
    ::dup2(in[0], 0);
    ::dup2(outp[1], 1);
    ::dup2(errp[1], 2);
    // The user id goes last: without root the groups could no longer be changed.
    if (opts.as && (::setgroups(0, nullptr) != 0 || ::setgid(opts.as->gid) != 0 || ::setuid(opts.as->uid) != 0))
      ::_exit(126);
    if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) ::_exit(126);
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(errno == ENOENT ? 127 : 126);
  }
  ::close(in[0]);
  ::close(outp[1]);
  ::close(errp[1]);
  if (opts.input) {
    // A child that ends without reading only loses its input; the write must
    // not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    for (size_t done = 0; done < opts.input->size();) {
      const ssize_t n = ::write(in[1], opts.input->data() + done, opts.input->size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(in[1]);
  }
  return drainAndWait(pid, outp[0], errp[0]);
}

}  // namespace ravo::testutil
