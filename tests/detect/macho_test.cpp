// Mach-O files made by clang-14 and ld64.lld-14 (x86-64, arm64 ad-hoc signed,
// an object file), a universal file from llvm-lipo-14, compared with
// llvm-objdump-14 and llvm-nm-14; and hand-built thin files for what the tools
// do not make: 32-bit, big-endian, zero-fill, a common symbol, a signature
// past 8,192 bytes.
#include <algorithm>
#include <regex>

#include "detect/caps.h"
#include "detect/lookups.h"
#include "detect/sign.h"
#include "exec_fixture.h"
#include "formats/machofile.h"

namespace ravo::detect {

using namespace ravo::inv;
using namespace ravo::formats;

namespace {

using namespace execfx;

constexpr const char* kProgram =
    "extern int execve(const char*, char* const*, char* const*);\n"
    "extern int socket(int, int, int);\n"
    "int common_counter;\n"
    "int start(int argc, char** argv) { if (argc > 3) execve(argv[0], argv, 0); common_counter++; return socket(2, 1, 0); }\n";

class MachOFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!have("clang-14") || !have("ld64.lld-14") || !have("llvm-lipo-14") || !have("llvm-objdump-14")) return;
    d_ = new TempDir;
    d_->write("m.c", kProgram);
    const std::string link = " -fuse-ld=lld -nostdlib -Wl,-e,_start -Wl,-undefined,dynamic_lookup";
    sh(d_->path(), "clang-14 -target x86_64-apple-macos11 -fcommon -c -o m.o m.c");
    sh(d_->path(), "clang-14 -target x86_64-apple-macos11" + link + " -o x64 m.c");
    sh(d_->path(), "clang-14 -target arm64-apple-macos11" + link + " -o a64 m.c");
    sh(d_->path(), "llvm-lipo-14 -create x64 a64 -output fat");
    sh(d_->path(), "llvm-lipo-14 -create a64 -output fat-arm");
  }
  static void TearDownTestSuite() {
    delete d_;
    d_ = nullptr;
  }
  void SetUp() override {
    if (!d_) GTEST_SKIP() << "clang-14, lld-14 or llvm-14 missing";
  }
  static TempDir* d_;
};
TempDir* MachOFiles::d_ = nullptr;

std::vector<std::string> objdumpSections(const std::string& dir, const std::string& file) {
  std::vector<std::string> out;
  static const std::regex line(R"(^\s*\d+ (\S+)\s+[0-9a-f]+ [0-9a-f]+)");
  std::istringstream in(sh(dir, "llvm-objdump-14 -h " + file));
  std::string l;
  while (std::getline(in, l)) {
    std::smatch m;
    if (std::regex_search(l, m, line)) out.push_back(m[1]);
  }
  return out;
}

TEST_F(MachOFiles, ThinFilesMatchLlvmObjdumpAndNm) {
  for (const char* name : {"x64", "a64", "m.o"}) {
    SCOPED_TRACE(name);
    const std::string bytes = d_->read(name);
    BytesAt src(bytes);
    auto m = macho::MachOFile::Parse(src);
    ASSERT_TRUE(m) << m.error().what();
    std::vector<std::string> names;
    for (const auto& s : m->sections()) names.push_back(s.sectname);
    EXPECT_EQ(names, objdumpSections(d_->path(), name));

    auto imports = m->ImportedSymbols();
    ASSERT_TRUE(imports);
    std::vector<std::string> got = *imports;
    std::sort(got.begin(), got.end());
    std::vector<std::string> want;
    std::istringstream in(sh(d_->path(), "llvm-nm-14 -u " + std::string(name)));
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) want.push_back(l);
    // A common symbol is not an import, though nm -u lists none anyway.
    EXPECT_EQ(got, want);
    EXPECT_EQ(std::count(got.begin(), got.end(), "_common_counter"), 0);

    const BinaryAnswer a = readBytes(bytes);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.powers, std::vector<std::string>{"exec"});
    EXPECT_EQ(a.partial, std::vector<std::string>{});
    ASSERT_EQ(a.sections.size(), m->sections().size());
    for (const auto& s : m->sections()) {
      auto it = std::find_if(a.sections.begin(), a.sections.end(),
                             [&](const Section& x) { return x.Name == s.segname + "," + s.sectname; });
      ASSERT_NE(it, a.sections.end()) << s.sectname;
      const std::string raw = s.zeroFill() ? "" : bytes.substr(s.offset, s.size);
      EXPECT_EQ(it->SHA256, Sha256Hex(raw)) << s.sectname;
    }
  }
  // lld signs arm64 output ad hoc, not x86-64.
  EXPECT_TRUE(SignedFromFile(BytesAt(d_->read("a64"))));
  EXPECT_FALSE(SignedFromFile(BytesAt(d_->read("x64"))));
}

TEST_F(MachOFiles, UniversalSlicesAreNamedByProcessor) {
  const BinaryAnswer fat = readBytes(d_->read("fat"));
  ASSERT_TRUE(fat.ok);
  EXPECT_EQ(fat.powers, std::vector<std::string>{"exec"});
  EXPECT_EQ(fat.partial, std::vector<std::string>{});
  const BinaryAnswer x = readBytes(d_->read("x64"));
  const BinaryAnswer a = readBytes(d_->read("a64"));
  std::vector<Section> want;
  for (auto s : x.sections) want.push_back(Section{"CpuAmd64," + s.Name.str(), s.SHA256, s.Size});
  for (auto s : a.sections) want.push_back(Section{"CpuArm64," + s.Name.str(), s.SHA256, s.Size});
  std::stable_sort(want.begin(), want.end(), [](const Section& p, const Section& q) { return p.Name < q.Name; });
  EXPECT_EQ(fat.sections, want);
  // Only the first slice (lipo puts x86-64 first) is asked about its signature.
  EXPECT_FALSE(SignedFromFile(BytesAt(d_->read("fat"))));
  EXPECT_TRUE(SignedFromFile(BytesAt(d_->read("fat-arm"))));
}

// ---- Hand-built thin files ---------------------------------------------------

struct Put {
  bool big;
  std::string b;
  void u8(uint8_t v) { b.push_back(static_cast<char>(v)); }
  void u16(uint16_t v) { n(v, 2); }
  void u32(uint32_t v) { n(v, 4); }
  void u64(uint64_t v) { n(v, 8); }
  void word(bool wide, uint64_t v) { wide ? u64(v) : u32(static_cast<uint32_t>(v)); }
  void name16(const std::string& s) { b += s + std::string(16 - s.size(), '\0'); }
  void n(uint64_t v, int k) {
    for (int i = 0; i < k; ++i) b.push_back(static_cast<char>(v >> (8 * (big ? k - 1 - i : i))));
  }
};

struct Sym {
  std::string name;
  uint8_t type;
  uint64_t value;
};

struct Thin {
  bool is64 = true;
  bool big = false;
  uint32_t filetype = 2;
  std::vector<std::pair<std::string, std::string>> sections;  // name, data ("" and zero fill: size 4096)
  bool zeroFill = false;                                      // the last section is zero fill
  std::vector<Sym> syms;
  uint32_t iundef = 0, nundef = 0;
  bool dysymtab = true;
  uint32_t padBeforeSignature = 0;  // a filler command before the code-signature command; 0: none
  bool signature = false;
};

std::string build(const Thin& t) {
  const size_t hsize = t.is64 ? 32 : 28, segHdr = t.is64 ? 72 : 56, secHdr = t.is64 ? 80 : 68;
  const uint32_t segSize = static_cast<uint32_t>(segHdr + secHdr * t.sections.size());
  uint32_t cmdBytes = segSize + 24 + (t.dysymtab ? 80 : 0);
  if (t.padBeforeSignature) cmdBytes += t.padBeforeSignature;
  if (t.signature) cmdBytes += 16;
  uint32_t ncmds = 2 + (t.dysymtab ? 1 : 0) + (t.padBeforeSignature ? 1 : 0) + (t.signature ? 1 : 0);
  uint64_t dataAt = hsize + cmdBytes;
  std::vector<uint64_t> offs;
  uint64_t at = dataAt;
  for (const auto& s : t.sections) {
    offs.push_back(at);
    at += s.second.size();
  }
  const uint64_t symAt = at;
  const size_t ent = t.is64 ? 16 : 12;
  const uint64_t strAt = symAt + ent * t.syms.size();
  std::string strs(1, '\0');
  std::vector<uint32_t> strx;
  for (const auto& s : t.syms) {
    strx.push_back(static_cast<uint32_t>(strs.size()));
    strs += s.name + '\0';
  }

  Put p{t.big, {}};
  p.u32(t.is64 ? 0xFEEDFACF : 0xFEEDFACE);
  p.u32(t.is64 ? 0x01000007 : 7);
  p.u32(3);
  p.u32(t.filetype);
  p.u32(ncmds);
  p.u32(cmdBytes);
  p.u32(0);
  if (t.is64) p.u32(0);
  p.u32(t.is64 ? 0x19 : 0x1);
  p.u32(segSize);
  p.name16("__TEXT");
  p.word(t.is64, 0);
  p.word(t.is64, 0);
  p.word(t.is64, 0);
  p.word(t.is64, 0);
  p.u32(7);
  p.u32(5);
  p.u32(static_cast<uint32_t>(t.sections.size()));
  p.u32(0);
  for (size_t i = 0; i < t.sections.size(); ++i) {
    const bool zf = t.zeroFill && i + 1 == t.sections.size();
    p.name16(t.sections[i].first);
    p.name16(zf ? "__DATA" : "__TEXT");
    p.word(t.is64, 0x1000 * i);
    p.word(t.is64, zf ? 4096 : t.sections[i].second.size());
    p.u32(zf ? 0 : static_cast<uint32_t>(offs[i]));
    p.u32(0);
    p.u32(0);
    p.u32(0);
    p.u32(zf ? 1 : 0);
    p.u32(0);
    p.u32(0);
    if (t.is64) p.u32(0);
  }
  p.u32(0x2);
  p.u32(24);
  p.u32(static_cast<uint32_t>(symAt));
  p.u32(static_cast<uint32_t>(t.syms.size()));
  p.u32(static_cast<uint32_t>(strAt));
  p.u32(static_cast<uint32_t>(strs.size()));
  if (t.dysymtab) {
    p.u32(0xB);
    p.u32(80);
    for (uint32_t v : {0u, 0u, 0u, 0u, t.iundef, t.nundef}) p.u32(v);
    for (int i = 0; i < 12; ++i) p.u32(0);
  }
  if (t.padBeforeSignature) {
    p.u32(0x26);  // a harmless command (function starts) stretched out
    p.u32(t.padBeforeSignature);
    p.b += std::string(t.padBeforeSignature - 8, '\0');
  }
  if (t.signature) {
    p.u32(0x1D);
    p.u32(16);
    p.u32(0);
    p.u32(64);
  }
  for (size_t i = 0; i < t.sections.size(); ++i) p.b += t.sections[i].second;
  for (size_t i = 0; i < t.syms.size(); ++i) {
    p.u32(strx[i]);
    p.u8(t.syms[i].type);
    p.u8(0);
    p.u16(0);
    p.word(t.is64, t.syms[i].value);
  }
  p.b += strs;
  return p.b;
}

TEST(MachOHandBuilt, ClassesByteOrdersZeroFillAndObjects) {
  const auto& exec = importCapPrefixes()[1];
  const std::string execName = "_" + exec.names[0];
  const std::vector<Sym> syms{{"_local", 0x0E, 0x10}, {execName, 0x01, 0}};
  for (bool is64 : {true, false}) {
    for (bool big : {false, true}) {
      SCOPED_TRACE(std::string(is64 ? "64" : "32") + (big ? " big" : " little"));
      Thin t;
      t.is64 = is64;
      t.big = big;
      t.sections = {{"__text", "code bytes"}, {"__bss", ""}};
      t.zeroFill = true;
      t.syms = syms;
      t.iundef = 1;
      t.nundef = 1;
      const std::string bytes = build(t);
      const BinaryAnswer a = readBytes(bytes);
      ASSERT_TRUE(a.ok);
      EXPECT_EQ(a.powers, std::vector<std::string>{exec.cap});
      EXPECT_EQ(a.partial, std::vector<std::string>{});
      ASSERT_EQ(a.sections.size(), 2u);
      EXPECT_EQ(a.sections[0], (Section{"__DATA,__bss", Sha256Hex(""), 0}));  // zero fill: no bytes
      EXPECT_EQ(a.sections[1], (Section{"__TEXT,__text", Sha256Hex("code bytes"), 10}));
    }
  }

  // An object file imports its external undefined symbols of value 0; a
  // common symbol (undefined with a size as its value) is not an import.
  Thin obj;
  obj.filetype = 1;
  obj.sections = {{"__text", "x"}};
  obj.syms = {{"_" + importCapPrefixes()[0].names[0], 0x01, 16}, {execName, 0x01, 0}, {"_dbg" + execName, 0x20, 0}};
  obj.dysymtab = false;
  EXPECT_EQ(readBytes(build(obj)).powers, std::vector<std::string>{exec.cap});

  // Not an object and no dynamic symbol table: the marker.
  Thin noDy = obj;
  noDy.filetype = 2;
  EXPECT_EQ(readBytes(build(noDy)).partial, std::vector<std::string>{"macho:imports"});
  // An undefined range outside the symbol table: the marker.
  Thin outside = noDy;
  outside.dysymtab = true;
  outside.iundef = 2;
  outside.nundef = 5;
  EXPECT_EQ(readBytes(build(outside)).partial, std::vector<std::string>{"macho:imports"});
}

TEST(MachOHandBuilt, SignatureOnlyWithinTheFirst8192Bytes) {
  Thin t;
  t.sections = {{"__text", "x"}};
  t.signature = true;
  EXPECT_TRUE(SignedFromFile(BytesAt(build(t))));
  t.padBeforeSignature = 8200;
  const std::string far = build(t);
  EXPECT_TRUE(readBytes(far).ok);
  EXPECT_FALSE(SignedFromFile(BytesAt(far)));
}

TEST(MachOHandBuilt, Universal64RecordsCarryA64BitOffset) {
  Thin t;
  t.sections = {{"__text", "x"}};
  t.signature = true;
  const std::string slice = build(t);
  // CA FE BA BF, one 32-byte record: cpu, subtype, offset (64-bit), size
  // (64-bit), align, reserved.
  Put h{true, {}};
  h.u32(0xCAFEBABF);
  h.u32(1);
  h.u32(0x01000007);
  h.u32(3);
  h.u64(4096);
  h.u64(slice.size());
  h.u32(12);
  h.u32(0);
  std::string fat = h.b;
  fat.resize(4096, '\0');
  fat += slice;
  EXPECT_TRUE(SignedFromFile(BytesAt(fat)));
  const BinaryAnswer a = readBytes(fat);
  ASSERT_TRUE(a.ok);
  ASSERT_EQ(a.sections.size(), 1u);
  EXPECT_EQ(a.sections[0], (Section{"CpuAmd64,__TEXT,__text", Sha256Hex("x"), 1}));
}


// A universal table whose slices point past the file, at bytes that are not
// a thin file, or at too few bytes for a header, beside (or without) one
// real slice: only the real slice is read, in either byte order and width,
// also when its stated size runs past the file's end. A Java class file,
// whose version fields read as a slice count, holds nothing.
TEST(MachOHandBuilt, UniversalTablesWithOnlySomeThinSlices) {
  const auto& exec = importCapPrefixes()[1];
  for (bool is64 : {true, false}) {
    for (bool big : {false, true}) {
      SCOPED_TRACE(std::string(is64 ? "64" : "32") + (big ? " big" : " little"));
      Thin t;
      t.is64 = is64;
      t.big = big;
      t.sections = {{"__text", "code"}};
      t.syms = {{"_" + exec.names[0], 0x01, 0}};
      t.iundef = 0;
      t.nundef = 1;
      const std::string thin = build(t);
      const std::string magic = thin.substr(0, 4);
      for (bool withThin : {true, false}) {
        Put h{true, {}};
        h.u32(0xCAFEBABE);
        h.u32(withThin ? 4 : 3);
        auto rec = [&](uint32_t cpu, uint32_t off, uint32_t size) {
          for (uint32_t v : {cpu, 0u, off, size, 0u}) h.u32(v);
        };
        rec(7, 1u << 30, 4096);          // past the end of the file
        rec(12, 1024, 64);               // zeros
        rec(18, 2048, 27);               // a magic, but no room for a header
        if (withThin) rec(0x01000007, 4096, 1u << 20);  // runs past the end
        std::string fat = h.b;
        fat.resize(2048, '\0');
        fat += magic + std::string(60, '\0');
        fat.resize(4096, '\0');
        if (withThin) fat += thin;
        const BinaryAnswer a = readBytes(fat);
        const auto calls = CallsAndLookups(BytesAt(fat), static_cast<int64_t>(fat.size()));
        if (!withThin) {
          EXPECT_FALSE(a.ok);
          EXPECT_FALSE(calls.called.ok);
          EXPECT_FALSE(calls.lookedUp);
          continue;
        }
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(a.powers, std::vector<std::string>{exec.cap});
        ASSERT_EQ(a.sections.size(), 1u);
        EXPECT_EQ(a.sections[0], (Section{"CpuAmd64,__TEXT,__text", Sha256Hex("code"), 4}));
        EXPECT_EQ(a.partial, std::vector<std::string>{"macho:sections"});
      }
    }
  }
  // CA FE BA BE, minor version 0, major version 52.
  std::string cls("\xCA\xFE\xBA\xBE\x00\x00\x00\x34", 8);
  for (int i = 0; i < 2000; ++i) cls.push_back(static_cast<char>(i * 37 + 11));
  EXPECT_FALSE(readBytes(cls).ok);
}

}  // namespace
}  // namespace ravo::detect
