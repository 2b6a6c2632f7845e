/*
 * Identifies the running program and judges whether the current account could swap it for another.
 * exePath finds the executable, selfID hashes its content, and selfWritable examines the file and
 * its folder, by one test for root and another for other accounts. printSelf gathers these with
 * the build details and prints a short or a full form. The start folder is recorded during static
 * initialisation, and the test overrides are read and written under one mutex.
 */
#include "cmd/console/self.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "cmd/console/ui.h"
#include "util/buildinfo.h"
#include "util/hash.h"
#include "util/paths.h"

namespace ravo::cmd {
namespace {

std::mutex gTestMu;
// The outer optional says whether an override is set; the inner one is the value exePath then
// returns.
std::optional<std::optional<std::string>> gExeOverride;
std::optional<bool> gRootOverride;

// The working folder when the program started, for a relative executable path.
const std::string& startDir() {
  static const std::string dir = [] {
    char buf[PATH_MAX];
    return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
  }();
  return dir;
}
// Forces startDir to run before main, so a later change of working folder does not alter the
// recorded one.
[[maybe_unused]] const std::string& kStartDirTaken = startDir();

bool runsAsRoot() {
  {
    std::lock_guard lk(gTestMu);
    if (gRootOverride) return *gRootOverride;
  }
  return geteuid() == 0;
}


// Everything here is fixed at compile time, giving text such as "linux/amd64, " followed by the
// compiler. Clang is tested first because it defines __GNUC__ as well.
std::string platformText() {
#if defined(__linux__)
  std::string os = "linux";
#elif defined(__APPLE__)
  std::string os = "darwin";
#else
  std::string os = "unix";
#endif
#if defined(__x86_64__)
  std::string arch = "amd64";
#elif defined(__aarch64__)
  std::string arch = "arm64";
#elif defined(__i386__)
  std::string arch = "386";
#else
  std::string arch = "unknown";
#endif
#if defined(__clang__)
  std::string compiler = __VERSION__;
#elif defined(__GNUC__)
  std::string compiler = std::string("g++ ") + __VERSION__;
#else
  std::string compiler = "unknown compiler";
#endif
  return os + "/" + arch + ", " + compiler;
}

}  // namespace

std::optional<std::string> exePath() {
  {
    std::lock_guard lk(gTestMu);
    if (gExeOverride) return *gExeOverride;
  }
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  // readlink adds no terminating zero, so the length comes from n.
  std::string p(buf, static_cast<size_t>(n));
  if (p.front() == '/') return p;
  // A relative path is joined to the start folder: "./bin/ravo" started in /work becomes
  // /work/bin/ravo.
  if (p.rfind("./", 0) == 0) p.erase(0, 2);
  if (startDir().empty()) return std::nullopt;
  return startDir() + "/" + p;
}

// Hashes the file in 64 KiB pieces, so its size does not matter for memory. A failure to find,
// open or read it gives the empty text, not the hash of a part.
std::string selfID() {
  auto path = exePath();
  if (!path) return "";
  int fd = open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  Hasher h;
  static constexpr size_t kChunk = 1 << 16;
  std::string buf(kChunk, '\0');
  for (;;) {
    ssize_t n = read(fd, buf.data(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return "";
    }
    if (n == 0) break;
    h.Update(buf.data(), static_cast<size_t>(n));
  }
  close(fd);
  return h.HexFinal();
}

std::string shortSelfID() { return selfID().substr(0, 16); }

bool writableByMe(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return access(path.c_str(), W_OK) == 0;
  // For a folder the test is to create a file in it. O_EXCL refuses a name that already exists, so
  // the unlink below removes only the file made here.
  const std::string probe = path + "/.ravo-write-probe";
  int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  close(fd);
  unlink(probe.c_str());
  return true;
}

bool looseForRoot(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  // Root can write nearly anywhere, so the question for root is whether others can. An owner other
  // than root, or a write bit for the group or for others, counts: mode 775 is loose, 755 with
  // owner root is not.
  return st.st_uid != 0 || (st.st_mode & 020) != 0 || (st.st_mode & 002) != 0;
}

Replaceable selfWritable() {
  auto exe = exePath();
  if (!exe) return {};
  std::string program = *exe;
  // Links are resolved first, so the checks look at the real file and the folder that holds it.
  // realpath allocates the result, which must be freed; if it fails, the path is used as found.
  if (char* real = realpath(exe->c_str(), nullptr)) {
    program = real;
    std::free(real);
  }
  const std::string folder = dirName(program);
  if (!runsAsRoot()) {
    if (writableByMe(program)) return {true, "this account can overwrite " + program};
    // Write access to the folder is enough, since a new file can be renamed over a program that is
    // itself read-only.
    if (writableByMe(folder))
      return {true, "this account can replace " + program + ", because it can write to that folder"};
  } else {
    if (looseForRoot(program)) return {true, program + " is not owned by root, or anyone can write to it"};
    if (looseForRoot(folder)) return {true, folder + " is not owned by root, or anyone can write to it"};
  }
  return {};
}

BuildInfo buildInfo() {
  BuildInfo b;
  // The version is the build's own (the project's version), kept in one place.
  b.version = buildinfo::Version();
  b.revision = std::string(buildinfo::Revision()).substr(0, 12);
  // The mark is added only to a "dev" version with a known revision.
  if (!b.revision.empty() && buildinfo::Modified() && b.version == "dev") b.revision += "+dirty";
  return b;
}

// Falls back to the bare name when the executable path is unknown.
std::string fixHint() {
  auto exe = exePath();
  return "sudo install -o root -m 755 " + (exe ? *exe : std::string("ravo")) + " /usr/local/bin/ravo";
}

// The text is collected in s and written with one call at the end of either form. The reason and
// the hint contain file paths, so they pass through screenSafe before colour is added; the other
// way round, the colour codes would be escaped too.
void printSelf(bool full) {
  const BuildInfo b = buildInfo();
  const std::string id = selfID();
  const Replaceable r = selfWritable();
  std::string s;
  if (!full) {
    std::string line = "ravo " + b.version;
    if (!b.revision.empty()) line += " " + b.revision;
    // The same 16 characters that shortSelfID returns, cut from the id already computed so the
    // file is not hashed twice.
    if (!id.empty()) line += " sha256 " + id.substr(0, 16);
    s += "  " + dim(screenSafe(line)) + "\n";
    if (r.yes) {
      s += "  " + amber("this copy of ravo can be replaced by this account") + "\n";
      s += "  " + dim(screenSafe(r.reason)) + "\n";
      s += "  " + dim("move it somewhere only an administrator can write: " + screenSafe(fixHint())) + "\n";
    }
    out(s);
    return;
  }
  s += "\n  " + bold("this binary") + "\n\n";
  s += "    version   " + screenSafe(b.version) + "\n";
  if (!b.revision.empty()) s += "    built at  " + screenSafe(b.revision) + "\n";
  s += "    platform  " + platformText() + "\n";
  s += "    sha256    " + (id.empty() ? amber("could not read its own file") : id) + "\n";
  if (r.yes) {
    s += "\n  " + amber("CAN BE REPLACED") + "\n";
    s += "    " + screenSafe(r.reason) + "\n";
    s += "    anything that runs as you can swap this program for one that always says OK\n";
    s += "    " + dim("put it where only an administrator can write:") + "\n";
    s += "    " + dim("  " + screenSafe(fixHint())) + "\n";
  } else {
    s += "\n  this account cannot replace this program, so a payload running as you cannot either\n";
  }
  s += "\n  " + dim("Keep that sha256. If it changes and you did not update ravo,") + "\n";
  s += "  " + dim("somebody replaced the tool, and nothing it prints can be trusted.") + "\n\n";
  out(s);
}

namespace testing {
// Passing no value removes the override, so exePath asks the system again.
void SetExePath(std::optional<std::string> path) {
  std::lock_guard lk(gTestMu);
  if (path) gExeOverride = std::optional<std::string>(*path);
  else gExeOverride.reset();
}
void SetRoot(std::optional<bool> root) {
  std::lock_guard lk(gTestMu);
  gRootOverride = root;
}
}  // namespace testing

}  // namespace ravo::cmd
