// Run-time lookups in whole files: ELF files of every covered processor, PE
// (AMD64, ARM64) and Mach-O (thin and universal) made by the real compilers
// and linkers, with the expected names from the C source; files that import
// no lookup function, whose code is then never read; and the per-file
// analysis, where a looked-up name is proof for a power the executable filter
// keeps only with proof.
#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/analysis.h"
#include "detect/codewalk.h"
#include "detect/lookups.h"
#include "exec_fixture.h"
#include "formats/elffile.h"
#include "inv/inventory.h"
#include "util/file.h"
#include "util/readerat.h"
#include "walk/walk.h"

namespace ravo::detect {

using namespace ravo::inv;
using namespace ravo::formats;
using namespace ravo::analysis;
using namespace ravo::walk;

namespace {

using namespace execfx;
using Names = std::vector<std::string>;

// Looks up three functions by constant name (one with a version, one with the
// default handle); it imports none of them.
constexpr const char* kElfSource = R"(#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
typedef int (*fn)(void);
int run(void *h) {
  fn a = (fn)dlsym(h, "execve");
  fn b = (fn)dlvsym(h, "SSL_read", "OPENSSL_3.0.0");
  fn c = (fn)dlsym(RTLD_DEFAULT, "connect");
  return (a ? a() : 0) + (b ? b() : 0) + (c ? c() : 0);
}
int main(void) { return run(NULL); }
)";

// Names the same functions, and a shell command the scanner takes for exec,
// as text; looks nothing up.
constexpr const char* kPlainSource = R"c(#include <stdio.h>
int main(void) { puts("execve"); puts("SSL_read"); puts("system(\"id\")"); return 0; }
)c";

// Windows: two names through GetProcAddress, own prototypes (no SDK).
constexpr const char* kPeSource = R"(typedef int (*fn)(void);
__declspec(dllimport) void* __stdcall LoadLibraryA(const char*);
__declspec(dllimport) fn __stdcall GetProcAddress(void*, const char*);
int start(void) {
  void* h = LoadLibraryA("kernel32.dll");
  fn a = GetProcAddress(h, "WinExec");
  fn b = GetProcAddress(h, "InternetOpenUrlA");
  return (a ? a() : 0) + (b ? b() : 0);
}
)";

// macOS: dlsym resolved when the program is loaded (no SDK here).
constexpr const char* kMachoSource = R"(extern void* dlsym(void*, const char*);
typedef int (*fn)(void);
int start(void) {
  fn a = (fn)dlsym((void*)-2, "execve");
  fn b = (fn)dlsym((void*)-2, "popen");
  return (a ? a() : 0) + (b ? b() : 0);
}
)";

std::optional<Names> lookups(const std::string& bytes) {
  BytesAt r(bytes);
  if (bytes.compare(0, 4, "\x7F" "ELF") == 0) return elfLookups(r);
  if (bytes.compare(0, 2, "MZ") == 0) return peLookups(r);
  return machoLookups(r);
}

std::optional<Names> powersOf(const std::string& bytes) {
  BytesAt r(bytes);
  return LookedUpPowers(r, static_cast<int64_t>(bytes.size()));
}

TEST(LookupFiles, ElfOfEveryCoveredProcessor) {
  if (!have("gcc")) GTEST_SKIP() << "gcc missing";
  TempDir d;
  d.write("lk.c", kElfSource);
  const std::vector<std::pair<const char*, const char*>> builds = {
      {"x86-64 PIE", "gcc -O2"},
      {"x86-64, no PLT", "gcc -O2 -fno-plt"},
      {"x86-64 by clang and lld", "clang-14 -O2 -fuse-ld=lld"},
      {"i386 PIC", "i686-linux-gnu-gcc -O2 -fPIC"},
      {"i386 -O0", "i686-linux-gnu-gcc -O0 -fPIE -pie"},
      {"i386 stripped: the GOT base from .got.plt", "i686-linux-gnu-gcc -O2 -fPIC -s"},
      {"AArch64", "aarch64-linux-gnu-gcc -O2"},
      {"ARM", "arm-linux-gnueabihf-gcc -O2 -marm"},
      {"Thumb", "arm-linux-gnueabihf-gcc -O2 -mthumb"},
  };
  for (const auto& [name, cc] : builds) {
    const std::string tool = std::string(cc).substr(0, std::string(cc).find(' '));
    if (!have(tool)) {
      ADD_FAILURE() << name << ": " << tool << " missing (scripts/install-deps --test)";
      continue;
    }
    sh(d.path(), std::string(cc) + " -o lk lk.c");
    const std::string bytes = d.read("lk");
    const auto names = lookups(bytes);
    ASSERT_TRUE(names) << name;
    EXPECT_EQ(*names, (Names{"SSL_read", "connect", "execve"})) << name;
    EXPECT_EQ(powersOf(bytes), Names{"exec"}) << name;
  }
}

// Records the byte ranges read.
class RecordingAt final : public ReaderAt {
 public:
  explicit RecordingAt(std::string_view b) : b_(b) {}
  int64_t size() const override { return b_.size(); }
  bool readAt(int64_t off, size_t n, std::string* out) const override {
    reads.emplace_back(off, n);
    return b_.readAt(off, n, out);
  }
  mutable std::vector<std::pair<int64_t, size_t>> reads;

 private:
  BytesAt b_;
};

TEST(LookupFiles, NoLookupImportedNoCodeRead) {
  if (!have("gcc")) GTEST_SKIP() << "gcc missing";
  TempDir d;
  d.write("p.c", kPlainSource);
  sh(d.path(), "gcc -O2 -o p p.c");
  const std::string bytes = d.read("p");
  RecordingAt r(bytes);
  EXPECT_EQ(LookedUpPowers(r, static_cast<int64_t>(bytes.size())), std::nullopt);
  BytesAt plain(bytes);
  auto f = elf::ElfFile::Parse(plain);
  ASSERT_TRUE(f);
  for (const auto& s : f->sections()) {
    if (s.name != ".text") continue;
    for (const auto& [off, n] : r.reads)
      EXPECT_TRUE(static_cast<uint64_t>(off) + n <= s.offset || static_cast<uint64_t>(off) >= s.offset + s.size)
          << "read " << n << " bytes at " << off << " inside .text";
  }
}

TEST(LookupFiles, NameAtTheEndOfItsSectionOrOutsideEverySection) {
  if (!have("gcc")) GTEST_SKIP() << "gcc missing";
  TempDir d;
  d.write("lk.c", kElfSource);
  sh(d.path(), "gcc -O2 -o lk lk.c");
  const std::string bytes = d.read("lk");
  BytesAt r(bytes);
  auto f = elf::ElfFile::Parse(r);
  ASSERT_TRUE(f);
  const elf::SectionHeader* ro = nullptr;
  const elf::SectionHeader* bss = nullptr;
  for (const auto& s : f->sections()) {
    if (s.name == ".rodata") ro = &s;
    if (s.name == ".bss") bss = &s;
  }
  ASSERT_TRUE(ro && bss);
  std::string out;
  ASSERT_TRUE(elfBytesAt(*f, r, ro->addr + ro->size - 3, 128, &out));
  EXPECT_EQ(out, bytes.substr(ro->offset + ro->size - 3, 3)) << "cut at the section's end";
  EXPECT_FALSE(elfBytesAt(*f, r, bss->addr, 128, &out)) << "no file bytes";
  EXPECT_FALSE(elfBytesAt(*f, r, 0xFFFFFFFFFFFF0000, 128, &out)) << "outside every section";
}

// Appends n copies of a section header to an ELF64 file's table: executable
// and allocated, each covering the whole file.
constexpr const char* kManySections = R"py(
import struct, sys
path, n = sys.argv[1], int(sys.argv[2])
b = bytearray(open(path, 'rb').read())
shoff, = struct.unpack_from('<Q', b, 0x28)
shentsize, shnum = struct.unpack_from('<HH', b, 0x3A)
table = b[shoff:shoff + shentsize * shnum]
extra = struct.pack('<IIQQQQIIQQ', 0, 1, 6, 0, 0, len(b), 0, 0, 16, 0)
while len(b) % 8: b.append(0)
newoff = len(b)
b += table + extra * n
struct.pack_into('<Q', b, 0x28, newoff)
struct.pack_into('<H', b, 0x3C, shnum + n)
open(path, 'wb').write(b)
)py";

TEST(LookupFiles, ThousandsOfSectionsOverTheWholeFileCostTwiceItsSize) {
  if (!have("gcc") || !have("python3")) GTEST_SKIP() << "gcc or python3 missing";
  TempDir d;
  d.write("lk.c", kElfSource);
  d.write("many.py", kManySections);
  sh(d.path(), "gcc -O2 -o lk lk.c && python3 many.py lk 60000");
  // Walked whole, the copies would be 60,000 walks of a 4 MB file; the
  // real .text comes first and still gives its names.
  const auto names = lookups(d.read("lk"));
  ASSERT_TRUE(names);
  EXPECT_EQ(std::set<std::string>(names->begin(), names->end()),
            (std::set<std::string>{"SSL_read", "connect", "execve"}));
}

// x86-64 code of more than one 4 MiB piece, read from a file piece by piece:
// registers keep what they hold across the piece boundary, an instruction
// may cross it, and the reach of a held address counts in section offsets.
// Alone in .text (-nostdlib), its offsets are the section's.
constexpr const char* kPiecesAsm = R"(  .text
  .globl run
run:
  .org 0x3FFE00, 0x90
  lea connect(%rip), %rcx
  .org 0x3FFF10, 0x90
  lea popen(%rip), %rsi
  .org 0x3FFFFC, 0x90
  lea execve(%rip), %rdx
  call dlsym@PLT
  mov %rdx, %rsi
  call dlsym@PLT
  mov %rcx, %rsi
  call dlsym@PLT
  ret
  .section .rodata
connect: .asciz "connect"
popen: .asciz "popen"
execve: .asciz "execve"
)";

TEST(LookupFiles, X86CodeAcrossPieces) {
  if (!have("gcc")) GTEST_SKIP() << "gcc missing";
  TempDir d;
  d.write("p.s", kPiecesAsm);
  sh(d.path(), "gcc -shared -nostdlib -o p.so p.s");
  const std::string bytes = d.read("p.so");
  // popen: its LEA 243 bytes before the first call, in the piece before;
  // execve: a LEA across the boundary, copied to RSI; connect: loaded 531
  // bytes before its call, past the reach.
  const Names want = {"execve", "popen"};
  RecordingAt file(bytes);
  EXPECT_EQ(elfLookups(file), want) << "read piece by piece";
  EXPECT_EQ(lookups(bytes), want) << "in memory";
}

// Asked together, exactly the answers asked apart: in memory and piece by
// piece from a file, on compiled programs with and without lookups, code
// across pieces, and the system's own programs.
// Compiled programs with and without lookups, code across pieces, and the
// system's own programs: name and bytes.
std::vector<std::pair<std::string, std::string>> compiledFiles(TempDir& d) {
  d.write("lk.c", kElfSource);
  d.write("plain.c", kPlainSource);
  d.write("p.s", kPiecesAsm);
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& [name, cmd] : std::vector<std::pair<std::string, std::string>>{
           {"pie", "gcc -O2 -o pie lk.c"},
           {"noplt", "gcc -O2 -fno-plt -o noplt lk.c"},
           {"plain", "gcc -O2 -o plain plain.c"},
           {"pieces", "gcc -shared -nostdlib -o pieces p.s"},
           {"i386", "i686-linux-gnu-gcc -O2 -fPIC -o i386 lk.c"},
           {"arm64", "aarch64-linux-gnu-gcc -O2 -o arm64 lk.c"}}) {
    if (!have(cmd.substr(0, cmd.find(' ')))) continue;
    sh(d.path(), cmd);
    files.emplace_back(name, d.read(name));
  }
  for (const char* sys : {"/usr/bin/openssl", "/usr/bin/ssh", "/usr/bin/curl"}) {
    auto f = File::OpenFollow(sys);
    if (!f) continue;
    std::string bytes;
    if (FileAt(*f, f->size()).readAt(0, static_cast<size_t>(f->size()), &bytes)) files.emplace_back(sys, bytes);
  }
  return files;
}

TEST(CallsAndLookups, SameAsAskedApart) {
  if (!have("gcc")) GTEST_SKIP() << "gcc missing";
  TempDir d;
  const auto files = compiledFiles(d);
  int counted = 0, looked = 0;
  for (const auto& [name, bytes] : files) {
    BytesAt mem(bytes);
    RecordingAt file(bytes);
    for (const ReaderAt* r : {static_cast<const ReaderAt*>(&mem), static_cast<const ReaderAt*>(&file)}) {
      const auto size = static_cast<int64_t>(bytes.size());
      const CalledAnswer called = CalledPowers(*r, size);
      const auto lookedUp = LookedUpPowers(*r, size);
      const ExecCalls both = CallsAndLookups(*r, size);
      EXPECT_EQ(both.called.powers, called.powers) << name;
      EXPECT_EQ(both.called.ok, called.ok) << name;
      EXPECT_EQ(both.called.partial, called.partial) << name;
      EXPECT_EQ(both.lookedUp, lookedUp) << name;
      counted += called.ok;
      looked += lookedUp.has_value();
    }
  }
  EXPECT_GT(counted, 0);
  EXPECT_GT(looked, 0);
}

// The section table of a 64-bit little-endian ELF file: each header's
// file offset, by section name.
std::vector<std::pair<std::string, size_t>> sectionHeaderOffsets(const std::string& bytes) {
  BytesAt r(bytes);
  auto f = elf::ElfFile::Parse(r);
  std::vector<std::pair<std::string, size_t>> out;
  if (!f || !f->is64()) return out;
  const size_t shoff = le64(bytes, 0x28);
  for (size_t i = 0; i < f->sections().size(); ++i) out.emplace_back(f->sections()[i].name, shoff + 64 * i);
  return out;
}

// The compiled files, and: compressed debug sections, the file's section
// bounds spent before its code (so the code's own read must not stand for
// its hash), a file that ends inside the code, files that are no ELF.
std::vector<std::pair<std::string, std::string>> executableCases(TempDir& d) {
  auto files = compiledFiles(d);
  d.write("dbg.c", kPlainSource);
  sh(d.path(), "gcc -O1 -g -Wl,--compress-debug-sections=zlib -o dbg dbg.c");
  files.emplace_back("compressed debug", d.read("dbg"));
  const std::string pie = d.read("pie");
  // Every note and the hash table before the code cover the whole file:
  // twice its size in raw bytes is spent before .text.
  std::string spent = pie;
  int widened = 0;
  for (const auto& [name, at] : sectionHeaderOffsets(pie)) {
    if (name.rfind(".note", 0) != 0 && name != ".interp" && name != ".gnu.hash") continue;
    for (int k = 0; k < 8; ++k) spent[at + 24 + k] = 0;  // offset 0
    const uint64_t size = spent.size();
    for (int k = 0; k < 8; ++k) spent[at + 32 + k] = static_cast<char>(size >> (8 * k));
    ++widened;
  }
  EXPECT_GE(widened, 3);
  files.emplace_back("bounds spent before the code", spent);
  for (const auto& [name, at] : sectionHeaderOffsets(pie)) {
    if (name != ".text") continue;
    const size_t textOff = le64(pie, at + 24);
    files.emplace_back("ends inside the code", pie.substr(0, textOff + 100));
  }
  files.emplace_back("text", std::string(kPlainSource));
  files.emplace_back("PE head", std::string("MZ") + std::string(200, '\0'));
  return files;
}

// Read together, exactly what ReadBinary and CallsAndLookups give, sections
// included, in memory and from a file; and the same in memory as from a file
// (sections and relocations held in memory are read where they lie).
TEST(ReadExecutable, SameAsReadAndAskedApart) {
  if (!have("gcc")) GTEST_SKIP() << "gcc missing";
  TempDir d;
  const auto files = executableCases(d);
  bool partialSeen = false;
  for (const auto& [name, bytes] : files) {
    BytesAt mem(bytes);
    RecordingAt file(bytes);
    if (auto fm = elf::ElfFile::Parse(mem)) {
      auto ff = elf::ElfFile::Parse(file);
      ASSERT_TRUE(ff) << name;
      EXPECT_EQ(gotSymbols(*fm), gotSymbols(*ff)) << name;
    }
    std::optional<ExecFacts> inMemory;
    for (const ReaderAt* r : {static_cast<const ReaderAt*>(&mem), static_cast<const ReaderAt*>(&file)}) {
      const auto size = static_cast<int64_t>(bytes.size());
      const BinaryAnswer bin = ReadBinary(*r, size);
      const ExecFacts got = ReadExecutable(*r, size);
      if (!inMemory) {
        inMemory = got;
      } else {
        EXPECT_EQ(bin.sections, inMemory->binary.sections) << name;
        EXPECT_EQ(bin.partial, inMemory->binary.partial) << name;
        EXPECT_EQ(got.calls.called.powers, inMemory->calls.called.powers) << name;
        EXPECT_EQ(got.calls.lookedUp, inMemory->calls.lookedUp) << name;
      }
      const std::string where = name + (r == &mem ? " in memory" : " from a file");
      EXPECT_EQ(got.binary.ok, bin.ok) << where;
      EXPECT_EQ(got.binary.sections, bin.sections) << where;
      EXPECT_EQ(got.binary.powers, bin.powers) << where;
      EXPECT_EQ(got.binary.partial, bin.partial) << where;
      partialSeen = partialSeen || !bin.partial.empty();
      if (!bin.ok) continue;
      const ExecCalls apart = CallsAndLookups(*r, size);
      EXPECT_EQ(got.calls.called.powers, apart.called.powers) << where;
      EXPECT_EQ(got.calls.called.ok, apart.called.ok) << where;
      EXPECT_EQ(got.calls.called.partial, apart.called.partial) << where;
      EXPECT_EQ(got.calls.lookedUp, apart.lookedUp) << where;
    }
  }
  EXPECT_TRUE(partialSeen);
}

void expectSameFacts(const ExecFacts& got, const ExecFacts& want, const std::string& where) {
  EXPECT_EQ(got.binary.ok, want.binary.ok) << where;
  EXPECT_EQ(got.binary.sections, want.binary.sections) << where;
  EXPECT_EQ(got.binary.powers, want.binary.powers) << where;
  EXPECT_EQ(got.binary.partial, want.binary.partial) << where;
  EXPECT_EQ(got.calls.called.powers, want.calls.called.powers) << where;
  EXPECT_EQ(got.calls.called.ok, want.calls.called.ok) << where;
  EXPECT_EQ(got.calls.called.partial, want.calls.called.partial) << where;
  EXPECT_EQ(got.calls.lookedUp, want.calls.lookedUp) << where;
}

// A file held whole and hashed in one pass with its sections: its hash is
// Sha256Hex's, and ReadExecutable given those section hashes answers as
// without them, for whole, cut short, damaged and non-ELF files alike.
TEST(ReadExecutable, SectionsHashedWithTheWholeFile) {
  if (!have("gcc")) GTEST_SKIP() << "gcc missing";
  TempDir d;
  int paired = 0;
  for (const auto& [name, bytes] : executableCases(d)) {
    std::vector<std::optional<SectionHash>> known;
    EXPECT_EQ(HashWholeFile(bytes, &known), Sha256Hex(bytes)) << name;
    paired += !known.empty();
    const BytesAt mem(bytes);
    const auto size = static_cast<int64_t>(bytes.size());
    expectSameFacts(ReadExecutable(mem, size, &known), ReadExecutable(mem, size), name);
  }
  EXPECT_GE(paired, 4);
}

// Fed the file as a read from its start passes it, in pieces of any size,
// ExecStream gives ReadExecutable's answer and reads no code again; fed
// short or with a gap, it asks again and still gives it.
TEST(ExecStream, FedAsReadGivesReadExecutable) {
  if (!have("gcc")) GTEST_SKIP() << "gcc missing";
  TempDir d;
  const auto files = executableCases(d);
  int followed = 0;
  for (const auto& [name, bytes] : files) {
    RecordingAt file(bytes);
    const ExecFacts want = ReadExecutable(file, static_cast<int64_t>(bytes.size()));
    BytesAt plain(bytes);
    auto parsed = elf::ElfFile::Parse(plain);
    for (const char* how : {"7", "4096", "262144", "whole", "short", "gap"}) {
      const std::string where = name + ", fed " + how;
      auto s = ExecStream::Start(file);
      if (!s) continue;
      followed += std::string_view(how) == "whole";
      file.reads.clear();
      const size_t piece = std::isdigit(static_cast<unsigned char>(how[0])) ? std::stoul(how) : bytes.size();
      const size_t end = std::string_view(how) == "short" ? bytes.size() - 1 : bytes.size();
      std::string fed;
      for (size_t at = 0; at < end; at += piece) {
        if (std::string_view(how) == "gap" && at == 0) continue;
        fed += std::string_view(bytes).substr(at, std::min(piece, end - at));
        s->Feed(at, std::string_view(bytes).substr(at, std::min(piece, end - at)));
      }
      const bool fedWhole = end == bytes.size() && std::string_view(how) != "gap";
      // Past the file's end, as a file that grew since.
      if (fedWhole) {
        s->Feed(bytes.size(), "grown");
        fed += "grown";
      }
      EXPECT_EQ(s->FileHexFinal(), Sha256Hex(fed)) << where;
      expectSameFacts(s->Finish(), want, where);
      if (!fedWhole || !parsed) continue;
      for (const auto& sec : parsed->sections()) {
        if (!elfCodeSection(sec)) continue;
        for (const auto& [off, n] : file.reads)
          EXPECT_TRUE(static_cast<uint64_t>(off) + n <= sec.offset || static_cast<uint64_t>(off) >= sec.offset + sec.size)
              << where << ": read " << n << " bytes at " << off << " inside " << sec.name;
      }
    }
  }
  EXPECT_GE(followed, 4);
}

TEST(LookupFiles, PortableExecutables) {
  TempDir d;
  d.write("w.c", kPeSource);
  d.write("k32.def", "LIBRARY kernel32.dll\nEXPORTS\nGetProcAddress\nLoadLibraryA\n");
  const Names want = {"InternetOpenUrlA", "WinExec"};
  if (have("x86_64-w64-mingw32-gcc")) {
    sh(d.path(), "x86_64-w64-mingw32-gcc -O2 -nostdlib -e start -o w64.exe w.c -lkernel32");
    EXPECT_EQ(lookups(d.read("w64.exe")), want) << "AMD64";
    EXPECT_EQ(powersOf(d.read("w64.exe")), (Names{"fetch", "exec"})) << "AMD64, in the import table's order";
  } else {
    ADD_FAILURE() << "x86_64-w64-mingw32-gcc missing";
  }
  if (have("i686-w64-mingw32-gcc")) {
    sh(d.path(), "i686-w64-mingw32-gcc -O2 -nostdlib -e _start -o w32.exe w.c -lkernel32");
    EXPECT_EQ(lookups(d.read("w32.exe")), std::nullopt) << "i386 PE is not read";
  }
  if (have("clang-14") && have("lld-link-14") && have("llvm-dlltool-14")) {
    sh(d.path(),
       "llvm-dlltool-14 -m arm64 -d k32.def -l k32.lib && "
       "clang-14 --target=aarch64-pc-windows-msvc -O2 -c -o wa64.obj w.c && "
       "lld-link-14 /entry:start /subsystem:console /nodefaultlib wa64.obj k32.lib /out:wa64.exe >/dev/null");
    EXPECT_EQ(lookups(d.read("wa64.exe")), want) << "ARM64";
  } else {
    ADD_FAILURE() << "clang-14, lld-link-14 or llvm-dlltool-14 missing";
  }
}

TEST(LookupFiles, MachOThinAndUniversal) {
  if (!have("clang-14") || !have("ld64.lld-14") || !have("llvm-lipo-14"))
    GTEST_SKIP() << "clang-14, lld-14 or llvm-14 missing";
  TempDir d;
  d.write("m.c", kMachoSource);
  const std::string link = " -O2 -fuse-ld=lld -nostdlib -Wl,-e,_start -Wl,-undefined,dynamic_lookup";
  sh(d.path(), "clang-14 -target x86_64-apple-macos11" + link + " -o x64 m.c");
  sh(d.path(), "clang-14 -target arm64-apple-macos11" + link + " -o a64 m.c");
  sh(d.path(), "llvm-lipo-14 -create x64 a64 -output fat");
  const Names want = {"execve", "popen"};
  EXPECT_EQ(lookups(d.read("x64")), want) << "x86-64";
  EXPECT_EQ(lookups(d.read("a64")), want) << "arm64";
  EXPECT_EQ(lookups(d.read("fat")), want) << "both slices find both names, listed once";
  EXPECT_EQ(powersOf(d.read("fat")), Names{"exec"});
  // A big-endian thin header is not read.
  std::string be = d.read("x64");
  be.replace(0, 4, "\xFE\xED\xFA\xCF");
  EXPECT_EQ(powersOf(be), std::nullopt);
}

TEST(LookupFiles, OtherProcessorsGiveNothing) {
  TempDir d;
  // No C library for these: own prototypes, no start files.
  d.write("lk.c", "extern void* dlsym(void*, const char*);\nvoid* run(void* h) { return dlsym(h, \"execve\"); }\n");
  int tried = 0;
  for (const char* cc : {"mips-linux-gnu-gcc", "mipsel-linux-gnu-gcc"}) {
    if (!have(cc)) continue;
    ++tried;
    sh(d.path(), std::string(cc) + " -O2 -shared -nostdlib -fPIC -o lk.so lk.c");
    EXPECT_EQ(powersOf(d.read("lk.so")), std::nullopt) << cc;
  }
  if (tried == 0) GTEST_SKIP() << "no MIPS compiler";
}

TEST(LookupFiles, LookedUpNameIsProofForTheExecutableFilter) {
  if (!have("gcc")) GTEST_SKIP() << "gcc missing";
  TempDir d;
  d.write("lk.c", kElfSource);
  d.write("p.c", kPlainSource);
  sh(d.path(), "mkdir -p t && gcc -O2 -o t/lookup lk.c && gcc -O2 -o t/plain p.c && tar -cf t.tar t");
  auto has = [](const Entry& e, const char* power) {
    return std::find(e.Caps.begin(), e.Caps.end(), power) != e.Caps.end();
  };
  // On disk.
  for (const auto& [rel, want] : std::vector<std::pair<std::string, bool>>{{"t/lookup", true}, {"t/plain", false}}) {
    Inventory inv;
    ASSERT_TRUE(addFile(inv, d.path(rel), rel, Options{}));
    ASSERT_EQ(inv.Entries.size(), 1u);
    EXPECT_EQ(has(inv.Entries[0], "exec"), want) << rel;
  }
  // As members of a tar file.
  Inventory inv;
  Options unpack;
  unpack.Unpack = true;
  ASSERT_TRUE(addFile(inv, d.path("t.tar"), "t.tar", unpack));
  int seen = 0;
  for (const auto& e : inv.Entries) {
    if (e.Path == "t/lookup") {
      EXPECT_TRUE(has(e, "exec")) << "member " << e.Path;
      ++seen;
    }
    if (e.Path == "t/plain") {
      EXPECT_FALSE(has(e, "exec")) << "member " << e.Path;
      ++seen;
    }
  }
  EXPECT_EQ(seen, 2);
}

}  // namespace
}  // namespace ravo::detect
