#include "util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include <fmt/format.h>

extern char** environ;

namespace ravo {
namespace {

struct Pipe {
  int r = -1, w = -1;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  }
  static void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~Pipe() {
    closeFd(r);
    closeFd(w);
  }
};

void keep(std::string& into, const char* buf, size_t n, size_t max) {
  size_t room = max > into.size() ? max - into.size() : 0;
  into.append(buf, std::min(room, n));
}

// The program's path and arguments as the NUL-ended array posix_spawn takes.
class ArgVector {
 public:
  ArgVector(const std::string& path, const std::vector<std::string>& args) {
    store_.reserve(args.size() + 1);
    store_.push_back(path);
    store_.insert(store_.end(), args.begin(), args.end());
    for (auto& a : store_) ptrs_.push_back(a.data());
    ptrs_.push_back(nullptr);
  }
  char* const* data() { return ptrs_.data(); }

 private:
  std::vector<std::string> store_;
  std::vector<char*> ptrs_;
};

// Holds SIGPIPE back in this thread alone (the process's other threads keep
// their handling) while we write to a child that may stop reading early; a
// closed pipe is not ours to report, the child's exit code says how it went.
// One raised by our write is taken back before the old mask returns.
class PipeSignalHold {
 public:
  explicit PipeSignalHold(bool active) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    held_ = active && ::pthread_sigmask(SIG_BLOCK, &set_, &old_) == 0;
  }
  void sawPipe() { saw_ = true; }
  ~PipeSignalHold() {
    if (!held_) return;
    if (saw_) {
      const timespec none{0, 0};
      while (::sigtimedwait(&set_, nullptr, &none) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  PipeSignalHold(const PipeSignalHold&) = delete;
  PipeSignalHold& operator=(const PipeSignalHold&) = delete;

 private:
  sigset_t set_, old_;
  bool held_ = false;
  bool saw_ = false;
};

}  // namespace

bool CanRun(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

RunResult RunProgram(const std::string& path, const std::vector<std::string>& args, const RunOptions& opt) {
  RunResult res;
  Pipe out, err, in;
  if (!out.open() || (opt.keepErrorsApart && !err.open()) || (opt.input && !in.open())) {
    res.output = fmt::format("cannot make a pipe: {}", std::strerror(errno));
    return res;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (opt.input) posix_spawn_file_actions_adddup2(&fa, in.r, 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out.w, 1);
  posix_spawn_file_actions_adddup2(&fa, opt.keepErrorsApart ? err.w : out.w, 2);

  ArgVector argv(path, args);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  Pipe::closeFd(out.w);
  Pipe::closeFd(err.w);
  Pipe::closeFd(in.r);
  if (rc != 0) {
    res.output = fmt::format("cannot start {}: {}", path, std::strerror(rc));
    return res;
  }
  res.started = true;

  // The input is written while the output is read, so neither side can
  // block the other on a full pipe. A program that stops reading early
  // closes its end; the write then fails with EPIPE, which is not ours to
  // report (its exit code says how it went).
  std::string_view pending = opt.input ? std::string_view(*opt.input) : std::string_view();
  if (in.w >= 0 && pending.empty()) Pipe::closeFd(in.w);
  if (in.w >= 0) ::fcntl(in.w, F_SETFL, ::fcntl(in.w, F_GETFL) | O_NONBLOCK);
  std::optional<PipeSignalHold> hold;
  hold.emplace(in.w >= 0);

  char buf[65536];
  while (out.r >= 0 || err.r >= 0 || in.w >= 0) {
    pollfd fds[3];
    int n = 0;
    int* which[3];
    auto add = [&](int& fd, short ev) {
      if (fd < 0) return;
      fds[n] = {fd, ev, 0};
      which[n++] = &fd;
    };
    add(out.r, POLLIN);
    add(err.r, POLLIN);
    add(in.w, POLLOUT);
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      int& fd = *which[i];
      if (&fd == &in.w) {
        ssize_t w = ::write(fd, pending.data(), pending.size());
        if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (w <= 0) {
          if (errno == EPIPE) hold->sawPipe();
          Pipe::closeFd(fd);
          continue;
        }
        pending.remove_prefix(static_cast<size_t>(w));
        if (pending.empty()) Pipe::closeFd(fd);
        continue;
      }
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        Pipe::closeFd(fd);
        continue;
      }
      keep(&fd == &out.r ? res.output : res.errors, buf, static_cast<size_t>(r), opt.maxOutput);
    }
  }
  Pipe::closeFd(in.w);
  hold.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return res;
  }
  if (WIFEXITED(status)) res.exitCode = WEXITSTATUS(status);
  return res;
}

RunResult RunAttached(const std::string& path, const std::vector<std::string>& args,
                      const std::optional<std::string>& input) {
  RunResult res;
  Pipe in;
  if (input && !in.open()) {
    res.output = fmt::format("cannot make a pipe: {}", std::strerror(errno));
    return res;
  }
  std::fflush(stdout);
  std::fflush(stderr);

  // The terminal's interrupt reaches the child (with default handling) and
  // not this process, as for system(3).
  struct sigaction ignore {}, oldInt {}, oldQuit {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGINT, &ignore, &oldInt);
  ::sigaction(SIGQUIT, &ignore, &oldQuit);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t deflt;
  sigemptyset(&deflt);
  sigaddset(&deflt, SIGINT);
  sigaddset(&deflt, SIGQUIT);
  sigaddset(&deflt, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &deflt);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (input) posix_spawn_file_actions_adddup2(&fa, in.r, 0);

  ArgVector argv(path, args);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  Pipe::closeFd(in.r);
  if (rc == 0) {
    res.started = true;
    if (input) {
      // The child may never read its input (it failed first).
      PipeSignalHold hold(true);
      std::string_view pending = *input;
      while (!pending.empty()) {
        ssize_t w = ::write(in.w, pending.data(), pending.size());
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          if (errno == EPIPE) hold.sawPipe();
          break;
        }
        pending.remove_prefix(static_cast<size_t>(w));
      }
      Pipe::closeFd(in.w);
    }
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (got == pid && WIFEXITED(status)) res.exitCode = WEXITSTATUS(status);
  } else {
    res.output = fmt::format("cannot start {}: {}", path, std::strerror(rc));
  }
  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGQUIT, &oldQuit, nullptr);
  return res;
}

}  // namespace ravo
