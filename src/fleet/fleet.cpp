/*
 * Provides the folder, file, clock and lock pieces that fleet readers and writers share. Dir turns
 * a receipts folder into its fleet folder, and openShared and appendShared open entries there
 * while refusing links and whatever is not a regular file. takeLock waits for a lock file that it
 * can create itself, and the ManagerLock it returns removes that file when destroyed. The clock
 * and the lock timings are plain globals without synchronisation, so the testing functions have to
 * set them before other threads use them.
 */
#include "fleet/fleet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "store/record.h"
#include "util/duration.h"
#include "util/file.h"
#include "util/paths.h"

namespace ravo::fleet {

namespace {

constexpr int64_t kStaleLockNs = 60LL * 1000000000LL;
constexpr int64_t kLockWaitNs = 5LL * 1000000000LL;
constexpr int64_t kLockStepNs = 50LL * 1000000LL;

Time (*gNow)() = nullptr;
int64_t gStale = kStaleLockNs, gWait = kLockWaitNs, gStep = kLockStepNs;

// Reads the real clock even when SetNow has replaced the one behind fleetNow, because lock ages
// are measured against file times that the system sets.
int64_t nowNanos() { return Time::Now().UnixNanos(); }

bool blank(std::string_view s) {
  for (char c : s)
    if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')) return false;
  return true;
}

}  // namespace

Time fleetNow() { return gNow ? gNow().UTC() : Time::Now(); }

std::string Duration::String() const { return DurationText(ns); }

void WriteDuration(json::Writer& w, Duration d) { w.String(d.String()); }

Status ReadDuration(const json::Value& v, Duration* out) {
  if (v.isNull()) {
    out->ns = 0;
    return Ok();
  }
  if (v.isString()) {
    if (v.str().empty()) {
      out->ns = 0;
      return Ok();
    }
    auto d = ParseDuration(v.str());
    if (!d) return d.error();
    out->ns = *d;
    return Ok();
  }
  int64_t n = 0;
  // A bare integer counts nanoseconds, so 1000000000 is one second. Kind::Uint is not accepted
  // here, though rec::Int lets it through to its range check.
  if (v.kind() == json::Value::Kind::Int && v.toInt64(&n)) {
    out->ns = n;
    return Ok();
  }
  return Error("json: cannot unmarshal a non-string into a duration text");
}

Result<std::string> Dir(std::string_view receipts, bool create) {
  if (blank(receipts)) return Error("no fleet folder set");
  std::string dir = joinClean(receipts, "fleet");
  if (create) {
    auto st = store::MakeDirs(dir, 0755);
    if (!st) return Error::Wrap(fmt::format("cannot make {}", dir), st.error());
  }
  return dir;
}

Status writeFilePrivate(const std::string& path, std::string_view data) {
  WriteOptions opt;
  opt.mode = 0600;
  // Otherwise a file that already had a wider mode could keep it after the rewrite.
  opt.keepExistingMode = false;
  return WriteFileAtomic(path, data, opt);
}

std::string lockPath(const std::string& fleetDir) { return joinClean(fleetDir, ".manage.lock"); }

// Gives up the lock held so far before taking over the other one; without the self test, assigning
// a lock to itself would remove its file.
ManagerLock& ManagerLock::operator=(ManagerLock&& o) noexcept {
  if (this != &o) {
    release();
    path_ = std::move(o.path_);
    // A moved-from string need not be empty, and a path left in o would make its destructor remove
    // the lock that now belongs here.
    o.path_.clear();
  }
  return *this;
}

void ManagerLock::release() {
  // An empty path means nothing is held, so a second release, or one after a move, does nothing.
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  path_.clear();
}

Result<ManagerLock> takeLock(const std::string& fleetDir) {
  const std::string path = lockPath(fleetDir);
  const int64_t deadline = nowNanos() + gWait;
  for (;;) {
    // O_EXCL makes the creation itself the test: of several processes one succeeds and the others
    // get EEXIST. The fleet folder must already exist, since a missing one gives ENOENT, which
    // ends the call instead of being retried.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      std::string line = fmt::format("{} {}\n", ::getpid(), FormatRFC3339(Time::Now()));
      (void)WriteAll(fd, line, path);
      ::close(fd);
      return ManagerLock(path);
    }
    if (errno != EEXIST) return Error::Wrap(fmt::format("cannot lock {}", fleetDir), Error::Sys(errno, "open", path));
    struct stat st {};
    // With the default timings a lock 58 s old is taken over after about 2 s of waiting, while one
    // 30 s old outlasts the 5 s wait and the call fails. If lstat fails because the holder has
    // just released, the loop simply tries again.
    if (::lstat(path.c_str(), &st) == 0) {
      const int64_t mod = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
      // A lock left by a holder that died: take it over at once.
      if (nowNanos() - mod > gStale && ::unlink(path.c_str()) == 0) continue;
    }
    if (nowNanos() > deadline) return Error(fmt::format("another manager is writing to {}. Try again", fleetDir));
    std::this_thread::sleep_for(std::chrono::nanoseconds(gStep));
  }
}

Result<Fingerprint> FingerprintOf(std::string_view receipts) {
  auto dir = Dir(receipts, false);
  if (!dir) return dir.error();
  const std::string path = joinClean(*dir, "manager.jsonl");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // No manager file yet is a normal state; its zero stamp changes as soon as the file appears.
    if (errno == ENOENT) return Fingerprint{};
    return Error::Sys(errno, "stat", path);
  }
  Fingerprint f;
  f.size = static_cast<int64_t>(st.st_size);
  f.mod = Time{static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int32_t>(st.st_mtim.tv_nsec), 0};
  return f;
}

Result<int> openShared(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a pipe without a writer, and the check of the
  // descriptor then turns the pipe away. The caller owns the returned descriptor and has to close
  // it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error::Sys(errno, "open", path);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int e = errno;
    ::close(fd);
    return Error::Sys(S_ISREG(st.st_mode) ? e : EINVAL, "open", path);
  }
  return fd;
}

Status appendShared(const std::string& path, std::string_view data) {
  // O_APPEND puts the data at the current end of the file, even if another process has written
  // since the open.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return Error::Sys(errno, "open", path);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error::Sys(EINVAL, "open", path);
  }
  // One write: the line lands whole or not at all for a reader of the log.
  ssize_t n = ::write(fd, data.data(), data.size());
  // A short write sets no errno, so it is reported as EIO; errno is copied first because close may
  // change it.
  if (n < 0 || static_cast<size_t>(n) != data.size()) {
    int e = n < 0 ? errno : EIO;
    ::close(fd);
    return Error::Sys(e, "write", path);
  }
  if (::close(fd) != 0) return Error::Sys(errno, "close", path);
  return Ok();
}

namespace testing {
void SetNow(Time (*now)()) { gNow = now; }
void SetLockTimings(int64_t staleNs, int64_t waitNs, int64_t stepNs) {
  // Zero or less restores that one default, whatever the other two arguments are.
  gStale = staleNs > 0 ? staleNs : kStaleLockNs;
  gWait = waitNs > 0 ? waitNs : kLockWaitNs;
  gStep = stepNs > 0 ? stepNs : kLockStepNs;
}
}  // namespace testing

}  // namespace ravo::fleet
