// Our ELF reader, over one random-access source: the file header of either
// class (32/64-bit) and byte order, the section headers with their names,
// each section's contents as a stream (SHF_COMPRESSED ones decompressed),
// symbols, dynamic symbols and dynamic tags. It gives what the executable
// detection reads and nothing else; it never relocates or runs anything.
//
// Acceptance: the 16-byte identification (7F "ELF", class 1 or 2, data 1 or
// 2) and the whole file header must be present. Nothing else is required, as
// the system's loader needs no section table: a section table that is absent
// leaves no sections; one that is damaged (past the file's end, entries too
// small, more than kMaxSections) keeps the entries that can be read and sets
// sectionsDamaged(). Extended numbering (e_shnum 0, e_shstrndx SHN_XINDEX,
// e_phnum PN_XNUM) is read from section 0.
//
// Limits: section and symbol counts are bounded by the bytes that back them
// and by kMaxSections / kMaxSymbols; string tables are held whole up to
// 64 MiB, else read string by string; a compressed section is decompressed to
// at most its stated size and the caller's cap. The reader keeps a reference
// to the source, which must outlive it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "formats/execread.h"
#include "formats/stream.h"
#include "util/readerat.h"
#include "util/result.h"

namespace ravo::formats::elf {

inline constexpr uint32_t kShtSymtab = 2;
inline constexpr uint32_t kShtDynamic = 6;
inline constexpr uint32_t kShtNobits = 8;
inline constexpr uint32_t kShtDynsym = 11;
inline constexpr uint64_t kShfCompressed = 0x800;
inline constexpr uint16_t kEtRel = 1, kEtExec = 2, kEtDyn = 3;

// More sections than any linker writes; a table claiming more is cut here.
inline constexpr uint64_t kMaxSections = 1 << 20;
// Symbols read from one table at most (a large C++ library holds a few
// hundred thousand).
inline constexpr uint64_t kMaxSymbols = uint64_t{1} << 24;
// A compressed section is decompressed to at most this many bytes.
inline constexpr uint64_t kMaxDecompressed = uint64_t{256} << 20;

struct SectionHeader {
  std::string name;
  uint32_t nameOff = 0;
  uint32_t type = 0;
  uint64_t flags = 0;
  uint64_t addr = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint32_t link = 0;
  uint32_t info = 0;
  uint64_t addralign = 0;
  uint64_t entsize = 0;
};

struct ProgramHeader {
  uint32_t type = 0;
  uint32_t flags = 0;
  uint64_t offset = 0, vaddr = 0, paddr = 0, filesz = 0, memsz = 0, align = 0;
};

struct Symbol {
  std::string name;
  uint32_t nameOff = 0;
  uint8_t info = 0;
  uint8_t other = 0;
  uint16_t shndx = 0;
  uint64_t value = 0;
  uint64_t size = 0;
};

struct DynTag {
  int64_t tag = 0;
  uint64_t value = 0;
};

class ElfFile {
 public:
  // Reads the file header and the section table; an error when the source is
  // not ELF (see the acceptance rules above).
  static Result<ElfFile> Parse(const ReaderAt& r);

  bool is64() const { return is64_; }
  bool bigEndian() const { return big_; }
  uint8_t osabi() const { return osabi_; }
  uint16_t type() const { return type_; }
  uint16_t machine() const { return machine_; }
  uint64_t entry() const { return entry_; }

  // The section headers in header order, names resolved (empty when the
  // file has no name table or a name lies outside it).
  const std::vector<SectionHeader>& sections() const { return sections_; }
  // The header claims section headers (shoff and a count not 0).
  bool hasSectionHeaders() const { return claimsSections_; }
  // Part of the section table, or its name table, could not be read.
  bool sectionsDamaged() const { return damaged_; }

  // The program headers; an error when they are claimed but cannot be read.
  Result<std::vector<ProgramHeader>> ProgramHeaders() const;

  // A section's contents as the loader or a debugger sees them: nothing for
  // NOBITS, decompressed for SHF_COMPRESSED (zlib here, zstd through the
  // registered decoder; without one, an error), else the file bytes. Raw
  // bytes taken count against budget (may be null); decompressed output is
  // cut at min(stated size, cap) with ErrReadBound past the cap.
  Result<StreamPtr> Open(size_t index, RawBudget* budget, uint64_t cap = kMaxDecompressed) const;

  // The whole contents of a section, at most `limit` bytes (ErrReadBound when
  // there are more).
  Result<std::string> Data(size_t index, uint64_t limit) const;

  // The symbols of the first section of type SYMTAB or DYNSYM, without the
  // null symbol at index 0; an error when there is no such section or it or
  // its string table cannot be read.
  Result<std::vector<Symbol>> Symbols() const { return symbolsOf(kShtSymtab); }
  Result<std::vector<Symbol>> DynamicSymbols() const { return symbolsOf(kShtDynsym); }

  // The names of the dynamic symbols whose section is SHN_UNDEF (0), in
  // table order, null symbol and empty names left out: the imports other
  // libraries are to satisfy. An error when there is no dynamic symbol table
  // or it cannot be read whole; the names read before the fault stay in out.
  Status ImportedSymbols(std::vector<std::string>* out) const;

  // The name offsets of DynamicSymbols() (entry k is symbol k + 1), their
  // string table loaded into *names: for callers that read a few names of a
  // large table. An error, with out cleared, where DynamicSymbols gives one.
  Status DynamicNameOffsets(std::vector<uint32_t>* out, StringTable* names) const;

  // The entries of the first DYNAMIC section up to DT_NULL.
  Result<std::vector<DynTag>> DynamicTags() const;

  // The source the file was parsed from.
  const ReaderAt& source() const { return *r_; }

 private:
  // Calls fn for each symbol of the first table of the type (from index 1);
  // fn gets the raw symbol (name not read) and the string table.
  // The string table is loaded into *keep when given (it must outlive the
  // call's use of it), else into one of its own.
  Status forEachSymbol(uint32_t type, const std::function<void(Symbol&, const StringTable&)>& fn,
                       StringTable* keep = nullptr) const;
  Result<std::vector<Symbol>> symbolsOf(uint32_t type) const;

  const ReaderAt* r_ = nullptr;
  bool is64_ = false, big_ = false;
  uint8_t osabi_ = 0;
  uint16_t type_ = 0, machine_ = 0;
  uint64_t entry_ = 0, phoff_ = 0;
  uint64_t phnum_ = 0;
  uint16_t phentsize_ = 0;
  bool claimsSections_ = false, damaged_ = false;
  std::vector<SectionHeader> sections_;
};

}  // namespace ravo::formats::elf
