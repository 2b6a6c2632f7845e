// Call-site counts of imported functions. An executable that imports a
// function does not necessarily use it: CalledPowers counts, for each imported
// function of an ELF, PE or Mach-O file, the places in the file's code that
// call it (or jump to it, or load its slot), and turns those counts into
// counts per power through the import-prefix table.
//
// The method is the same for every format: a slot map (address of the
// pointer the loader fills, to the imported name), a stub map (address of a
// small stub that jumps through a slot, to the name), then a walk of the code
// sections counting each instruction that reaches a stub or a slot. Nothing is
// run or relocated; every address comes from the file's own section headers.
//
// Covered: ELF for x86-64, i386, 32-bit ARM (ARM and Thumb), AArch64 and MIPS
// (32/64-bit, either byte order); PE for i386, AMD64 and ARM64; Mach-O
// (64-bit little-endian, thin or universal) for x86-64 and arm64. Anything
// else gives no counts. x86 code is walked with decodeX86; ARM, AArch64 and
// MIPS code is matched word by word against fixed encodings.
//
// Bounds: code sections are walked in pieces of at most kCodePiece bytes, so
// a 50 MB .text costs no 50 MB buffer; relocation and import tables are read
// within the file's bytes; the PE import walk stops after kMaxImportSlots
// entries in all and says so. Every entry point turns a fault into "no
// counts"; none throws.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detect/disasm.h"
#include "util/readerat.h"

namespace ravo::formats::elf {
class ElfFile;
}
namespace ravo::formats::pe {
class PeFile;
}
namespace ravo::formats::macho {
class MachOFile;
}

namespace ravo::detect {

// Address of an import slot or stub to the imported function's name. A later
// entry for the same address replaces an earlier one.
using AddrMap = std::map<uint64_t, std::string>;
// Imported function name (or power) to a count; a name is entered only once
// it was counted.
using CallCounts = std::map<std::string, int64_t>;

// Bytes of a code section held at once by the walkers.
inline constexpr size_t kCodePiece = size_t{4} << 20;
// PE import entries walked per file at most, over all descriptors.
inline constexpr uint64_t kMaxImportSlots = uint64_t{1} << 20;

struct CalledAnswer {
  CallCounts powers;                 // power to call sites
  std::vector<std::string> partial;  // "pe:imports" when the import walk hit its bound
  bool ok = false;                   // at least one power counted
};

// The call-site counts per power of an ELF (by its magic), Mach-O (by its
// magic) or PE file. Not ok, with no powers, when the file does not parse as
// the format its magic names, its processor is not covered, nothing was
// counted, or no counted name gives a power. Never throws.
CalledAnswer CalledPowers(const ReaderAt& r, int64_t size);

// Magic tests on the first 4 bytes: 7F "ELF"; CA FE BA BE / CA FE BA BF
// (universal) or CE FA ED FE / CF FA ED FE (thin, little-endian).
bool isELF(const ReaderAt& r);
bool isMachO(const ReaderAt& r);

// ---- ELF --------------------------------------------------------------------

// One dynamic relocation that fills a slot.
struct Reloc {
  uint64_t off = 0;  // the slot's address
  std::string name;  // the symbol's name
};

// The GLOB_DAT and JUMP_SLOT relocations of every REL/RELA section, in section
// order, as a slot map (i386, x86-64, ARM, AArch64; empty for any other
// machine or when the dynamic symbols cannot be read).
AddrMap gotSymbols(const formats::elf::ElfFile& f);

// The kept relocations of one section (GLOB_DAT and JUMP_SLOT whose symbol is
// in the dynamic symbol table and named). dynsyms is the dynamic symbol
// table without its null entry.
std::vector<Reloc> readRelocs(const formats::elf::ElfFile& f, size_t section, const std::vector<std::string>& dynsyms);

// The PLT stubs (".plt", ".plt.got", ".plt.sec") that jump through a slot of
// the map, by machine: decoded x86-64 stubs, i386 stubs by their order, ARM
// and AArch64 stubs by their fixed encodings.
AddrMap elfStubs(const formats::elf::ElfFile& f, const AddrMap& slots);

// The call counts per imported name of an ELF file; nullopt when its machine
// or class is not covered or it has no slots.
std::optional<CallCounts> elfCallCounts(const formats::elf::ElfFile& f);
// MIPS: slots from the GOT and the MIPS dynamic tags.
std::optional<CallCounts> mipsCallCounts(const formats::elf::ElfFile& f);

// ---- Code scanners ----------------------------------------------------------
// Each walks one section's bytes at its address and adds to counts.

// x86-64: E8/E9 to a stub, FF /2 and FF /4 through a RIP-relative slot.
void countCalls(std::string_view code, uint64_t addr, const AddrMap& slots, const AddrMap& stubs, CallCounts& counts);
// i386: E8/E9 to a stub, FF /2 and FF /4 through an absolute slot address.
void count386Calls(std::string_view code, uint64_t addr, const AddrMap& slots, const AddrMap& stubs,
                   CallCounts& counts);
// 32-bit ARM: B/BL in ARM state, BL/BLX in Thumb state, to a stub.
void arm32Calls(std::string_view code, uint64_t addr, const AddrMap& stubs, CallCounts& counts);
// The target of a Thumb BL or BLX (immediate) from its two halfwords and the
// first one's address; nullopt when they are neither.
std::optional<uint64_t> thumbBranchTarget(uint16_t first, uint16_t second, uint64_t addr);
// AArch64: BL and B to a stub.
void arm64Calls(std::string_view code, uint64_t addr, const AddrMap& stubs, CallCounts& counts);
// MIPS: LW/LD t9, off(gp) from a GOT slot; words in the given byte order.
void mipsCalls(std::string_view code, uint64_t gp, bool bigEndian, const AddrMap& slots, CallCounts& counts);

// ---- PE -----------------------------------------------------------------------

// The call counts of a PE image (i386, AMD64, ARM64); nullopt when its machine
// is not covered or it imports nothing by name. *cut is set when the import
// walk stopped at kMaxImportSlots.
std::optional<CallCounts> peCallCounts(const formats::pe::PeFile& p, bool* cut = nullptr);

// The import slots (image base + address-table RVA + width × i) of the
// entries imported by name; empty without an import directory. *cut is set
// when the walk stopped at kMaxImportSlots entries.
AddrMap peImportSlots(const formats::pe::PeFile& p, uint64_t imageBase, bool* cut = nullptr);

// At most len bytes at an RVA, from the first section whose virtual range
// holds it, cut at the end of that section's raw data; nullopt when no section
// holds it, the offset lies past the raw data or the read fails. Reads only
// the bytes asked for.
std::optional<std::string> rvaBytes(const formats::pe::PeFile& p, uint32_t rva, uint32_t len);

// The imported name a decoded x86 instruction at offset off of a code section
// (bytes code, address addr) reaches: a use of a slot (not the JMP of a
// thunk), or an E8/E9 to a thunk that jumps through a slot; empty otherwise.
std::string peTarget(std::string_view code, uint64_t addr, const AddrMap& slots, bool is32, const x86Inst& in,
                     uint64_t off);

// x86 PE code: every instruction peTarget names.
void countPECalls(std::string_view code, uint64_t addr, const AddrMap& slots, CallCounts& counts, bool is32);

// ARM64 code (PE, and Mach-O with its pointer map): LDR Xt, [Xn, #imm]
// through a page the last ADRP into Xn gave, at a slot.
void arm64SlotUses(std::string_view code, uint64_t addr, const AddrMap& slots, CallCounts& counts);

// ---- Mach-O -------------------------------------------------------------------

struct MachoTables {
  AddrMap stubs;     // symbol stubs (section type 8)
  AddrMap pointers;  // lazy and non-lazy symbol pointers (types 6 and 7)
};

// The stub and pointer maps of a thin 64-bit little-endian Mach-O (empty
// without a symbol table, a dynamic symbol table or indirect symbols, or when
// its load commands pass 4,096 commands or 4,194,304 bytes).
MachoTables machoImportTables(const formats::macho::MachOFile& m);

// The call counts of a Mach-O file, thin or universal (for each name the
// largest count of any slice); nullopt when no slice was counted.
std::optional<CallCounts> machoCallCounts(const ReaderAt& r);

}  // namespace ravo::detect
