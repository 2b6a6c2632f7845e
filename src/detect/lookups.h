// Functions reached by name at run time. A program can call a function it
// never imports by asking the system loader for it: dlsym, dlvsym or
// GetProcAddress with the function's name as a constant string. The finders
// here follow, instruction by instruction, which register holds the address
// of a constant string, and when the code calls one of those lookup functions
// they read the string its name argument points to. The names found give
// powers exactly as imported names do (capsForImports).
//
// Covered: x86-64 code of ELF, Mach-O and PE (AMD64) files and i386 code of
// ELF files here; 32-bit ARM code of ELF files and AArch64 code of ELF,
// Mach-O and PE (ARM64) files through the finders of lookups_arm.h. A file
// that imports none of the lookup functions has no code read at all.
//
// Nothing is run or relocated: every address comes from the file's own
// section addresses. Bounds per file: code is walked in pieces of 4 MiB and
// at most twice the file's size in all (overlapping sections cannot make a
// small file walk as a huge one); at most 16,384 names are read, each from
// the first of at most 4,096 sections that holds its address. Nothing here reports an error: what cannot be read gives
// fewer names. Everything is per call, so the walk's workers call these at
// the same time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "detect/binary.h"
#include "detect/callsites.h"
#include "detect/disasm.h"
#include "util/readerat.h"

namespace ravo::formats::elf {
class ElfFile;
}
namespace ravo::formats::macho {
class MachOFile;
}

namespace ravo::detect {

// The run-time lookup functions, each with the position (from 1) of the
// argument that carries the looked-up name: "dlsym" 2, "dlvsym" 2,
// "GetProcAddress" 2. Built once, on the first call or at start-up.
const std::map<std::string, int, std::less<>>& lookupFuncs();

// Builds lookupFuncs: the start-up step calls it, so that no walk builds it.
void StartupLookupTables();

// The name argument's position when name, with one leading '_' dropped, is a
// lookup function (case counts); else 0.
int lookupArgPosition(std::string_view name);

// The longest name read at a held address, NUL included.
inline constexpr size_t kLookupNameRead = 128;

// Gives the imported function's name for an address (an import slot or a
// stub), or nullptr when there is none.
using AddrNames = std::function<const std::string*(uint64_t addr)>;
// Gives the imported function an x86 instruction at the given offset of the
// section reaches (other than through the forms the finder reads itself), or
// empty. Asked only for E8 and E9 in map 0 and for RIP-relative operands:
// no other instruction reaches a stub or a slot.
using CallNames = std::function<std::string(const x86Inst& in, uint64_t offset)>;
// Reads at most n bytes at a virtual address into out (fewer at the end of
// what holds it); false when nothing holds the address or it cannot be read.
using AddrBytes = std::function<bool(uint64_t addr, size_t n, std::string* out)>;

// The bytes of one code section as the finders walk it: the whole section
// in memory, or a range of a file read piece by piece, so that a 50 MB
// .text costs one piece of memory. Reads go forward; a read behind the
// current piece (a literal pool) is served from the file without moving it.
class SectionBytes {
 public:
  // Bytes held per piece when read from a file.
  static constexpr size_t kPiece = size_t{4} << 20;

  explicit SectionBytes(std::string_view whole) : whole_(true), size_(whole.size()), piece_(whole) {}
  // The section [off, off+size) of r, cut at r's end.
  SectionBytes(const ReaderAt& r, uint64_t off, uint64_t size);
  // The piece points into the object's own buffer.
  SectionBytes(const SectionBytes&) = delete;
  SectionBytes& operator=(const SectionBytes&) = delete;

  uint64_t size() const { return size_; }
  // At most n (<= 64) bytes at offset i, fewer at the end of the section or
  // where the file ends; empty past it or on a read error.
  std::string_view at(uint64_t i, size_t n);
  // The little-endian 32-bit word at offset i, when 4 bytes are there.
  std::optional<uint32_t> word(uint64_t i);

 private:
  bool whole_;
  const ReaderAt* r_ = nullptr;
  uint64_t off_ = 0;
  uint64_t size_ = 0;
  uint64_t start_ = 0;     // section offset of piece_
  std::string buf_;
  std::string_view piece_;
  std::string tmp_;
};

// The name at addr: the bytes before the first NUL among at most 128 read
// there, taken only when there is at least one and each is a full stop, a
// digit, '@', an ASCII letter or '_'. None otherwise (no NUL among the bytes
// read, another byte, nothing readable).
std::optional<std::string> readLookupName(const AddrBytes& bytes, uint64_t addr);

// x86-64 code: the names found in one section at address `addr`, sorted. A
// string's address is held by the register a RIP-relative LEA loaded it into
// (and by registers it is copied to) for 360 bytes; a call of a lookup
// function through its stub, its slot or a register loaded from its slot
// reads the string held by the name argument's register (RSI, or RDX with
// the Windows convention).
std::vector<std::string> findLookups(std::string_view code, uint64_t addr, bool windows, const AddrNames& slots,
                                     const CallNames& calls, const AddrBytes& bytes);

// i386 code of an ELF file: strings addressed from the GOT base in EBX
// (LEA r, [EBX + d]) or as absolute constants are tracked through PUSHes; a
// direct CALL of a lookup function's stub reads the pushed name argument.
// Every direct CALL forgets what was pushed and held. A PUSH of a byte
// immediate or of a memory operand counts as a push too, so that the name is
// never taken from a push further back.
std::vector<std::string> findLookups386(std::string_view code, uint64_t addr, uint64_t gotBase,
                                        const AddrNames& stubs, const AddrBytes& bytes);

// An i386 ELF file's GOT base: the static symbol "_GLOBAL_OFFSET_TABLE_", else
// the address of ".got.plt", else of ".got", else 0.
uint64_t gotBaseOf(const formats::elf::ElfFile& f);

// The bytes at a virtual address of an ELF file: from the first allocated
// section with file bytes whose address range holds it, to that section's
// end at most. A compressed section gives none: the loader maps no such
// bytes.
bool elfBytesAt(const formats::elf::ElfFile& f, const ReaderAt& r, uint64_t addr, size_t n, std::string* out);
// The same for a thin Mach-O file, from the first section of any segment
// that holds the address.
bool machoBytesAt(const formats::macho::MachOFile& f, const ReaderAt& r, uint64_t addr, size_t n, std::string* out);

// The names looked up in the code of one kind of file, in section order (a
// name found in two sections stands twice); nullopt when the file is not of
// the kind, its processor is not covered or it imports no lookup function.
std::optional<std::vector<std::string>> elfLookups(const ReaderAt& r);
std::optional<std::vector<std::string>> peLookups(const ReaderAt& r);
// Thin or universal: the slices' names united and sorted.
std::optional<std::vector<std::string>> machoLookups(const ReaderAt& r);
std::optional<std::vector<std::string>> machoSliceLookups(const formats::macho::MachOFile& f, const ReaderAt& r);

// CalledPowers and LookedUpPowers of one file together.
struct ExecCalls {
  CalledAnswer called;
  std::optional<std::vector<std::string>> lookedUp;
};
// The answers of CalledPowers and LookedUpPowers, exactly. An x86-64 or
// i386 ELF file is parsed once, its slot and stub maps built once, and each
// code section read and walked once for both; any other file is asked both
// ways apart. Never throws.
ExecCalls CallsAndLookups(const ReaderAt& r, int64_t size);

// ReadBinary's answer and, when it accepts the file, CallsAndLookups', exactly.
// An x86-64 or i386 ELF file is parsed once for both, and a code section of
// a file not held in memory is read once for its hash, its counts and its
// lookups. Never throws.
struct ExecFacts {
  BinaryAnswer binary;
  ExecCalls calls;  // empty when binary is not ok
};
// given, when set, holds hashes of section raw bytes as readParsedELF takes
// them (from HashWholeFile over the same bytes); the answer is the same.
ExecFacts ReadExecutable(const ReaderAt& r, int64_t size,
                         const std::vector<std::optional<SectionHash>>* given = nullptr);

// A file held whole in memory that is hashed and then read as an executable:
// an x86-64 or i386 ELF file is parsed once for both (HashWholeFile parses,
// ReadExecutable reads from that parse). It stays put: the parse refers to
// its reader.
class HeldExec {
 public:
  explicit HeldExec(std::string_view bytes);
  ~HeldExec();
  HeldExec(const HeldExec&) = delete;
  HeldExec& operator=(const HeldExec&) = delete;

 private:
  friend std::string HashWholeFile(HeldExec& h);
  friend ExecFacts ReadExecutable(const HeldExec& h);
  friend std::string HashWholeFile(std::string_view bytes, std::vector<std::optional<SectionHash>>* known);
  BytesAt r_;
  bool hashed_ = false;
  std::unique_ptr<formats::elf::ElfFile> f_;  // set when the bytes parse as x86 ELF
  std::vector<std::optional<SectionHash>> known_;
};

// HashWholeFile(bytes, &known) over the held bytes, keeping the parse and
// the section hashes for ReadExecutable(h).
std::string HashWholeFile(HeldExec& h);
// ReadExecutable(BytesAt(bytes), size, &known) with what HashWholeFile(h)
// kept (asked before it, the file is parsed here).
ExecFacts ReadExecutable(const HeldExec& h);

// The SHA-256 of a whole file held in memory, as Sha256Hex gives it. When
// the file is an x86-64 or i386 ELF file, the hashes of its sections' raw
// bytes that ReadExecutable would make are made in the same pass, into
// known (one slot per section; only sections that lie whole in the file,
// uncompressed and apart from the sections before them), each section's
// bytes going to both digests at once; else known is left empty.
std::string HashWholeFile(std::string_view bytes, std::vector<std::optional<SectionHash>>* known);

// ReadExecutable over a file too large to hold, fed its bytes as one read
// from its start passes them: an x86-64 or i386 ELF file whose code
// sections lie in header order without overlap has each section hashed and
// its code walked from those bytes, so nothing is read twice. Start reads
// only the headers and tables; nullptr when the file is not such a file.
class ExecStream {
 public:
  static std::unique_ptr<ExecStream> Start(const ReaderAt& r);
  ~ExecStream();
  ExecStream(const ExecStream&) = delete;
  ExecStream& operator=(const ExecStream&) = delete;
  // The file's bytes at offset off; the pieces come in order from 0, and
  // bytes past r's size are left alone by the readers. Every byte fed also
  // goes into the file's hash, in the order fed: a section's bytes go into
  // its own hash in the same pass.
  void Feed(uint64_t off, std::string_view bytes);
  // The SHA-256 of every byte fed, in the order fed, in hexadecimal; asked
  // once, after the last Feed.
  std::string FileHexFinal();
  // ReadExecutable(r, r.size())'s answer: from what was fed when all of the
  // file came in order and the walk kept no fault, else asked again whole.
  ExecFacts Finish();

  struct Impl;

 private:
  explicit ExecStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The powers of the names an ELF, Mach-O or PE file looks up at run time;
// nullopt when the file does not parse, its processor is not covered, it
// imports no lookup function, no name was found or no name gives a power.
std::optional<std::vector<std::string>> LookedUpPowers(const ReaderAt& r, int64_t size);

}  // namespace ravo::detect
