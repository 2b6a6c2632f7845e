// The compound file reader: header checks, the FAT through the DIFAT, the
// directory and mini stream as sector chains, a walk of the directory trees
// on an explicit stack, and streams read in place sector by sector.
#include "containers/cfb.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "containers/member.h"
#include "util/utf8.h"

namespace ravo::containers {

using namespace ravo::formats;

namespace {

constexpr uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kFree = 0xFFFFFFFF;
constexpr uint32_t kNoEntry = 0xFFFFFFFF;
constexpr size_t kHeaderSize = 512;
constexpr size_t kEntrySize = 128;
constexpr int kHeaderDifat = 109;
constexpr uint8_t kStorage = 1;
constexpr uint8_t kStreamKind = 2;
constexpr uint8_t kRoot = 5;

std::atomic<int64_t> miniLoadLimit{kCfbMaxMiniLoads};

// A read error of the file, passed on unchanged.
struct CfbReadFail {
  Error err;
};

uint32_t le32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}
uint16_t le16(const char* p) { return static_cast<uint16_t>(static_cast<uint8_t>(p[0]) | (static_cast<uint8_t>(p[1]) << 8)); }

// A set of sector numbers, as bits in pages made when first touched, so a
// chain costs memory for the stretch of numbers it visits, not for the
// largest number it could name.
class SectorSet {
 public:
  // Adds n; false when it was there already.
  bool add(uint64_t n) {
    const uint64_t page = n >> kPageBits;
    if (page >= pages_.size()) pages_.resize(static_cast<size_t>(page + 1));
    auto& p = pages_[static_cast<size_t>(page)];
    if (!p) p = std::make_unique<std::array<uint64_t, kPageWords>>();
    const uint64_t bit = n & ((uint64_t{1} << kPageBits) - 1);
    uint64_t& w = (*p)[static_cast<size_t>(bit >> 6)];
    const uint64_t mask = uint64_t{1} << (bit & 63);
    if (w & mask) return false;
    w |= mask;
    return true;
  }

 private:
  static constexpr int kPageBits = 15;
  static constexpr size_t kPageWords = (size_t{1} << kPageBits) / 64;
  std::vector<std::unique_ptr<std::array<uint64_t, kPageWords>>> pages_;
};

struct DirEntry {
  std::string name;
  uint8_t kind = 0;
  uint32_t left = kNoEntry, right = kNoEntry, child = kNoEntry;
  uint32_t start = 0;
  int64_t size = 0;
};

// The parsed file: header values, the FAT in memory, the mini FAT and the
// mini stream as the sector numbers of their chains, and the directory.
struct CfbFile {
  std::shared_ptr<const File> file;
  int64_t fileSize = 0;
  int major = 0;
  uint32_t sectorSize = 0;
  uint32_t miniSectorSize = 0;
  uint32_t miniCutoff = 0;
  std::vector<uint32_t> fat;
  std::vector<uint32_t> miniFatSectors;
  uint64_t miniFatEntries = 0;
  std::vector<uint32_t> miniSectors;
  uint64_t miniLen = 0;
  std::vector<DirEntry> dirs;
  bool dirCut = false;  // the directory held more entries than were read
  // Sectors loaded to read mini streams, all streams together.
  mutable std::atomic<int64_t> miniLoads{0};

  // Whether sector n's last byte lies past the end of the file.
  bool outside(uint32_t n) const { return (uint64_t{n} + 2) * sectorSize > static_cast<uint64_t>(fileSize); }
  int64_t offsetOf(uint32_t n) const { return static_cast<int64_t>((uint64_t{n} + 1) * sectorSize); }

  void read(char* buf, size_t n, int64_t off) const {
    auto got = file->ReadAt(buf, n, off);
    if (!got) throw CfbReadFail{got.error()};
    // Short only when the file shrank after it was sized: read as zeros.
    if (*got < n) std::memset(buf + *got, 0, n - *got);
  }

  // Follows a chain from first: the next sector's number, or nothing at its
  // end, at a sector met before, at a sector outside the file. after is the
  // sector just taken (the FAT gives its successor).
  template <class Fn>
  void eachSector(uint32_t first, int64_t limit, Fn fn) const {
    SectorSet seen;
    uint64_t got = 0;
    uint32_t s = first;
    for (;;) {
      if (s == kEndOfChain || s == kFree || outside(s) || !seen.add(s)) return;
      if (!fn(s)) return;
      got += sectorSize;
      if (limit >= 0 && got >= static_cast<uint64_t>(limit)) return;
      if (s >= fat.size()) return;
      s = fat[s];
    }
  }
};

DirEntry parseEntry(const char* e, int major) {
  DirEntry d;
  const uint16_t len = le16(e + 64);
  if (len >= 2 && len <= 64) {
    std::vector<uint16_t> units(len / 2 - 1);
    for (size_t i = 0; i < units.size(); ++i) units[i] = le16(e + 2 * i);
    d.name = cfbDecodeName(units);
  }
  d.kind = static_cast<uint8_t>(e[66]);
  d.left = le32(e + 68);
  d.right = le32(e + 72);
  d.child = le32(e + 76);
  d.start = le32(e + 116);
  const uint64_t low = le32(e + 120);
  const uint64_t high = le32(e + 124);
  d.size = major == 3 ? static_cast<int64_t>(low) : static_cast<int64_t>(low | (high << 32));
  return d;
}

Result<std::shared_ptr<CfbFile>> parse(std::shared_ptr<const File> file) {
  auto cf = std::make_shared<CfbFile>();
  cf->file = file;
  cf->fileSize = file->size();
  if (cf->fileSize < static_cast<int64_t>(kHeaderSize)) return Error("cfb: too small for a header");
  char h[kHeaderSize];
  cf->read(h, sizeof h, 0);
  if (std::memcmp(h, kSignature, sizeof kSignature) != 0) return Error("cfb: bad signature");
  if (le16(h + 28) != 0xFFFE) return Error("cfb: not little-endian");
  cf->major = le16(h + 26);
  if (cf->major != 3 && cf->major != 4) return Error(fmt::format("cfb: unsupported major version {}", cf->major));
  const uint16_t shift = le16(h + 30);
  const uint16_t miniShift = le16(h + 32);
  if (miniShift == 0 || miniShift >= shift || shift > 20) return Error("cfb: implausible sector shift");
  cf->sectorSize = uint32_t{1} << shift;
  cf->miniSectorSize = uint32_t{1} << miniShift;
  if ((cf->major == 3 && cf->sectorSize != 512) || (cf->major == 4 && cf->sectorSize != 4096)) {
    return Error(fmt::format("cfb: sector size {} inconsistent with major version {}", cf->sectorSize, cf->major));
  }
  const uint32_t firstDir = le32(h + 48);
  cf->miniCutoff = le32(h + 56);
  const uint32_t firstMiniFat = le32(h + 60);
  const uint32_t firstDifat = le32(h + 68);
  const uint32_t difatCount = le32(h + 72);

  // The FAT: every listed FAT sector's entries in list order, no more than
  // one entry per sector of the file, so a DIFAT naming one sector again and
  // again cannot grow it.
  const uint32_t ss = cf->sectorSize;
  const size_t perSector = ss / 4;
  const uint64_t cap = static_cast<uint64_t>(cf->fileSize) / ss;
  std::string buf(ss, '\0');
  auto addFatSector = [&](uint32_t s) {
    if (cf->fat.size() >= cap || cf->outside(s)) return;
    cf->read(buf.data(), ss, cf->offsetOf(s));
    const size_t n = static_cast<size_t>(std::min<uint64_t>(perSector, cap - cf->fat.size()));
    for (size_t i = 0; i < n; ++i) cf->fat.push_back(le32(buf.data() + 4 * i));
  };
  for (int i = 0; i < kHeaderDifat; ++i) {
    const uint32_t s = le32(h + 76 + 4 * i);
    if (s != kFree) addFatSector(s);
  }
  {
    SectorSet seen;
    std::string difat(ss, '\0');
    uint32_t s = firstDifat;
    for (uint32_t k = 0; k < difatCount && cf->fat.size() < cap; ++k) {
      if (s == kEndOfChain || s == kFree || cf->outside(s) || !seen.add(s)) break;
      cf->read(difat.data(), ss, cf->offsetOf(s));
      for (size_t i = 0; i + 1 < perSector; ++i) {
        const uint32_t v = le32(difat.data() + 4 * i);
        if (v != kFree) addFatSector(v);
      }
      s = le32(difat.data() + 4 * (perSector - 1));
    }
  }

  // The mini FAT, kept as its chain's sectors.
  cf->eachSector(firstMiniFat, -1, [&](uint32_t s) {
    cf->miniFatSectors.push_back(s);
    return true;
  });
  cf->miniFatEntries = uint64_t{cf->miniFatSectors.size()} * perSector;

  // The directory, up to kCfbMaxEntries entries.
  cf->eachSector(firstDir, -1, [&](uint32_t s) {
    if (static_cast<int64_t>(cf->dirs.size()) >= kCfbMaxEntries) {
      cf->dirCut = true;
      return false;
    }
    cf->read(buf.data(), ss, cf->offsetOf(s));
    for (size_t at = 0; at + kEntrySize <= ss; at += kEntrySize) {
      if (static_cast<int64_t>(cf->dirs.size()) >= kCfbMaxEntries) {
        cf->dirCut = true;
        return false;
      }
      cf->dirs.push_back(parseEntry(buf.data() + at, cf->major));
    }
    return true;
  });
  if (cf->dirs.empty() || cf->dirs[0].kind != kRoot) return Error("cfb: missing or malformed root directory entry");

  // The mini stream: the root's chain, limited to the root's size.
  const DirEntry& root = cf->dirs[0];
  cf->eachSector(root.start, root.size, [&](uint32_t s) {
    cf->miniSectors.push_back(s);
    return true;
  });
  cf->miniLen = uint64_t{cf->miniSectors.size()} * ss;
  if (root.size >= 0) cf->miniLen = std::min<uint64_t>(cf->miniLen, static_cast<uint64_t>(root.size));
  return cf;
}

// One stream read sector by sector from the file, through the FAT or, below
// the cutoff, through the mini FAT and the mini stream.
class CfbStream final : public Stream {
 public:
  CfbStream(std::shared_ptr<const CfbFile> cf, const DirEntry& e)
      : cf_(std::move(cf)), mini_(e.size < static_cast<int64_t>(cf_->miniCutoff)), next_(e.start),
        size_(static_cast<uint64_t>(e.size)), left_(size_) {}

  // Contiguous sectors are read as one piece of at most this many bytes.
  static constexpr uint64_t kPieceMax = 1 << 20;

  Result<size_t> Read(char* buf, size_t n) override {
    if (left_ == 0 || n == 0) return size_t{0};
    if (err_) return *err_;
    try {
      if (pieceLeft_ == 0 && !advance()) {
        if (!err_) {
          err_ = Error(fmt::format("cfb: the stream's sector chain ends after {} of its {} bytes", size_ - left_,
                                   size_));
        }
        return *err_;
      }
      const size_t take = static_cast<size_t>(std::min<uint64_t>({n, pieceLeft_, left_}));
      if (mini_) {
        std::memcpy(buf, sector_.data() + pieceOff_, take);
      } else {
        cf_->read(buf, take, pieceOff_);
      }
      pieceOff_ += static_cast<int64_t>(take);
      pieceLeft_ -= take;
      left_ -= take;
      return take;
    } catch (const CfbReadFail& e) {
      err_ = e.err;
      return *err_;
    }
  }

 private:
  // Moves to the chain's next (mini) sector; false at the chain's end or
  // when the mini stream's loads are spent (err_ set).
  bool advance() {
    const uint32_t s = next_;
    if (s == kEndOfChain || s == kFree) return false;
    if (mini_) {
      const uint64_t ms = cf_->miniSectorSize;
      if ((uint64_t{s} + 1) * ms > cf_->miniLen || !seen_.add(s)) return false;
      const uint64_t at = uint64_t{s} * ms;
      const uint32_t ss = cf_->sectorSize;
      const uint32_t holder = cf_->miniSectors[static_cast<size_t>(at / ss)];
      // The sector that holds the mini sector is kept, so a chain that runs
      // through it in order loads it once.
      if (holder != sectorNo_) {
        if (!load()) return false;
        sector_.resize(ss);
        cf_->read(sector_.data(), ss, cf_->offsetOf(holder));
        sectorNo_ = holder;
      }
      pieceOff_ = static_cast<int64_t>(at % ss);
      pieceLeft_ = ms;
      if (s < cf_->miniFatEntries) {
        auto nx = miniFat(s);
        if (!nx) return false;
        next_ = *nx;
      } else {
        next_ = kEndOfChain;
      }
      return true;
    }
    if (cf_->outside(s) || !seen_.add(s)) return false;
    pieceOff_ = cf_->offsetOf(s);
    pieceLeft_ = cf_->sectorSize;
    next_ = s < cf_->fat.size() ? cf_->fat[s] : kEndOfChain;
    // Sectors that follow each other in the file are read as one piece.
    for (uint32_t last = s; next_ == last + 1 && pieceLeft_ < std::min<uint64_t>(left_, kPieceMax);) {
      if (cf_->outside(next_) || !seen_.add(next_)) break;
      last = next_;
      pieceLeft_ += cf_->sectorSize;
      next_ = last < cf_->fat.size() ? cf_->fat[last] : kEndOfChain;
    }
    return true;
  }

  // Counts one sector load for a mini stream; false (err_ set) past the
  // file's limit, so a chain hopping between sectors two bytes at a time
  // cannot keep a worker reading for hours.
  bool load() {
    if (cf_->miniLoads.fetch_add(1) < miniLoadLimit.load()) return true;
    err_ = Error(fmt::format("cfb: mini stream chains load more than {} sectors in this file", miniLoadLimit.load()));
    return false;
  }

  // Mini FAT entry n, read from its sector (the last one read is kept).
  std::optional<uint32_t> miniFat(uint32_t n) {
    const uint32_t ss = cf_->sectorSize;
    const uint64_t at = uint64_t{n} * 4;
    const size_t idx = static_cast<size_t>(at / ss);
    if (idx != cachedIdx_) {
      if (!load()) return std::nullopt;
      cache_.resize(ss);
      cf_->read(cache_.data(), ss, cf_->offsetOf(cf_->miniFatSectors[idx]));
      cachedIdx_ = idx;
    }
    return le32(cache_.data() + at % ss);
  }

  std::shared_ptr<const CfbFile> cf_;
  bool mini_;
  uint32_t next_;
  uint64_t size_, left_;
  int64_t pieceOff_ = 0;
  uint64_t pieceLeft_ = 0;
  SectorSet seen_;
  std::string cache_;
  size_t cachedIdx_ = SIZE_MAX;
  std::string sector_;  // the sector holding the current mini sector
  uint32_t sectorNo_ = kFree;
  std::optional<Error> err_;
};

// The walk over the directory trees, on an explicit stack in the order a
// recursive walk takes: left subtree, right subtree, then the entry itself
// or, for a storage, its children under its path.
Listing listMembers(const std::shared_ptr<const CfbFile>& cf) {
  Listing out;
  const auto& dirs = cf->dirs;
  std::vector<bool> visited(dirs.size());
  std::vector<std::string> prefixes;  // storage paths, by index
  int64_t names = 0;
  struct Frame {
    uint32_t entry;
    int32_t prefix;  // index into prefixes, -1 for none
    uint8_t stage;
  };
  std::vector<Frame> stack{{dirs[0].child, -1, 0}};
  auto stop = [&](const char* note) {
    out.Stop = note;
    stack.clear();
  };
  while (!stack.empty()) {
    Frame& f = stack.back();
    const uint32_t e = f.entry;
    if (f.stage == 0) {
      if (e == kNoEntry || e >= dirs.size() || visited[e]) {
        stack.pop_back();
        continue;
      }
      visited[e] = true;
      f.stage = 1;
      stack.push_back({dirs[e].left, f.prefix, 0});
      continue;
    }
    if (f.stage == 1) {
      f.stage = 2;
      stack.push_back({dirs[e].right, f.prefix, 0});
      continue;
    }
    const Frame done = f;
    stack.pop_back();
    const DirEntry& d = dirs[e];
    if (d.name.empty() || (d.kind != kStorage && d.kind != kStreamKind)) continue;
    std::string path = done.prefix < 0 ? d.name : prefixes[static_cast<size_t>(done.prefix)] + "/" + d.name;
    names += static_cast<int64_t>(path.size());
    if (names > kCfbMaxNames) {
      stop(kTooManyNote);
      break;
    }
    if (d.kind == kStorage) {
      prefixes.push_back(std::move(path));
      stack.push_back({d.child, static_cast<int32_t>(prefixes.size() - 1), 0});
      continue;
    }
    if (static_cast<int64_t>(out.Members.size()) >= kCfbMaxMembers) {
      stop(kTooManyNote);
      break;
    }
    Member m;
    m.Name = std::move(path);
    m.Size = std::max<int64_t>(d.size, 0);
    m.Open = [cf, e]() -> Result<StreamPtr> {
      const DirEntry& entry = cf->dirs[e];
      if (entry.size <= 0) return MemoryStream(std::string());
      return StreamPtr(std::make_unique<CfbStream>(cf, entry));
    };
    out.Members.push_back(std::move(m));
  }
  if (out.Stop.empty() && cf->dirCut) out.Stop = kTooManyNote;
  return out;
}

// The alphabet of Windows Installer's packed names.
constexpr std::string_view kPacked = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz._";

}  // namespace

std::string cfbDecodeName(const std::vector<uint16_t>& units) {
  std::vector<uint16_t> out;
  out.reserve(units.size() * 2);
  for (uint16_t u : units) {
    if (u >= 0x3800 && u <= 0x383F) {
      out.push_back(static_cast<uint16_t>(kPacked[u - 0x3800]));
    } else if (u >= 0x3840 && u <= 0x47FF) {
      const unsigned v = u - 0x3800u;
      out.push_back(static_cast<uint16_t>(kPacked[v % 64]));
      out.push_back(static_cast<uint16_t>(kPacked[v / 64]));
    } else if (u >= 0x4800 && u <= 0x483F) {
      out.push_back(static_cast<uint16_t>(kPacked[u % 64]));
      out.push_back(static_cast<uint16_t>(kPacked[0]));
    } else if (u >= 0x4840 && u <= 0x487F) {
      out.push_back(static_cast<uint16_t>(kPacked[u - 0x4840]));
    } else {
      out.push_back(u);
    }
  }
  std::string s;
  for (size_t i = 0; i < out.size(); ++i) {
    const uint32_t u = out[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < out.size() && out[i + 1] >= 0xDC00 && out[i + 1] <= 0xDFFF) {
      utf8::AppendRune(s, 0x10000 + ((u - 0xD800) << 10) + (out[i + 1] - 0xDC00u));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      utf8::AppendRune(s, utf8::kRuneError);
    } else {
      utf8::AppendRune(s, u);
    }
  }
  return s;
}

namespace testing {
void SetCfbMiniLoadLimit(int64_t n) { miniLoadLimit.store(n > 0 ? n : kCfbMaxMiniLoads); }
}  // namespace testing

Result<Listing> cfbOpen(std::shared_ptr<const File> f) {
  const int64_t size = f->size();
  if (size > kCfbMaxFile) return Error(fmt::format("cfb: {} byte file exceeds {} byte bound", size, kCfbMaxFile));
  const std::string path = f->path();
  try {
    auto cf = parse(std::move(f));
    if (!cf) return cf.error();
    return listMembers(*cf);
  } catch (const CfbReadFail& e) {
    return e.err;
  } catch (const std::exception& e) {
    return Error(fmt::format("cfb: {}: {}", path, e.what()));
  }
}

}  // namespace ravo::containers
