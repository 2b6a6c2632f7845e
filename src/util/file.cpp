#include "util/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace ravo {

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File::File(File&& o) noexcept
    : fd_(o.fd_), st_(o.st_), path_(std::move(o.path_)), held_(o.held_), heldSize_(o.heldSize_), holding_(o.holding_) {
  o.fd_ = -1;
  o.Release();
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    st_ = o.st_;
    path_ = std::move(o.path_);
    held_ = o.held_;
    heldSize_ = o.heldSize_;
    holding_ = o.holding_;
    o.fd_ = -1;
    o.Release();
  }
  return *this;
}

namespace {

Status openWith(const std::string& path, int flags, const struct stat* listed, int* fdOut,
                struct stat* stOut) {
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return Error::Sys(errno, "open", path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Error::Sys(e, "stat", path);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error(fmt::format("open {}: not a regular file", path));
  }
  if (listed && (st.st_dev != listed->st_dev || st.st_ino != listed->st_ino)) {
    ::close(fd);
    return Error::Sys(ESTALE, "open", path);
  }
  *fdOut = fd;
  *stOut = st;
  return Ok();
}

}  // namespace

Result<File> File::open(const std::string& path, int flags, const struct stat* listed) {
  File out;
  if (Status r = openWith(path, flags, listed, &out.fd_, &out.st_); !r) return r.error();
  out.path_ = path;
  return out;
}

Result<File> File::OpenRead(const std::string& path, const struct stat* listed) {
  return open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, listed);
}

Result<File> File::OpenFollow(const std::string& path) { return open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, nullptr); }

Result<File> File::OpenBeneath(const std::string& root, std::string_view rel) {
  const std::string shown = root + "/" + std::string(rel);
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos)
    return Error(fmt::format("open {}: not a relative path", shown));
  std::vector<std::string> parts;
  for (size_t i = 0; i <= rel.size();) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view c = rel.substr(i, j - i);
    if (c == "..") return Error(fmt::format("open {}: the path climbs out of its folder", shown));
    if (!c.empty() && c != ".") parts.emplace_back(c);
    i = j + 1;
  }
  if (parts.empty()) return Error(fmt::format("open {}: not a file name", shown));
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Error::Sys(errno, "open", root);
  // Each folder on the way is opened from the one before without following
  // a link, so a planted link fails here instead of leading elsewhere.
  for (size_t k = 0; k + 1 < parts.size(); ++k) {
    int next = ::openat(dir, parts[k].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int e = errno;
    ::close(dir);
    if (next < 0) return Error::Sys(e, "open", shown);
    dir = next;
  }
  int fd = ::openat(dir, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  int e = errno;
  ::close(dir);
  if (fd < 0) return Error::Sys(e, "open", shown);
  File out;
  out.fd_ = fd;
  out.path_ = shown;
  if (::fstat(fd, &out.st_) != 0) return Error::Sys(errno, "stat", shown);
  if (!S_ISREG(out.st_.st_mode)) return Error(fmt::format("open {}: not a regular file", shown));
  return out;
}

File File::Adopt(int fd, const struct stat& st, std::string path) {
  File out;
  out.fd_ = fd;
  out.st_ = st;
  out.path_ = std::move(path);
  return out;
}

Result<size_t> File::ReadAt(void* buf, size_t n, int64_t off) const {
  if (holding_ && off >= 0) {
    const auto at = static_cast<uint64_t>(off);
    if (at >= heldSize_) return size_t{0};
    const size_t k = std::min<uint64_t>(n, heldSize_ - at);
    if (k > 0) std::memcpy(buf, held_ + at, k);
    return k;
  }
  size_t done = 0;
  char* p = static_cast<char*>(buf);
  while (done < n) {
    ssize_t got = ::pread(fd_, p + done, n - done, static_cast<off_t>(off + static_cast<int64_t>(done)));
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error::Sys(errno, "read", path_);
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
    // A short read that reached the size the file had when it was opened
    // ended at the file's end: asking again would only hear so.
    if (off + static_cast<int64_t>(done) >= static_cast<int64_t>(st_.st_size)) break;
  }
  return done;
}

Result<std::string> File::ReadRange(int64_t off, size_t n) const {
  std::string out;
  out.resize(n);
  auto r = ReadAt(out.data(), n, off);
  if (!r) return r.error();
  out.resize(*r);
  return out;
}

namespace {

constexpr size_t kReadSpare = 64;

Result<std::string> readWhole(Result<File> f, const std::string& path, int64_t max) {
  if (!f) return f.error();
  if (max >= 0 && f->size() > max) return Error(fmt::format("{} is larger than {} bytes", path, max));
  // Read to the end, not only the stated size: a file that grows is read
  // as far as it goes, up to max.
  std::string out;
  size_t want = static_cast<size_t>(f->size());
  // Room past the end for a parser's padding (simdjson's is 64 bytes), so a
  // file read to be parsed grows in place instead of being copied whole.
  out.reserve(want + 1 + kReadSpare);
  out.resize(want + 1);
  auto r = f->ReadAt(out.data(), out.size(), 0);
  if (!r) return r.error();
  if (*r > want && max >= 0 && static_cast<int64_t>(*r) > max)
    return Error(fmt::format("{} is larger than {} bytes", path, max));
  out.resize(*r);
  if (*r > want) {
    // Grew while reading: read on.
    char buf[65536];
    for (;;) {
      auto g = f->ReadAt(buf, sizeof buf, static_cast<int64_t>(out.size()));
      if (!g) return g.error();
      if (*g == 0) break;
      out.append(buf, *g);
      if (max >= 0 && static_cast<int64_t>(out.size()) > max)
        return Error(fmt::format("{} is larger than {} bytes", path, max));
    }
  }
  return out;
}

}  // namespace

Result<std::string> ReadFileNoFollow(const std::string& path, int64_t max) {
  return readWhole(File::OpenRead(path), path, max);
}

Result<std::string> ReadFileFollow(const std::string& path, int64_t max) {
  return readWhole(File::OpenFollow(path), path, max);
}

Status WriteAll(int fd, std::string_view data, std::string_view what) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Sys(errno, "write", what);
    }
    done += static_cast<size_t>(n);
  }
  return Ok();
}

namespace {

// Runs produce with a sink that writes each piece to fd.
Status writeProduced(int fd, const PieceProducer& produce, std::string_view what) {
  return produce([fd, what](std::string_view piece) { return WriteAll(fd, piece, what); });
}

Result<bool> writeIfDevice(const std::string& path, const PieceProducer& produce) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) return false;
  int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error::Sys(errno, "open", path);
  Status s = writeProduced(fd, produce, path);
  ::close(fd);
  if (!s) return s.error();
  return true;
}

PieceProducer onePiece(std::string_view data) {
  return [data](const PieceSink& sink) { return sink(data); };
}

}  // namespace

Result<bool> WriteIfDevice(const std::string& path, std::string_view data) {
  return writeIfDevice(path, onePiece(data));
}

Status WriteFileAtomic(const std::string& path, std::string_view data, WriteOptions opt) {
  return WriteStreamAtomic(path, onePiece(data), opt);
}

// How many bytes a file written whole grows by before what it holds is sent
// on to the disk again.
constexpr int64_t kSendAhead = int64_t{8} << 20;

// Makes the written part of a file durable from a thread of its own while
// the rest is still being written: the disk's flush of a large file is
// otherwise all left to the fsync after the last write (a quarter of a
// second for a 500 MB record), and the file system's placing of the blocks
// to the thread writing the file. Each fdatasync takes what was written up
// to then; the fsync after takes the rest. An error of any of them fails the
// file, since the system reports a writeback error to one sync call only.
// The thread is made once a file grows past kSendAhead, so a small file never
// waits for one; without a thread to be had, the writer only starts the
// disk's work (sync_file_range), which does not wait.
class SendAhead {
 public:
  explicit SendAhead(int fd) : fd_(fd) {}
  ~SendAhead() { stop(); }
  SendAhead(const SendAhead&) = delete;
  SendAhead& operator=(const SendAhead&) = delete;

  // The file now holds written bytes from its start.
  void wrote(int64_t written) {
    if (written - asked_ < kSendAhead) return;
    asked_ = written;
    if (!tried_) {
      tried_ = true;
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        // Asked inline below.
      }
    }
    if (!thread_.joinable()) {
      (void)::sync_file_range(fd_, sent_, written - sent_, SYNC_FILE_RANGE_WRITE);
      sent_ = written;
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      upTo_ = written;
    }
    cv_.notify_one();
  }

  // The errno of a failed fdatasync, else 0; read after stop().
  int failed() const { return failed_; }

  // Waits for the thread; the file is not sent on any further.
  void stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return done_ || upTo_ > sent_; });
      if (done_) return;
      const int64_t to = upTo_;
      lock.unlock();
      const int err = ::fdatasync(fd_) == 0 ? 0 : errno;
      lock.lock();
      if (err != 0 && failed_ == 0) failed_ = err;
      sent_ = to;
    }
  }

  const int fd_;
  int64_t asked_ = 0;  // the writer's side: the last length handed on
  bool tried_ = false;  // whether a thread was asked for
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t upTo_ = 0;
  int64_t sent_ = 0;
  bool done_ = false;
  int failed_ = 0;
  std::thread thread_;
};

Status WriteStreamAtomic(const std::string& path, const PieceProducer& produce, WriteOptions opt) {
  mode_t mode = opt.mode;
  struct stat old {};
  if (auto dev = writeIfDevice(path, produce); !dev || *dev) return dev ? Ok() : Status(dev.error());
  if (::lstat(path.c_str(), &old) == 0) {
    if (S_ISDIR(old.st_mode)) return Error::Sys(EISDIR, "open", path);
    if (opt.keepExistingMode && S_ISREG(old.st_mode)) mode = old.st_mode & 07777;
  }
  std::string dir = ".";
  std::string base = path;
  if (auto slash = path.rfind('/'); slash != std::string::npos) {
    dir = slash == 0 ? "/" : path.substr(0, slash);
    base = path.substr(slash + 1);
  }
  std::string tmpl = (dir == "/" ? "" : dir) + "/." + base + ".tmp-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // mkostemp creates with O_EXCL, so a planted file or link is never followed.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Error::Sys(errno, "open", path);
  std::string tmp(name.data());
  auto fail = [&](Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  if (::fchmod(fd, mode) != 0) return fail(Error::Sys(errno, "chmod", tmp));
  // A large file has its written part made durable while the rest is still
  // being made, so the fsync below waits for the last stretch only, not for
  // the whole file (half a second and more for a large record).
  int64_t written = 0;
  SendAhead sender(fd);
  auto sink = [&](std::string_view piece) -> Status {
    if (Status s = WriteAll(fd, piece, path); !s) return s;
    written += static_cast<int64_t>(piece.size());
    sender.wrote(written);
    return Ok();
  };
  Status produced = produce(sink);
  sender.stop();
  if (!produced) return fail(produced.error());
  if (int e = sender.failed(); e != 0) return fail(Error::Sys(e, "sync", path));
  if (::fsync(fd) != 0) return fail(Error::Sys(errno, "sync", path));
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error::Sys(e, "close", path);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error::Sys(e, "rename", path);
  }
  return Ok();
}

Result<std::vector<std::string>> ReadDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Error::Sys(errno, "open", dir);
  std::vector<std::string> names;
  while (struct dirent* de = ::readdir(d)) {
    std::string name = de->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace ravo
