// Shared helpers of the store tests: temporary folders, a forked child whose
// answer comes back through a pipe, and the unprivileged test user.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "testutil/tempdir.h"

namespace ravo::store::testenv {

namespace fs = std::filesystem;

using Dir = testutil::TempDir;
using testutil::readFile;

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Runs fn in a forked child and gives back the text it returned (nullopt when
// the child did not finish normally).
inline std::optional<std::string> inChild(const std::function<std::string()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string out = fn();
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// The unprivileged test user, made with useradd when missing (root only).
struct TestUser {
  uid_t uid = 0;
  gid_t gid = 0;
};
inline std::optional<TestUser> testUser() {
  const char* name = "ravotest";
  // Tests run in parallel may race to make the user (useradd then fails on
  // its lock or on the user that now exists): retry and look again.
  for (int attempt = 0; attempt < 20 && !getpwnam(name); ++attempt) {
    if (std::system("useradd --no-create-home --shell /usr/sbin/nologin ravotest >/dev/null 2>&1") == 0) break;
    usleep(100000);
  }
  struct passwd* pw = getpwnam(name);
  if (!pw) return std::nullopt;
  return TestUser{pw->pw_uid, pw->pw_gid};
}

// Drops this (child) process to the user for good.
inline bool dropTo(const TestUser& u) {
  return setgroups(0, nullptr) == 0 && setgid(u.gid) == 0 && setuid(u.uid) == 0;
}

}  // namespace ravo::store::testenv
