// Helpers of the watch and re-run tests: a stage folder every account can
// read, stand-in programs that log what they were given, a private mount
// namespace with the job folders on tmpfs, and children that run as the
// unprivileged test user with a temporary HOME. The machine's own crontab,
// job folders, records and /etc are never touched.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "store/record.h"
#include "store/testenv.h"

namespace ravo::watchtest {

namespace fs = std::filesystem;
using store::testenv::Dir;
using store::testenv::TestUser;
using testutil::readFile;

struct Stage {
  Dir d;
  Stage() { ::chmod(d.path().c_str(), 0755); }
  std::string path(const std::string& rel = "") const { return d.path(rel); }
  // A folder below the stage owned by uid.
  std::string folder(const std::string& rel, uid_t uid, mode_t mode = 0755) const {
    fs::create_directories(d.path(rel));
    if (::chown(d.path(rel).c_str(), uid, uid == 0 ? 0 : uid) != 0) return "";
    ::chmod(d.path(rel).c_str(), mode);
    return d.path(rel);
  }
  // A script below the stage, mode 0755.
  std::string script(const std::string& rel, const std::string& body) const {
    d.write(rel, "#!/bin/sh\n" + body + "\n");
    ::chmod(d.path(rel).c_str(), 0755);
    return d.path(rel);
  }
};

inline bool tmpfsOver(const std::string& dir, const char* opts) {
  fs::create_directories(dir);
  return ::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts) == 0;
}

// Makes this (child) process's mounts private and lays tmpfs over the job
// folders, the machine folder and the crontab spool; "" or "skip: ...".
inline std::string privateJobFolders() {
  if (::unshare(CLONE_NEWNS) != 0) return "skip: unshare";
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "skip: private mounts";
  struct group* cron = ::getgrnam("crontab");
  const std::string spool = fmt::format("mode=1730,gid={}", cron ? cron->gr_gid : 0);
  if (!tmpfsOver("/etc/systemd/system", "mode=0755") || !tmpfsOver("/etc/cron.d", "mode=0755") ||
      !tmpfsOver(store::MachineDir(), "mode=0755") || !tmpfsOver("/var/spool/cron/crontabs", spool.c_str()))
    return "skip: tmpfs";
  return "";
}

// Runs fn in a child in its own mount namespace with the job folders on
// tmpfs; "skip: ..." skips the test, "child crashed" when it died.
inline std::string inJobNamespace(const std::function<std::string()>& fn) {
  auto got = store::testenv::inChild([&]() -> std::string {
    if (std::string e = privateJobFolders(); !e.empty()) return e;
    return fn();
  });
  return got.value_or("child crashed");
}

// Runs fn as the test user with HOME set to home.
inline std::string asUser(const TestUser& u, const std::string& home, const std::function<std::string()>& fn) {
  return store::testenv::inChild([&]() -> std::string {
           if (!store::testenv::dropTo(u)) return "drop failed";
           ::setenv("HOME", home.c_str(), 1);
           ::setenv("USER", "ravotest", 1);
           return fn();
         })
      .value_or("user child crashed");
}

// Points standard input at a file (the answers to questions).
inline bool inputFrom(const std::string& file) {
  int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) return false;
  const bool ok = ::dup2(fd, 0) == 0;
  ::close(fd);
  return ok;
}

}  // namespace ravo::watchtest

#define REQUIRE_ROOT_AND_USER()                                                  \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the test user";         \
  auto user = ::ravo::store::testenv::testUser();                                \
  ASSERT_TRUE(user)

#define CHECK_CHILD(got)                                        \
  if ((got).rfind("skip: ", 0) == 0) GTEST_SKIP() << (got);     \
  EXPECT_EQ((got), "ok")
