/*
 * Reads the headers and tables of Mach-O files, single-architecture or universal, with bounds
 * checks before the tables are used. Parse fixes the byte order and word size from the magic,
 * walks the load commands once and keeps the sections and the places of the symbol tables. The
 * other MachOFile methods then read symbols and section bytes on demand through the reader whose
 * address Parse kept, so that reader must outlive the object. A universal file goes through
 * ParseUniversal instead, which only lists the slices; its header is big-endian whatever order the
 * slices use.
 */
#include "formats/machofile.h"

#include <algorithm>

#include "formats/execread.h"

namespace ravo::formats::macho {

namespace {

constexpr uint32_t kMagic32 = 0xFEEDFACE, kMagic64 = 0xFEEDFACF;
constexpr uint32_t kFatMagic = 0xCAFEBABE, kFatMagic64 = 0xCAFEBABF;
constexpr size_t kSymbolChunk = 256 << 10;

// A name that fills its field has no NUL: find then gives npos and the min falls back to the full
// 16 bytes.
std::string fixedName(std::string_view raw) { return std::string(raw.substr(0, std::min(raw.find('\0'), raw.size()))); }

}  // namespace

bool SectionHeader::zeroFill() const {
  // The low byte holds the section type; the bits above it are attributes and must be masked off
  // before comparing.
  const uint32_t type = flags & 0xFF;
  return type == 0x1 || type == 0xC || type == 0x12;  // S_ZEROFILL, S_GB_ZEROFILL, S_THREAD_LOCAL_ZEROFILL
}

Result<MachOFile> MachOFile::Parse(const ReaderAt& r) {
  std::string hdr;
  // A 32-bit header is 28 bytes and a 64-bit one 32, so a short read is accepted here and checked
  // again once the magic has told which it is.
  if (!r.readAt(0, 32, &hdr) || hdr.size() < 28) return Error("macho: not a Mach-O file");
  MachOFile m;
  m.r_ = &r;
  {
    ByteReader b(hdr);
    // The same four bytes are read in both orders; the one that gives a known magic decides how
    // every later field is read.
    const uint32_t be = b.u32be();
    b.seek(0);
    const uint32_t le = b.u32le();
    if (be == kMagic32 || be == kMagic64) {
      m.big_ = true;
      m.is64_ = be == kMagic64;
    } else if (le == kMagic32 || le == kMagic64) {
      m.is64_ = le == kMagic64;
    } else {
      return Error("macho: not a Mach-O file");
    }
  }
  const size_t hsize = m.is64_ ? 32 : 28;
  if (hdr.size() < hsize) return Error("macho: truncated header");
  FieldReader f(hdr, m.big_);
  f.seek(4);
  m.cpu_ = f.u32();
  f.u32();  // subtype
  m.filetype_ = f.u32();
  const uint32_t ncmds = f.u32();
  const uint32_t sizeofcmds = f.u32();
  if (sizeofcmds > kMaxCommandBytes) return Error("macho: the load commands are larger than this build reads");
  std::string block;
  if (!fitsIn(hsize, sizeofcmds, r.size()) || !readExact(r, static_cast<int64_t>(hsize), sizeofcmds, &block))
    return Error("macho: the load commands run past the end of the file");
  // Each command takes at least 8 bytes, so a count the block cannot hold
  // fails here, before any walk.
  if (ncmds > sizeofcmds / 8) return Error("macho: more load commands than their bytes hold");
  FieldReader c(block, m.big_);
  size_t at = 0;
  for (uint32_t i = 0; i < ncmds; ++i) {
    if (block.size() - at < 8) return Error("macho: a load command runs past the load commands");
    c.seek(at);
    const uint32_t cmd = c.u32();
    const uint32_t size = c.u32();
    // The lower bound keeps the walk moving past each command's own header; the upper one keeps at
    // within the block, so block.size() - at cannot wrap on the next turn.
    if (size < 8 || size > block.size() - at) return Error("macho: a load command has a bad size");
    // The stored offset counts from the Mach-O header, not from the block: the first command of a
    // 64-bit file is at 32.
    m.cmds_.push_back(LoadCommand{cmd, static_cast<uint32_t>(hsize + at), size});
    FieldReader body(std::string_view(block).substr(at, size), m.big_);
    body.seek(8);
    if (cmd == kLcSegment || cmd == kLcSegment64) {
      const bool wide = cmd == kLcSegment64;
      const size_t segHdr = wide ? 72 : 56, secHdr = wide ? 80 : 68;
      if (size < segHdr) return Error("macho: a segment command is too short");
      // The section count and the flags are the last two words of the segment header, so the count
      // is at 64 in the wide form and 48 in the narrow one.
      body.seek(segHdr - 8);
      const uint32_t nsects = body.u32();
      // Dividing avoids a product that could overflow. A wide command of 232 bytes has room for
      // (232 - 72) / 80 = 2 sections.
      if (nsects > (size - segHdr) / secHdr) return Error("macho: a segment's sections run past its command");
      body.seek(segHdr);
      for (uint32_t k = 0; k < nsects; ++k) {
        SectionHeader s;
        s.sectname = fixedName(body.bytes().take(16));
        s.segname = fixedName(body.bytes().take(16));
        s.addr = body.word(wide);
        s.size = body.word(wide);
        s.offset = body.u32();
        body.skip(12);  // align, reloff, nreloc
        s.flags = body.u32();
        s.reserved1 = body.u32();
        s.reserved2 = body.u32();
        // The wide record ends in one more reserved word, which brings it to 80 bytes; without
        // this skip the next section would be read 4 bytes early.
        if (wide) body.skip(4);
        m.sections_.push_back(std::move(s));
      }
    } else if (cmd == kLcSymtab) {
      if (size < 24) return Error("macho: a symbol table command is too short");
      Symtab t;
      t.symoff = body.u32();
      t.nsyms = body.u32();
      t.stroff = body.u32();
      t.strsize = body.u32();
      m.symtab_ = t;
    } else if (cmd == kLcDysymtab) {
      if (size < 80) return Error("macho: a dynamic symbol table command is too short");
      Dysymtab d;
      d.ilocalsym = body.u32();
      d.nlocalsym = body.u32();
      d.iextdefsym = body.u32();
      d.nextdefsym = body.u32();
      d.iundefsym = body.u32();
      d.nundefsym = body.u32();
      body.skip(24);  // table of contents, module table, external references
      d.indirectsymoff = body.u32();
      d.nindirectsyms = body.u32();
      m.dysymtab_ = d;
    }
    at += size;
  }
  return m;
}

StreamPtr MachOFile::Open(size_t index, RawBudget* budget) const {
  const SectionHeader& s = sections_.at(index);
  // A zero-fill section has a size in memory but no bytes in the file, so its offset must not be
  // followed.
  if (s.zeroFill()) return NoBytes();
  // The size is an unvalidated 64-bit field; the cut keeps offset + len within int64_t.
  const auto len = static_cast<int64_t>(std::min<uint64_t>(s.size, INT64_MAX - s.offset));
  return RangeStream(*r_, s.offset, len, budget);
}

Result<std::vector<Symbol>> MachOFile::Symbols() const {
  if (!symtab_) return Error("macho: no symbol table");
  return symbolRange(0, symtab_->nsyms);
}

// Needs symtab_ to be set, which both callers check first. Symbols come back in table order.
Result<std::vector<Symbol>> MachOFile::symbolRange(uint32_t first, uint32_t count) const {
  const Symtab& t = *symtab_;
  const size_t ent = is64_ ? 16 : 12;
  const int64_t size = r_->size();
  // Written as a subtraction because first + count could wrap in 32 bits and pass.
  if (first > t.nsyms || count > t.nsyms - first) return Error("macho: symbols outside the symbol table");
  if (count > kMaxSymbols) return Error("macho: more symbols than this build reads");
  // The whole table must fit in the file, even when only a part of it is asked for.
  if (!fitsIn(t.symoff, uint64_t{t.nsyms} * ent, size)) return Error("macho: the symbol table runs past the end of the file");
  StringTable names;
  if (t.strsize > 0 && !names.Load(*r_, t.stroff, t.strsize)) return Error("macho: cannot read the string table");
  std::vector<Symbol> out;
  out.reserve(count);
  std::string buf;
  // Whole entries per read: 16384 of 16 bytes, or 21845 of 12 bytes (262140 bytes), so no entry is
  // split between two reads.
  const uint64_t perChunk = kSymbolChunk / ent;
  for (uint64_t i = 0; i < count; i += perChunk) {
    const uint64_t k = std::min<uint64_t>(perChunk, count - i);
    if (!readExact(*r_, static_cast<int64_t>(t.symoff + (first + i) * ent), static_cast<size_t>(k * ent), &buf))
      return Error("macho: cannot read the symbol table");
    FieldReader f(buf, big_);
    for (uint64_t j = 0; j < k; ++j) {
      Symbol s;
      const uint32_t strx = f.u32();
      s.type = f.u8();
      s.sect = f.u8();
      s.desc = f.u16();
      s.value = f.word(is64_);
      s.name = names.At(strx);
      out.push_back(std::move(s));
    }
  }
  return out;
}

Result<std::vector<uint32_t>> MachOFile::IndirectSymbols() const {
  std::vector<uint32_t> out;
  // No table gives an empty list, not an error.
  if (!dysymtab_ || dysymtab_->nindirectsyms == 0) return out;
  const Dysymtab& d = *dysymtab_;
  if (!fitsIn(d.indirectsymoff, uint64_t{d.nindirectsyms} * 4, r_->size()))
    return Error("macho: the indirect symbols run past the end of the file");
  std::string buf;
  if (!readExact(*r_, d.indirectsymoff, size_t{d.nindirectsyms} * 4, &buf))
    return Error("macho: cannot read the indirect symbols");
  FieldReader f(buf, big_);
  out.reserve(d.nindirectsyms);
  // Entries are kept as stored. Some may be the markers 0x80000000 (local) or 0x40000000
  // (absolute) instead of symbol indexes, so test them before indexing.
  for (uint32_t i = 0; i < d.nindirectsyms; ++i) out.push_back(f.u32());
  return out;
}

Result<std::vector<std::string>> MachOFile::ImportedSymbols() const {
  std::vector<std::string> out;
  if (filetype_ == kMhObject) {
    if (!symtab_) return out;
    auto syms = Symbols();
    if (!syms) return syms.error();
    for (auto& s : *syms) {
      // An undefined external symbol with a nonzero value is a common symbol whose value is its
      // size: type 0x01 with value 0 is an import, with value 8 it is an 8-byte common block and
      // is left out. Debugging entries use the 0xE0 bits, which give the other bits another
      // meaning.
      const bool stab = (s.type & 0xE0) != 0, ext = (s.type & 0x01) != 0, undef = (s.type & 0x0E) == 0;
      if (!stab && ext && undef && s.value == 0) out.push_back(std::move(s.name));
    }
    return out;
  }
  if (!symtab_ || !dysymtab_) return Error("macho: no dynamic symbol table");
  // In a linked image the dynamic symbol table already names the run of undefined symbols, so only
  // that run is read and no filter is applied.
  auto syms = symbolRange(dysymtab_->iundefsym, dysymtab_->nundefsym);
  if (!syms) return syms.error();
  for (auto& s : *syms) out.push_back(std::move(s.name));
  return out;
}

Result<std::vector<Slice>> ParseUniversal(const ReaderAt& r) {
  std::string hdr;
  if (!readExact(r, 0, 8, &hdr)) return Error("macho: not a universal file");
  ByteReader h(hdr);
  const uint32_t magic = h.u32be();
  if (magic != kFatMagic && magic != kFatMagic64) return Error("macho: not a universal file");
  const bool wide = magic == kFatMagic64;
  const uint32_t n = h.u32be();
  // Java class files open with the same 0xCAFEBABE, and their version word can pass as a count
  // (version 52 reads as 52 slices), so getting past this check does not prove the file is
  // universal.
  if (n < 1 || n > kMaxSlices) return Error("macho: a universal file holds 1 to 64 slices");
  const size_t rec = wide ? 32 : 20;
  std::string recs;
  if (!readExact(r, 8, n * rec, &recs)) return Error("macho: the slice table runs past the end of the file");
  ByteReader b(recs);
  std::vector<Slice> out;
  out.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    Slice s;
    s.cpu = b.u32be();
    s.subtype = b.u32be();
    s.offset = wide ? b.u64be() : b.u32be();
    s.size = wide ? b.u64be() : b.u32be();
    b.skip(wide ? 8 : 4);  // align (and reserved)
    out.push_back(s);
  }
  return out;
}

// A cheap look at four bytes per slice: true means only that a magic matches, and Parse may still
// refuse the slice. A slice that cannot be read is passed over, not reported.
bool AnySliceMayBeThin(const ReaderAt& r, const std::vector<Slice>& slices) {
  for (const Slice& s : slices) {
    const SliceAt slice(r, static_cast<int64_t>(s.offset), static_cast<int64_t>(s.size));
    // Parse refuses fewer than 28 header bytes.
    if (slice.size() < 28) continue;
    unsigned char m[4];
    size_t got = 0;
    if (!slice.readInto(0, reinterpret_cast<char*>(m), 4, &got) || got < 4) continue;
    const uint32_t be = uint32_t{m[0]} << 24 | uint32_t{m[1]} << 16 | uint32_t{m[2]} << 8 | m[3];
    const uint32_t le = uint32_t{m[3]} << 24 | uint32_t{m[2]} << 16 | uint32_t{m[1]} << 8 | m[0];
    if (be == kMagic32 || be == kMagic64 || le == kMagic32 || le == kMagic64) return true;
  }
  return false;
}

// The 64-bit variants are the 32-bit numbers with 0x01000000 added, as 7 and 0x01000007. A number
// not listed comes back in decimal, so 8 gives "8".
std::string CpuName(uint32_t cpu) {
  switch (cpu) {
    case 7: return "Cpu386";
    case 0x01000007: return "CpuAmd64";
    case 12: return "CpuArm";
    case 0x0100000C: return "CpuArm64";
    case 18: return "CpuPpc";
    case 0x01000012: return "CpuPpc64";
    default: return std::to_string(cpu);
  }
}

}  // namespace ravo::formats::macho
