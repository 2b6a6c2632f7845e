// Keeps every test process, and every ravo it starts, off the machine's own
// records. Linked into each test binary; runs before main.
//
// As root the program takes the home folder from the password database, so a
// private HOME does not isolate it. The process moves into a private mount
// namespace where the home folder and the machine folder's parent are
// overlays: reads see the real files (tool settings the peers need), writes
// land in a scratch tmpfs, and the real ".ravo" and "ravo" folders are hidden
// by whiteouts, so every test starts as on a machine without records.
// Another user takes HOME, which then gets a scratch folder.
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "testutil/isolate.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kMachineDir = "/usr/local/lib/ravo";

std::string gScratch;
pid_t gOwner = 0;
int gRealNamespace = -1;

[[noreturn]] void refuse(const std::string& what) {
  std::fprintf(stderr,
               "ravo tests: %s (%s). The tests run as root only inside a private mount namespace, so that they "
               "never touch the machine's own records.\n",
               what.c_str(), std::strerror(errno));
  std::_Exit(1);
}

bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Lays an overlay over dir whose writes go to the scratch folder, hiding the
// entry hide (when not empty and present).
void overlay(const std::string& dir, const std::string& label, const std::string& hide) {
  const std::string upper = gScratch + "/" + label + "-upper";
  const std::string work = gScratch + "/" + label + "-work";
  if (::mkdir(upper.c_str(), 0755) != 0 || ::mkdir(work.c_str(), 0755) != 0) refuse("cannot make " + upper);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) refuse("cannot read " + dir);
  ::chmod(upper.c_str(), st.st_mode & 07777);
  if (::chown(upper.c_str(), st.st_uid, st.st_gid) != 0) refuse("cannot give " + upper + " its owner");
  // A character device 0/0 in the upper layer is overlayfs's whiteout.
  if (!hide.empty() && exists(dir + "/" + hide) &&
      ::mknod((upper + "/" + hide).c_str(), S_IFCHR | 0000, makedev(0, 0)) != 0)
    refuse("cannot hide " + dir + "/" + hide);
  const std::string opts = "lowerdir=" + dir + ",upperdir=" + upper + ",workdir=" + work;
  if (::mount("overlay", dir.c_str(), "overlay", 0, opts.c_str()) != 0) refuse("cannot lay an overlay on " + dir);
}

void cleanUp() {
  // Forked children share the namespace: only the process that made it leaves.
  if (::getpid() != gOwner || gScratch.empty()) return;
  ::umount2(gScratch.c_str(), MNT_DETACH);
  ::rmdir(gScratch.c_str());
}

void isolate() {
  gOwner = ::getpid();
  if (::geteuid() != 0) {
    char tmpl[] = "/tmp/ravo-testhome-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) refuse("cannot make a scratch home");
    ::setenv("HOME", tmpl, 1);
    return;
  }
  struct passwd* pw = ::getpwuid(0);
  const std::string home = pw && pw->pw_dir ? pw->pw_dir : "";
  if (home.empty() || home == "/") refuse("root's home folder cannot be overlaid");

  char tmpl[] = "/tmp/ravo-testiso-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) refuse("cannot make a scratch folder");
  gScratch = tmpl;
  gRealNamespace = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
  if (::unshare(CLONE_NEWNS) != 0) refuse("cannot make a private mount namespace");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) refuse("cannot make the mounts private");
  if (::mount("tmpfs", gScratch.c_str(), "tmpfs", 0, "mode=0700") != 0) refuse("cannot mount a scratch tmpfs");
  std::atexit(cleanUp);

  overlay(home, "home", ".ravo");
  // The machine folder's nearest existing parent (it may not exist yet).
  fs::path parent = fs::path(kMachineDir).parent_path();
  while (!exists(parent.string()) && parent.has_parent_path() && parent != parent.parent_path())
    parent = parent.parent_path();
  const bool direct = parent == fs::path(kMachineDir).parent_path();
  overlay(parent.string(), "machine", direct ? fs::path(kMachineDir).filename().string() : "");
}

const bool gIsolated = (isolate(), true);

}  // namespace

int ravo::testutil::RealMountNamespace() { return gIsolated ? gRealNamespace : -1; }
