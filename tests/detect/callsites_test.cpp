// Call-site counts: fixtures built by gcc, the Debian cross compilers, clang
// with lld, mingw, clang for Windows on ARM64 with lld-link, and clang with
// ld64.lld for Mach-O; the expected counts are the call sites of the source
// (checked against the disassembly when the fixture was designed). Hand-made
// code and files cover the edge cases and the hostile tables.
#include <map>
#include <string>

#include "exec_fixture.h"
#include "inv/detect/arm32.h"
#include "inv/detect/arm64.h"
#include "inv/detect/callsites.h"
#include "inv/detect/mips.h"
#include "inv/formats/elffile.h"
#include "inv/formats/machofile.h"
#include "inv/formats/pefile.h"

namespace ravo::inv {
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

}  // namespace
}  // namespace ravo::inv
