#include "cmd/packages/onroot.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "inv/walk.h"

namespace ravo::cmd {

namespace {

// Bytes read at a time while streaming a file through a hash.
constexpr size_t kReadChunk = 256 * 1024;

int openInRoot(int root, const std::string& rel, uint64_t flags) {
  struct open_how how {};
  how.flags = flags;
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN) return static_cast<int>(fd);
    // EAGAIN: a rename raced the resolution; the kernel asks for a retry.
  }
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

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

}  // namespace ravo::cmd
