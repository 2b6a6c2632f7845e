/*
 * Reads a PE image's headers into a PeFile, then answers questions about it from the source on
 * demand. Parse walks the DOS header, PE header, optional header and section table in turn, each
 * step giving the offset or size the next needs, and gives up at the first that does not fit. The
 * later methods use what Parse stored: RVAs go through OffsetOf, which maps them by the section
 * list, and the bytes are then read through the same ReaderAt.
 */
#include "formats/pefile.h"

#include <algorithm>

namespace ravo::formats::pe {

namespace {

constexpr size_t kDosHeader = 64;
constexpr size_t kFileHeader = 20;
constexpr size_t kSectionHeader = 40;
// Bytes of the optional header before the data directories, for 32-bit and 64-bit images; the last
// four of them hold the directory count.
constexpr size_t kFixed32 = 96, kFixed64 = 112;
constexpr uint32_t kMaxDirectories = 16;
constexpr size_t kMaxName = 4096;
constexpr uint32_t kCoffSymbol = 18;

// Reads small pieces through one cached block, so walking a table of
// thousands of entries is not thousands of reads of the file.
class Cached {
 public:
  explicit Cached(const ReaderAt& r) : r_(r), mem_(r.inMemory()) {}
  // Exactly n bytes at off, or false.
  bool read(int64_t off, size_t n, std::string_view* out) {
    // On success the view points into the source's memory or into block_. In the second case the
    // next read may refill the block, so a caller must finish with one view, or copy it, before
    // asking for another.
    if (off < 0) return false;
    if (mem_) {
      if (!fitsIn(static_cast<uint64_t>(off), n, static_cast<int64_t>(mem_->size()))) return false;
      *out = mem_->substr(static_cast<size_t>(off), n);
      return true;
    }
    // blockOff_ starts at -1 with an empty block, so the first read always lands here.
    if (off < blockOff_ || off + static_cast<int64_t>(n) > blockOff_ + static_cast<int64_t>(block_.size())) {
      if (!r_.readAt(off, std::max(n, kBlock), &block_)) return false;
      blockOff_ = off;
      // The block may come back short near the end of the source; that matters only if the n bytes
      // asked for are not all there.
      if (block_.size() < n) return false;
    }
    *out = std::string_view(block_).substr(static_cast<size_t>(off - blockOff_), n);
    return true;
  }
  // Up to n bytes at off (fewer at the end of the source).
  std::string_view upTo(int64_t off, size_t n) {
    const int64_t size = r_.size();
    if (off < 0 || off >= size) return {};
    // Clamped first because read is all or nothing: a name 10 bytes before the end of the file
    // would otherwise fail for want of kMaxName bytes.
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), size - off));
    std::string_view v;
    return read(off, n, &v) ? v : std::string_view{};
  }

 private:
  static constexpr size_t kBlock = 64 << 10;
  const ReaderAt& r_;
  const std::string_view* mem_;
  std::string block_;
  int64_t blockOff_ = -1;
};

}  // namespace

Result<PeFile> PeFile::Parse(const ReaderAt& r) {
  const int64_t size = r.size();
  std::string dos;
  if (!readExact(r, 0, kDosHeader, &dos) || dos[0] != 'M' || dos[1] != 'Z') return Error("pe: not a PE file");
  FieldReader df(dos, false);
  df.seek(60);
  const uint32_t lfanew = df.u32();
  std::string hdr;
  if (!fitsIn(lfanew, 4 + kFileHeader, size) || !readExact(r, lfanew, 4 + kFileHeader, &hdr) ||
      hdr.compare(0, 4, std::string_view("PE\0\0", 4)) != 0)
    return Error("pe: no PE header");
  FieldReader fh(hdr, false);
  fh.seek(4);
  PeFile p;
  // Only the pointer is kept, so the reader must outlive the PeFile and the streams opened from
  // it.
  p.r_ = &r;
  p.machine_ = fh.u16();
  const uint16_t nsections = fh.u16();
  fh.u32();  // time stamp
  const uint32_t symtab = fh.u32();
  const uint32_t nsyms = fh.u32();
  const uint16_t optSize = fh.u16();

  const uint64_t optOff = uint64_t{lfanew} + 4 + kFileHeader;
  std::string opt;
  if (optSize < 2 || !fitsIn(optOff, optSize, size) || !readExact(r, static_cast<int64_t>(optOff), optSize, &opt))
    return Error("pe: the optional header does not fit");
  FieldReader of(opt, false);
  const uint16_t magic = of.u16();
  if (magic != 0x10B && magic != 0x20B) return Error("pe: unknown optional header magic");
  p.is64_ = magic == 0x20B;
  const size_t fixed = p.is64_ ? kFixed64 : kFixed32;
  if (optSize < fixed) return Error("pe: the optional header is too short");
  if (p.is64_) {
    of.seek(24);
    p.imageBase_ = of.u64();
  } else {
    of.seek(28);
    p.imageBase_ = of.u32();
  }
  of.seek(60);
  p.sizeOfHeaders_ = of.u32();
  of.seek(fixed - 4);
  // The stated count is capped by what the optional header has room for: with optSize 240 in a
  // 64-bit image, (240 - 112) / 8 = 16 entries. The reads in the loop below therefore stay inside
  // opt.
  const uint32_t ndirs = std::min<uint32_t>({of.u32(), kMaxDirectories, static_cast<uint32_t>((optSize - fixed) / 8)});
  for (uint32_t i = 0; i < ndirs; ++i) {
    DataDirectory d;
    d.virtualAddress = of.u32();
    d.size = of.u32();
    p.dirs_.push_back(d);
  }

  const uint64_t secOff = optOff + optSize;
  std::string table;
  if (!fitsIn(secOff, uint64_t{nsections} * kSectionHeader, size) ||
      !readExact(r, static_cast<int64_t>(secOff), size_t{nsections} * kSectionHeader, &table))
    return Error("pe: the section table runs past the end of the file");

  // Long section names stand in the COFF string table, after the symbols.
  StringTable strings;
  bool haveStrings = false;
  if (symtab != 0) {
    // Widened to 64 bits before the multiplication, so large header values cannot wrap round to a
    // small offset that passes fitsIn.
    const uint64_t at = uint64_t{symtab} + uint64_t{nsyms} * kCoffSymbol;
    std::string len;
    if (fitsIn(at, 4, size) && readExact(r, static_cast<int64_t>(at), 4, &len)) {
      FieldReader lf(len, false);
      // A string table that is absent or does not load is no error; the sections then keep their
      // short names.
      haveStrings = strings.Load(r, at, lf.u32());
    }
  }
  FieldReader tf(table, false);
  p.sections_.reserve(nsections);
  for (uint16_t i = 0; i < nsections; ++i) {
    SectionHeader s;
    std::string_view raw = tf.bytes().take(8);
    s.name = std::string(raw.substr(0, std::min(raw.find('\0'), raw.size())));
    // "/4" means the name at offset 4 of the string table. With at least one digit and at most
    // seven, stoull can neither throw nor overflow.
    if (haveStrings && s.name.size() > 1 && s.name[0] == '/' &&
        s.name.find_first_not_of("0123456789", 1) == std::string::npos && s.name.size() <= 8) {
      std::string resolved = strings.At(std::stoull(s.name.substr(1)));
      if (!resolved.empty()) s.name = std::move(resolved);
    }
    s.virtualSize = tf.u32();
    s.virtualAddress = tf.u32();
    s.sizeOfRawData = tf.u32();
    s.pointerToRawData = tf.u32();
    tf.skip(12);  // relocations, line numbers and their counts
    s.characteristics = tf.u32();
    p.sections_.push_back(std::move(s));
  }
  return p;
}

// The first section that covers the RVA decides. With virtualAddress 0x1000, virtualSize 0x500,
// sizeOfRawData 0x200 and pointerToRawData 0x400, RVA 0x1100 gives 0x500, while 0x1300 gives -1. A
// section's offset is not checked against the file size, so callers must let their read fail.
int64_t PeFile::OffsetOf(uint32_t rva) const {
  for (const auto& s : sections_) {
    const uint32_t span = std::max(s.virtualSize, s.sizeOfRawData);
    if (rva < s.virtualAddress || rva - s.virtualAddress >= span) continue;
    const uint32_t delta = rva - s.virtualAddress;
    if (delta >= s.sizeOfRawData) return -1;  // in the section's zero-filled tail
    return int64_t{s.pointerToRawData} + delta;
  }
  // The headers are mapped at the image base as they lie in the file, so there the RVA is the
  // offset.
  if (rva < sizeOfHeaders_ && rva < r_->size()) return rva;
  return -1;
}

StreamPtr PeFile::Open(size_t index, RawBudget* budget) const {
  const SectionHeader& s = sections_.at(index);
  // A section with no raw data, such as uninitialised data, would otherwise be read from the
  // file's first bytes.
  if (s.pointerToRawData == 0) return NoBytes();
  return RangeStream(*r_, s.pointerToRawData, s.sizeOfRawData, budget);
}

// Appends to out as it goes, so after an error the names found before it are still there.
Status PeFile::ImportedSymbols(std::vector<std::string>* out) const {
  if (dirs_.size() <= static_cast<size_t>(kDirImport) || dirs_[kDirImport].virtualAddress == 0) return Ok();
  const uint32_t base = dirs_[kDirImport].virtualAddress;
  // Descriptors, name lists and names each through a block of their own.
  Cached c(*r_), lists(*r_), strs(*r_);
  const size_t thunk = is64_ ? 8 : 4;
  const uint64_t ordinalBit = is64_ ? uint64_t{1} << 63 : uint64_t{1} << 31;
  // Counted over all descriptors together, so many DLLs sharing one long list still meet the
  // limit.
  uint64_t thunks = 0;
  // The NUL-terminated string at an RVA, at most kMaxName bytes.
  auto stringAt = [&](uint32_t rva) -> Result<std::string> {
    const int64_t off = OffsetOf(rva);
    if (off < 0) return Error("pe: a name lies outside the file");
    std::string_view v = strs.upTo(off, kMaxName);
    const size_t nul = v.find('\0');
    if (nul == std::string_view::npos) return Error("pe: a name runs past what this build reads");
    return std::string(v.substr(0, nul));
  };
  for (uint64_t i = 0;; ++i) {
    if (i >= kMaxImportDescriptors) return Error("pe: more import descriptors than this build reads");
    const uint64_t rva = uint64_t{base} + i * 20;
    // Keeps the cast below from truncating, and the whole 20-byte descriptor within 32-bit
    // addresses.
    if (rva > UINT32_MAX - 20) return Error("pe: the import table runs out of the address space");
    const int64_t off = OffsetOf(static_cast<uint32_t>(rva));
    std::string_view d;
    if (off < 0 || !c.read(off, 20, &d)) return Error("pe: the import table runs past the end of the file");
    FieldReader f(d, false);
    const uint32_t lookup = f.u32();
    f.skip(8);  // time stamp, forwarder chain
    const uint32_t nameRva = f.u32();
    const uint32_t iat = f.u32();
    if (lookup == 0 && nameRva == 0 && iat == 0) return Ok();
    auto dll = stringAt(nameRva);
    if (!dll) return dll.error();
    // Some linkers leave the lookup table out; in the file the address table then holds the same
    // entries.
    const uint32_t names = lookup != 0 ? lookup : iat;
    for (uint64_t k = 0;; ++k) {
      if (++thunks > kMaxImportThunks) return Error("pe: more imports than this build reads");
      const uint64_t trva = uint64_t{names} + k * thunk;
      if (trva > UINT32_MAX - thunk) return Error("pe: an import list runs out of the address space");
      const int64_t toff = OffsetOf(static_cast<uint32_t>(trva));
      std::string_view t;
      if (toff < 0 || !lists.read(toff, thunk, &t)) return Error("pe: an import list runs past the end of the file");
      FieldReader tf(t, false);
      const uint64_t v = tf.word(is64_);
      if (v == 0) break;
      // Imports by ordinal have no name to report.
      if (v & ordinalBit) continue;
      const uint64_t hint = v & 0x7FFFFFFF;
      if (hint > UINT32_MAX - 2) return Error("pe: an import name lies outside the file");
      // The name follows a 16-bit hint, hence the 2.
      auto name = stringAt(static_cast<uint32_t>(hint + 2));
      if (!name) return name.error();
      out->push_back(*name + ":" + *dll);
    }
  }
}

// Gives the file offset of the CLI metadata, or -1 when there is no CLI header or its addresses do
// not map to file bytes.
int64_t PeFile::DotNetRoot() const {
  if (dirs_.size() <= static_cast<size_t>(kDirCli) || dirs_[kDirCli].virtualAddress == 0) return -1;
  const int64_t off = OffsetOf(dirs_[kDirCli].virtualAddress);
  std::string cli;
  if (off < 0 || !readExact(*r_, off, 16, &cli)) return -1;
  FieldReader f(cli, false);
  f.skip(8);  // cb, runtime version
  const uint32_t rva = f.u32();
  if (rva == 0) return -1;
  return OffsetOf(rva);
}

}  // namespace ravo::formats::pe
