// Our Mach-O reader, over one random-access source: a thin file (32- or
// 64-bit, either byte order) with its load commands, sections, symbol table,
// dynamic symbol table command and indirect symbols; and the slice table of a
// universal file (magic CA FE BA BE with 20-byte records, or CA FE BA BF with
// 32-byte records; 1 to 64 slices), each slice then read only as a thin file.
//
// Acceptance of a thin file: the magic FEEDFACE or FEEDFACF in either byte
// order; the whole header; the load commands (sizeofcmds bytes, at most
// kMaxCommandBytes) within the file; each of the ncmds commands at least 8
// bytes and within the block; each segment's section headers within its
// command. A file failing any of these is not read as Mach-O. The symbol
// table is read only when asked for; one that cannot be read is an error of
// that call, not of the file. The reader keeps a reference to the source,
// which must outlive it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/execread.h"
#include "formats/stream.h"
#include "util/readerat.h"
#include "util/result.h"

namespace ravo::formats::macho {

inline constexpr uint32_t kLcSegment = 0x1, kLcSymtab = 0x2, kLcDysymtab = 0xB, kLcSegment64 = 0x19,
                          kLcCodeSignature = 0x1D;
inline constexpr uint32_t kMhObject = 1;
// Load commands of one file, in bytes, at most (real ones take a few KiB).
inline constexpr uint32_t kMaxCommandBytes = 16 << 20;
// Symbols read from one table at most.
inline constexpr uint64_t kMaxSymbols = uint64_t{1} << 24;
inline constexpr uint32_t kMaxSlices = 64;

struct LoadCommand {
  uint32_t cmd = 0;
  uint32_t offset = 0;  // from the start of the file
  uint32_t size = 0;
};

struct SectionHeader {
  std::string segname;
  std::string sectname;
  uint64_t addr = 0;
  uint64_t size = 0;
  uint32_t offset = 0;
  uint32_t flags = 0;
  uint32_t reserved1 = 0;  // first indirect symbol of a stub or pointer section
  uint32_t reserved2 = 0;  // stub size
  bool zeroFill() const;
};

struct Symtab {
  uint32_t symoff = 0, nsyms = 0, stroff = 0, strsize = 0;
};

struct Dysymtab {
  uint32_t ilocalsym = 0, nlocalsym = 0, iextdefsym = 0, nextdefsym = 0, iundefsym = 0, nundefsym = 0;
  uint32_t indirectsymoff = 0, nindirectsyms = 0;
};

struct Symbol {
  std::string name;
  uint8_t type = 0;
  uint8_t sect = 0;
  uint16_t desc = 0;
  uint64_t value = 0;
};

class MachOFile {
 public:
  // Reads the header and the load commands; an error when the source is not
  // a thin Mach-O file by the acceptance rules above.
  static Result<MachOFile> Parse(const ReaderAt& r);

  bool is64() const { return is64_; }
  bool bigEndian() const { return big_; }
  uint32_t cpu() const { return cpu_; }
  uint32_t filetype() const { return filetype_; }
  const std::vector<LoadCommand>& commands() const { return cmds_; }
  // Sections in load-command order.
  const std::vector<SectionHeader>& sections() const { return sections_; }
  const std::optional<Symtab>& symtab() const { return symtab_; }
  const std::optional<Dysymtab>& dysymtab() const { return dysymtab_; }

  // A section's file bytes (offset, size); a zero-fill section has none.
  StreamPtr Open(size_t index, RawBudget* budget) const;

  // The symbol table, in table order (names at most 4,096 bytes); an error
  // when there is none or it or its string table cannot be read.
  Result<std::vector<Symbol>> Symbols() const;

  // The symbol-table indices of the indirect symbol table; an error when it
  // cannot be read.
  Result<std::vector<uint32_t>> IndirectSymbols() const;

  // The imported names: for an object file, the external undefined
  // non-debugging symbols of value 0 (none, and no error, without a symbol
  // table); otherwise the dynamic symbol table command's undefined range of
  // the symbol table (an error without either command or with a range
  // outside the table).
  Result<std::vector<std::string>> ImportedSymbols() const;

  // The source the file was parsed from.
  const ReaderAt& source() const { return *r_; }

 private:
  // Symbols [first, first+count) of the symbol table, which must be there.
  Result<std::vector<Symbol>> symbolRange(uint32_t first, uint32_t count) const;

  const ReaderAt* r_ = nullptr;
  bool is64_ = false, big_ = false;
  uint32_t cpu_ = 0, filetype_ = 0;
  std::vector<LoadCommand> cmds_;
  std::vector<SectionHeader> sections_;
  std::optional<Symtab> symtab_;
  std::optional<Dysymtab> dysymtab_;
};

struct Slice {
  uint32_t cpu = 0;
  uint32_t subtype = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
};

// The slices of a universal file; an error when the magic is not one of the
// two, the count is not 1 to 64 or the records do not all fit.
Result<std::vector<Slice>> ParseUniversal(const ReaderAt& r);

// False when no slice of a universal file can be read as a thin file: none
// has room for a header and begins with a thin magic, the first things
// MachOFile::Parse asks of the slice (its offset and size taken as SliceAt
// takes them). A Java class file shares the universal magic and lists
// dozens of such slices; this answers for it without parsing each.
bool AnySliceMayBeThin(const ReaderAt& r, const std::vector<Slice>& slices);

// "Cpu386", "CpuAmd64", "CpuArm", "CpuArm64", "CpuPpc", "CpuPpc64", or the
// processor type in decimal.
std::string CpuName(uint32_t cpu);

}  // namespace ravo::formats::macho
