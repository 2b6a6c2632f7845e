// The file layer. A listed file is opened once (no-follow, non-blocking,
// close-on-exec), checked to be the regular file that was listed, and every
// read is a pread on that one descriptor. Files "written whole" go through a
// temporary file in the same folder, fsync and rename, so a crash never leaves
// half a file behind.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace ravo {

class File {
 public:
  File() = default;
  ~File();
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens path for reading without following a final link and without
  // blocking; the result must be a regular file. When listed is given, the
  // opened file must also have its device and inode, else the error is ESTALE
  // ("the file changed since it was listed").
  static Result<File> OpenRead(const std::string& path, const struct stat* listed = nullptr);

  // Opens path for reading following links (a target named by the user).
  static Result<File> OpenFollow(const std::string& path);

  // Opens the regular file rel inside the folder root for reading, for a
  // name that came from a record or a container: rel must be relative and
  // hold no ".." part, and no part of it may be a link (root itself may be
  // one). Anything else is an error and nothing outside root is opened.
  static Result<File> OpenBeneath(const std::string& root, std::string_view rel);

  // Takes over fd, a descriptor the caller opened and found, by st (its
  // fstat), to be a regular file. path is what read errors name.
  static File Adopt(int fd, const struct stat& st, std::string path);

  int fd() const { return fd_; }
  const struct stat& st() const { return st_; }
  int64_t size() const { return static_cast<int64_t>(st_.st_size); }

  // Reads up to n bytes at off into buf; returns the bytes read, fewer than n
  // only at the end of the file. A read error is returned as "read PATH: ...".
  Result<size_t> ReadAt(void* buf, size_t n, int64_t off) const;

  // Serves the reads that follow from bytes, the file's whole content as
  // already read through this descriptor (the file ends at bytes.size()),
  // until Release; the caller keeps the bytes until then. A container read
  // whole is read again member by member, and from memory each of those reads
  // is a copy instead of a system call. Set and released while no other
  // thread reads the file.
  void Hold(std::string_view bytes) {
    held_ = bytes.data();
    heldSize_ = bytes.size();
    holding_ = true;
  }
  void Release() {
    held_ = nullptr;
    heldSize_ = 0;
    holding_ = false;
  }

  // The bytes Hold gave, or null when the file holds none: a reader may lend
  // them out in place while the holder keeps them.
  const char* held() const { return holding_ ? held_ : nullptr; }
  size_t heldSize() const { return heldSize_; }

  // Reads [off, off+n) into a string, shorter at the end of the file.
  Result<std::string> ReadRange(int64_t off, size_t n) const;

  const std::string& path() const { return path_; }

 private:
  static Result<File> open(const std::string& path, int flags, const struct stat* listed);

  int fd_ = -1;
  struct stat st_ {};
  std::string path_;
  const char* held_ = nullptr;
  size_t heldSize_ = 0;
  bool holding_ = false;
};

// Reads a whole regular file that is not a link, at most max bytes (a larger
// file is the error "PATH is larger than N bytes"). Missing files keep ENOENT.
Result<std::string> ReadFileNoFollow(const std::string& path, int64_t max);

// The same, following links (for files the user names).
Result<std::string> ReadFileFollow(const std::string& path, int64_t max);

// The names in a folder, "." and ".." left out, in byte order. A folder that
// cannot be opened is the error "open DIR: ..." with its errno.
Result<std::vector<std::string>> ReadDirNames(const std::string& dir);

struct WriteOptions {
  mode_t mode = 0644;          // mode of a new file
  bool keepExistingMode = true; // an existing target keeps its permission bits
};

// Writes data as path's whole new content: a temporary file in the same folder
// (exclusive create, no-follow), fsync, rename over path. The temporary file is
// removed when any step fails. A device or pipe is written into instead.
Status WriteFileAtomic(const std::string& path, std::string_view data, WriteOptions opt = {});

// The same for content a producer hands over in pieces, in order, through
// the sink it is given (each piece is written before the sink returns), so a
// large record is written while it is being made and never held whole. A
// failing sink or producer fails the write and leaves no file.
using PieceSink = std::function<Status(std::string_view)>;
using PieceProducer = std::function<Status(const PieceSink&)>;
Status WriteStreamAtomic(const std::string& path, const PieceProducer& produce, WriteOptions opt = {});

// Writes data into path when path is an existing device or pipe (/dev/null,
// /dev/stdout): such a target is written into, never renamed over, since a
// rename would put a plain file in its place. False when it is no such file.
Result<bool> WriteIfDevice(const std::string& path, std::string_view data);

// Writes all of data to fd, retrying short writes.
Status WriteAll(int fd, std::string_view data, std::string_view what);

}  // namespace ravo
