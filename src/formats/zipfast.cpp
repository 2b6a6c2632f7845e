// The quick way to a zip member's data: the central directory as the seekable
// reader sees it, and whole-buffer inflation with libdeflate.
#include "formats/zipfast.h"

#include <libdeflate.h>

#include <algorithm>
#include <string_view>

#include "util/bytereader.h"

namespace ravo::formats {

namespace {

constexpr int64_t kEndRecord = 22;            // the end of central directory record, without comment
constexpr int64_t kEndSearch = 16 << 10;      // the seekable reader looks for it in the last 16 KiB only
constexpr int64_t kDirEntry = 46;             // a central directory entry, without name, extra, comment
constexpr int64_t kLocalHeader = 30;          // a local header, without name and extra
constexpr int64_t kDirectoryMax = 64 << 20;   // a larger directory is left to libarchive alone
constexpr size_t kKeptBuffer = size_t{1} << 20;  // buffers up to this stay for the next member
constexpr uint32_t kZip64Mark = 0xffffffff;
constexpr uint16_t kEncrypted = 0x0001 | 0x0040;  // traditional and strong encryption
constexpr uint16_t kStored = 0;
constexpr uint16_t kDeflated = 8;

bool at(std::string_view s, size_t i, std::string_view sig) {
  return i + sig.size() <= s.size() && s.compare(i, sig.size(), sig) == 0;
}

uint32_t le32(std::string_view s, size_t i) {
  ByteReader r(s);
  r.seek(i);
  return r.u32le();
}

uint16_t le16(std::string_view s, size_t i) {
  ByteReader r(s);
  r.seek(i);
  return r.u16le();
}

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// One decompressor per thread: it holds its tables, and a member is small.
libdeflate_decompressor* decompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(libdeflate_alloc_decompressor());
  return d.get();
}

// Inflates the raw deflate stream in into exactly n bytes at out; true only
// when the stream ends after using all of in and filling all of out, the
// checks libarchive makes before it accepts a member's data.
bool inflateWhole(std::string_view in, char* out, size_t n) {
  libdeflate_decompressor* d = decompressor();
  if (!d) return false;
  size_t usedIn = 0, madeOut = 0;
  const libdeflate_result r = libdeflate_deflate_decompress_ex(d, in.data(), in.size(), out, n, &usedIn, &madeOut);
  return r == LIBDEFLATE_SUCCESS && usedIn == in.size() && madeOut == n;
}

}  // namespace

char* ZipScratch::grow(std::unique_ptr<char[]>& buf, size_t& cap, size_t n) {
  if (n > cap || !buf) {
    // Grown by half again at least, so a run of growing members does not
    // allocate for each.
    const size_t want = std::max({n, cap + cap / 2, size_t{64} << 10});
    buf.reset(new char[want]);
    cap = want;
  }
  return buf.get();
}

void ZipScratch::release() {
  if (rawCap_ > kKeptBuffer) {
    raw_.reset();
    rawCap_ = 0;
  }
  if (outCap_ > kKeptBuffer) {
    out_.reset();
    outCap_ = 0;
  }
}

std::unique_ptr<const ZipDirectory> ZipDirectory::Read(const File& f) {
  try {
    const int64_t size = f.size();
    // The end record: the last "PK\5\6" that starts after the first byte of
    // the last 16 KiB and leaves room for a whole record, as the reader's bid
    // finds it (it looks no further, even when that record is not sound).
    const int64_t tailLen = std::min(kEndSearch, size);
    if (tailLen <= kEndRecord) return nullptr;
    const int64_t tailAt = size - tailLen;
    auto tail = f.ReadRange(tailAt, static_cast<size_t>(tailLen));
    if (!tail || static_cast<int64_t>(tail->size()) != tailLen) return nullptr;
    size_t end = 0;
    for (size_t i = static_cast<size_t>(tailLen - kEndRecord); i > 0; --i) {
      if (at(*tail, i, "PK\x05\x06")) {
        end = i;
        break;
      }
    }
    if (end == 0) return nullptr;
    // A zip64 end locator makes the reader take the zip64 records instead.
    if (end >= 20 && at(*tail, end - 20, "PK\x06\x07")) return nullptr;
    const std::string_view rec(*tail);
    const uint16_t disk = le16(rec, end + 4), dirDisk = le16(rec, end + 6);
    const uint16_t here = le16(rec, end + 8), total = le16(rec, end + 10);
    const uint32_t dirSize = le32(rec, end + 12), dirAt = le32(rec, end + 16);
    const int64_t endAt = tailAt + static_cast<int64_t>(end);
    // The reader refuses these; and a directory that does not end where the
    // end record starts may have bytes before the archive, which the reader
    // corrects for by searching: leave both to it.
    if (disk != 0 || dirDisk != 0 || here != total) return nullptr;
    if (static_cast<int64_t>(dirAt) + dirSize != endAt) return nullptr;
    if (dirSize > kDirectoryMax) return nullptr;

    // The entries, from the recorded start to the first end signature, which
    // must come by the end record.
    auto dir = f.ReadRange(dirAt, static_cast<size_t>(dirSize) + 4);
    if (!dir || dir->size() != static_cast<size_t>(dirSize) + 4) return nullptr;
    const std::string_view d(*dir);
    auto out = std::make_unique<ZipDirectory>();
    out->members_.reserve(static_cast<size_t>(dirSize / kDirEntry));
    ByteReader r(d);
    for (;;) {
      const size_t pos = r.pos();
      if (at(d, pos, "PK\x06\x06") || at(d, pos, "PK\x05\x06")) break;
      if (!at(d, pos, "PK\x01\x02")) return nullptr;
      if (r.left() < static_cast<size_t>(kDirEntry)) return nullptr;
      r.skip(8);
      Member m;
      m.flags = r.u16le();
      m.method = r.u16le();
      r.skip(4);  // time and date
      m.crc = r.u32le();
      m.csize = r.u32le();
      m.usize = r.u32le();
      const uint16_t nameLen = r.u16le(), extraLen = r.u16le(), commentLen = r.u16le();
      r.skip(8);  // disk, internal and external attributes
      const uint32_t offset = r.u32le();
      r.skip(size_t{nameLen} + extraLen + commentLen);
      // A zip64 offset is in the extra field; the order would be unknown.
      if (offset == kZip64Mark) return nullptr;
      m.offset = offset;
      m.entryAt = static_cast<uint32_t>(pos);
      m.entryLen = static_cast<uint32_t>(r.pos() - pos);
      const bool sizes = m.csize != kZip64Mark && m.usize != kZip64Mark && m.usize <= kZipQuickMax &&
                         m.csize <= kZipQuickMax;
      m.quick = sizes && (m.flags & kEncrypted) == 0 &&
                ((m.method == kStored && m.csize == m.usize) || m.method == kDeflated);
      out->members_.push_back(m);
    }
    // The reader's order: by local header offset, one entry per offset (the
    // first in directory order). An offset shared by several entries is left
    // to libarchive.
    auto& ms = out->members_;
    std::stable_sort(ms.begin(), ms.end(), [](const Member& a, const Member& b) { return a.offset < b.offset; });
    size_t kept = 0;
    for (size_t i = 0; i < ms.size();) {
      size_t j = i + 1;
      while (j < ms.size() && ms[j].offset == ms[i].offset) ++j;
      ms[kept] = ms[i];
      if (j - i > 1) ms[kept].quick = false;
      ++kept;
      i = j;
    }
    ms.resize(kept);
    ms.shrink_to_fit();
    out->dir_ = std::move(*dir);
    out->dir_.resize(dirSize);
    out->end_ = tail->substr(end, static_cast<size_t>(kEndRecord) + 3);
    out->endAt_ = endAt;
    return out;
  } catch (const ShortRead&) {
    return nullptr;
  }
}

bool ZipDirectory::Slice(int64_t from, int64_t to, std::string* bytes, int64_t* at) const {
  const auto n = static_cast<int64_t>(members_.size());
  if (to < 0 || to > n) to = n;
  if (from < 0 || from >= to || to - from > 0xffff) return false;
  size_t len = 0;
  for (int64_t k = from; k < to; ++k) len += members_[static_cast<size_t>(k)].entryLen;
  std::string out;
  out.reserve(len + static_cast<size_t>(kEndRecord));
  for (int64_t k = from; k < to; ++k) {
    const Member& m = members_[static_cast<size_t>(k)];
    out.append(dir_, m.entryAt, m.entryLen);
  }
  const int64_t start = endAt_ - static_cast<int64_t>(out.size());
  if (start > int64_t{0xffffffff}) return false;
  // What the reader reads of an entry (its local header with the longest
  // name and extra field, its data, a data descriptor) lies before the
  // laid-over bytes, so it reads what a reader of the whole would.
  for (int64_t k = from; k < to; ++k) {
    const Member& m = members_[static_cast<size_t>(k)];
    if (m.csize == kZip64Mark) return false;
    if (static_cast<int64_t>(m.offset) + kLocalHeader + 2 * 0xffff + m.csize + 24 > start) return false;
  }
  // The reader takes a zip64 locator 20 bytes before the end record for the
  // zip64 one.
  if (out.compare(out.size() - 20, 4, "PK\x06\x07") == 0) return false;
  std::string end = end_;
  auto put = [&end](size_t i, uint64_t v, int len) {
    for (int b = 0; b < len; ++b) end[i + static_cast<size_t>(b)] = static_cast<char>((v >> (8 * b)) & 0xff);
  };
  put(8, static_cast<uint64_t>(to - from), 2);
  put(10, static_cast<uint64_t>(to - from), 2);
  put(12, out.size(), 4);
  put(16, static_cast<uint64_t>(start), 4);
  // The reader takes the last end signature it finds: none may start inside
  // the new record.
  if (end.find("PK\x05\x06", 1) != std::string::npos) return false;
  end.resize(kEndRecord);
  *bytes = std::move(out);
  bytes->append(end);
  *at = start;
  return true;
}

bool ZipDirectory::Take(const File& f, int64_t index, std::string_view name, int64_t dataAt, int64_t size,
                        ZipScratch& scratch, std::string_view* data, std::string_view held, int64_t heldAt,
                        std::shared_ptr<const char[]>* lent) const {
  if (index < 0 || static_cast<size_t>(index) >= members_.size()) return false;
  const Member& m = members_[static_cast<size_t>(index)];
  if (!m.quick || size != m.usize) return false;
  // The local header, name and extra field end where libarchive stands.
  const int64_t head = dataAt - static_cast<int64_t>(m.offset);
  if (head < kLocalHeader + static_cast<int64_t>(name.size()) || head > kLocalHeader + 2 * 0xffff) return false;
  if (dataAt + m.csize > f.size()) return false;
  const size_t rawLen = static_cast<size_t>(head) + m.csize;
  std::string_view raw;
  const int64_t at = static_cast<int64_t>(m.offset);
  if (at >= heldAt && at - heldAt <= static_cast<int64_t>(held.size()) &&
      rawLen <= held.size() - static_cast<size_t>(at - heldAt)) {
    raw = held.substr(static_cast<size_t>(at - heldAt), rawLen);
  } else {
    char* rawBuf = scratch.raw(rawLen);
    auto got = f.ReadAt(rawBuf, rawLen, at);
    if (!got || *got != rawLen) return false;
    raw = std::string_view(rawBuf, rawLen);
  }
  bool ok = true;
  try {
    ByteReader r(raw);
    ok = r.take(4) == "PK\x03\x04";
    if (ok) {
      r.skip(2);  // version
      const uint16_t flags = r.u16le(), method = r.u16le();
      r.skip(4);  // time and date
      const uint32_t crc = r.u32le(), csize = r.u32le(), usize = r.u32le();
      const uint16_t nameLen = r.u16le(), extraLen = r.u16le();
      // libarchive takes the method and flags from here and the CRC and
      // sizes from the directory; a local value that is set must agree.
      ok = (flags & kEncrypted) == 0 && method == m.method && (crc == 0 || crc == m.crc) &&
           (csize == 0 || csize == m.csize) && (usize == 0 || usize == m.usize) && nameLen == name.size() &&
           kLocalHeader + nameLen + extraLen == head && r.take(nameLen) == name;
    }
  } catch (const ShortRead&) {
    ok = false;
  }
  if (!ok) return false;
  const std::string_view stored = raw.substr(static_cast<size_t>(head));
  std::string_view bytes = stored;
  std::shared_ptr<char[]> own;
  if (m.method == kDeflated) {
    if (lent) own.reset(new char[std::max<size_t>(m.usize, 1)]);
    char* out = own ? own.get() : scratch.out(m.usize);
    if (!inflateWhole(stored, out, m.usize)) return false;
    bytes = std::string_view(out, m.usize);
  }
  if (libdeflate_crc32(0, bytes.data(), bytes.size()) != m.crc) return false;
  *data = bytes;
  if (own) *lent = std::move(own);
  return true;
}

}  // namespace ravo::formats
