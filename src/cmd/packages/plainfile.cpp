#include "cmd/packages/plainfile.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "util/parallel.h"
#include "util/paths.h"
#include "util/utf8.h"

namespace ravo::cmd::packages {

namespace {

// One read of a file being hashed: large enough that most recorded files
// take one system call, small enough for a buffer per worker.
constexpr size_t kReadChunk = 256 << 10;

// openat2 may answer EAGAIN when a rename elsewhere raced the resolution.
constexpr int kResolveTries = 8;

// Links followed while resolving one path by hand, as the kernel allows.
constexpr int kMaxLinks = 40;

std::atomic<bool> g_byHand{false};

// The flags of the open that reads: never follows the last component, never
// blocks on a pipe, never makes a terminal the controlling one.
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

int openat2Call(int dirfd, const char* path, uint64_t flags, uint64_t resolve) {
  struct open_how how {};
  how.flags = flags;
  how.resolve = resolve;
  for (int i = 0;; ++i) {
    long fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if ((errno != EAGAIN && errno != EINTR) || i + 1 >= kResolveTries) return -1;
  }
}

bool isSpaceRune(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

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

// Opens rel inside root as openat2's RESOLVE_IN_ROOT does, by hand where
// the call is missing (an old kernel, or a sandbox that refuses it).
int openInRoot(int root, const std::string& rel, uint64_t flags) {
  if (!g_byHand.load(std::memory_order_relaxed)) {
    const int fd = openat2Call(root, rel.c_str(), flags, RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS);
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;
    g_byHand.store(true, std::memory_order_relaxed);
  }
  return resolveByHand(root, rel, static_cast<int>(flags));
}

// The open that reads, after the path was seen to be the regular file
// before, and the second look: what was opened must be that same file.
Result<File> openChecked(int dirfd, const std::string& path, bool inRoot, const struct stat& before,
                         const std::string& shown) {
  int fd = inRoot ? openInRoot(dirfd, path, kReadFlags) : ::openat(dirfd, path.c_str(), kReadFlags);
  if (fd < 0) {
    // A link put in the file's place since the first look.
    if (errno == ELOOP) return notPlain(shown);
    return Error::Sys(errno, "open", shown);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Error::Sys(e, "stat", shown);
  }
  if (!S_ISREG(st.st_mode) || st.st_dev != before.st_dev || st.st_ino != before.st_ino) {
    ::close(fd);
    return notPlain(shown);
  }
  return File::Adopt(fd, st, shown);
}

}  // namespace

Error notPlain(std::string_view path) { return Error(fmt::format("{} is not a plain file", path)); }

Result<File> openPlainFile(const std::string& path, const std::string& shown) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Error::Sys(errno, "lstat", shown);
  if (!S_ISREG(st.st_mode)) return notPlain(shown);
  return openChecked(AT_FDCWD, path, false, st, shown);
}

Result<File> openPlainFile(const std::string& path) { return openPlainFile(path, path); }

Result<std::string> digestOf(const File& f, HashAlgo algo, std::string& buf) {
  Hasher h(algo);
  if (Status st = hashInto(f, h, buf); !st) return st.error();
  return h.HexFinal();
}

Status hashInto(const File& f, Hasher& h, std::string& buf) {
  if (buf.size() < kReadChunk) buf.resize(kReadChunk);
  int64_t off = 0;
  for (;;) {
    auto got = f.ReadAt(buf.data(), buf.size(), off);
    if (!got) return got.error();
    h.Update(buf.data(), *got);
    off += static_cast<int64_t>(*got);
    // ReadAt comes back short only at the end of the file: most recorded
    // files end within the first read, and one more read would only say so.
    if (*got < buf.size()) break;
  }
  return Ok();
}

Result<std::string> md5Of(const std::string& path) {
  auto f = openPlainFile(path);
  if (!f) return f.error();
  std::string buf;
  return digestOf(*f, HashAlgo::MD5, buf);
}

FileRoot::~FileRoot() {
  if (fd_ >= 0) ::close(fd_);
}

FileRoot::FileRoot(FileRoot&& o) noexcept : fd_(o.fd_), system_(o.system_) { o.fd_ = -1; }

FileRoot& FileRoot::operator=(FileRoot&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    system_ = o.system_;
    o.fd_ = -1;
  }
  return *this;
}

Result<FileRoot> FileRoot::Open(const std::string& root) {
  const std::string at = root.empty() ? "." : root;
  int fd = ::open(at.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::Sys(errno, "open", at);
  FileRoot r;
  r.fd_ = fd;
  struct stat mine {}, top {};
  r.system_ = ::fstat(fd, &mine) == 0 && ::stat("/", &top) == 0 && mine.st_dev == top.st_dev &&
              mine.st_ino == top.st_ino;
  return r;
}

Result<File> FileRoot::openPlain(std::string_view path, const std::string& shown) const {
  // The path as the shown name has it, so "a/../b" opens what the report names.
  const std::string rel = inRoot(path);
  if (system_) {
    // In the machine's own root ".." and absolute links already end at
    // "/": the plain calls resolve as RESOLVE_IN_ROOT would, and faster.
    return openPlainFile(rel == "." ? "/" : "/" + rel, shown);
  }
  if (rel.find('\0') != std::string::npos) return notPlain(shown);
  // The first look: what the path names, without opening a device or pipe.
  const int look = openInRoot(fd_, rel, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (look < 0) return Error::Sys(errno, "lstat", shown);
  struct stat st {};
  int e = ::fstat(look, &st) == 0 ? 0 : errno;
  ::close(look);
  if (e != 0) return Error::Sys(e, "lstat", shown);
  if (!S_ISREG(st.st_mode)) return notPlain(shown);
  return openChecked(fd_, rel, true, st, shown);
}

std::string onRoot(std::string_view root, std::string_view recorded) {
  if (root.empty() || root == "/") return std::string(recorded);
  // Cleaned as if rooted first, so ".." stops at the root here as it does
  // when the file is opened: the path shown is the one that was read.
  const std::string inside = cleanPath("/" + std::string(recorded));
  return cleanPath(std::string(root) + inside);
}

// joinClean, except that an empty root leaves a relative path relative.
std::string joinUnder(const std::string& root, std::string_view path) {
  if (root.empty()) return cleanPath(path);
  return cleanPath(root + "/" + std::string(path));
}

std::string inRoot(std::string_view path) {
  std::string rel = cleanPath("/" + std::string(path));
  return rel == "/" ? "." : rel.substr(1);
}

std::string shownUnder(const std::string& root, std::string_view path) { return joinUnder(root, inRoot(path)); }

void forEachIndex(size_t n, const std::function<void(size_t)>& work) {
  if (n == 0) return;
  const size_t workers = std::min(n, static_cast<size_t>(std::max(1, Processors())));
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::exception_ptr failure;
  auto run = [&] {
    try {
      for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) work(i);
    } catch (...) {
      // Everyone stops taking work; the first failure reaches the caller.
      next.store(n, std::memory_order_relaxed);
      std::lock_guard<std::mutex> g(mu);
      if (!failure) failure = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(workers - 1);
  for (size_t w = 1; w < workers; ++w) {
    try {
      pool.emplace_back(run);
    } catch (const std::system_error&) {
      break;  // fewer threads: the ones running take the rest
    }
  }
  run();
  for (auto& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    size_t n = 0;
    uint32_t r = utf8::DecodeRune(s, &n);
    if (!isSpaceRune(r) || n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // The last character: back over at most three continuation bytes.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t n = 0;
    uint32_t r = utf8::DecodeRune(s.substr(start), &n);
    if (start + n != s.size()) {
      r = utf8::kRuneError;
      n = 1;
    }
    if (!isSpaceRune(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

namespace testing {
void ResolveByHand(bool on) { g_byHand.store(on); }
}  // namespace testing

}  // namespace ravo::cmd::packages
