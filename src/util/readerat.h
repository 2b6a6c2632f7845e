// Random-access bytes for the readers that jump about a file (executables,
// managed code, disk images): either a buffer already in memory (the shared
// whole-file buffer or a member's bytes) or an open File read with pread.
// Nothing is re-opened by path.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "util/file.h"

namespace ravo {

class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  virtual int64_t size() const = 0;
  // Reads up to n bytes at off into out (replacing its content); returns false
  // on a read error. At or past the end the result is short or empty.
  virtual bool readAt(int64_t off, size_t n, std::string* out) const = 0;
  // The same into the caller's buffer (at least n bytes), *got the bytes
  // read: the stream readers fill their buffers without a second copy.
  virtual bool readInto(int64_t off, char* buf, size_t n, size_t* got) const {
    std::string tmp;
    *got = 0;
    if (!readAt(off, n, &tmp)) return false;
    std::memcpy(buf, tmp.data(), tmp.size());
    *got = tmp.size();
    return true;
  }
  // The whole content when it is already in memory (no copy); else nullptr.
  virtual const std::string_view* inMemory() const { return nullptr; }
};

// Bytes in memory. The view must outlive the reader.
class BytesAt final : public ReaderAt {
 public:
  explicit BytesAt(std::string_view b) : b_(b) {}
  int64_t size() const override { return static_cast<int64_t>(b_.size()); }
  bool readAt(int64_t off, size_t n, std::string* out) const override {
    out->clear();
    if (off < 0) return false;
    if (static_cast<uint64_t>(off) >= b_.size()) return true;
    out->assign(b_.substr(static_cast<size_t>(off), n));
    return true;
  }
  bool readInto(int64_t off, char* buf, size_t n, size_t* got) const override {
    *got = 0;
    if (off < 0) return false;
    if (static_cast<uint64_t>(off) >= b_.size()) return true;
    const std::string_view s = b_.substr(static_cast<size_t>(off), n);
    std::memcpy(buf, s.data(), s.size());
    *got = s.size();
    return true;
  }
  const std::string_view* inMemory() const override { return &b_; }

 private:
  std::string_view b_;
};

// An open file. The File must outlive the reader.
class FileAt final : public ReaderAt {
 public:
  FileAt(const File& f, int64_t size) : f_(f), size_(size) {}
  int64_t size() const override { return size_; }
  bool readAt(int64_t off, size_t n, std::string* out) const override {
    out->clear();
    if (off < 0) return false;
    if (off >= size_) return true;
    n = static_cast<size_t>(std::min<uint64_t>(n, static_cast<uint64_t>(size_ - off)));
    out->resize(n);
    auto got = f_.ReadAt(out->data(), n, off);
    if (!got) {
      out->clear();
      return false;
    }
    out->resize(*got);
    return true;
  }
  bool readInto(int64_t off, char* buf, size_t n, size_t* got) const override {
    *got = 0;
    if (off < 0) return false;
    if (off >= size_) return true;
    n = static_cast<size_t>(std::min<uint64_t>(n, static_cast<uint64_t>(size_ - off)));
    auto r = f_.ReadAt(buf, n, off);
    if (!r) return false;
    *got = *r;
    return true;
  }

 private:
  const File& f_;
  int64_t size_;
};

}  // namespace ravo
