// The cabinet reader: header, folder and file records read in place, block
// headers walked once at listing, folders decoded as streams shared by their
// members in order.
#include "containers/cab.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "containers/member.h"

namespace ravo::containers {

using namespace ravo::formats;

namespace {

constexpr uint8_t kMagic[4] = {'M', 'S', 'C', 'F'};
constexpr uint16_t kFlagPrev = 0x0001;
constexpr uint16_t kFlagNext = 0x0002;
constexpr uint16_t kFlagReserve = 0x0004;
constexpr int kStored = 0;
constexpr int kMszip = 1;
// MSZIP's history: each block may refer this far back into earlier blocks.
constexpr size_t kWindow = 32768;
// Bytes of the file read at once while walking records and block headers.
constexpr size_t kCursorWindow = 64 << 10;

Error truncated() { return Error("cab: truncated or malformed structure"); }
Error boundError() { return Error(fmt::format("cab: decompressed size exceeds {} byte bound", kCabMaxUnpacked)); }
Error mszipError(const Error& cause) { return Error::Wrap("cab: mszip inflate", cause); }
Error sizeMismatch(uint64_t made, uint16_t said) {
  return Error(fmt::format("cab: data block unpacks to {} bytes, its header says {}", made, said));
}

// The checksum of a data block (MS-CAB): the data's little-endian 32-bit
// words XORed together, a last part word taking its bytes from the high end
// down; then the same over the header's two sizes.
uint32_t cabChecksum(const uint8_t* p, size_t n, uint32_t sum) {
  for (; n >= 4; p += 4, n -= 4) {
    sum ^= uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  }
  uint32_t tail = 0;
  for (size_t i = 0; i < n; ++i) tail |= uint32_t{p[i]} << (8 * (n - 1 - i));
  return sum ^ tail;
}

// A fault while reading the records; the opener turns it into its error.
struct CabFail {
  Error err;
};

[[noreturn]] void fail(Error e) { throw CabFail{std::move(e)}; }

// A forward cursor over the open file, reading a window at a time. Every
// read or skip past the end of the file is "truncated or malformed".
class CabCursor {
 public:
  CabCursor(const File& f, int64_t size) : f_(f), size_(size) {}

  int64_t pos() const { return pos_; }
  void seek(int64_t p) {
    if (p < 0 || p > size_) fail(truncated());
    pos_ = p;
  }
  void skip(uint64_t n) {
    if (n > static_cast<uint64_t>(size_ - pos_)) fail(truncated());
    pos_ += static_cast<int64_t>(n);
  }
  uint8_t u8() { return static_cast<uint8_t>(take(1)); }
  uint16_t u16() { return static_cast<uint16_t>(take(2)); }
  uint32_t u32() { return take(4); }

  // The bytes up to the next NUL, which is consumed. At most keep bytes are
  // kept; *whole is false when the text was longer.
  std::string cstring(size_t keep, bool* whole) {
    std::string out;
    *whole = true;
    for (;;) {
      if (pos_ >= size_) fail(truncated());
      const char* p = need(1);
      const size_t avail = static_cast<size_t>(bufOff_ + static_cast<int64_t>(buf_.size()) - pos_);
      const void* nul = std::memchr(p, 0, avail);
      const size_t n = nul ? static_cast<size_t>(static_cast<const char*>(nul) - p) : avail;
      if (*whole) {
        if (n <= keep - out.size()) {
          out.append(p, n);
        } else {
          out.append(p, keep - out.size());
          *whole = false;
        }
      }
      pos_ += static_cast<int64_t>(n);
      if (nul) {
        ++pos_;
        return out;
      }
    }
  }

 private:
  uint32_t take(int n) {
    const char* p = need(static_cast<size_t>(n));
    uint32_t v = 0;
    for (int i = n; i-- > 0;) v = (v << 8) | static_cast<uint8_t>(p[i]);
    pos_ += n;
    return v;
  }
  // Makes [pos_, pos_+n) present in the window and returns it.
  const char* need(size_t n) {
    if (n > static_cast<uint64_t>(size_ - pos_)) fail(truncated());
    if (pos_ >= bufOff_ && pos_ + static_cast<int64_t>(n) <= bufOff_ + static_cast<int64_t>(buf_.size())) {
      return buf_.data() + (pos_ - bufOff_);
    }
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kCursorWindow), size_ - pos_));
    buf_.resize(want);
    auto got = f_.ReadAt(buf_.data(), want, pos_);
    if (!got) fail(got.error());
    buf_.resize(*got);
    bufOff_ = pos_;
    if (*got < n) fail(truncated());  // the file shrank since it was sized
    return buf_.data();
  }

  const File& f_;
  int64_t size_;
  int64_t pos_ = 0;
  std::string buf_;
  int64_t bufOff_ = 0;
};

struct CabFolder {
  uint32_t start = 0;   // the first data block's offset
  uint16_t blocks = 0;  // data blocks
  int kind = 0;         // low byte of the encoding
  // Set when the folder cannot be read at all: refused encoding, block
  // headers past the file, or the cabinet's block limit.
  std::optional<Error> err;
};

// One decode of a folder moving forward.
class FolderRun;

// An opened cabinet, alive as long as a member refers to it.
struct Cabinet {
  std::shared_ptr<const File> file;
  uint8_t dataReserve = 0;
  std::vector<CabFolder> folders;

  std::mutex mu;
  // Under mu: the decoder each folder left for its next member; where a
  // folder's decode failed; its unpacked length once a decode reached its
  // end; the furthest each folder was decoded, whose sum is the bytes
  // charged to the cabinet; and every byte decoded, restarts included.
  std::vector<std::unique_ptr<FolderRun>> parked;
  std::vector<std::optional<std::pair<uint64_t, Error>>> failed;
  std::vector<std::optional<uint64_t>> length;
  std::vector<uint64_t> reached;
  uint64_t charged = 0;
  uint64_t decoded = 0;

  // The bytes folder may still give from pos on without passing the limit.
  uint64_t freeFrom(size_t folder, uint64_t pos) {
    std::lock_guard<std::mutex> g(mu);
    const uint64_t again = reached[folder] > pos ? reached[folder] - pos : 0;
    return again + (static_cast<uint64_t>(kCabMaxUnpacked) - charged);
  }
  // Counts the bytes [from, to) of folder as decoded.
  Status charge(size_t folder, uint64_t from, uint64_t to) {
    std::lock_guard<std::mutex> g(mu);
    decoded += to - from;
    if (decoded > static_cast<uint64_t>(kCabMaxDecoded)) {
      return Error(fmt::format("cab: more than {} bytes decoded across this cabinet", kCabMaxDecoded));
    }
    if (to > reached[folder]) {
      charged += to - reached[folder];
      reached[folder] = to;
    }
    return Ok();
  }
};

class FolderRun {
 public:
  FolderRun(Cabinet& cab, size_t folder) : cab_(cab), folder_(folder) {
    const CabFolder& f = cab.folders[folder];
    next_ = f.start;
    blocksLeft_ = f.blocks;
  }
  ~FolderRun() {
    if (zInit_) inflateEnd(&z_);
  }
  FolderRun(const FolderRun&) = delete;
  FolderRun& operator=(const FolderRun&) = delete;

  uint64_t pos() const { return pos_; }

  // Up to n bytes of the folder's output; 0 at its end.
  Result<size_t> Read(char* buf, size_t n) {
    if (err_) return *err_;
    auto r = readSome(buf, n);
    if (!r) err_ = r.error();
    return r;
  }

 private:
  Result<size_t> readSome(char* buf, size_t n) {
    for (;;) {
      if (!inBlock_) {
        if (blocksLeft_ == 0) return size_t{0};
        Status st = startBlock();
        if (!st) return st.error();
        continue;
      }
      const auto r = cab_.folders[folder_].kind == kStored ? readStored(buf, n) : readMszip(buf, n);
      if (!r) return r;
      if (*r == 0) continue;  // the block ended
      Status st = cab_.charge(folder_, pos_, pos_ + *r);
      if (!st) return st.error();
      pos_ += *r;
      return r;
    }
  }

  // Reads the next block's header and data, and checks the data against the
  // block's checksum (when it has one, not 0) and a stored block's sizes.
  Status startBlock() {
    --blocksLeft_;
    const File& f = *cab_.file;
    uint8_t h[8];
    auto got = f.ReadAt(reinterpret_cast<char*>(h), sizeof h, next_);
    if (!got) return got.error();
    if (*got != sizeof h) return truncated();
    const uint32_t sum = uint32_t{h[0]} | uint32_t{h[1]} << 8 | uint32_t{h[2]} << 16 | uint32_t{h[3]} << 24;
    const uint16_t size = static_cast<uint16_t>(h[4] | (h[5] << 8));
    unpacked_ = static_cast<uint16_t>(h[6] | (h[7] << 8));
    const int64_t data = next_ + 8 + cab_.dataReserve;
    if (data + size > f.size()) return truncated();
    next_ = data + size;
    const uint64_t free = cab_.freeFrom(folder_, pos_);
    const bool stored = cab_.folders[folder_].kind == kStored;
    if (stored && size > free) return boundError();
    block_.resize(size);
    got = f.ReadAt(block_.data(), size, data);
    if (!got) return got.error();
    if (*got != size) return truncated();
    if (sum != 0 && cabChecksum(h + 4, 4, cabChecksum(reinterpret_cast<const uint8_t*>(block_.data()), size, 0)) != sum) {
      return Error("cab: data block checksum mismatch");
    }
    if (stored) {
      if (size != unpacked_) return sizeMismatch(size, unpacked_);
      dataOff_ = 0;
      dataLeft_ = size;
      inBlock_ = true;
      return Ok();
    }
    if (size < 2 || block_[0] != 'C' || block_[1] != 'K') return Error("cab: mszip block missing CK signature");
    if (free == 0) return mszipError(boundError());
    if (!zInit_) {
      std::memset(&z_, 0, sizeof z_);
      if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) return mszipError(Error("cannot start inflate"));
      zInit_ = true;
    } else if (inflateReset(&z_) != Z_OK) {
      return mszipError(Error("cannot restart inflate"));
    }
    if (!window_.empty()) {
      if (inflateSetDictionary(&z_, reinterpret_cast<const Bytef*>(window_.data()),
                               static_cast<uInt>(window_.size())) != Z_OK) {
        return mszipError(Error("cannot set the preset dictionary"));
      }
    }
    z_.next_in = reinterpret_cast<Bytef*>(block_.data() + 2);
    z_.avail_in = static_cast<uInt>(size - 2);
    blockMade_ = 0;
    inBlock_ = true;
    return Ok();
  }

  Result<size_t> readStored(char* buf, size_t n) {
    n = std::min<size_t>(n, dataLeft_);
    if (n == 0) {
      inBlock_ = false;
      return size_t{0};
    }
    std::memcpy(buf, block_.data() + dataOff_, n);
    dataOff_ += n;
    dataLeft_ -= static_cast<uint32_t>(n);
    if (dataLeft_ == 0) inBlock_ = false;
    return n;
  }

  Result<size_t> readMszip(char* buf, size_t n) {
    // One byte past what the budget allows shows a block that passes it
    // without inflating the rest.
    const uint64_t free = cab_.freeFrom(folder_, pos_);
    const size_t room = static_cast<size_t>(std::min<uint64_t>({n, free + 1, uint64_t{1} << 30}));
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    z_.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&z_, Z_NO_FLUSH);
    const size_t made = room - z_.avail_out;
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      return mszipError(Error(z_.msg ? z_.msg : "inflate failed"));
    }
    if (made > free) return mszipError(boundError());
    // A block gives exactly the bytes its header says: a deflate stream
    // damaged into another valid one shows here.
    blockMade_ += made;
    if (blockMade_ > unpacked_ || (rc == Z_STREAM_END && blockMade_ != unpacked_)) {
      return sizeMismatch(blockMade_, unpacked_);
    }
    remember(buf, made);
    if (rc == Z_STREAM_END) {
      inBlock_ = false;  // bytes after the stream's end are not looked at
    } else if (made == 0) {
      return mszipError(Error("unexpected EOF"));  // the block ended inside the stream
    }
    return made;
  }

  // Keeps the last kWindow bytes of output as the next block's dictionary.
  void remember(const char* p, size_t n) {
    if (n >= kWindow) {
      window_.assign(p + n - kWindow, kWindow);
      return;
    }
    window_.append(p, n);
    if (window_.size() > kWindow) window_.erase(0, window_.size() - kWindow);
  }

  Cabinet& cab_;
  size_t folder_;
  int64_t next_ = 0;
  uint32_t blocksLeft_ = 0;
  uint64_t pos_ = 0;
  bool inBlock_ = false;
  uint16_t unpacked_ = 0;    // the block's unpacked size, as its header says
  uint64_t blockMade_ = 0;   // bytes the MSZIP block gave so far
  size_t dataOff_ = 0;       // a stored block's bytes handed out so far
  uint32_t dataLeft_ = 0;
  std::string block_;
  std::string window_;
  z_stream z_{};
  bool zInit_ = false;
  std::optional<Error> err_;
};

Error sliceError(uint64_t start, uint64_t end, uint64_t length) {
  return Error(fmt::format("cab: file slice [{}:{}] out of range for {} byte folder", start, end, length));
}

// A member's bytes, read from its folder's decoder, which it hands back when
// done so the next member of the folder goes on from there.
class CabMember final : public Stream {
 public:
  CabMember(std::shared_ptr<Cabinet> cab, size_t folder, std::unique_ptr<FolderRun> run, uint64_t start,
            uint64_t size)
      : cab_(std::move(cab)), folder_(folder), run_(std::move(run)), start_(start), size_(size), left_(size) {}
  ~CabMember() override {
    if (!run_) return;
    std::lock_guard<std::mutex> g(cab_->mu);
    cab_->parked[folder_] = std::move(run_);
  }

  Result<size_t> Read(char* buf, size_t n) override {
    if (left_ == 0 || n == 0) return size_t{0};
    if (!run_) return *err_;
    auto r = run_->Read(buf, static_cast<size_t>(std::min<uint64_t>(n, left_)));
    if (r && *r == 0) {
      const uint64_t length = run_->pos();
      {
        std::lock_guard<std::mutex> g(cab_->mu);
        cab_->length[folder_] = length;
      }
      r = sliceError(start_, start_ + size_, length);
    } else if (!r) {
      std::lock_guard<std::mutex> g(cab_->mu);
      auto& f = cab_->failed[folder_];
      if (!f || f->first > run_->pos()) f.emplace(run_->pos(), r.error());
    }
    if (!r) {
      err_ = r.error();
      run_.reset();
      return *err_;
    }
    left_ -= *r;
    return *r;
  }

 private:
  std::shared_ptr<Cabinet> cab_;
  size_t folder_;
  std::unique_ptr<FolderRun> run_;
  uint64_t start_, size_, left_;
  std::optional<Error> err_;
};

Result<StreamPtr> openMember(const std::shared_ptr<Cabinet>& cab, size_t folder, uint64_t start, uint64_t size) {
  const uint64_t end = start + size;
  std::unique_ptr<FolderRun> run;
  {
    std::lock_guard<std::mutex> g(cab->mu);
    const auto& f = cab->failed[folder];
    if (f && f->first < end) return f->second;
    if (cab->length[folder] && start > *cab->length[folder]) return sliceError(start, end, *cab->length[folder]);
    run = std::move(cab->parked[folder]);
  }
  if (!run || run->pos() > start) run = std::make_unique<FolderRun>(*cab, folder);
  // Forward to the member's first byte.
  std::string scratch;
  while (run->pos() < start) {
    if (scratch.empty()) scratch.resize(size_t{64} << 10);
    const size_t want = static_cast<size_t>(std::min<uint64_t>(scratch.size(), start - run->pos()));
    auto r = run->Read(scratch.data(), want);
    std::lock_guard<std::mutex> g(cab->mu);
    if (!r) {
      auto& f = cab->failed[folder];
      if (!f || f->first > run->pos()) f.emplace(run->pos(), r.error());
      return r.error();
    }
    if (*r == 0) {
      cab->length[folder] = run->pos();
      return sliceError(start, end, run->pos());
    }
  }
  return StreamPtr(std::make_unique<CabMember>(cab, folder, std::move(run), start, size));
}

Member stubMember(std::string name, int64_t size, Error err) {
  Member m;
  m.Name = std::move(name);
  m.Size = size;
  m.Open = [err = std::move(err)]() -> Result<StreamPtr> { return err; };
  return m;
}

// Walks every readable folder's block headers in folder order, counting
// blocks against the cabinet's limit; a folder that meets the limit or runs
// off the file cannot be read.
void scanFolders(Cabinet& cab, CabCursor& c) {
  int64_t blocks = 0;
  for (auto& f : cab.folders) {
    if (f.err) continue;
    try {
      c.seek(f.start);
      for (uint32_t i = 0; i < f.blocks; ++i) {
        if (++blocks > kCabMaxBlocks) {
          f.err = Error(fmt::format("cab: more than {} data blocks across this cabinet", kCabMaxBlocks));
          break;
        }
        c.skip(4);
        const uint16_t size = c.u16();
        c.skip(2);
        c.skip(cab.dataReserve);
        c.skip(size);
      }
    } catch (const CabFail& e) {
      f.err = e.err;
    }
  }
}

Result<Listing> open(std::shared_ptr<const File> file) {
  const int64_t size = file->size();
  if (size > kCabMaxFile) return Error(fmt::format("cab: {} byte file exceeds {} byte bound", size, kCabMaxFile));
  CabCursor c(*file, size);
  if (size < 4) return truncated();
  char magic[4];
  for (char& m : magic) m = static_cast<char>(c.u8());
  if (std::memcmp(magic, kMagic, 4) != 0) return Error("cab: not a cabinet (bad magic)");

  auto cab = std::make_shared<Cabinet>();
  cab->file = file;
  c.skip(4 + 4 + 4);  // reserved, cabinet size, reserved
  const uint32_t coffFiles = c.u32();
  c.skip(4 + 2);  // reserved, version
  const uint16_t cFolders = c.u16();
  const uint16_t cFiles = c.u16();
  const uint16_t flags = c.u16();
  c.skip(2 + 2);  // set id, cabinet number
  uint16_t headerReserve = 0;
  uint8_t folderReserve = 0;
  if (flags & kFlagReserve) {
    headerReserve = c.u16();
    folderReserve = c.u8();
    cab->dataReserve = c.u8();
  }
  c.skip(headerReserve);
  bool whole = true;
  for (uint16_t flag : {kFlagPrev, kFlagNext}) {
    if (flags & flag) {
      (void)c.cstring(0, &whole);  // cabinet name
      (void)c.cstring(0, &whole);  // disk name
    }
  }

  cab->folders.resize(cFolders);
  for (auto& f : cab->folders) {
    f.start = c.u32();
    f.blocks = c.u16();
    const uint16_t compress = c.u16();
    c.skip(folderReserve);
    f.kind = compress & 0xFF;
    if (f.kind != kStored && f.kind != kMszip) f.err = Error("cab: LZX/Quantum unsupported");
  }

  if (coffFiles > static_cast<uint64_t>(size)) return truncated();
  c.seek(coffFiles);
  struct Rec {
    std::string name;
    uint32_t size, offset;
    uint16_t folder;
  };
  std::vector<Rec> recs;
  Listing out;
  int64_t names = 0;
  for (uint32_t i = 0; i < cFiles; ++i) {
    Rec r;
    r.size = c.u32();
    r.offset = c.u32();
    r.folder = c.u16();
    c.skip(2 + 2 + 2);  // date, time, attributes
    r.name = c.cstring(static_cast<size_t>(kCabMaxNames - names), &whole);
    if (!whole) {
      out.Stop = kTooManyNote;
      break;
    }
    names += static_cast<int64_t>(r.name.size());
    std::replace(r.name.begin(), r.name.end(), '\\', '/');
    recs.push_back(std::move(r));
  }

  scanFolders(*cab, c);
  cab->parked.resize(cFolders);
  cab->failed.resize(cFolders);
  cab->length.resize(cFolders);
  cab->reached.assign(cFolders, 0);
  out.Members.reserve(recs.size());
  for (auto& r : recs) {
    if (r.folder >= cFolders) {
      out.Members.push_back(stubMember(std::move(r.name), r.size,
                                       Error("cab: file's folder spans multiple cabinets, unsupported")));
      continue;
    }
    const CabFolder& f = cab->folders[r.folder];
    if (f.err) {
      out.Members.push_back(stubMember(std::move(r.name), r.size, *f.err));
      continue;
    }
    Member m;
    m.Name = std::move(r.name);
    m.Size = r.size;
    m.Open = [cab, folder = size_t{r.folder}, start = uint64_t{r.offset}, len = uint64_t{r.size}]() {
      return openMember(cab, folder, start, len);
    };
    out.Members.push_back(std::move(m));
  }
  return out;
}

}  // namespace

Result<Listing> cabOpen(std::shared_ptr<const File> f) {
  try {
    return open(std::move(f));
  } catch (const CabFail& e) {
    return e.err;
  }
}

}  // namespace ravo::containers
