// Call-site counts: fixtures built by gcc, the Debian cross compilers, clang
// with lld, mingw, clang for Windows on ARM64 with lld-link, and clang with
// ld64.lld for Mach-O; the expected counts are the call sites of the source
// (checked against the disassembly when the fixture was designed). Hand-made
// code and files cover the edge cases and the hostile tables.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "detect/arm32.h"
#include "detect/arm64.h"
#include "detect/callsites.h"
#include "detect/codewalk.h"
#include "detect/mips.h"
#include "exec_fixture.h"
#include "formats/elffile.h"
#include "formats/machofile.h"
#include "formats/pefile.h"
#include "inv/inventory.h"
#include "walk/walk.h"

namespace ravo::detect {

using namespace ravo::inv;
using namespace ravo::formats;
using namespace ravo::walk;

namespace {

using namespace execfx;

// connect: three calls through the PLT (a.c) and one more (b.c, built with
// -fno-plt where the compiler takes it, so through the GOT); execve twice;
// dlsym once with a constant name.
constexpr const char* kA = R"(int connect(int, const void*, unsigned);
int execve(const char*, char* const*, char* const*);
void* dlsym(void*, const char*);
int plt1(void) { return connect(1, 0, 0) + 1; }
int plt2(void) { return connect(2, 0, 0) + 2; }
int plt3(void) { return connect(3, 0, 0) + 3; }
int run(void) { execve("/bin/sh", 0, 0); return execve("/bin/true", 0, 0) + 1; }
void* look(void) { return dlsym(0, "execve"); }
)";
constexpr const char* kB = R"(int connect(int, const void*, unsigned);
int got1(void) { return connect(4, 0, 0) + 4; }
)";

std::optional<CallCounts> elfCounts(const std::string& bytes) {
  BytesAt r(bytes);
  auto f = elf::ElfFile::Parse(r);
  if (!f) return std::nullopt;
  return elfCallCounts(*f);
}

struct Toolchain {
  const char* name;
  const char* compiler;
  const char* build;  // run in the fixture folder; makes lib.so
};

class ElfToolchains : public ::testing::TestWithParam<Toolchain> {};

TEST_P(ElfToolchains, CountsEveryCallSiteOfEachImport) {
  const Toolchain& t = GetParam();
  if (!have(t.compiler)) GTEST_SKIP() << t.compiler << " missing";
  TempDir d;
  d.write("a.c", kA);
  d.write("b.c", kB);
  sh(d.path(), t.build);
  const std::string bytes = d.read("lib.so");
  ASSERT_FALSE(bytes.empty()) << t.build;
  auto counts = elfCounts(bytes);
  ASSERT_TRUE(counts) << t.name;
  EXPECT_EQ((*counts)["connect"], 4) << t.name;
  EXPECT_EQ((*counts)["execve"], 2) << t.name;
  EXPECT_EQ((*counts)["dlsym"], 1) << t.name;
  CalledAnswer a = CalledPowers(BytesAt(bytes), static_cast<int64_t>(bytes.size()));
  ASSERT_TRUE(a.ok) << t.name;
  EXPECT_EQ(a.powers, (CallCounts{{"exec", 2}})) << t.name;
}

#define LIB "-O1 -fPIC -shared -nostdlib -o lib.so a.c b.c"
const Toolchain kToolchains[] = {
    {"gcc_plt_and_got", "gcc", "gcc -O1 -fPIC -c a.c && gcc -O1 -fPIC -fno-plt -c b.c && gcc -shared -nostdlib -o lib.so a.o b.o"},
    {"gcc_pie_bind_now", "gcc",
     "echo 'int plt1(void); int main(void) { return plt1(); }' > m.c && gcc -O1 -fPIE -c a.c && "
     "gcc -O1 -fPIE -fno-plt -c b.c && gcc -pie -Wl,-z,now -o lib.so m.c a.o b.o -ldl"},
    {"gcc_ibt_plt_sec", "gcc", "gcc -fcf-protection=full -Wl,-z,ibtplt " LIB},
    {"clang_lld", "clang-14", "clang-14 -fuse-ld=lld " LIB},
    {"i686", "i686-linux-gnu-gcc", "i686-linux-gnu-gcc " LIB},
    {"aarch64", "aarch64-linux-gnu-gcc", "aarch64-linux-gnu-gcc " LIB},
    {"arm", "arm-linux-gnueabihf-gcc", "arm-linux-gnueabihf-gcc -marm " LIB},
    {"thumb", "arm-linux-gnueabihf-gcc", "arm-linux-gnueabihf-gcc -mthumb " LIB},
    {"mips", "mips-linux-gnu-gcc", "mips-linux-gnu-gcc " LIB},
    {"mipsel", "mipsel-linux-gnu-gcc", "mipsel-linux-gnu-gcc " LIB},
    {"mips64el", "mips64el-linux-gnuabi64-gcc", "mips64el-linux-gnuabi64-gcc " LIB},
};
#undef LIB

INSTANTIATE_TEST_SUITE_P(Callsites, ElfToolchains, ::testing::ValuesIn(kToolchains),
                         [](const auto& info) { return std::string(info.param.name); });

// WinExec twice through its import slot (dllimport) and three times through
// the linker's import thunk.
constexpr const char* kSlotCalls = R"(__declspec(dllimport) unsigned __stdcall WinExec(const char*, unsigned);
unsigned slot1(void) { return WinExec("a", 0) + 1; }
unsigned slot2(void) { return WinExec("b", 0) + 2; }
)";
constexpr const char* kThunkCalls = R"(unsigned __stdcall WinExec(const char*, unsigned);
unsigned thunk1(void) { return WinExec("c", 0) + 3; }
unsigned thunk2(void) { return WinExec("d", 0) + 4; }
unsigned thunk3(void) { return WinExec("e", 0) + 5; }
int main(void) { return 0; }
)";

std::optional<CallCounts> peCounts(const std::string& bytes) {
  BytesAt r(bytes);
  auto p = pe::PeFile::Parse(r);
  if (!p) return std::nullopt;
  return peCallCounts(*p);
}

struct PeBuild {
  const char* name;
  const char* tool;
  const char* build;  // makes w.exe from w1.c and w2.c
  int64_t winexec;
};

class PeToolchains : public ::testing::TestWithParam<PeBuild> {};

TEST_P(PeToolchains, CountsSlotAndThunkCalls) {
  const PeBuild& t = GetParam();
  if (!have(t.tool)) GTEST_SKIP() << t.tool << " missing";
  TempDir d;
  d.write("w1.c", kSlotCalls);
  d.write("w2.c", kThunkCalls);
  d.write("k.def", "LIBRARY kernel32.dll\nEXPORTS\nWinExec\n");
  sh(d.path(), t.build);
  const std::string bytes = d.read("w.exe");
  auto counts = peCounts(bytes);
  ASSERT_TRUE(counts) << t.name;
  // The C runtime brings imports of its own (VirtualProtect among them).
  EXPECT_EQ((*counts)["WinExec"], t.winexec) << t.name;
  CalledAnswer a = CalledPowers(BytesAt(bytes), static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(a.powers["exec"], t.winexec) << t.name;
}

const PeBuild kPeBuilds[] = {
    // Two CALLs through the slot and three CALLs of the thunk; the thunk's
    // own JMP is not a call site.
    {"mingw64", "x86_64-w64-mingw32-gcc", "x86_64-w64-mingw32-gcc -O1 -o w.exe w1.c w2.c", 5},
    // The same with absolute slot addresses.
    {"mingw32", "i686-w64-mingw32-gcc", "i686-w64-mingw32-gcc -O1 -o w.exe w1.c w2.c", 5},
    // ARM64 counts the loads of the slot: one per dllimport call and the
    // thunk's own.
    {"arm64", "lld-link-14",
     "llvm-dlltool-14 -m arm64 -d k.def -l k.lib && "
     "clang-14 --target=aarch64-pc-windows-msvc -O1 -c w1.c w2.c && "
     "lld-link-14 /entry:main /subsystem:console /nodefaultlib /out:w.exe w1.o w2.o k.lib",
     3},
};

INSTANTIATE_TEST_SUITE_P(Callsites, PeToolchains, ::testing::ValuesIn(kPeBuilds),
                         [](const auto& info) { return std::string(info.param.name); });

class MachOCallSites : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!have("clang-14") || !have("ld64.lld-14") || !have("llvm-lipo-14")) return;
    d_ = new TempDir;
    d_->write("a.c", kA);
    d_->write("b.c", kB);
    // The arm64 slice calls execve three more times and system four times.
    d_->write("c.c",
              "int execve(const char*, char* const*, char* const*); int system(const char*);\n"
              "int more(void) { return execve(\"x\", 0, 0) + execve(\"y\", 0, 0) + execve(\"z\", 0, 0) +\n"
              "  system(\"1\") + system(\"2\") + system(\"3\") + system(\"4\"); }\n");
    for (std::string a : {"x86_64", "arm64"}) {
      const std::string objs = a == "arm64" ? "a.o b.o c.o" : "a.o b.o";
      sh(d_->path(), "clang-14 -target " + a + "-apple-macos11 -O1 -c a.c b.c c.c && ld64.lld-14 -arch " + a +
                         " -platform_version macos 11.0 11.0 -dylib -undefined dynamic_lookup -o " + a + ".dylib " +
                         objs);
    }
    sh(d_->path(), "llvm-lipo-14 -create x86_64.dylib arm64.dylib -output fat.dylib");
  }
  static void TearDownTestSuite() {
    delete d_;
    d_ = nullptr;
  }
  void SetUp() override {
    if (!d_) GTEST_SKIP() << "clang-14, ld64.lld-14 or llvm-lipo-14 missing";
  }
  static std::optional<CallCounts> counts(const std::string& file) {
    const std::string bytes = d_->read(file);
    return machoCallCounts(BytesAt(bytes));
  }
  static TempDir* d_;
};
TempDir* MachOCallSites::d_ = nullptr;

TEST_F(MachOCallSites, CountsStubCallsOfEachSlice) {
  // Each stub helper reaches dyld_stub_binder's pointer once.
  EXPECT_EQ(counts("x86_64.dylib"),
            (CallCounts{{"_connect", 4}, {"_dlsym", 1}, {"_execve", 2}, {"dyld_stub_binder", 1}}));
  EXPECT_EQ(counts("arm64.dylib"), (CallCounts{{"_connect", 4},
                                               {"_dlsym", 1},
                                               {"_execve", 5},
                                               {"_system", 4},
                                               {"dyld_stub_binder", 1}}));
}

TEST_F(MachOCallSites, UniversalKeepsTheLargestCountPerName) {
  EXPECT_EQ(counts("fat.dylib"), (CallCounts{{"_connect", 4},
                                             {"_dlsym", 1},
                                             {"_execve", 5},
                                             {"_system", 4},
                                             {"dyld_stub_binder", 1}}));
  const std::string bytes = d_->read("fat.dylib");
  CalledAnswer a = CalledPowers(BytesAt(bytes), static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(a.powers, (CallCounts{{"exec", 9}}));
}

// ---- Scanners on hand-written code --------------------------------------------

std::string bytesOf(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}
std::string le32s(uint32_t w) { return bytesOf({int(w & 0xFF), int(w >> 8 & 0xFF), int(w >> 16 & 0xFF), int(w >> 24)}); }
std::string be32s(uint32_t w) { return bytesOf({int(w >> 24), int(w >> 16 & 0xFF), int(w >> 8 & 0xFF), int(w & 0xFF)}); }

TEST(CallScanners, X86Table) {
  // Code at 0x1000; the stub of connect at 0x2000, its slot at 0x3000.
  const AddrMap stubs{{0x2000, "connect"}}, slots{{0x3000, "connect"}};
  struct Row {
    const char* name;
    std::string code;
    int64_t want;
  };
  // E8 at 0: after = 0x1005, so rel = 0x2000 - 0x1005 = 0xFFB.
  const Row rows[] = {
      {"call to the stub", bytesOf({0xE8, 0xFB, 0x0F, 0, 0}), 1},
      {"jmp to the stub", bytesOf({0xE9, 0xFB, 0x0F, 0, 0}), 1},
      // FF 15 at 0: after = 0x1006, disp = 0x3000 - 0x1006 = 0x1FFA.
      {"call through the slot", bytesOf({0xFF, 0x15, 0xFA, 0x1F, 0, 0}), 1},
      {"jmp through the slot", bytesOf({0xFF, 0x25, 0xFA, 0x1F, 0, 0}), 1},
      {"push through the slot is no call", bytesOf({0xFF, 0x35, 0xFA, 0x1F, 0, 0}), 0},
      {"address-size prefix: not RIP-relative", bytesOf({0x67, 0xFF, 0x15, 0xF9, 0x1F, 0, 0}), 0},
      // VZEROUPPER takes no ModRM: the call right after it is seen.
      {"call after vzeroupper", bytesOf({0xC5, 0xF8, 0x77, 0xE8, 0xF8, 0x0F, 0, 0}), 1},
      {"call after emms", bytesOf({0x0F, 0x77, 0xE8, 0xF9, 0x0F, 0, 0}), 1},
      {"call cut by the section's end", bytesOf({0xE8, 0xFB, 0x0F, 0}), 0},
  };
  for (const auto& r : rows) {
    CallCounts c;
    countCalls(r.code, 0x1000, slots, stubs, c);
    EXPECT_EQ(c["connect"], r.want) << r.name;
  }
}

// A slot or stub table finds by address what its map holds, whether it is
// packed at one pitch (a table by address), at a pitch with holes, at mixed
// pitches, or spread too thin for a table (a search).
TEST(CallScanners, StubRangeFindsWhatTheMapHolds) {
  struct Row {
    const char* name;
    std::vector<uint64_t> addrs;
  };
  const Row rows[] = {
      {"PLT at 16", {0x1020, 0x1030, 0x1040, 0x1050, 0x1060}},
      {"GOT at 8 with holes", {0x4000, 0x4008, 0x4020, 0x4028, 0x4060}},
      {"mixed pitches", {0x2000, 0x2004, 0x2010, 0x2011, 0x2030}},
      {"one entry", {0x7000}},
      {"spread thin", {0x1000, 0x5000, 0x100000, 0x100008, UINT64_MAX - 7}},
  };
  for (const auto& r : rows) {
    AddrMap m;
    for (size_t i = 0; i < r.addrs.size(); ++i) m[r.addrs[i]] = "f" + std::to_string(i);
    const StubRange range(m);
    std::vector<uint64_t> probes = {0, 1, UINT64_MAX, UINT64_MAX - 8};
    for (uint64_t a : r.addrs)
      for (uint64_t d = 0; d < 40; ++d) probes.insert(probes.end(), {a + d, a - d});
    for (uint64_t p : probes) {
      const auto it = m.find(p);
      const std::string* got = range.find(p);
      if (it == m.end()) {
        EXPECT_EQ(got, nullptr) << r.name << " at " << p;
      } else {
        ASSERT_NE(got, nullptr) << r.name << " at " << p;
        EXPECT_EQ(*got, it->second) << r.name << " at " << p;
      }
    }
  }
}

// Counts taken from a section's map sum as those copied from it, whichever
// map is the larger and whether names are shared or not.
TEST(CallScanners, CountsTakenSumAsCountsCopied) {
  const CallCounts none, few{{"dlsym", 2}, {"system", 1}},
      many{{"connect", 4}, {"dlsym", 3}, {"execve", 1}, {"fork", 7}, {"system", 5}}, apart{{"socket", 9}};
  for (const CallCounts* into : {&none, &few, &many, &apart}) {
    for (const CallCounts* from : {&none, &few, &many, &apart}) {
      CallCounts want = *into, got = *into, taken = *from;
      addCounts(want, *from);
      addCounts(got, std::move(taken));
      EXPECT_EQ(got, want) << into->size() << " + " << from->size();
    }
  }
}

TEST(CallScanners, I386UsesAbsoluteSlotsOnly) {
  const AddrMap slots{{0x3000, "execve"}}, stubs{{0x2000, "execve"}};
  CallCounts c;
  count386Calls(bytesOf({0xFF, 0x15, 0x00, 0x30, 0, 0}), 0x1000, slots, stubs, c);  // call [0x3000]
  count386Calls(bytesOf({0xFF, 0x93, 0x00, 0x30, 0, 0}), 0x1000, slots, stubs, c);  // call [ebx+0x3000]
  count386Calls(bytesOf({0xFF, 0x53, 0x10}), 0x1000, slots, stubs, c);              // call [ebx+0x10]
  // A call forwards across the top of the 32-bit space wraps: 0xFFFFF005 + 0x2FFB.
  count386Calls(bytesOf({0xE8, 0xFB, 0x2F, 0, 0}), 0xFFFFF000, slots, stubs, c);
  EXPECT_EQ(c["execve"], 2);
  // MOV EAX, [absolute] holds a 4-byte offset in i386 code (2 after 67):
  // the call behind it is still seen. 0x1000 + 5 + 2 + 5 + 0xFF4 = 0x2000.
  CallCounts m;
  count386Calls(bytesOf({0xA1, 8, 0, 0, 0, 0x0F, 0x0B, 0xE8, 0xF4, 0x0F, 0, 0}), 0x1000, slots, stubs, m);
  count386Calls(bytesOf({0x67, 0xA1, 8, 0, 0x0F, 0x0B, 0xE8, 0xF5, 0x0F, 0, 0}), 0x1000, slots, stubs, m);
  EXPECT_EQ(m["execve"], 2);
}

TEST(CallScanners, Arm32ArmAndThumb) {
  const AddrMap stubs{{0x2000, "system"}};
  auto armBranch = [](uint32_t cond, bool link, uint64_t at, uint64_t to) {
    const uint32_t imm = static_cast<uint32_t>((static_cast<int64_t>(to) - static_cast<int64_t>(at) - 8) >> 2) & 0xFFFFFF;
    return le32s(cond << 28 | (link ? 0x0B000000u : 0x0A000000u) | imm);
  };
  // Thumb BL from at to to: S, J1, J2 and the two 10/11-bit halves.
  auto thumbBl = [](uint64_t at, uint64_t to, bool blx) {
    const int64_t off = blx ? static_cast<int64_t>(to) - static_cast<int64_t>((at + 4) & ~uint64_t{3})
                            : static_cast<int64_t>(to) - static_cast<int64_t>(at + 4);
    const uint32_t v = static_cast<uint32_t>(off) & 0x1FFFFFF;
    const uint32_t s = v >> 24 & 1, i1 = v >> 23 & 1, i2 = v >> 22 & 1;
    const uint32_t j1 = (~i1 ^ s) & 1, j2 = (~i2 ^ s) & 1;
    const uint16_t hi = static_cast<uint16_t>(0xF000 | s << 10 | (v >> 12 & 0x3FF));
    const uint16_t lo = static_cast<uint16_t>((blx ? 0xC000 : 0xD000) | j1 << 13 | j2 << 11 | (v >> 1 & 0x7FF));
    return bytesOf({hi & 0xFF, hi >> 8, lo & 0xFF, lo >> 8});
  };
  struct Row {
    const char* name;
    std::string code;
    int64_t want;
  };
  const Row rows[] = {
      {"BL", armBranch(0xE, true, 0x1000, 0x2000), 1},
      {"B", armBranch(0xE, false, 0x1000, 0x2000), 1},
      {"BLNE", armBranch(0x1, true, 0x1000, 0x2000), 1},
      {"condition 1111 is no B or BL", armBranch(0xF, true, 0x1000, 0x2000), 0},
      {"BL elsewhere", armBranch(0xE, true, 0x1000, 0x2004), 0},
      {"Thumb BL", thumbBl(0x1000, 0x2000, false), 1},
      {"Thumb BL at a 2-aligned offset", bytesOf({0, 0xBF}) + thumbBl(0x1002, 0x2000, false), 1},
      {"Thumb BLX", bytesOf({0, 0xBF}) + thumbBl(0x1002, 0x2000, true), 1},
      {"two Thumb BLs back to back", thumbBl(0x1000, 0x2000, false) + thumbBl(0x1004, 0x2000, false), 2},
  };
  for (const auto& r : rows) {
    CallCounts c;
    arm32Calls(r.code, 0x1000, stubs, c);
    EXPECT_EQ(c["system"], r.want) << r.name;
  }
  EXPECT_EQ(thumbBranchTarget(0xBF00, 0xF800, 0x1000), std::nullopt);
}

TEST(CallScanners, Arm64BranchesAndSlotLoads) {
  const AddrMap stubs{{0x2000, "popen"}};
  CallCounts c;
  const uint32_t toStub = (0x2000 - 0x1000) / 4;
  arm64Calls(le32s(0x94000000 | toStub) + le32s(0x14000000 | (toStub - 1)) + le32s(0xD63F0200), 0x1000, stubs, c);
  EXPECT_EQ(c["popen"], 2);  // BL and B; BLR x16 is no stub call

  // ADRP x16 of the slot's page at 0x1000, many words, then LDR x16, [x16, #8];
  // an LDR through x17, which got no page, counts nothing.
  const AddrMap slots{{0x5008, "execve"}};
  std::string code = le32s(0x90000010 | (1u << 5));  // ADRP x16, 4 pages on: 0x5000
  for (int i = 0; i < 500; ++i) code += le32s(0xD503201F);  // NOP
  code += le32s(0xF9400000 | 1u << 10 | 16u << 5 | 16);      // LDR x16, [x16, #8]
  code += le32s(0xF9400000 | 1u << 10 | 17u << 5 | 16);      // LDR x16, [x17, #8]
  CallCounts s;
  arm64SlotUses(code, 0x1000, slots, s);
  EXPECT_EQ(s, (CallCounts{{"execve", 1}}));
}

TEST(CallScanners, MipsLoadsOfT9ThroughGp) {
  const AddrMap slots{{0x18010, "connect"}};  // gp 0x20000, offset -0x7FF0
  const uint32_t lw = 35u << 26 | 28u << 21 | 25u << 16 | 0x8010;
  const uint32_t ld = 55u << 26 | 28u << 21 | 25u << 16 | 0x8010;
  const uint32_t lwT8 = 35u << 26 | 28u << 21 | 24u << 16 | 0x8010;
  CallCounts be, le;
  mipsCalls(be32s(lw) + be32s(ld) + be32s(lwT8), 0x20000, true, slots, be);
  mipsCalls(le32s(lw) + be32s(lw), 0x20000, false, slots, le);
  EXPECT_EQ(be["connect"], 2);
  EXPECT_EQ(le["connect"], 1);
}

TEST(CallScanners, ArmStubBuilders) {
  // ADD ip, pc, #0, 12; ADD ip, ip, #16, 20 (0x10000); LDR pc, [ip, #0xF00]!
  // at 0x400: the slot is 0x400 + 8 + 0x10000 + 0xF00.
  const std::string arm = le32s(0xE28FC600) + le32s(0xE28CCA10) + le32s(0xE5BCFF00);
  AddrMap out;
  arm32Stubs(arm, 0x400, AddrMap{{0x400 + 8 + 0x10000 + 0xF00, "execl"}}, out);
  EXPECT_EQ(out, (AddrMap{{0x400, "execl"}}));
  EXPECT_EQ(armImmediate(0xE28CCA10), 0x10000u);

  // AArch64: a 16-byte stub ADRP x16; LDR x17, [x16, #24]; ADD; BR.
  // ADRP x16, 2 pages on (immlo): 0x3000.
  const std::string a64 = le32s(0xD0000010) + le32s(0xF9400000 | 3u << 10 | 16u << 5 | 17) +
                          le32s(0x91006210) + le32s(0xD61F0220);
  AddrMap out64;
  arm64Stubs(a64 + a64.substr(0, 8), 0x1000, AddrMap{{0x3018, "fork"}}, out64);
  EXPECT_EQ(out64, (AddrMap{{0x1000, "fork"}}));  // the cut second stub is not read
}

// The same code walked from memory and from a source that is read in pieces
// gives the same counts: nothing at a piece's edge is lost or counted twice.
class PieceReader final : public ReaderAt {
 public:
  explicit PieceReader(std::string_view b) : b_(b) {}
  int64_t size() const override { return static_cast<int64_t>(b_.size()); }
  bool readAt(int64_t off, size_t n, std::string* out) const override { return BytesAt(b_).readAt(off, n, out); }

 private:
  std::string_view b_;
};

TEST(CallScanners, PiecesCountAsTheWholeSection) {
  // Random bytes sprinkled with calls to the stubs, more than two pieces long.
  std::string code(2 * kCodePiece + 12345, '\0');
  uint64_t x = 88172645463325252ull;
  for (auto& ch : code) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    ch = static_cast<char>(x);
  }
  constexpr uint64_t kBase = 0x10000000, kStubs = 0x0FF00000;
  AddrMap stubs;
  for (uint64_t a = 0; a < 64; ++a) stubs[kStubs + a * 16] = a % 2 ? "connect" : "execve";
  // x86 calls at every 4099th byte, AArch64 BLs and ARM BLs at 4-aligned
  // offsets, around the first piece's end and beyond.
  for (size_t at = kCodePiece - 40; at < code.size() - 8; at += 4099) {
    const uint64_t to = kStubs + (at % 64) * 16;
    const auto rel = static_cast<uint32_t>(to - (kBase + at + 5));
    code.replace(at, 5, bytesOf({0xE8, int(rel & 0xFF), int(rel >> 8 & 0xFF), int(rel >> 16 & 0xFF), int(rel >> 24)}));
  }
  for (size_t at = kCodePiece - 64; at < code.size() - 8; at += 8196) {
    const uint64_t to = kStubs + (at / 4 % 64) * 16;
    const auto words = static_cast<uint32_t>((to - (kBase + at)) / 4);
    code.replace(at, 4, le32s(0x94000000 | (words & 0x3FFFFFF)));
    code.replace(at + 4, 4, le32s(0xEB000000 | (static_cast<uint32_t>((to - (kBase + at + 4 + 8)) / 4) & 0xFFFFFF)));
  }
  const AddrMap none;
  const StubRange slotR(none), stubR(stubs);
  for (const char* kind : {"x86", "arm32", "arm64"}) {
    CallCounts whole, pieces;
    auto scanInto = [&](CallCounts& c) -> PieceScan {
      return [&, kind](std::string_view b, uint64_t a, size_t from, size_t to) -> size_t {
        if (std::string_view(kind) == "x86") return x86CallsIn(b, a, from, to, slotR, stubR, c, false);
        if (std::string_view(kind) == "arm32") return arm32CallsIn(b, a, from, to, stubs, c);
        return arm64CallsIn(b, a, from, to, stubs, c);
      };
    };
    ASSERT_TRUE(WalkCode(BytesAt(code), 0, code.size(), kBase, 16, scanInto(whole)));
    ASSERT_TRUE(WalkCode(PieceReader(code), 0, code.size(), kBase, 16, scanInto(pieces)));
    EXPECT_FALSE(whole.empty()) << kind;
    EXPECT_EQ(whole, pieces) << kind;
  }
}

// Pushed a section's bytes in runs of any size, the walk's scan sees every
// start offset the walk from a file sees, with the same window and in the
// same order: sizes about a piece's length (the buffer full exactly at the
// end included), runs shorter and longer than a window, runs of mixed sizes,
// and a scan that goes on past the end it was given.
TEST(CodePush, SameStartsAsTheWalkFromAFile) {
  std::string code(2 * kCodePiece + 12345, '\0');
  uint64_t x = 88172645463325252ull;
  for (auto& ch : code) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    ch = static_cast<char>(x);
  }
  constexpr uint64_t kBase = 0x10000000;
  constexpr size_t kTail = 16;
  struct Start {
    uint64_t addr;
    size_t window;  // a hash of its bytes
    bool operator==(const Start&) const = default;
  };
  // A walker whose steps, 1 to 15 bytes, depend on the bytes, as a length
  // decoder's do.
  auto recorder = [](std::vector<Start>& starts) -> PieceScan {
    return [&starts](std::string_view b, uint64_t a, size_t from, size_t to) -> size_t {
      size_t pos = from;
      for (; pos < to; pos += 1 + static_cast<uint8_t>(b[pos]) % 15)
        starts.push_back(Start{a + pos, std::hash<std::string_view>{}(b.substr(pos, kTail))});
      return pos;
    };
  };
  const std::vector<std::vector<size_t>> runs = {
      {1}, {2 * kTail + 3}, {2 * kTail + 4}, {4093}, {size_t{1} << 18}, {999983}, {code.size()}, {5, 70000, 37, 4096}};
  for (const size_t size : {size_t{0}, size_t{1}, size_t{40}, size_t{4095}, size_t{5000}, kCodePiece - 1,
                            kCodePiece + kTail, kCodePiece + kTail + 1, code.size()}) {
    const std::string_view section = std::string_view(code).substr(0, size);
    std::vector<Start> read;
    ASSERT_TRUE(WalkCode(PieceReader(section), 0, size, kBase, kTail, recorder(read)));
    if (size > 0) {
      ASSERT_FALSE(read.empty());
    }
    for (const auto& run : runs) {
      std::vector<Start> pushed;
      {
        CodePush walk(kBase, kTail, recorder(pushed), size);
        size_t k = 0;
        for (size_t at = 0; at < size; at += run[k++ % run.size()])
          walk.Feed(section.substr(at, run[k % run.size()]));
        walk.Finish();
      }
      EXPECT_TRUE(pushed == read) << "section of " << size << " bytes fed " << run[0] << " at a time";
    }
  }
}

// ---- Hostile tables -------------------------------------------------------------

void put(std::string& b, size_t at, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// A PE32+ AMD64 image of one RWX section at RVA 0x1000 holding sec, with the
// import directory given.
std::string makePe(const std::string& sec, uint32_t importRva, uint32_t importSize) {
  std::string f(0x200, '\0');
  f[0] = 'M', f[1] = 'Z';
  put(f, 60, 64, 4);
  f.replace(64, 4, std::string("PE\0\0", 4));
  put(f, 68, 0x8664, 2);  // machine
  put(f, 70, 1, 2);       // sections
  put(f, 84, 240, 2);     // optional header size
  const size_t opt = 88;
  put(f, opt, 0x20B, 2);
  put(f, opt + 24, 0x140000000, 8);  // image base
  put(f, opt + 32, 0x1000, 4);
  put(f, opt + 36, 0x200, 4);
  put(f, opt + 56, 0x1000 + static_cast<uint32_t>(sec.size()), 4);
  put(f, opt + 60, 0x200, 4);
  put(f, opt + 108, 16, 4);
  put(f, opt + 112 + 8, importRva, 4);
  put(f, opt + 112 + 12, importSize, 4);
  const size_t st = opt + 240;
  f.replace(st, 5, ".text");
  put(f, st + 8, sec.size(), 4);   // virtual size
  put(f, st + 12, 0x1000, 4);      // virtual address
  put(f, st + 16, sec.size(), 4);  // raw size
  put(f, st + 20, 0x200, 4);       // raw offset
  put(f, st + 36, 0xE0000020, 4);  // code, execute, read, write
  return f + sec;
}

TEST(HostileTables, ThousandsOfDescriptorsOnOneTableStopAtTheBound) {
  // One lookup table of 4,096 entries naming WinExec, 3,000 descriptors all
  // pointing at it (12 million entries), and one CALL through the first slot.
  std::string sec(0x9000 + 3000 * 20 + 64, '\0');
  for (size_t i = 0; i < 4096; ++i) put(sec, i * 8, 0x9000 - 0x100 + 0x1000, 8);
  sec.replace(0x9000 - 0x100 + 2, 8, std::string("WinExec\0", 8));
  const size_t desc = 0x9000;
  for (size_t d = 0; d < 3000; ++d) {
    put(sec, desc + d * 20, 0x1000, 4);       // lookup table
    put(sec, desc + d * 20 + 16, 0x1000, 4);  // address table
  }
  const size_t code = desc + 3000 * 20 + 24;  // after the zero descriptor
  const uint64_t after = 0x1000 + code + 6;
  sec.replace(code, 2, bytesOf({0xFF, 0x15}));
  put(sec, code + 2, static_cast<uint32_t>(0x1000 - after), 4);
  const std::string pe = makePe(sec, 0x1000 + desc, 3000 * 20 + 20);
  BytesAt r(pe);
  auto p = pe::PeFile::Parse(r);
  ASSERT_TRUE(p);
  bool cut = false;
  const AddrMap slots = peImportSlots(*p, p->imageBase(), &cut);
  EXPECT_TRUE(cut);
  EXPECT_EQ(slots.size(), 4096u);
  CalledAnswer a = CalledPowers(r, static_cast<int64_t>(pe.size()));
  EXPECT_EQ(a.powers, (CallCounts{{"exec", 1}}));
  EXPECT_EQ(a.partial, std::vector<std::string>{"pe:imports"});
}

TEST(HostileTables, PeImportsOutsideEverySectionGiveNothing) {
  std::string sec(0x100, '\0');
  struct Row {
    const char* name;
    uint32_t rva, size;
  };
  const Row rows[] = {
      {"directory past every section", 0x50000, 40},
      {"directory at the top of the address space", 0xFFFFFFF0, 0xFFFFFFFF},
      {"no import directory", 0, 0},
  };
  for (const auto& row : rows) {
    const std::string pe = makePe(sec, row.rva, row.size);
    BytesAt r(pe);
    auto p = pe::PeFile::Parse(r);
    ASSERT_TRUE(p) << row.name;
    EXPECT_TRUE(peImportSlots(*p, p->imageBase()).empty()) << row.name;
    EXPECT_FALSE(CalledPowers(r, static_cast<int64_t>(pe.size())).ok) << row.name;
  }
  // rvaBytes gives what the section's raw data holds, never more.
  const std::string pe = makePe(sec, 0, 0);
  BytesAt r(pe);
  auto p = pe::PeFile::Parse(r);
  ASSERT_TRUE(p);
  EXPECT_EQ(rvaBytes(*p, 0x10F0, 0xFFFFFFFF)->size(), 0x10u);
  EXPECT_EQ(rvaBytes(*p, 0x1100, 1), std::nullopt);
}

// Section header field of a 64-bit little-endian ELF file.
size_t shField(const std::string& elfBytes, size_t index, size_t field) {
  uint64_t shoff = 0;
  for (int i = 7; i >= 0; --i) shoff = shoff << 8 | static_cast<uint8_t>(elfBytes[40 + i]);
  return static_cast<size_t>(shoff) + index * 64 + field;
}

class HostileElf : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!have("gcc")) return;
    d_ = new TempDir;
    d_->write("a.c", kA);
    d_->write("b.c", kB);
    sh(d_->path(), "gcc -O1 -fPIC -c a.c && gcc -O1 -fPIC -fno-plt -c b.c && gcc -shared -nostdlib -o lib.so a.o b.o");
    if (have("mips64el-linux-gnuabi64-gcc"))
      sh(d_->path(), "mips64el-linux-gnuabi64-gcc -O1 -fPIC -shared -nostdlib -o mips.so a.c b.c");
  }
  static void TearDownTestSuite() {
    delete d_;
    d_ = nullptr;
  }
  void SetUp() override {
    if (!d_) GTEST_SKIP() << "gcc missing";
  }
  static size_t sectionIndex(const std::string& bytes, const std::string& name) {
    BytesAt r(bytes);
    auto f = elf::ElfFile::Parse(r);
    for (size_t i = 0; f && i < f->sections().size(); ++i)
      if (f->sections()[i].name == name) return i;
    return 0;
  }
  static TempDir* d_;
};
TempDir* HostileElf::d_ = nullptr;

TEST_F(HostileElf, PltEntrySizes) {
  const std::string lib = d_->read("lib.so");
  const size_t plt = sectionIndex(lib, ".plt");
  ASSERT_NE(plt, 0u);
  struct Row {
    const char* name;
    uint64_t entsize;
    int64_t execve;
  };
  const Row rows[] = {{"entry size 0 reads 16-byte stubs", 0, 2},
                      {"entry size 4 reads 16-byte stubs", 4, 2},
                      {"huge entry size holds no whole stub", uint64_t{1} << 62, 0},
                      {"entry size 2^64-1", ~uint64_t{0}, 0}};
  for (const auto& row : rows) {
    std::string b = lib;
    put(b, shField(b, plt, 56), row.entsize, 8);
    auto counts = elfCounts(b);
    ASSERT_TRUE(counts) << row.name;
    EXPECT_EQ((*counts)["execve"], row.execve) << row.name;
  }
}

TEST_F(HostileElf, RelocationSymbolsPastTheTableNameNoSlot) {
  std::string b = d_->read("lib.so");
  for (const char* name : {".rela.plt", ".rela.dyn"}) {
    const size_t i = sectionIndex(b, name);
    if (i == 0) continue;
    BytesAt r(b);
    auto f = elf::ElfFile::Parse(r);
    const auto& s = f->sections()[i];
    for (uint64_t e = 0; e + 24 <= s.size; e += 24) put(b, s.offset + e + 12, 0xFFFFFFFF, 4);  // symbol index
  }
  EXPECT_EQ(elfCounts(b), std::nullopt);
}

// The slot map holds what the kept relocations say, read one by one in
// section order (a later one for the same slot replacing an earlier one),
// whatever order the table gives them in.
TEST_F(HostileElf, SlotsInAnyRelocationOrder) {
  const std::string lib = d_->read("lib.so");
  auto eachEntry = [&](std::string& b, auto&& fn) {
    for (const char* name : {".rela.plt", ".rela.dyn"}) {
      const size_t i = sectionIndex(b, name);
      if (i == 0) continue;
      BytesAt r(b);
      auto f = elf::ElfFile::Parse(r);
      fn(b, f->sections()[i].offset, f->sections()[i].size / 24);
    }
  };
  auto reversed = [&](std::string b) {
    eachEntry(b, [](std::string& b, uint64_t off, uint64_t n) {
      for (uint64_t k = 0; k < n / 2; ++k)
        std::swap_ranges(b.begin() + static_cast<ptrdiff_t>(off + 24 * k),
                         b.begin() + static_cast<ptrdiff_t>(off + 24 * k + 24),
                         b.begin() + static_cast<ptrdiff_t>(off + 24 * (n - 1 - k)));
    });
    return b;
  };
  auto refilled = [&](std::string b) {  // entry 1 fills entry 0's slot again
    eachEntry(b, [](std::string& b, uint64_t off, uint64_t n) {
      if (n >= 2) b.replace(off + 24, 8, b.substr(off, 8));
    });
    return b;
  };
  const std::pair<const char*, std::string> rows[] = {
      {"as linked", lib},
      {"entries reversed", reversed(lib)},
      {"a slot filled twice", refilled(lib)},
      {"reversed, a slot filled twice", refilled(reversed(lib))},
  };
  for (const auto& [name, b] : rows) {
    BytesAt r(b);
    auto f = elf::ElfFile::Parse(r);
    ASSERT_TRUE(f) << name;
    auto syms = f->DynamicSymbols();
    ASSERT_TRUE(syms) << name;
    std::vector<std::string> dynsyms;
    for (const auto& s : *syms) dynsyms.push_back(s.name);
    AddrMap want;
    for (size_t i = 0; i < f->sections().size(); ++i)
      for (const Reloc& rel : readRelocs(*f, i, dynsyms)) want[rel.off] = rel.name;
    EXPECT_GE(want.size(), 2u) << name;  // three slots as linked, one lost where one is filled twice
    EXPECT_EQ(gotSymbols(*f), want) << name;
  }
}

TEST_F(HostileElf, OverflowingMipsGotTags) {
  if (!have("mips64el-linux-gnuabi64-gcc")) GTEST_SKIP() << "mips64el cross compiler missing";
  const std::string lib = d_->read("mips.so");
  const size_t dyn = sectionIndex(lib, ".dynamic");
  ASSERT_NE(dyn, 0u);
  BytesAt r0(lib);
  auto f0 = elf::ElfFile::Parse(r0);
  const auto& s = f0->sections()[dyn];
  struct Row {
    const char* name;
    uint64_t local, gotsym, symtabno;
  };
  const Row rows[] = {
      {"local count at the top", ~uint64_t{0}, 1, 100},
      {"first global past the symbols", 5, ~uint64_t{0} - 1, ~uint64_t{0}},
      {"symbol count at the top", 2, 1, ~uint64_t{0}},
  };
  for (const auto& row : rows) {
    std::string b = lib;
    for (uint64_t e = 0; e + 16 <= s.size; e += 16) {
      uint64_t tag = 0;
      for (int i = 7; i >= 0; --i) tag = tag << 8 | static_cast<uint8_t>(b[s.offset + e + i]);
      if (tag == 0x7000000A) put(b, s.offset + e + 8, row.local, 8);
      if (tag == 0x70000013) put(b, s.offset + e + 8, row.gotsym, 8);
      if (tag == 0x70000011) put(b, s.offset + e + 8, row.symtabno, 8);
    }
    elfCounts(b);  // bounded, no fault; what it counts is not the point
  }
  // Without DT_MIPS_GOTSYM nothing is counted.
  std::string b = lib;
  for (uint64_t e = 0; e + 16 <= s.size; e += 16)
    if (static_cast<uint8_t>(b[s.offset + e]) == 0x13 && static_cast<uint8_t>(b[s.offset + e + 3]) == 0x70)
      put(b, s.offset + e, 0x7FFFFFFF, 8);
  EXPECT_EQ(elfCounts(b), std::nullopt);
}

TEST_F(HostileElf, UncoveredMachinesAndClasses) {
  const std::string lib = d_->read("lib.so");
  struct Row {
    const char* name;
    uint16_t machine;
  };
  // A 64-bit file claiming i386 or ARM, and a PowerPC file.
  for (const Row& row : {Row{"64-bit i386", 3}, Row{"64-bit ARM", 40}, Row{"PowerPC 64", 21}}) {
    std::string b = lib;
    put(b, 18, row.machine, 2);
    EXPECT_EQ(elfCounts(b), std::nullopt) << row.name;
    EXPECT_FALSE(CalledPowers(BytesAt(b), static_cast<int64_t>(b.size())).ok) << row.name;
  }
}

TEST(CalledPowersAnswer, CallsOfNamesWithoutPowerAreNoAnswer) {
  if (!have("gcc")) GTEST_SKIP() << "gcc missing";
  TempDir d;
  d.write("c.c", "int connect(int, const void*, unsigned);\nint f(void) { return connect(1, 0, 0); }\n");
  sh(d.path(), "gcc -O1 -fPIC -shared -nostdlib -o c.so c.c");
  const std::string b = d.read("c.so");
  EXPECT_EQ(elfCounts(b), (CallCounts{{"connect", 1}}));
  EXPECT_FALSE(CalledPowers(BytesAt(b), static_cast<int64_t>(b.size())).ok);
  EXPECT_FALSE(CalledPowers(BytesAt(""), 0).ok);
}

// End to end: the entry of a program that calls execve twice and system once
// records those call sites under exec, replacing the scanner's counts.
TEST(CalledPowersAnswer, InventoryEntryRecordsPerPowerCounts) {
  if (!have("gcc")) GTEST_SKIP() << "gcc missing";
  TempDir d;
  d.write("p.c",
          "#include <stdlib.h>\n#include <unistd.h>\n"
          "int main(int c, char** v) { if (c > 3) { execve(v[1], v, 0); execve(v[2], v, 0); } return system(v[0]); }\n");
  sh(d.path(), "gcc -O1 -o prog p.c");
  Inventory inv;
  ASSERT_TRUE(addFile(inv, d.path("prog"), "prog", Options{}));
  ASSERT_EQ(inv.Entries.size(), 1u);
  const Entry& e = inv.Entries[0];
  EXPECT_EQ(e.Counts, (std::map<std::string, int64_t>{{"exec", 3}}));
  EXPECT_NE(std::find(e.Caps.begin(), e.Caps.end(), "exec"), e.Caps.end());
}

}  // namespace
}  // namespace ravo::detect
