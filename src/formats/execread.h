// Plumbing the executable readers (ELF, PE, Mach-O) share: fields read in a
// file's own byte order, a slice of a random-access source read as a file of
// its own, a range of the source read as a stream under a budget of raw bytes,
// and a zlib stream decompressed to a stated size under a cap. Every read goes
// through the one ReaderAt the caller passed; nothing is re-opened.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "formats/stream.h"
#include "util/bytereader.h"
#include "util/readerat.h"

namespace ravo::formats {

// Integers in the byte order a header declared, over a ByteReader.
class FieldReader {
 public:
  FieldReader(std::string_view data, bool bigEndian) : r_(data), big_(bigEndian) {}
  ByteReader& bytes() { return r_; }
  void seek(size_t p) { r_.seek(p); }
  void skip(size_t n) { r_.skip(n); }
  size_t pos() const { return r_.pos(); }
  uint8_t u8() { return r_.u8(); }
  uint16_t u16() { return big_ ? r_.u16be() : r_.u16le(); }
  uint32_t u32() { return big_ ? r_.u32be() : r_.u32le(); }
  uint64_t u64() { return big_ ? r_.u64be() : r_.u64le(); }
  // A 32- or 64-bit word, by the file's class.
  uint64_t word(bool wide) { return wide ? u64() : u32(); }

 private:
  ByteReader r_;
  bool big_;
};

// Reads exactly n bytes at off; false when they are not all there.
inline bool readExact(const ReaderAt& r, int64_t off, size_t n, std::string* out) {
  if (off < 0 || !r.readAt(off, n, out)) return false;
  return out->size() == n;
}

// Whether [off, off+len) lies within a source of the given size, without
// overflow.
inline bool fitsIn(uint64_t off, uint64_t len, int64_t size) {
  if (size < 0) return false;
  const auto s = static_cast<uint64_t>(size);
  return off <= s && len <= s - off;
}

// As readExact, but *out views the bytes where r holds them in memory (no
// copy) and else keep, into which they were read.
inline bool viewExact(const ReaderAt& r, int64_t off, size_t n, std::string* keep, std::string_view* out) {
  if (off < 0) return false;
  if (const std::string_view* m = r.inMemory()) {
    if (n == 0) {
      *out = {};
      return true;
    }
    if (!fitsIn(static_cast<uint64_t>(off), n, static_cast<int64_t>(m->size()))) return false;
    *out = m->substr(static_cast<size_t>(off), n);
    return true;
  }
  if (!readExact(r, off, n, keep)) return false;
  *out = *keep;
  return true;
}

// The bytes [off, off+len) of a parent source, read as a source of their own
// (a slice of a universal binary). A slice that passes the parent's end ends
// where the parent does.
class SliceAt final : public ReaderAt {
 public:
  SliceAt(const ReaderAt& parent, int64_t off, int64_t len);
  int64_t size() const override { return size_; }
  bool readAt(int64_t off, size_t n, std::string* out) const override;
  bool readInto(int64_t off, char* buf, size_t n, size_t* got) const override;
  const std::string_view* inMemory() const override { return mem_.data() ? &mem_ : nullptr; }

 private:
  const ReaderAt& p_;
  int64_t off_;
  int64_t size_;
  std::string_view mem_;
};

// Raw bytes the readers may still take from one file for section contents.
// Shared by every section of the file, so sections that overlap cannot make a
// small file read as a huge one.
struct RawBudget {
  int64_t left = std::numeric_limits<int64_t>::max();
};

// A stream of no bytes (a section that holds none in the file).
inline StreamPtr NoBytes() { return ViewStream(std::string_view("", 0)); }

// The error of a stream that reached a read bound with bytes still unread.
extern const Error ErrReadBound;

// The bytes [off, off+len) of r as a stream. A range that passes the end of
// the source gives what is there and then an error; a spent budget gives
// ErrReadBound. budget may be null (no bound).
StreamPtr RangeStream(const ReaderAt& r, int64_t off, int64_t len, RawBudget* budget);

// A zlib stream (RFC 1950) decompressed to exactly `declared` bytes. Output
// past `cap` (when cap < declared) is ErrReadBound; a stream that ends before
// `declared` bytes, or damage, is an error. Bytes after `declared` are not
// read. Takes the compressed stream in.
StreamPtr InflateStream(StreamPtr compressed, uint64_t declared, uint64_t cap);

// A decoded stream that owns the stream it decodes, cut at `declared` bytes
// (ErrReadBound past `cap` when cap < declared; an error when it ends early).
StreamPtr CappedDecoded(StreamPtr raw, StreamPtr decoded, uint64_t declared, uint64_t cap);

// The NUL-terminated string at off of a table held in memory; the rest of
// the table when there is no NUL; empty when off is past the end.
inline std::string_view cStringAt(std::string_view table, uint64_t off) {
  if (off >= table.size()) return {};
  std::string_view s = table.substr(static_cast<size_t>(off));
  const size_t nul = s.find('\0');
  return nul == std::string_view::npos ? s : s.substr(0, nul);
}

// A string table (ELF .strtab/.shstrtab, Mach-O string table): held whole
// when it is at most kWholeTable bytes, else each string read on demand, at
// most kMaxString bytes.
class StringTable {
 public:
  static constexpr int64_t kWholeTable = int64_t{64} << 20;
  static constexpr size_t kMaxString = 4096;
  StringTable() = default;
  // The table [off, off+len) of r, cut at r's end. False when not one byte
  // of it could be read.
  bool Load(const ReaderAt& r, uint64_t off, uint64_t len);
  // The string at off (empty past the table's end).
  std::string At(uint64_t off) const;
  // At(off) as a view of the table held in memory, valid while the table
  // (and the reader it views) lasts; nullopt when the table is read on
  // demand, and At must read it.
  std::optional<std::string_view> View(uint64_t off) const {
    if (!held_) return std::nullopt;
    if (off >= len_) return std::string_view();
    const std::string_view s = cStringAt(view_, off);
    return s.substr(0, std::min(s.size(), kMaxString));
  }
  bool loaded() const { return loaded_; }

 private:
  const ReaderAt* r_ = nullptr;
  uint64_t off_ = 0, len_ = 0;
  std::unique_ptr<char[]> whole_;
  std::string_view view_;
  bool held_ = false;
  bool loaded_ = false;
};

}  // namespace ravo::formats
