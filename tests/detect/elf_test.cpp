// ELF files made by gcc, g++ and objcopy, read by our reader and by
// ReadBinary, compared with readelf.
#include <algorithm>
#include <map>

#include "containers/registry.h"
#include "detect/caps.h"
#include "detect/hiddencode.h"
#include "exec_fixture.h"
#include "formats/elffile.h"

namespace ravo::detect {

using namespace ravo::inv;
using namespace ravo::formats;
using namespace ravo::containers;

namespace {

using namespace execfx;

// The program is compiled but not run, so the calls under argc > 5 serve to put socket, connect
// and execve among the imports. The 64 KiB array has no initial value and therefore lands in .bss,
// a NOBITS section with a size but no bytes in the file. Storing through argc and printing an
// element keeps the optimiser from dropping the array.
constexpr const char* kProgram = R"(#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <sys/socket.h>
#include <netinet/in.h>
static char big[1 << 16];
int main(int argc, char** argv) {
  if (argc > 5) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {0};
    connect(s, (struct sockaddr*)&a, sizeof a);
    execve(argv[1], argv, 0);
  }
  big[argc] = 1;
  printf("hi %d\n", big[1]);
  return 0;
}
)";

// The binaries are built once and shared by the tests below. A test that needs a damaged file
// changes its own string copy, so the files on disk stay good for the tests after it.
class ElfFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning here leaves d_ null, which SetUp reads as the sign to skip.
    if (!have("gcc") || !have("readelf")) return;
    d_ = new TempDir;
    d_->write("p.c", kProgram);
    // A shared object may leave names for its users' libraries to give.
    d_->write("lib.c",
              "#include <stdlib.h>\nint curl_easy_perform(void*);\n"
              "int run(const char* c) { curl_easy_perform(0); return system(c); }\n");
    // Templates and inline library code are emitted as COMDAT groups, so t.o holds several
    // sections named .group. The test of equal names needs at least two of them.
    d_->write("t.cpp",
              "#include <string>\n#include <vector>\ntemplate <class T> T twice(T x) { return x + x; }\n"
              "std::string f(std::vector<int> v) { return std::to_string(twice(v.size())) + twice(std::string(\"a\")); }\n");
    // -g adds the .debug_ sections that the compression test compares, and the dynamic link leaves
    // libc's functions as undefined symbols.
    sh(d_->path(), "gcc -O1 -g -fPIE -pie -o pie p.c");
    sh(d_->path(), "gcc -O1 -g -shared -fPIC -o lib.so lib.c");
    // A static link has no dynamic symbol table, which gives the case where imports cannot be
    // read.
    sh(d_->path(), "gcc -O1 -static -o static p.c");
    sh(d_->path(), "g++ -O1 -c -o t.o t.cpp");
    // This copies pie, so it has to follow the line that builds it. The two files then differ in
    // how the debug sections are stored, not in what they say.
    sh(d_->path(), "objcopy --compress-debug-sections=zlib pie pie-zlib");
  }
  // Deleting a null pointer does nothing, so this also works when the tools were missing.
  static void TearDownTestSuite() {
    delete d_;
    d_ = nullptr;
  }
  // A skip raised in SetUp keeps the test body from running, so no body dereferences a null d_.
  void SetUp() override {
    if (!d_) GTEST_SKIP() << "gcc or readelf missing";
  }
  // It is static because googletest makes a new fixture object for each test, while the folder has
  // to last for the whole suite.
  static TempDir* d_;
};
TempDir* ElfFiles::d_ = nullptr;

TEST_F(ElfFiles, SectionsAndImportsMatchReadelf) {
  for (const char* name : {"pie", "lib.so", "static", "t.o", "pie-zlib"}) {
    SCOPED_TRACE(name);
    const std::string bytes = d_->read(name);
    BytesAt src(bytes);
    auto f = elf::ElfFile::Parse(src);
    ASSERT_TRUE(f) << f.error().what();
    const auto peer = readelfSections(d_->path(), name);
    // This must be an ASSERT: the loop indexes both lists with the same i and would run past the
    // end of the shorter one.
    ASSERT_EQ(f->sections().size(), peer.size());
    for (size_t i = 0; i < peer.size(); ++i) {
      EXPECT_EQ(f->sections()[i].name, peer[i].name) << i;
      EXPECT_EQ(f->sections()[i].size, peer[i].size) << i;
      EXPECT_EQ(f->sections()[i].offset, peer[i].offset) << i;
      // NOBITS is the one type compared here, because it decides below whether a section may
      // appear in ReadBinary's answer.
      EXPECT_EQ(f->sections()[i].type == elf::kShtNobits, peer[i].type == "NOBITS") << i;
    }
    std::vector<std::string> imports;
    // The outcome is kept for the last check of the loop. The names are compared even after a
    // failed read, when readelf's list has to match whatever was collected.
    const bool read = static_cast<bool>(f->ImportedSymbols(&imports));
    EXPECT_EQ(imports, readelfImports(d_->path(), name));

    // ReadBinary: every section but NOBITS, the null one as no bytes, each
    // uncompressed one hashed over the bytes at readelf's offset.
    const BinaryAnswer a = readBytes(bytes);
    ASSERT_TRUE(a.ok);
    // Section names can repeat, as .group does in t.o, so a plain map would silently lose entries.
    std::multimap<std::string, Section> got;
    for (const auto& s : a.sections) got.emplace(s.Name, s);
    size_t want = 0;
    for (const auto& p : peer) {
      if (p.type == "NOBITS") {
        EXPECT_EQ(got.count(p.name), 0u) << p.name;
        continue;
      }
      // Counted before the next line can skip the section: compressed and equally named sections
      // still belong to the total, though their hashes are not compared here.
      ++want;
      // The C flag marks a compressed section, whose hash covers the decompressed bytes and so
      // cannot equal a hash of the file's bytes. A repeated name cannot be paired with one readelf
      // row.
      if (p.flags.find('C') != std::string::npos || got.count(p.name) != 1) continue;
      const Section& s = got.find(p.name)->second;
      EXPECT_EQ(s.SHA256, Sha256Hex(std::string_view(bytes).substr(p.offset, p.size))) << p.name;
      EXPECT_EQ(s.Size, static_cast<int64_t>(p.size)) << p.name;
    }
    EXPECT_EQ(a.sections.size(), want);
    // The null section has type NULL, not NOBITS, so it is listed under the empty name.
    ASSERT_TRUE(got.count(""));
    EXPECT_EQ(got.find("")->second.Size, 0);
    // Equal neighbours pass a sort check made with <; their order among themselves is tested in
    // EqualNamedSectionsKeepHeaderOrder.
    EXPECT_TRUE(std::is_sorted(a.sections.begin(), a.sections.end(),
                               [](const Section& x, const Section& y) { return x.Name < y.Name; }));
    // The marker and the direct read must tell the same story: a successful read means no marker,
    // a failed one means the marker is there.
    EXPECT_EQ(read, std::find(a.partial.begin(), a.partial.end(), "elf:imports") == a.partial.end());
  }
}

// In pie, execve gives exec while socket and connect give nothing. In lib.so, curl_easy_perform
// gives fetch and system gives exec. The vectors are compared whole, so the order of the powers
// counts too.
TEST_F(ElfFiles, ImportsGivePowersAndStaticFilesSayTheyHaveNone) {
  const BinaryAnswer pie = readBytes(d_->read("pie"));
  EXPECT_EQ(pie.partial, std::vector<std::string>{});
  EXPECT_EQ(pie.powers, std::vector<std::string>{"exec"});
  const BinaryAnswer lib = readBytes(d_->read("lib.so"));
  EXPECT_EQ(lib.powers, (std::vector<std::string>{"fetch", "exec"}));

  // No dynamic symbol table: sections, no powers, the marker.
  const BinaryAnswer st = readBytes(d_->read("static"));
  ASSERT_TRUE(st.ok);
  EXPECT_FALSE(st.sections.empty());
  EXPECT_TRUE(st.powers.empty());
  EXPECT_EQ(st.partial, std::vector<std::string>{"elf:imports"});
}

TEST_F(ElfFiles, CompressedSectionsHashAsTheirDecompressedBytes) {
  const BinaryAnswer plain = readBytes(d_->read("pie"));
  const BinaryAnswer zlib = readBytes(d_->read("pie-zlib"));
  ASSERT_TRUE(zlib.ok);
  EXPECT_EQ(zlib.partial, std::vector<std::string>{});
  // Counts the compared sections, so that a build without debug data fails below instead of
  // passing with nothing checked.
  size_t debug = 0;
  for (const auto& s : plain.sections) {
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    if (s.Name.str().rfind(".debug_", 0) != 0) continue;
    ++debug;
    auto it = std::find_if(zlib.sections.begin(), zlib.sections.end(), [&](const Section& z) { return z.Name == s.Name; });
    // The ASSERT stops the test before the next line could dereference end().
    ASSERT_NE(it, zlib.sections.end()) << s.Name;
    EXPECT_EQ(*it, s);
  }
  EXPECT_GT(debug, 2u);

  // zstd: decompressed when a decoder is registered, else the marker.
  if (std::system(("cd " + d_->path() + " && objcopy --compress-debug-sections=zstd pie pie-zstd 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "objcopy cannot write zstd sections";
  const BinaryAnswer zstd = readBytes(d_->read("pie-zstd"));
  ASSERT_TRUE(zstd.ok);
  StreamDecoder dec;
  // Only the return value matters here; it tells which of the two outcomes this build must show.
  if (decoderFor("zstd", &dec)) {
    EXPECT_EQ(zstd.sections, plain.sections);
    EXPECT_EQ(zstd.partial, std::vector<std::string>{});
  } else {
    EXPECT_EQ(zstd.partial, std::vector<std::string>{"elf:sections"});
  }
}

// The answer is sorted by name, so sections with one name keep their header order only if the sort
// leaves equal names as they were.
TEST_F(ElfFiles, EqualNamedSectionsKeepHeaderOrder) {
  const std::string bytes = d_->read("t.o");
  const auto peer = readelfSections(d_->path(), "t.o");
  std::vector<int64_t> want;
  for (const auto& p : peer)
    if (p.name == ".group") want.push_back(static_cast<int64_t>(p.size));
  // With fewer than two such sections there would be no order to test.
  ASSERT_GT(want.size(), 1u);
  std::vector<int64_t> got;
  std::vector<std::string> hashes;
  for (const auto& s : readBytes(bytes).sections)
    if (s.Name == ".group") got.push_back(s.Size), hashes.push_back(s.SHA256);
  EXPECT_EQ(got, want);
  // The same bytes give the same entry.
  std::vector<std::string> again;
  for (const auto& s : readBytes(bytes).sections)
    if (s.Name == ".group") again.push_back(s.SHA256);
  EXPECT_EQ(again, hashes);
}

// The section table's offset is the 8 bytes at 40; the entry count and the index of the name table
// are 2 bytes each at 60 and 62. The program headers are left alone. The file is still accepted,
// but its imports can no longer be read.
TEST_F(ElfFiles, ZeroedSectionTableLeavesNoSectionsAndNoImports) {
  std::string bytes = d_->read("pie");
  // e_shoff, e_shnum and e_shstrndx of a 64-bit little-endian header.
  std::fill(bytes.begin() + 40, bytes.begin() + 48, '\0');
  std::fill(bytes.begin() + 60, bytes.begin() + 64, '\0');
  const BinaryAnswer a = readBytes(bytes);
  ASSERT_TRUE(a.ok);
  EXPECT_TRUE(a.sections.empty());
  EXPECT_EQ(a.partial, std::vector<std::string>{"elf:imports"});
  // An executable or shared object hiding its sections is code-hidden; a
  // relocatable object without them is not.
  EXPECT_TRUE(HiddenCode(BytesAt(bytes)));
  // The untouched file is the control: it shows that the zeroed fields cause the answer above.
  EXPECT_FALSE(HiddenCode(BytesAt(d_->read("pie"))));
  std::string obj = d_->read("t.o");
  std::fill(obj.begin() + 40, obj.begin() + 48, '\0');
  std::fill(obj.begin() + 60, obj.begin() + 64, '\0');
  EXPECT_FALSE(HiddenCode(BytesAt(obj)));
}

TEST(CapsForImports, NamesAreNormalisedBeforeThePrefixTest) {
  const auto& table = importCapPrefixes();
  // Rows 0, 1 and 5 are indexed below, so a shorter table has to stop the test here.
  ASSERT_EQ(table.size(), 6u);
  const std::string p = table[1].names[0];  // an exec prefix
  std::string upper = p;
  // The cast is needed because toupper is undefined for negative values, which a plain char can
  // hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // One leading underscore, letter case, an @ suffix and a :library suffix do not hide a prefix. A
  // second underscore, a leading colon or another letter in front does.
  struct Case {
    std::string name;
    bool gives;
  } cases[] = {
      {p, true},
      {upper + ":kernel32.dll", true},
      {"_" + p, true},
      {"__" + p, false},
      {p + "@8", true},
      {":" + p, false},
      {"x" + p, false},
  };
  for (const auto& c : cases) {
    const auto got = capsForImports({c.name});
    EXPECT_EQ(got == std::vector<std::string>{table[1].cap}, c.gives) << c.name;
  }
  // Table order, each once.
  EXPECT_EQ(capsForImports({table[5].names[0], table[0].names[0], table[0].names[1], table[5].names[0]}),
            (std::vector<std::string>{table[0].cap, table[5].cap}));
}

// Real import names and the powers they mean. "system" is one function, not
// the start of every Windows name that begins with System nor of the Ada
// run-time's system__* names; the exec family is
// execv* and execl*; WinHttpConnection* manage proxy settings and fetch
// nothing.
TEST(CapsForImports, RealNamesGiveThePowersTheyMean) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    V powers;
  } cases[] = {
      {"system", {"exec"}},
      {"system@GLIBC_2.2.5", {"exec"}},
      {"SYSTEM:msvcrt.dll", {"exec"}},
      {"_system", {"exec"}},
      {"SystemTimeToFileTime", {}},
      {"SystemParametersInfoW:USER32.dll", {}},
      {"SystemFunction036", {}},
      {"GetSystemTime", {}},
      {"system__secondary_stack__ss_mark", {}},  // the Ada run-time's System package
      {"execv", {"exec"}},
      {"execve", {"exec"}},
      {"execvp@GLIBC_2.2.5", {"exec"}},
      {"execvpe", {"exec"}},
      {"execl", {"exec"}},
      {"execlp", {"exec"}},
      {"execle", {"exec"}},
      {"fexecve", {"exec"}},
      {"posix_spawnp", {"exec"}},
      {"popen", {"exec"}},
      {"_popen", {"exec"}},
      {"CreateProcessW:KERNEL32.dll", {"exec"}},
      {"ShellExecuteExW", {"exec"}},
      {"WinExec", {"exec"}},
      {"WinHttpConnect", {"fetch"}},
      {"WinHttpOpenRequest", {"fetch"}},
      {"WinHttpConnectionGetProxyInfo", {}},
      {"WinHttpConnectionSetPolicyEntries", {}},
      {"InternetOpenUrlW", {"fetch"}},
      {"chmod", {"permission"}},
      {"fchmodat", {"permission"}},
      {"setuid", {"permission"}},
      {"RegSetValueExW", {"persistence"}},
      {"VirtualProtect", {"decode-run"}},
      {"mprotect", {"decode-run"}},
      {"memcpy", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(capsForImports({c.name}), c.powers) << c.name;
}

// Counts by name turned into counts by power agree with capsForImports asked
// of each name alone, over every prefix of the table, its normalised forms,
// longer names and names that match nothing.
TEST(CapsForImports, CountsAddAsEachNameAlone) {
  std::map<std::string, int64_t> counts;
  // Each assignment gets a new weight, so a count credited to the wrong power changes the sums.
  int64_t k = 1;
  for (const auto& row : importCapPrefixes()) {
    for (const auto& p : row.names) {
      std::string upper = p;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // A first prefix "abc" would give abc, abcex, _ABC@4, xabc and abc:lib with weights 1 to 5.
      // A name made twice keeps its later weight, which is harmless because both sides read the
      // same map.
      for (const std::string& name : {p, p + "ex", "_" + upper + "@4", "x" + p, p + ":lib"}) counts[name] = k++;
    }
  }
  std::map<std::string, int64_t> want;
  for (const auto& [name, n] : counts)
    for (const auto& power : capsForImports({name})) want[power] += n;
  std::map<std::string, int64_t> got;
  addImportPowers(counts, got);
  EXPECT_EQ(got, want);
  // Two empty maps would also be equal, so this makes sure that some name gave a power.
  EXPECT_FALSE(want.empty());
}

}  // namespace
}  // namespace ravo::detect
