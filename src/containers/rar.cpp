// RAR archives: the RAR 5.0 and RAR 1.5 to 4.x header walks over the open
// file, stored files as ranges of it and the rest as stubs.
#include "containers/rar.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "containers/member.h"
#include "util/utf8.h"

namespace ravo::containers {

using namespace ravo::formats;

Error rarMalformed() { return Error("rar: truncated or malformed structure"); }
Error rarBadSignature() { return Error("rar: not a RAR archive (bad signature)"); }

namespace {

constexpr char kSig5[8] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00};
constexpr char kSig4[7] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};

// Bytes read at once around the cursor: small headers close together are
// read with one pread.
constexpr size_t kWindow = 64 << 10;
// Bytes of a large header fed to the CRC at once.
constexpr size_t kCrcPiece = 1 << 20;

// RAR 5.0 header types and flags.
constexpr uint64_t kType5File = 2;
constexpr uint64_t kType5Crypt = 4;
constexpr uint64_t kType5End = 5;
constexpr uint64_t kHead5Extra = 0x0001;
constexpr uint64_t kHead5Data = 0x0002;
constexpr uint64_t kHead5SplitBefore = 0x0008;
constexpr uint64_t kHead5SplitAfter = 0x0010;
constexpr uint64_t kFile5Dir = 0x0001;
constexpr uint64_t kFile5Time = 0x0002;
constexpr uint64_t kFile5Crc = 0x0004;
constexpr uint64_t kFile5SizeUnknown = 0x0008;
constexpr uint64_t kExtra5Crypt = 0x01;

// RAR 1.5 to 4.x block types and flags.
constexpr uint8_t kType4Main = 0x73;
constexpr uint8_t kType4File = 0x74;
constexpr uint8_t kType4End = 0x7B;
constexpr uint16_t kMain4CryptHeaders = 0x0080;
constexpr uint16_t kBlock4Added = 0x8000;
constexpr uint16_t kFile4SplitBefore = 0x0001;
constexpr uint16_t kFile4SplitAfter = 0x0002;
constexpr uint16_t kFile4Crypt = 0x0004;
constexpr uint16_t kFile4DirBits = 0x00E0;
constexpr uint16_t kFile4Large = 0x0100;
constexpr uint16_t kFile4Unicode = 0x0200;
constexpr uint8_t kMethod4Store = 0x30;

// A failure inside a walk; rarOpen returns its error.
struct RarFail {
  Error err;
};

[[noreturn]] void fail(Error e) { throw RarFail{std::move(e)}; }
[[noreturn]] void malformed() { fail(rarMalformed()); }

// A position over the archive with an end (the file's, or one header's).
// Reads past the end are malformed; bytes come through a window of the file.
class RarCursor {
 public:
  RarCursor(const File& f, int64_t fileSize) : f_(f), fileSize_(fileSize), end_(fileSize) {}

  void seek(int64_t pos, int64_t end) {
    pos_ = pos;
    end_ = end;
  }
  int64_t pos() const { return pos_; }
  int64_t left() const { return end_ - pos_; }

  uint8_t u8() { return static_cast<uint8_t>(*take(1)); }
  uint16_t u16() { return static_cast<uint16_t>(le(2)); }
  uint32_t u32() { return static_cast<uint32_t>(le(4)); }
  void skip(uint64_t n) {
    if (n > static_cast<uint64_t>(left())) malformed();
    pos_ += static_cast<int64_t>(n);
  }
  std::string bytesN(size_t n) { return std::string(take(n), n); }

  // 7 bits a byte, lowest group first; a tenth byte may only add bit 63.
  uint64_t vint() {
    uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      const uint8_t b = u8();
      if (i == 9 && (b & 0xFE) != 0) malformed();
      v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) return v;
    }
    malformed();
  }

  // The IEEE CRC-32 of the file's bytes [from, to), which lie in the file.
  uint32_t crc(int64_t from, int64_t to) {
    uLong c = crc32(0, nullptr, 0);
    if (to - from <= static_cast<int64_t>(kWindow)) {
      const int64_t keepPos = pos_, keepEnd = end_;
      seek(from, to);
      c = crc32(c, reinterpret_cast<const Bytef*>(take(static_cast<size_t>(to - from))),
                static_cast<uInt>(to - from));
      seek(keepPos, keepEnd);
      return static_cast<uint32_t>(c);
    }
    std::string piece;
    for (int64_t at = from; at < to;) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(to - at, kCrcPiece));
      piece.resize(n);
      readFull(piece.data(), n, at);
      c = crc32(c, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(n));
      at += static_cast<int64_t>(n);
    }
    return static_cast<uint32_t>(c);
  }

 private:
  // n bytes at the position, which then moves past them.
  const char* take(size_t n) {
    if (n > static_cast<uint64_t>(left())) malformed();
    if (pos_ < winOff_ || pos_ + static_cast<int64_t>(n) > winOff_ + static_cast<int64_t>(win_.size())) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(std::max(n, kWindow), fileSize_ - pos_));
      win_.resize(want);
      readFull(win_.data(), want, pos_);
      winOff_ = pos_;
    }
    const char* p = win_.data() + (pos_ - winOff_);
    pos_ += static_cast<int64_t>(n);
    return p;
  }
  uint64_t le(size_t n) {
    const char* b = take(n);
    uint64_t v = 0;
    for (size_t i = n; i-- > 0;) v = (v << 8) | static_cast<uint8_t>(b[i]);
    return v;
  }
  void readFull(char* buf, size_t n, int64_t off) const {
    auto got = f_.ReadAt(buf, n, off);
    if (!got) fail(got.error());
    // Short only when the file shrank since its size was taken.
    if (*got != n) fail(Error("unexpected EOF"));
  }

  const File& f_;
  int64_t fileSize_;
  int64_t pos_ = 0;
  int64_t end_;
  std::string win_;
  int64_t winOff_ = 0;
};

// "\" turned into "/"; nothing else changes.
std::string rarCleanName(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

// A RAR 1.5 to 4.x name field: with the Unicode flag, the plain name before
// the first NUL (the encoded name after it is not read).
std::string rar4Name(std::string field, uint16_t flags) {
  if ((flags & kFile4Unicode) != 0) {
    const size_t nul = field.find('\0');
    if (nul != std::string::npos) field.resize(nul);
  }
  return rarCleanName(std::move(field));
}

// Ends with an error when the data area ran out before the declared size,
// so a short member is never taken for a whole one.
class DeclaredSize final : public Stream {
 public:
  DeclaredSize(StreamPtr in, int64_t size) : in_(std::move(in)), left_(size) {}
  Result<size_t> Read(char* buf, size_t n) override {
    auto r = in_->Read(buf, n);
    if (!r) return r;
    if (*r == 0 && left_ > 0) return Error("the member ends before its declared size");
    left_ -= static_cast<int64_t>(*r);
    return r;
  }

 private:
  StreamPtr in_;
  int64_t left_;
};

Member rarStoredMember(const std::shared_ptr<const File>& file, std::string name, uint64_t size, int64_t off,
                       int64_t len) {
  Member m;
  m.Name = std::move(name);
  m.Size = static_cast<int64_t>(std::min<uint64_t>(size, INT64_MAX));
  const int64_t declared = m.Size;
  m.Open = [file, off, len, declared]() -> Result<StreamPtr> {
    auto s = FileStream(file, off, len);
    if (len >= declared) return s;
    return StreamPtr(std::make_unique<DeclaredSize>(std::move(s), declared));
  };
  return m;
}

Member rarStubMember(std::string name, uint64_t size, std::string reason) {
  Member m;
  m.Name = std::move(name);
  m.Size = static_cast<int64_t>(std::min<uint64_t>(size, INT64_MAX));
  m.Open = [e = Error(std::move(reason))]() -> Result<StreamPtr> { return e; };
  return m;
}

// Why a file cannot be read, decided before its name is read.
enum class Unreadable { kNo, kNoData, kSplit, kCrypt, kMethod };

std::string reasonText(Unreadable why, const std::string& name, const std::string& method) {
  const std::string q = utf8::Quoted(name);
  switch (why) {
    case Unreadable::kNoData: return fmt::format("rar: {} has no data area", q);
    case Unreadable::kSplit: return fmt::format("rar: {} spans multiple volumes, unsupported", q);
    case Unreadable::kCrypt: return fmt::format("rar: {} is encrypted, unsupported", q);
    case Unreadable::kMethod: return fmt::format("rar: {} uses compression method {}, unsupported", q, method);
    case Unreadable::kNo: break;
  }
  return {};
}

// The bytes a member of a name of n bytes may hold at most: its name and,
// for a stub, a reason that quotes it (a byte quoted takes at most four).
uint64_t mostHeld(uint64_t n, Unreadable why) { return why == Unreadable::kNo ? n : 5 * n + 64; }

// What one file header gives: a member with the bytes it holds, nothing (a
// folder), or the news that the names held reached their bound.
struct FileOutcome {
  std::optional<Member> member;
  uint64_t held = 0;
  bool namesFull = false;
};

// The walk's state shared by both formats.
struct Walk {
  std::shared_ptr<const File> file;
  int64_t size;
  RarCursor c;
  Listing out;
  uint64_t nameBytes = 0;

  Walk(std::shared_ptr<const File> f, int64_t sz) : file(std::move(f)), size(sz), c(*file, sz) {}

  // Whether a member holding up to n more bytes of names may still be listed.
  bool nameFits(uint64_t n) const { return n <= kRarMaxNameBytes - nameBytes; }

  // The member of a file named by the next nameLen bytes at the cursor,
  // readable or not; namesFull when it could pass the bound on names held.
  FileOutcome member(uint64_t nameLen, bool rar4, uint16_t flags4, Unreadable why, const std::string& method,
                     uint64_t size, int64_t off, int64_t len) {
    if (!nameFits(mostHeld(nameLen, why))) return {std::nullopt, 0, true};
    std::string raw = c.bytesN(static_cast<size_t>(nameLen));
    std::string name = rar4 ? rar4Name(std::move(raw), flags4) : rarCleanName(std::move(raw));
    if (why == Unreadable::kNo) {
      const uint64_t held = name.size();
      return {rarStoredMember(file, std::move(name), size, off, len), held};
    }
    std::string reason = reasonText(why, name, method);
    const uint64_t held = name.size() + reason.size();
    return {rarStubMember(std::move(name), size, std::move(reason)), held};
  }

  // Appends the outcome's member; false when the names held reached their
  // bound (the listing then stops with its note).
  bool add(FileOutcome o) {
    if (o.namesFull) {
      out.Stop = kTooManyNote;
      return false;
    }
    if (!o.member) return true;
    if (out.Members.size() == kRarMaxMembers) fail(Error("rar: too many members"));
    nameBytes += o.held;
    out.Members.push_back(std::move(*o.member));
    return true;
  }
};

// Whether the RAR 5.0 extra area [from, to) holds a file encryption record.
bool rar5Encrypted(RarCursor& c, int64_t from, int64_t to) {
  c.seek(from, to);
  bool crypt = false;
  while (c.left() > 0) {
    const uint64_t recSize = c.vint();
    if (recSize == 0 || recSize > static_cast<uint64_t>(c.left())) malformed();
    const int64_t recEnd = c.pos() + static_cast<int64_t>(recSize);
    c.seek(c.pos(), recEnd);
    if (c.vint() == kExtra5Crypt) crypt = true;
    c.seek(recEnd, to);
  }
  return crypt;
}

// One RAR 5.0 file header, the cursor just past its common fields and
// bounded by its end.
FileOutcome rar5FileMember(Walk& w, uint64_t headFlags, uint64_t extraSize, int64_t hdrEnd, int64_t dataStart,
                           uint64_t dataSize) {
  RarCursor& c = w.c;
  const uint64_t fileFlags = c.vint();
  const uint64_t unpacked = c.vint();
  c.vint();  // attributes
  if ((fileFlags & kFile5Time) != 0) c.skip(4);
  if ((fileFlags & kFile5Crc) != 0) c.skip(4);
  const uint64_t compression = c.vint();
  c.vint();  // host system
  const uint64_t nameLen = c.vint();
  if (nameLen > static_cast<uint64_t>(w.size) || nameLen > static_cast<uint64_t>(c.left())) malformed();
  if ((fileFlags & kFile5Dir) != 0) return {};
  const int64_t nameAt = c.pos();
  const int64_t nameEnd = nameAt + static_cast<int64_t>(nameLen);
  bool crypt = false;
  if ((headFlags & kHead5Extra) != 0) {
    // The extra area closes the header, after the name.
    if (extraSize > static_cast<uint64_t>(hdrEnd - nameEnd)) malformed();
    crypt = rar5Encrypted(c, hdrEnd - static_cast<int64_t>(extraSize), hdrEnd);
    c.seek(nameAt, hdrEnd);
  }

  const uint64_t method = (compression >> 7) & 7;
  Unreadable why = Unreadable::kNo;
  if ((headFlags & kHead5Data) == 0) {
    why = Unreadable::kNoData;
  } else if ((headFlags & (kHead5SplitBefore | kHead5SplitAfter)) != 0) {
    why = Unreadable::kSplit;
  } else if (crypt) {
    why = Unreadable::kCrypt;
  } else if (method != 0) {
    why = Unreadable::kMethod;
  }
  const uint64_t size = (fileFlags & kFile5SizeUnknown) != 0 ? dataSize : unpacked;
  return w.member(nameLen, false, 0, why, std::to_string(method), size, dataStart, static_cast<int64_t>(dataSize));
}

Listing rar5Parse(Walk& w) {
  RarCursor& c = w.c;
  int64_t pos = sizeof kSig5;
  for (;;) {
    if (pos == w.size) return std::move(w.out);
    c.seek(pos, w.size);
    const uint32_t crc = c.u32();
    const int64_t sizeAt = c.pos();
    const uint64_t hsz = c.vint();
    if (hsz == 0 || hsz > static_cast<uint64_t>(c.left())) malformed();
    const int64_t hdrStart = c.pos();
    const int64_t hdrEnd = hdrStart + static_cast<int64_t>(hsz);
    if (c.crc(sizeAt, hdrEnd) != crc) fail(Error("rar: header CRC32 mismatch"));

    c.seek(hdrStart, hdrEnd);
    const uint64_t type = c.vint();
    const uint64_t flags = c.vint();
    uint64_t extraSize = 0;
    uint64_t dataSize = 0;
    if ((flags & kHead5Extra) != 0) extraSize = c.vint();
    if ((flags & kHead5Data) != 0) dataSize = c.vint();
    if (dataSize > static_cast<uint64_t>(w.size - hdrEnd)) malformed();

    if (type == kType5File) {
      if (!w.add(rar5FileMember(w, flags, extraSize, hdrEnd, hdrEnd, dataSize))) return std::move(w.out);
    } else if (type == kType5Crypt) {
      fail(Error("rar: encrypted headers, unsupported"));
    } else if (type == kType5End) {
      return std::move(w.out);
    }
    pos = hdrEnd + static_cast<int64_t>(dataSize);
  }
}

// One RAR 1.5 to 4.x file block [pos, pos+hsize); *packed gets the size of
// the data that follows it.
FileOutcome rar4FileMember(Walk& w, int64_t pos, uint16_t flags, uint16_t hsize, uint64_t* packed) {
  RarCursor& c = w.c;
  if (hsize < 11) malformed();
  const int64_t hdrEnd = pos + hsize;
  c.seek(pos + 7, hdrEnd);
  uint64_t pack = c.u32();
  uint64_t unpacked = c.u32();
  c.skip(1 + 4 + 4 + 1);  // host system, file CRC, time, version needed
  const uint8_t method = c.u8();
  const uint16_t nameSize = c.u16();
  c.skip(4);  // attributes
  if ((flags & kFile4Large) != 0) {
    pack |= static_cast<uint64_t>(c.u32()) << 32;
    unpacked |= static_cast<uint64_t>(c.u32()) << 32;
  }
  if (nameSize > c.left()) malformed();
  *packed = pack;
  if ((flags & kFile4DirBits) == kFile4DirBits) return {};
  Unreadable why = Unreadable::kNo;
  if ((flags & (kFile4SplitBefore | kFile4SplitAfter)) != 0) {
    why = Unreadable::kSplit;
  } else if ((flags & kFile4Crypt) != 0) {
    why = Unreadable::kCrypt;
  } else if (method != kMethod4Store) {
    why = Unreadable::kMethod;
  }
  // The data's end is checked by the walk before the next block.
  const int64_t len = static_cast<int64_t>(std::min<uint64_t>(pack, static_cast<uint64_t>(w.size)));
  return w.member(nameSize, true, flags, why, fmt::format("0x{:02x}", method), unpacked, hdrEnd, len);
}

Listing rar4Parse(Walk& w) {
  RarCursor& c = w.c;
  int64_t pos = sizeof kSig4;
  for (;;) {
    // An archive may end without an end block, or with a few stray bytes.
    if (w.size - pos < 7) return std::move(w.out);
    c.seek(pos, w.size);
    c.u16();  // CRC, never checked
    const uint8_t type = c.u8();
    const uint16_t flags = c.u16();
    const uint16_t hsize = c.u16();
    if (hsize < 7 || hsize > w.size - pos) malformed();
    uint64_t data = (flags & kBlock4Added) != 0 ? c.u32() : 0;

    if (type == kType4End) return std::move(w.out);
    if (type == kType4Main && (flags & kMain4CryptHeaders) != 0) fail(Error("rar: encrypted headers, unsupported"));
    if (type == kType4File) {
      if (!w.add(rar4FileMember(w, pos, flags, hsize, &data))) return std::move(w.out);
    }
    const int64_t hdrEnd = pos + hsize;
    if (data > static_cast<uint64_t>(w.size - hdrEnd)) malformed();
    pos = hdrEnd + static_cast<int64_t>(data);
  }
}

}  // namespace

Result<Listing> rarOpen(std::shared_ptr<const File> file) {
  const int64_t size = file->size();
  if (size > kRarMaxFile) return Error(fmt::format("rar: {} byte file exceeds {} byte bound", size, kRarMaxFile));
  char head[sizeof kSig5] = {};
  auto got = file->ReadAt(head, sizeof head, 0);
  if (!got) return got.error();
  try {
    Walk w(file, size);
    if (*got >= sizeof kSig5 && std::memcmp(head, kSig5, sizeof kSig5) == 0) return rar5Parse(w);
    if (*got >= sizeof kSig4 && std::memcmp(head, kSig4, sizeof kSig4) == 0) return rar4Parse(w);
  } catch (RarFail& f) {
    return f.err;
  }
  return rarBadSignature();
}

}  // namespace ravo::containers
