#include "cmd/packages/onroot.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>
#include <memory>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "inv/walk.h"

namespace ravo::cmd {

namespace {

// Bytes read at a time while streaming a file through a hash.
constexpr size_t kReadChunk = 256 * 1024;

// Links followed while resolving one path by hand, as the kernel allows.
constexpr int kMaxLinks = 40;

std::atomic<bool> g_byHand{false};

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The resolution of openat2's RESOLVE_IN_ROOT done one component at a time,
// for kernels or sandboxes without that call: each folder is opened without
// following a link, a link met on the way is read and followed by hand (an
// absolute target starts again at the root), and ".." never climbs above the
// root. The last component is opened with flags, which hold O_NOFOLLOW.
int resolveByHand(int root, const std::string& path, int flags) {
  std::deque<std::string> parts;
  auto push = [&parts](std::string_view p, bool front) {
    std::vector<std::string> got;
    for (size_t i = 0; i <= p.size();) {
      size_t j = p.find('/', i);
      if (j == std::string_view::npos) j = p.size();
      if (j > i) got.emplace_back(p.substr(i, j - i));
      i = j + 1;
    }
    if (front) {
      parts.insert(parts.begin(), got.begin(), got.end());
    } else {
      parts.insert(parts.end(), got.begin(), got.end());
    }
  };
  push(path, false);
  std::vector<int> dirs;  // opened folders below the root, innermost last
  auto closeAll = [&dirs] {
    for (int d : dirs) ::close(d);
    dirs.clear();
  };
  auto here = [&] { return dirs.empty() ? root : dirs.back(); };
  int links = 0;
  if (parts.empty()) {
    errno = ENOENT;
    return -1;
  }
  while (!parts.empty()) {
    const std::string c = std::move(parts.front());
    parts.pop_front();
    if (c == ".") {
      if (!parts.empty()) continue;
    } else if (c == "..") {
      if (!dirs.empty()) {
        ::close(dirs.back());
        dirs.pop_back();
      }
      if (!parts.empty()) continue;
    }
    if (parts.empty()) {
      const std::string last = (c == "." || c == "..") ? "." : c;
      const int fd = ::openat(here(), last.c_str(), flags);
      const int e = errno;
      closeAll();
      errno = e;
      return fd;
    }
    const int fd = ::openat(here(), c.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      closeAll();
      errno = e;
      return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !(S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode))) {
      ::close(fd);
      closeAll();
      errno = ENOTDIR;
      return -1;
    }
    if (S_ISDIR(st.st_mode)) {
      dirs.push_back(fd);
      continue;
    }
    ::close(fd);
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(here(), c.c_str(), target, sizeof target);
    if (n < 0 || n >= static_cast<ssize_t>(sizeof target) || ++links > kMaxLinks) {
      const int e = n < 0 ? errno : n >= static_cast<ssize_t>(sizeof target) ? ENAMETOOLONG : ELOOP;
      closeAll();
      errno = e;
      return -1;
    }
    const std::string_view t(target, static_cast<size_t>(n));
    if (!t.empty() && t.front() == '/') closeAll();
    push(t, true);
  }
  closeAll();
  errno = ENOENT;
  return -1;
}

int openInRoot(int root, const std::string& rel, uint64_t flags) {
  if (!g_byHand.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = flags;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    for (;;) {
      const long fd = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      // EAGAIN: a rename raced the resolution; the kernel asks for a retry.
      if (errno == EAGAIN) continue;
      // No such call here (an old kernel, or a sandbox that refuses it).
      if (errno != ENOSYS && errno != EPERM) return -1;
      g_byHand.store(true, std::memory_order_relaxed);
      break;
    }
  }
  return resolveByHand(root, rel, static_cast<int>(flags));
}

}  // namespace

std::string onRoot(std::string_view root, std::string_view recorded) {
  if (root.empty() || root == "/") return std::string(recorded);
  // The recorded path is cleaned as if rooted first, so ".." stops at the
  // root here as it does when the file is opened: the path shown is the one
  // that was read, never a place outside the root.
  const std::string inside = inv::cleanPath("/" + std::string(recorded));
  return inv::cleanPath(std::string(root) + inside);
}

Result<RootDir> RootDir::Open(const std::string& root) {
  const std::string path = root.empty() ? "/" : root;
  const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::Sys(errno, "open", path);
  return RootDir(fd);
}

RootDir& RootDir::operator=(RootDir&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

RootDir::~RootDir() {
  if (fd_ >= 0) ::close(fd_);
}

Status RootDir::readPlain(std::string_view recorded, const std::string& shown,
                          const std::function<void(const char*, size_t)>& sink) const {
  const std::string rel(recorded);
  if (rel.find('\0') != std::string::npos) return Error(fmt::format("{} is not a plain file", shown));
  // First a look at what the name is, without opening it for reading (which
  // could have effects on a device or block on a pipe).
  Fd probe{openInRoot(fd_, rel, O_PATH | O_NOFOLLOW | O_CLOEXEC)};
  if (probe.fd < 0) return Error::Sys(errno, "open", shown);
  struct stat before {};
  if (::fstat(probe.fd, &before) != 0) return Error::Sys(errno, "stat", shown);
  if (!S_ISREG(before.st_mode)) return Error(fmt::format("{} is not a plain file", shown));
  Fd f{openInRoot(fd_, rel, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (f.fd < 0) {
    if (errno == ELOOP) return Error(fmt::format("{} is not a plain file", shown));
    return Error::Sys(errno, "open", shown);
  }
  struct stat after {};
  if (::fstat(f.fd, &after) != 0) return Error::Sys(errno, "stat", shown);
  // The name was swapped between the look and the open.
  if (!S_ISREG(after.st_mode) || after.st_dev != before.st_dev || after.st_ino != before.st_ino) {
    return Error(fmt::format("{} is not a plain file", shown));
  }
  thread_local std::unique_ptr<char[]> buf(new char[kReadChunk]);
  off_t off = 0;
  for (;;) {
    const ssize_t n = ::pread(f.fd, buf.get(), kReadChunk, off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Sys(errno, "read", shown);
    }
    if (n == 0) break;
    sink(buf.get(), static_cast<size_t>(n));
    off += n;
  }
  return Ok();
}

namespace testing {
void ResolveByHand(bool on) { g_byHand.store(on); }
}  // namespace testing

}  // namespace ravo::cmd
