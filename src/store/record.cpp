#include "store/record.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "util/file.h"
#include "util/hash.h"
#include "util/paths.h"
#include "util/utf8.h"

namespace ravo::store {

namespace {

constexpr const char* kMachineDir = "/usr/local/lib/ravo";
constexpr auto kHoldRetry = std::chrono::milliseconds(200);

std::atomic<bool> keepMachineRecord{false};

std::mutex seamMu;
std::optional<std::string> machineDirOverride;
std::optional<std::string> homeOverride;

Status mkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Error::Sys(ENOTDIR, "mkdir", dir);
  }
  std::string parent = dirName(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (Status s = mkdirAll(parent, mode); !s) return s;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int e = errno;
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Error::Sys(e, "mkdir", dir);
  }
  return Ok();
}

// Write test: ".probe" can be made (or opened) for writing, never through a link.
bool writable(const std::string& dir) {
  std::string probe = joinPath(dir, ".probe");
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

// A real folder (not a link) owned by root or by us, not writable by the
// given mode bits of group and others.
bool ownedFolder(const std::string& path, mode_t forbidden) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  return (st.st_mode & forbidden) == 0;
}

// The folder and every existing folder above it root-owned and writable by
// neither group nor others; missing entries are passed over.
bool dirOutOfReach(const std::string& path) {
  if (path.empty()) return false;
  auto abs = Absolute(path);
  if (!abs) return false;
  std::string cur = *abs;
  for (;;) {
    struct stat st {};
    if (::stat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) return false;
    } else if (errno != ENOENT) {
      return false;
    }
    std::string up = dirName(cur);
    if (up == cur) return true;
    cur = up;
  }
}

struct Names {
  std::string abs;
  std::string h16, h8, safe;
};

Names namesOf(const Target& target) {
  Names n;
  n.abs = target.Abs;
  std::string h = Sha256Hex(n.abs);
  n.h16 = h.substr(0, 16);
  n.h8 = h.substr(0, 8);
  n.safe = safeName(baseName(n.abs, "/"));
  return n;
}

std::string besidePath(const Names& n) {
  return joinPath(joinPath(dirName(n.abs), ".ravo"), n.safe + "-" + n.h8);
}

// The record folder beside the target for a root run: ".ravo" and the record
// folder are made one level at a time and used only when each is a real folder
// owned by root or us and writable by neither group nor others, so a link or
// folder planted by another account is never written through. Gives why not,
// or the empty text.
std::string makeBesideForRoot(const std::string& beside) {
  std::string dotRavo = dirName(beside);
  for (const std::string& p : {dotRavo, beside}) {
    if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return "the target folder is not writable";
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return "the target folder is not writable";
    if (!S_ISDIR(st.st_mode)) return "the record folder beside it is not a folder of its own";
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return "the record folder beside it belongs to another account";
    if ((st.st_mode & 022) != 0) return "other accounts can write the record folder beside it";
  }
  return "";
}

// A record of this account's beside the target: its folder is ours and holds
// a history (or cannot even be looked into).
bool ownRecordThere(const std::string& beside) {
  struct stat st {};
  if (::lstat(beside.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  return ::lstat(joinPath(beside, "history.json").c_str(), &st) == 0 || errno == EACCES;
}

Status copyFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return Ok();
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return Ok();
  }
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return Error::Sys(e, "open", dst);
  }
  char buf[65536];
  Status result;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = Error::Sys(errno, "read", src);
      break;
    }
    if (n == 0) break;
    if (Status s = WriteAll(out, std::string_view(buf, static_cast<size_t>(n)), dst); !s) {
      result = s;
      break;
    }
  }
  ::close(in);
  if (::close(out) != 0 && result) result = Error::Sys(errno, "close", dst);
  return result;
}

Status copyTree(const std::string& src, const std::string& dst) {
  auto names = ReadDirNames(src);
  if (!names) return names.error();
  if (Status s = MakeMachineDirs(dst); !s) return s;
  for (const std::string& name : *names) {
    std::string from = joinPath(src, name), to = joinPath(dst, name);
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) continue;
    Status s;
    if (S_ISDIR(st.st_mode)) {
      s = copyTree(from, to);
    } else if (S_ISREG(st.st_mode)) {
      s = copyFile(from, to);
    }
    if (!s) return s;
  }
  return Ok();
}

// Copies the record beside the target into a new machine record. Only a
// record owned by root or us and not writable by others is taken: anything
// else could have been planted to seed the machine's record.
void adopt(const std::string& machine, const Names& n) {
  struct stat st {};
  if (::stat(joinPath(machine, "history.json").c_str(), &st) == 0) return;
  std::string beside = besidePath(n);
  if (::lstat(joinPath(beside, "history.json").c_str(), &st) != 0) return;
  if (!ownedFolder(beside, 002)) return;
  (void)copyTree(beside, machine);
}

}  // namespace

Status MakeDirs(const std::string& dir, mode_t mode) { return mkdirAll(dir, mode); }

Status MakeMachineDir() { return MakeMachineDirs(MachineDir()); }

Status MakeMachineDirs(const std::string& dir) {
  const std::string top = MachineDir();
  if (Status s = mkdirAll(dir, 0755); !s) return s;
  if (::geteuid() != 0) return Ok();
  // From dir up to the machine folder. mkdir took the umask off the bits of
  // what it made; these folders are read by every account.
  for (std::string cur = dir;; cur = dirName(cur)) {
    int fd = ::open(cur.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {  // a link in its place is left: OwnsMachine and Locate refuse it
      struct stat st {};
      Status result;
      if (::fstat(fd, &st) == 0 && st.st_uid == 0 && (st.st_mode & 0755) != 0755 &&
          ::fchmod(fd, (st.st_mode & 07777) | 0755) != 0)
        result = Error::Sys(errno, "chmod", cur);
      ::close(fd);
      if (!result) return result;
    }
    if (cur == top || cur.size() <= top.size() || dirName(cur) == cur) return Ok();
  }
}

Result<std::string> Absolute(const std::string& path) { return absPath(path); }

Result<Target> ResolveTarget(const std::string& path) {
  auto abs = Absolute(path);
  if (!abs) return abs.error();
  return Target{path, *abs, Sha256Hex(*abs).substr(0, 8)};
}

Target TargetOrGiven(const std::string& path) {
  if (auto t = ResolveTarget(path)) return std::move(*t);
  return Target{path, path, Sha256Hex(path).substr(0, 8)};
}

std::string MachineDir() {
  std::lock_guard<std::mutex> g(seamMu);
  return machineDirOverride ? *machineDirOverride : std::string(kMachineDir);
}

std::string MachineRecordsDir() {
  std::string m = MachineDir();
  return m.empty() ? std::string() : joinPath(m, "records");
}

std::string HomeDir() {
  {
    std::lock_guard<std::mutex> g(seamMu);
    if (homeOverride) return *homeOverride;
  }
  if (::geteuid() == 0) {
    // As root, $HOME may be the invoking user's (sudo keeps it): the password
    // database names root's own folder.
    struct passwd pw {};
    struct passwd* out = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir)
      return out->pw_dir;
    return "";
  }
  const char* h = std::getenv("HOME");
  return h ? std::string(h) : std::string();
}

std::string UserDir() {
  std::string home = HomeDir();
  if (home.empty()) return "";
  return joinPath(home, ".ravo");
}

bool OwnsMachine() { return ::geteuid() == 0 && dirOutOfReach(MachineDir()); }

bool KeepsMachineRecord() {
  if (::geteuid() != 0) return false;
  if (keepMachineRecord.load()) return true;
  const char* s = std::getenv("RAVO_SCHEDULED");
  return s && std::string_view(s) == "1";
}

void KeepMachineRecord() { keepMachineRecord.store(true); }

Result<Located> Locate(const std::string& target) {
  auto t = ResolveTarget(target);
  if (!t) return t.error();
  return Locate(*t);
}

Result<Located> Locate(const Target& target) {
  const Names n = namesOf(target);

  std::string records = MachineRecordsDir();
  if (!records.empty()) {
    std::string machine = joinPath(records, n.h16 + "-" + n.safe);
    struct stat st {};
    // An existing machine record is used only while no other account could
    // have made or changed it.
    if (::stat(machine.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && dirOutOfReach(machine))
      return Located{machine, false, ""};
    if (KeepsMachineRecord() && OwnsMachine() && MakeMachineDirs(machine) && writable(machine) &&
        dirOutOfReach(machine)) {
      adopt(machine, n);
      return Located{machine, false, ""};
    }
  }

  std::string beside = besidePath(n);
  std::string why = ::geteuid() == 0 ? makeBesideForRoot(beside)
                                     : (mkdirAll(beside, 0700) ? "" : "the target folder is not writable");
  if (why.empty() && writable(beside)) return Located{beside, true, ""};
  // Root never takes a record folder it refused for its owner or its mode.
  if ((why.empty() || ::geteuid() != 0) && ownRecordThere(beside)) return Located{beside, true, ""};
  if (why.empty()) why = "the target folder is not writable";

  std::string user = UserDir();
  if (user.empty()) return Error(fmt::format("cannot write beside {} and cannot find a home folder", target.Given));
  std::string home = joinPath(user, n.h16 + "-" + n.safe);
  if (Status s = mkdirAll(home, 0700); !s) return s.error();
  return Located{home, false, why};
}

void DropUnused(const std::string& dir, bool beside) {
  auto names = ReadDirNames(dir);
  if (!names) return;
  for (const std::string& name : *names) {
    if (name != "lock") return;
  }
  ::unlink(joinPath(dir, "lock").c_str());
  if (::rmdir(dir.c_str()) == 0 && beside) ::rmdir(dirName(dir).c_str());
}

bool ReadOnly(const std::string& dir) {
  if (!writable(dir)) return true;
  int fd = ::open(joinPath(dir, "history.json").c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return errno != ENOENT;
}

bool underSystemRecords(const std::string& dir) {
  std::string records = MachineRecordsDir();
  if (records.empty()) return false;
  auto a = Absolute(dir);
  auto r = Absolute(records);
  if (!a || !r) return false;
  if (*a == *r) return true;
  std::string prefix = *r == "/" ? "/" : *r + "/";
  return a->compare(0, prefix.size(), prefix) == 0;
}

mode_t RecordMode(const std::string& dir) { return underSystemRecords(dir) ? 0644 : 0600; }

bool samePath(const std::string& a, const std::string& b) {
  if (a == b) return true;
  auto x = Absolute(a);
  auto y = Absolute(b);
  if (!x || !y) return false;
  return *x == *y;
}

std::string safeName(std::string_view base) {
  std::string out;
  while (!base.empty()) {
    size_t size = 0;
    utf8::DecodeRune(base, &size);
    if (size == 0) size = 1;
    char c = base[0];
    bool keep = size == 1 && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                              (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-');
    out += keep ? c : '-';
    base.remove_prefix(size);
  }
  size_t b = out.find_first_not_of("-.");
  if (b == std::string::npos) return "target";
  size_t e = out.find_last_not_of("-.");
  out = out.substr(b, e - b + 1);
  if (out.size() > 60) out.resize(60);
  return out.empty() ? "target" : out;
}

Release& Release::operator=(Release&& o) noexcept {
  if (this != &o) {
    (*this)();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void Release::operator()() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

Held Hold(const std::string& dir) {
  if (dir.empty()) return Held{};
  if (!mkdirAll(dir, 0755)) return Held{};
  int fd = ::open(joinPath(dir, "lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Held{};
  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r == 0) return Held{Release(fd), true};
  int e = errno;
  ::close(fd);
  if (e == EWOULDBLOCK) return Held{Release(), false};
  return Held{};
}

Held HoldWait(const std::string& dir, std::chrono::milliseconds timeout, const std::function<void()>& waiting) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (bool first = true;; first = false) {
    Held h = Hold(dir);
    if (h.mayGoOn || std::chrono::steady_clock::now() >= deadline) return h;
    if (first && waiting) waiting();
    std::this_thread::sleep_for(kHoldRetry);
  }
}

namespace testing {

void SetMachineDir(const std::string& dir) {
  std::lock_guard<std::mutex> g(seamMu);
  if (dir.empty()) {
    machineDirOverride.reset();
  } else {
    machineDirOverride = dir;
  }
}

void SetHomeDir(const std::string* dir) {
  std::lock_guard<std::mutex> g(seamMu);
  if (dir) {
    homeOverride = *dir;
  } else {
    homeOverride.reset();
  }
}

}  // namespace testing

}  // namespace ravo::store
