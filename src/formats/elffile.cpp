/*
 * Parses an ELF header and section table into an ElfFile, then serves program headers, section
 * bytes, symbols and dynamic tags from the same source on request. Parse settles the class and
 * byte order first, and the later readers choose their entry sizes and field order by them.
 * Section contents pass through Open, which Data drains into a string for DynamicTags; the symbol
 * readers share forEachSymbol, which reads its table straight from the source. Damage to the
 * section table only sets a flag and keeps what was read, while the on-demand readers return an
 * error.
 */
#include "formats/elffile.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "formats/decoders.h"

namespace ravo::formats::elf {

namespace {

constexpr uint16_t kShnXindex = 0xFFFF;
constexpr uint16_t kPnXnum = 0xFFFF;
constexpr uint32_t kCompressZlib = 1, kCompressZstd = 2;
// Program headers read at most.
constexpr uint64_t kMaxProgramHeaders = 1 << 16;
// A dynamic section is a few hundred bytes; more than this is not one.
constexpr uint64_t kMaxDynamic = 16 << 20;
// Bytes of symbol entries read at a time.
constexpr size_t kSymbolChunk = 256 << 10;

// The bytes readSection consumes: four 4-byte fields and six words, so 16 + 48 = 64 or 16 + 24 =
// 40.
size_t shentMin(bool is64) { return is64 ? 64 : 40; }

// Both classes keep the same field order here, only the word width differs. The reader is left
// just past the entry, so Parse can walk a packed table with one FieldReader.
SectionHeader readSection(FieldReader& f, bool is64) {
  SectionHeader s;
  s.nameOff = f.u32();
  s.type = f.u32();
  s.flags = f.word(is64);
  s.addr = f.word(is64);
  s.offset = f.word(is64);
  s.size = f.word(is64);
  s.link = f.u32();
  s.info = f.u32();
  s.addralign = f.word(is64);
  s.entsize = f.word(is64);
  return s;
}

}  // namespace

Result<ElfFile> ElfFile::Parse(const ReaderAt& r) {
  // The header and the section table are read where they lie when the
  // file is held in memory.
  std::string hdrBuf;
  std::string_view hdr;
  if (const std::string_view* m = r.inMemory()) {
    // substr shortens itself on a smaller file, so the size checks below decide whether enough is
    // there.
    hdr = m->substr(0, 64);
  } else {
    if (!r.readAt(0, 64, &hdrBuf)) return Error("elf: cannot read the header");
    hdr = hdrBuf;
  }
  // The literal is split because a hex escape would otherwise swallow the E as another digit. The
  // 16-byte minimum makes the reads of hdr[4], hdr[5] and hdr[7] valid.
  if (hdr.size() < 16 || hdr.compare(0, 4, "\x7F" "ELF") != 0) return Error("elf: not an ELF file");
  const auto cls = static_cast<uint8_t>(hdr[4]), data = static_cast<uint8_t>(hdr[5]);
  if (cls != 1 && cls != 2) return Error("elf: unknown class");
  if (data != 1 && data != 2) return Error("elf: unknown byte order");
  ElfFile e;
  e.r_ = &r;
  e.is64_ = cls == 2;
  e.big_ = data == 2;
  e.osabi_ = static_cast<uint8_t>(hdr[7]);
  if (hdr.size() < (e.is64_ ? 64u : 52u)) return Error("elf: truncated header");

  FieldReader f(hdr, e.big_);
  // Fields are read in sequence from just past the identification, so unused ones must still be
  // consumed to keep the later ones aligned.
  f.seek(16);
  e.type_ = f.u16();
  e.machine_ = f.u16();
  f.u32();  // version
  e.entry_ = f.word(e.is64_);
  e.phoff_ = f.word(e.is64_);
  const uint64_t shoff = f.word(e.is64_);
  f.u32();  // flags
  f.u16();  // ehsize
  e.phentsize_ = f.u16();
  e.phnum_ = f.u16();
  const uint16_t shentsize = f.u16();
  uint64_t shnum = f.u16();
  uint64_t shstrndx = f.u16();

  const int64_t size = r.size();
  const size_t minEnt = shentMin(e.is64_);
  if (shoff == 0) {
    if (e.phnum_ == kPnXnum) e.phnum_ = 0;  // no section 0 to give the count
    return e;
  }
  if (shentsize < minEnt) {
    e.claimsSections_ = true;
    e.damaged_ = true;
    return e;
  }
  // Section 0 holds the counts that do not fit the header.
  if (shnum == 0 || shstrndx == kShnXindex || e.phnum_ == kPnXnum) {
    std::string s0;
    // The offset is clamped before the cast so that a huge one cannot turn negative; the read then
    // fails like any other past the end.
    if (!readExact(r, static_cast<int64_t>(std::min<uint64_t>(shoff, INT64_MAX)), minEnt, &s0)) {
      e.claimsSections_ = true;
      e.damaged_ = true;
      if (e.phnum_ == kPnXnum) e.phnum_ = 0;
      return e;
    }
    FieldReader sf(s0, e.big_);
    const SectionHeader zero = readSection(sf, e.is64_);
    // The header's count has 16 bits, so 70000 sections are stated as 0 there and as 70000 in
    // section 0's size. Each value is replaced only when the header holds its marker.
    if (shnum == 0) shnum = zero.size;
    if (shstrndx == kShnXindex) shstrndx = zero.link;
    if (e.phnum_ == kPnXnum) e.phnum_ = zero.info;
  }
  if (shnum == 0) return e;
  e.claimsSections_ = true;

  // The entries the file backs, at most kMaxSections.
  uint64_t n = shnum;
  // The subtraction in the other branch cannot wrap once shoff is known to lie within the file.
  if (!fitsIn(shoff, 0, size)) {
    n = 0;
  } else {
    // In a file of 10000 bytes with the table at 9000 and 64-byte entries, 1000 / 64 leaves 15
    // entries; a claim of 20 is cut to 15 and marked damaged. The divisor is at least minEnt, so
    // never 0.
    n = std::min<uint64_t>(n, (static_cast<uint64_t>(size) - shoff) / shentsize);
  }
  n = std::min(n, kMaxSections);
  if (n < shnum) e.damaged_ = true;

  // Reserved only after the count is bounded, so a false claim cannot size the allocation.
  e.sections_.reserve(static_cast<size_t>(n));
  std::string buf;
  if (shentsize == minEnt) {
    // The usual layout: the whole table in one read.
    std::string_view table;
    if (!viewExact(r, static_cast<int64_t>(shoff), static_cast<size_t>(n) * minEnt, &buf, &table)) {
      e.damaged_ = true;
      n = 0;
    }
    FieldReader tf(table, e.big_);
    for (uint64_t i = 0; i < n; ++i) e.sections_.push_back(readSection(tf, e.is64_));
  } else {
    for (uint64_t i = 0; i < n; ++i) {
      // Steps by the stated entry size but reads only the leading fields known here. Entries read
      // before a failure are kept, unlike the single read above, which keeps none.
      if (!readExact(r, static_cast<int64_t>(shoff + i * shentsize), minEnt, &buf)) {
        e.damaged_ = true;
        break;
      }
      FieldReader tf(buf, e.big_);
      e.sections_.push_back(readSection(tf, e.is64_));
    }
  }

  // The name table is itself a section, so names can be resolved only after the headers are in.
  // Index 0 means there is none; an index beyond the kept entries counts as damage and leaves the
  // names empty.
  if (shstrndx != 0) {
    StringTable names;
    if (shstrndx >= e.sections_.size() ||
        !names.Load(r, e.sections_[shstrndx].offset, e.sections_[shstrndx].size)) {
      e.damaged_ = true;
    } else {
      for (auto& s : e.sections_) s.name = names.At(s.nameOff);
    }
  }
  return e;
}

Result<std::vector<ProgramHeader>> ElfFile::ProgramHeaders() const {
  std::vector<ProgramHeader> out;
  if (phoff_ == 0 || phnum_ == 0) return out;
  const size_t minEnt = is64_ ? 56 : 32;
  if (phentsize_ < minEnt) return Error("elf: program header entries are too small");
  // The count may come from section 0's 32-bit info field, so it can exceed what the header could
  // state.
  if (phnum_ > kMaxProgramHeaders) return Error("elf: too many program headers");
  std::string buf;
  for (uint64_t i = 0; i < phnum_; ++i) {
    const uint64_t off = phoff_ + i * phentsize_;
    if (!fitsIn(off, minEnt, r_->size()) || !readExact(*r_, static_cast<int64_t>(off), minEnt, &buf))
      return Error("elf: the program headers run past the end of the file");
    FieldReader f(buf, big_);
    ProgramHeader p;
    p.type = f.u32();
    // The flags come second in the 64-bit layout but next to last in the 32-bit one, so the two
    // need separate read orders.
    if (is64_) {
      p.flags = f.u32();
      p.offset = f.u64();
      p.vaddr = f.u64();
      p.paddr = f.u64();
      p.filesz = f.u64();
      p.memsz = f.u64();
      p.align = f.u64();
    } else {
      p.offset = f.u32();
      p.vaddr = f.u32();
      p.paddr = f.u32();
      p.filesz = f.u32();
      p.memsz = f.u32();
      p.flags = f.u32();
      p.align = f.u32();
    }
    out.push_back(p);
  }
  return out;
}

Result<StreamPtr> ElfFile::Open(size_t index, RawBudget* budget, uint64_t cap) const {
  if (index >= sections_.size()) return Error("elf: no such section");
  const SectionHeader& s = sections_[index];
  // Tested before the offset, since such a section occupies no file bytes and its offset need not
  // point into the file.
  if (s.type == kShtNobits) return NoBytes();
  const int64_t size = r_->size();
  if (!fitsIn(s.offset, 0, size)) return Error("elf: the section lies past the end of the file");
  // The check above keeps this cast in range and makes INT64_MAX - s.offset valid, so off + len
  // cannot overflow.
  const auto off = static_cast<int64_t>(s.offset);
  // A size past the end is read as far as the file goes, then fails.
  const auto len = static_cast<int64_t>(std::min<uint64_t>(s.size, INT64_MAX - s.offset));
  if (!(s.flags & kShfCompressed)) return RangeStream(*r_, off, len, budget);

  const size_t chdrSize = is64_ ? 24 : 12;
  std::string chdr;
  if (s.size < chdrSize || !readExact(*r_, off, chdrSize, &chdr))
    return Error("elf: the compression header does not fit");
  FieldReader f(chdr, big_);
  const uint32_t ctype = f.u32();
  uint64_t declared;
  if (is64_) {
    // The 64-bit header has a reserved word between the type and the size.
    f.u32();
    declared = f.u64();
  } else {
    declared = f.u32();
  }
  // The header was read in full, so len is at least chdrSize and the difference is not negative.
  // Those header bytes are not charged to budget.
  StreamPtr raw = RangeStream(*r_, off + static_cast<int64_t>(chdrSize), len - static_cast<int64_t>(chdrSize), budget);
  if (ctype == kCompressZlib) return InflateStream(std::move(raw), declared, std::min(declared, cap));
  if (ctype == kCompressZstd) {
    StreamDecoder zstd;
    if (!decoderFor("zstd", &zstd)) return Error("elf: this build has no zstd decoder");
    // The decoder borrows *raw, so both are handed on together below to keep the input alive as
    // long as the decoded stream.
    auto dec = safeDecode(zstd, *raw);
    if (!dec) return dec.error();
    return CappedDecoded(std::move(raw), std::move(*dec), declared, std::min(declared, cap));
  }
  return Error("elf: unknown compression type");
}

Result<std::string> ElfFile::Data(size_t index, uint64_t limit) const {
  // Raw bytes held in memory are taken as they lie, as the stream would give
  // them.
  if (const std::string_view* m = r_->inMemory(); m && index < sections_.size()) {
    const SectionHeader& h = sections_[index];
    // Only plain sections lying wholly within the file take this shortcut; a truncated one goes on
    // to Open, so it fails the same way for both kinds of source.
    if (h.type != kShtNobits && !(h.flags & kShfCompressed) &&
        fitsIn(h.offset, h.size, static_cast<int64_t>(m->size()))) {
      if (h.size > limit) return ErrReadBound;
      return std::string(m->substr(static_cast<size_t>(h.offset), static_cast<size_t>(h.size)));
    }
  }
  auto s = Open(index, nullptr, limit);
  if (!s) return s.error();
  std::string out;
  // Only what a read gave is taken from the piece: it is not cleared first.
  constexpr size_t kPiece = 64 << 10;
  const auto piece = std::make_unique_for_overwrite<char[]>(kPiece);
  for (;;) {
    auto n = ReadGuarded(**s, piece.get(), kPiece);
    if (!n) return n.error();
    if (*n == 0) break;
    // Checked before appending, so out never grows past limit; exactly limit bytes are accepted.
    if (out.size() + *n > limit) return ErrReadBound;
    out.append(piece.get(), *n);
  }
  return out;
}

Status ElfFile::forEachSymbol(uint32_t type, const std::function<void(Symbol&, const StringTable&)>& fn,
                              StringTable* keep) const {
  const SectionHeader* tab = nullptr;
  for (const auto& s : sections_) {
    if (s.type == type) {
      tab = &s;
      break;
    }
  }
  if (!tab) return Error("elf: no symbol table");
  if (tab->link >= sections_.size()) return Error("elf: the symbol table names no string table");
  const SectionHeader& strs = sections_[tab->link];
  StringTable own;
  StringTable& st = keep ? *keep : own;
  if (strs.size > 0 && !st.Load(*r_, strs.offset, strs.size)) return Error("elf: cannot read the string table");

  const size_t ent = is64_ ? 24 : 16;
  const int64_t size = r_->size();
  if (!fitsIn(tab->offset, 0, size)) return Error("elf: the symbol table lies past the end of the file");
  // A partial entry at the end is dropped: 100 bytes of 24-byte entries give 4 symbols.
  uint64_t count = tab->size / ent;
  const uint64_t backed = (static_cast<uint64_t>(size) - tab->offset) / ent;
  // A cut table still delivers its readable symbols to fn, and the error follows after the last of
  // them. Callers must decide whether to keep what they collected.
  bool cut = false;
  if (count > backed) {
    count = backed;
    cut = true;
  }
  if (count > kMaxSymbols) {
    count = kMaxSymbols;
    cut = true;
  }
  std::string buf;
  std::string_view chunk;
  // Rounded down to whole entries so that none straddles two chunks: 262144 / 24 gives 10922
  // entries, or 262128 bytes.
  const uint64_t perChunk = kSymbolChunk / ent;
  for (uint64_t i = 0; i < count; i += perChunk) {
    const uint64_t k = std::min(perChunk, count - i);
    if (!viewExact(*r_, static_cast<int64_t>(tab->offset + i * ent), static_cast<size_t>(k * ent), &buf, &chunk))
      return Error("elf: cannot read the symbol table");
    FieldReader f(chunk, big_);
    for (uint64_t j = 0; j < k; ++j) {
      Symbol sym;
      sym.nameOff = f.u32();
      if (is64_) {
        sym.info = f.u8();
        sym.other = f.u8();
        sym.shndx = f.u16();
        sym.value = f.u64();
        sym.size = f.u64();
      } else {
        sym.value = f.u32();
        sym.size = f.u32();
        sym.info = f.u8();
        sym.other = f.u8();
        sym.shndx = f.u16();
      }
      // Skipped only after its fields are read, since the reader must move on to the next entry. i
      // + j is the index in the whole table, so only the first chunk skips one.
      if (i + j == 0) continue;  // the null symbol
      fn(sym, st);
    }
  }
  if (cut) return Error("elf: the symbol table runs past what this build reads");
  return Ok();
}

Result<std::vector<Symbol>> ElfFile::symbolsOf(uint32_t type) const {
  std::vector<Symbol> out;
  auto st = forEachSymbol(type, [&](Symbol& s, const StringTable& names) {
    s.name = names.At(s.nameOff);
    // Moving is fine because forEachSymbol builds a new Symbol for each entry. On an error, a cut
    // table included, the collected symbols are dropped.
    out.push_back(std::move(s));
  });
  if (!st) return st.error();
  return out;
}

Status ElfFile::DynamicNameOffsets(std::vector<uint32_t>* out, StringTable* names) const {
  out->clear();
  // Offsets of unnamed symbols are stored too, so positions in out stay in step with the table.
  auto st = forEachSymbol(kShtDynsym, [&](Symbol& s, const StringTable&) { out->push_back(s.nameOff); }, names);
  if (!st) out->clear();
  return st;
}

Status ElfFile::ImportedSymbols(std::vector<std::string>* out) const {
  return forEachSymbol(kShtDynsym, [&](Symbol& s, const StringTable& names) {
    // Names are looked up only for undefined symbols, which spares the string reads for the rest.
    // Results are appended; out is not cleared first.
    if (s.shndx != 0 || s.nameOff == 0) return;
    std::string name = names.At(s.nameOff);
    if (!name.empty()) out->push_back(std::move(name));
  });
}

Result<std::vector<DynTag>> ElfFile::DynamicTags() const {
  for (size_t i = 0; i < sections_.size(); ++i) {
    if (sections_[i].type != kShtDynamic) continue;
    auto data = Data(i, kMaxDynamic);
    if (!data) return data.error();
    std::vector<DynTag> out;
    const size_t ent = is64_ ? 16 : 8;
    FieldReader f(*data, big_);
    for (size_t k = 0; k + ent <= data->size(); k += ent) {
      DynTag t;
      // The 32-bit tag goes through int32_t to extend its sign, so 0xFFFFFFFF becomes -1 rather
      // than 4294967295.
      t.tag = is64_ ? static_cast<int64_t>(f.u64()) : static_cast<int32_t>(f.u32());
      t.value = f.word(is64_);
      // Without a terminating entry the loop simply ends at the last whole entry.
      if (t.tag == 0) break;
      out.push_back(t);
    }
    return out;
  }
  return Error("elf: no dynamic section");
}

}  // namespace ravo::formats::elf
