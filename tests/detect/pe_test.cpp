// PE32+ and PE32 files made by mingw-w64, read by our PE reader and by
// ReadBinary, compared with objdump; a copy signed by osslsigncode; the
// signature and hidden-code tests on hand-made headers.
#include <algorithm>
#include <regex>

#include "detect/hiddencode.h"
#include "detect/sign.h"
#include "exec_fixture.h"
#include "formats/pefile.h"

namespace ravo::detect {

using namespace ravo::inv;
using namespace ravo::formats;

namespace {

using namespace execfx;

constexpr const char* kProgram = R"(#include <windows.h>
#include <wininet.h>
int main(int argc, char** argv) {
  if (argc > 3) {
    InternetOpenA("x", 0, 0, 0, 0);
    WinExec(argv[1], 0);
  }
  return 0;
}
)";

class PeFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!have("x86_64-w64-mingw32-gcc") || !have("i686-w64-mingw32-gcc") || !have("objdump")) return;
    d_ = new TempDir;
    d_->write("w.c", kProgram);
    sh(d_->path(), "x86_64-w64-mingw32-gcc -O1 -o w64.exe w.c -lwininet");
    sh(d_->path(), "i686-w64-mingw32-gcc -O1 -o w32.exe w.c -lwininet");
  }
  static void TearDownTestSuite() {
    delete d_;
    d_ = nullptr;
  }
  void SetUp() override {
    if (!d_) GTEST_SKIP() << "mingw-w64 or objdump missing";
  }
  static TempDir* d_;
};
TempDir* PeFiles::d_ = nullptr;

// Section names in order from objdump -h.
std::vector<std::string> objdumpSections(const std::string& dir, const std::string& file) {
  std::vector<std::string> out;
  static const std::regex line(R"(^\s+\d+ (\S+)\s+[0-9a-f]+\s)");
  std::istringstream in(sh(dir, "objdump -h " + file));
  std::string l;
  while (std::getline(in, l)) {
    std::smatch m;
    if (std::regex_search(l, m, line)) out.push_back(m[1]);
  }
  return out;
}

// "name:dll" of every named import objdump -p lists, in its order.
std::vector<std::string> objdumpImports(const std::string& dir, const std::string& file) {
  std::vector<std::string> out;
  static const std::regex dll(R"(^\s*DLL Name: (\S+))");
  static const std::regex fn(R"(^\t[0-9a-f]+\t\s+\d+\s+(\S+))");
  std::istringstream in(sh(dir, "objdump -p " + file));
  std::string l, cur;
  while (std::getline(in, l)) {
    std::smatch m;
    if (std::regex_search(l, m, dll)) {
      cur = m[1];
    } else if (!cur.empty() && std::regex_search(l, m, fn)) {
      out.push_back(std::string(m[1]) + ":" + cur);
    } else if (l.find("The Function Table") != std::string::npos || l.find("Export") == 0) {
      cur.clear();
    }
  }
  return out;
}

TEST_F(PeFiles, SectionsAndImportsMatchObjdump) {
  for (const char* name : {"w64.exe", "w32.exe"}) {
    SCOPED_TRACE(name);
    const std::string bytes = d_->read(name);
    BytesAt src(bytes);
    auto p = pe::PeFile::Parse(src);
    ASSERT_TRUE(p) << p.error().what();
    EXPECT_EQ(p->is64(), std::string(name) == "w64.exe");
    std::vector<std::string> names;
    for (const auto& s : p->sections()) names.push_back(s.name);
    EXPECT_EQ(names, objdumpSections(d_->path(), name));
    std::vector<std::string> imports;
    ASSERT_TRUE(p->ImportedSymbols(&imports));
    EXPECT_EQ(imports, objdumpImports(d_->path(), name));

    const BinaryAnswer a = readBytes(bytes);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.partial, std::vector<std::string>{});
    // The C runtime imports VirtualProtect.
    EXPECT_EQ(a.powers, (std::vector<std::string>{"fetch", "exec", "decode-run"}));
    ASSERT_EQ(a.sections.size(), p->sections().size());
    for (const auto& s : p->sections()) {
      auto it = std::find_if(a.sections.begin(), a.sections.end(), [&](const Section& x) { return x.Name == s.name; });
      ASSERT_NE(it, a.sections.end()) << s.name;
      const std::string raw = s.pointerToRawData ? bytes.substr(s.pointerToRawData, s.sizeOfRawData) : "";
      EXPECT_EQ(it->SHA256, Sha256Hex(raw)) << s.name;
      EXPECT_EQ(it->Size, static_cast<int64_t>(raw.size())) << s.name;
    }
    EXPECT_FALSE(HiddenCode(src));
    EXPECT_FALSE(SignedFromFile(src));
  }
}

// A program that reads the clock imports SystemTimeToFileTime and
// SystemParametersInfoW: it runs no other program. One that calls system()
// does.
TEST_F(PeFiles, SystemNamesAreNotTheSystemFunction) {
  d_->write("clock.c", R"(#include <windows.h>
#include <stdlib.h>
int main(int argc, char** argv) {
  SYSTEMTIME st;
  FILETIME ft;
  GetSystemTime(&st);
  SystemTimeToFileTime(&st, &ft);
  SystemParametersInfoW(SPI_GETWORKAREA, 0, NULL, 0);
#ifdef RUNS
  if (argc > 3) return system(argv[1]);
#endif
  return argc > 4 ? (int)(size_t)argv[1] : (int)ft.dwLowDateTime;
}
)");
  sh(d_->path(), "x86_64-w64-mingw32-gcc -O1 -o clock-only.exe clock.c -luser32 && "
                 "x86_64-w64-mingw32-gcc -O1 -DRUNS -o clock.exe clock.c -luser32");
  const auto imports = objdumpImports(d_->path(), "clock-only.exe");
  for (const char* name : {"SystemTimeToFileTime:KERNEL32.dll", "SystemParametersInfoW:USER32.dll"})
    EXPECT_NE(std::find(imports.begin(), imports.end(), name), imports.end()) << name;
  // The C runtime imports VirtualProtect.
  EXPECT_EQ(readBytes(d_->read("clock-only.exe")).powers, (std::vector<std::string>{"decode-run"}));
  EXPECT_EQ(readBytes(d_->read("clock.exe")).powers, (std::vector<std::string>{"exec", "decode-run"}));
}

TEST_F(PeFiles, SignedCopyIsSignedAndStillReads) {
  if (!have("osslsigncode") || !have("openssl")) GTEST_SKIP() << "osslsigncode or openssl missing";
  sh(d_->path(),
     "openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 -subj /CN=t 2>/dev/null && "
     "osslsigncode sign -certs cert.pem -key key.pem -in w64.exe -out signed.exe >/dev/null && "
     "osslsigncode sign -certs cert.pem -key key.pem -in w32.exe -out signed32.exe >/dev/null");
  for (const char* name : {"signed.exe", "signed32.exe"}) {
    const std::string bytes = d_->read(name);
    BytesAt src(bytes);
    EXPECT_TRUE(SignedFromFile(src)) << name;
    const BinaryAnswer a = readBytes(bytes);
    EXPECT_TRUE(a.ok) << name;
    EXPECT_EQ(a.partial, std::vector<std::string>{}) << name;
  }
}

// A minimal PE header: MZ, e_lfanew, "PE\0\0", a file header and an optional
// header of the given magic with `dirs` data directories.
std::string peHeader(uint32_t lfanew, uint16_t magic, uint32_t dirs, uint32_t certSize) {
  std::string b(lfanew + 24 + 240 + 40, '\0');
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
  };
  b[0] = 'M';
  b[1] = 'Z';
  put32(60, lfanew);
  b.replace(lfanew, 4, std::string("PE\0\0", 4));
  const size_t opt = lfanew + 24;
  const size_t fixed = magic == 0x20B ? 112 : 96;
  b[lfanew + 20] = static_cast<char>(fixed + 8 * dirs);  // SizeOfOptionalHeader
  b[opt] = static_cast<char>(magic & 0xFF);
  b[opt + 1] = static_cast<char>(magic >> 8);
  put32(opt + fixed - 4, dirs);
  if (dirs > 4) put32(opt + fixed + 4 * 8 + 4, certSize);
  return b;
}

TEST(PeSigned, TheCertificateTableDecides) {
  struct Case {
    const char* name;
    std::string bytes;
    bool sig;
  } cases[] = {
      {"PE32+ with a certificate table", peHeader(64, 0x20B, 16, 100), true},
      {"PE32 with a certificate table", peHeader(64, 0x10B, 16, 100), true},
      {"PE32 with an empty certificate table", peHeader(64, 0x10B, 16, 0), false},
      {"PE32 with four directories", peHeader(64, 0x10B, 4, 100), false},
      {"header beyond byte 486", peHeader(488, 0x10B, 16, 100), false},
      {"unknown optional magic", peHeader(64, 0x107, 16, 100), false},
      {"too short", "MZ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SignedFromFile(BytesAt(c.bytes)), c.sig) << c.name;
}

TEST(HiddenCode, PeTheReaderRejects) {
  std::string good = peHeader(64, 0x20B, 16, 0);
  EXPECT_TRUE(looksLikePE(BytesAt(good)));
  EXPECT_FALSE(HiddenCode(BytesAt(good)));
  std::string badMagic = peHeader(64, 0x107, 16, 0);
  EXPECT_TRUE(HiddenCode(BytesAt(badMagic)));
  std::string noOffset = badMagic;
  noOffset[60] = 0;
  EXPECT_FALSE(looksLikePE(BytesAt(noOffset)));
  EXPECT_FALSE(HiddenCode(BytesAt(noOffset)));
}

}  // namespace
}  // namespace ravo::detect
