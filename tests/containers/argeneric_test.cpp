// Static libraries: GNU and BSD ar archives made by ar and llvm-ar, thin
// Mach-O objects from clang, universal files from llvm-lipo, and hand-made
// hostile headers.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "containers/argeneric.h"
#include "opener_fixture.h"

namespace ravo::containers {

using namespace ravo::inv;

namespace {

using namespace testfx;

// A 60-byte member header.
std::string arHeader(const std::string& name, const std::string& size) {
  // The widths add up to 16 + 12 + 6 + 6 + 8 + 10 = 58, and the two terminator bytes make 60. The
  // widths are minimums: a name over 16 characters or a size over 10 would lengthen the header and
  // shift all that follows.
  return fmt::format("{:<16}{:<12}{:<6}{:<6}{:<8}{:<10}`\n", name, "0", "0", "0", "644", size);
}
std::string arMember(const std::string& name, const std::string& data) {
  std::string s = arHeader(name, std::to_string(data.size())) + data;
  // Headers start on even offsets. The padding byte is not counted in the size field, so a member
  // of 3 bytes says 3 and takes 4.
  if (data.size() % 2) s += '\n';
  return s;
}

// Each call writes the same x.a, so the tests read a listing's members before they open the next
// bytes.
Result<Listing> openBytes(const TempDir& dir, const std::string& bytes) {
  dir.write("x.a", bytes);
  return arGenericOpen(openShared(dir.path("x.a")));
}

// The members of a library, as the peer tool lists and prints them.
std::map<std::string, std::string> peerContents(const TempDir& dir, const std::string& tool, const std::string& lib,
                                                const std::string& prefix = "") {
  // A map keeps one entry for each name and drops the order, so tests that care about order
  // compare names() as well. The prefix goes only on the key; the tool is still asked for the
  // plain name.
  std::map<std::string, std::string> out;
  for (const auto& n : lines(sh(dir.path(), tool + " t " + lib))) {
    out[prefix + n] = sh(dir.path(), tool + " p " + lib + " '" + n + "'");
  }
  return out;
}

// The data sizes are 13, 3 and 1001, all odd, so each member is followed by a padding byte. A
// reader that did not skip it would look for the next header one byte early.
TEST(ArGeneric, GnuLongNamesMatchAr) {
  TempDir dir;
  dir.write("a_member_with_a_rather_long_name.o", "first object\n");
  dir.write("short.o", "odd");
  dir.write("another_member_with_a_long_name.o", std::string(1001, 'x'));
  sh(dir.path(), "ar rcs lib.a a_member_with_a_rather_long_name.o short.o another_member_with_a_long_name.o");
  auto l = arGenericOpen(openShared(dir.path("lib.a")));
  ASSERT_TRUE(l) << l.error().what();
  EXPECT_EQ(names(l->Members), lines(sh(dir.path(), "ar t lib.a")));
  EXPECT_EQ(contents(l->Members), peerContents(dir, "ar", "lib.a"));
  EXPECT_TRUE(l->Stop.empty());
}

TEST(ArGeneric, BsdNamesAndSymbolTablesMatchLlvmAr) {
  if (!have("llvm-ar-14") || !have("clang-14")) GTEST_SKIP() << "llvm-ar-14 or clang-14 missing";
  TempDir dir;
  dir.write("a.c", "int first_function(void) { return 1; }\n");
  dir.write("b.c", "int second(void) { return 2; }\n");
  // The Apple target yields Mach-O objects, and the darwin format stores a long name at the front
  // of the member's data instead of in a shared table.
  sh(dir.path(), "clang-14 -target x86_64-apple-macos11 -c a.c -o a_member_with_a_long_name.o && "
                 "clang-14 -target x86_64-apple-macos11 -c b.c -o b.o && "
                 "llvm-ar-14 rcs --format=darwin lib.a a_member_with_a_long_name.o b.o");
  // The symbol table is there, under a BSD long name, and is no member.
  ASSERT_NE(dir.read("lib.a").find("__.SYMDEF"), std::string::npos);
  auto l = arGenericOpen(openShared(dir.path("lib.a")));
  ASSERT_TRUE(l) << l.error().what();
  EXPECT_EQ(names(l->Members), lines(sh(dir.path(), "llvm-ar-14 t lib.a")));
  EXPECT_EQ(contents(l->Members), peerContents(dir, "llvm-ar-14", "lib.a"));
  // The size field of a BSD long-named member counts the name bytes too, so Size has to be the
  // field less the name or it would exceed what can be read.
  for (const auto& m : l->Members) EXPECT_EQ(m.Size, static_cast<int64_t>(readMember(m).size())) << m.Name;
}

TEST(ArGeneric, ThinObjectsAndUniversalFiles) {
  if (!have("llvm-ar-14") || !have("clang-14") || !have("llvm-lipo-14")) GTEST_SKIP() << "llvm tools missing";
  TempDir dir;
  dir.write("a.c", "int f(void) { return 1; }\n");
  dir.write("b.c", "int g(void) { return 2; }\n");
  // Both libraries hold members with the same names, a.o and b.o, so only a slice prefix can tell
  // them apart in fat.a. The bare arm64 object is copied to thin.a to get an object with no
  // archive around it.
  sh(dir.path(),
     "for t in x86_64 arm64; do clang-14 -target $t-apple-macos11 -c a.c -o a-$t.o && "
     "clang-14 -target $t-apple-macos11 -c b.c -o b.o && mkdir -p $t && cp a-$t.o $t/a.o && cp b.o $t/b.o && "
     "(cd $t && llvm-ar-14 rcs --format=darwin ../lib-$t.a a.o b.o); done && "
     "llvm-lipo-14 -create lib-x86_64.a lib-arm64.a -output fat.a && cp a-arm64.o thin.a");

  // A thin object under a ".a" name is one member over the whole file.
  auto thin = arGenericOpen(openShared(dir.path("thin.a")));
  ASSERT_TRUE(thin) << thin.error().what();
  // There is no member header to take a name from, so the opener supplies a fixed one.
  ASSERT_EQ(names(thin->Members), std::vector<std::string>{"object.o"});
  EXPECT_EQ(readMember(thin->Members[0]), dir.read("thin.a"));
  EXPECT_EQ(thin->Members[0].Size, static_cast<int64_t>(dir.read("thin.a").size()));

  // Slices in the order of the universal header, as llvm-lipo reports them.
  const std::string info = sh(dir.path(), "llvm-lipo-14 -archs fat.a");
  const auto archs = lines(info.substr(0, info.find('\n')) + "\n");
  auto fat = arGenericOpen(openShared(dir.path("fat.a")));
  ASSERT_TRUE(fat) << fat.error().what();
  std::map<std::string, std::string> want;
  std::string words = archs.empty() ? "" : archs[0];
  int i = 0;
  // Walks the space-separated words while i counts slices. For "x86_64 arm64" the first turn cuts
  // at 6 and moves to 7, the second finds no space, cuts at 12 and moves to 13, which ends the
  // loop with i at 2. A trailing space adds no empty turn.
  for (size_t at = 0; at < words.size(); ++i) {
    size_t sp = words.find(' ', at);
    if (sp == std::string::npos) sp = words.size();
    const std::string arch = words.substr(at, sp - at);
    // Each slice is extracted to a plain library first, so that the peer tool can list it on its
    // own and the result can be compared under "arch-0/" or "arch-1/".
    sh(dir.path(), "llvm-lipo-14 fat.a -thin " + arch + " -output thin-" + arch + ".a");
    auto part = peerContents(dir, "llvm-ar-14", "thin-" + arch + ".a", fmt::format("arch-{}/", i));
    want.insert(part.begin(), part.end());
    at = sp + 1;
  }
  EXPECT_EQ(i, 2);
  EXPECT_EQ(contents(fat->Members), want);
  EXPECT_EQ(names(fat->Members),
            (std::vector<std::string>{"arch-0/a.o", "arch-0/b.o", "arch-1/a.o", "arch-1/b.o"}));
}

TEST(ArGeneric, NameForms) {
  TempDir dir;
  // GNU: symbol table, long-name table, a reference to offset 0, a short name.
  const std::string table = "a_long_member_name.o/\nother.o/\n";
  // The first table entry is 20 characters plus "/\n", so the second name starts at offset 22 and
  // "/22" refers to it. The symbol table and the name table take part in the parse but are not
  // listed.
  auto gnu = openBytes(dir, "!<arch>\n" + arMember("/", "symbols") + arMember("//", table) + arMember("/0", "LONG") +
                                arMember("/22", "OTHER") + arMember("short.o/", "S"));
  ASSERT_TRUE(gnu) << gnu.error().what();
  EXPECT_EQ(contents(gnu->Members), (std::map<std::string, std::string>{
                                        {"a_long_member_name.o", "LONG"}, {"other.o", "OTHER"}, {"short.o", "S"}}));
  // BSD: a symbol table under a long name, a 12-byte name before the data.
  auto bsd = openBytes(dir, "!<arch>\n" + arMember("#1/20", std::string("__.SYMDEF SORTED\0\0\0\0", 20) + "syms") +
                                arMember("#1/12", std::string("name.o\0\0\0\0\0\0", 12) + "DATA!"));
  ASSERT_TRUE(bsd) << bsd.error().what();
  ASSERT_EQ(names(bsd->Members), std::vector<std::string>{"name.o"});
  // The header says 17, which is 12 bytes of name and 5 of data; only the 5 count as the member.
  EXPECT_EQ(bsd->Members[0].Size, 5);
  EXPECT_EQ(readMember(bsd->Members[0]), "DATA!");
  // An empty archive lists nothing.
  auto empty = openBytes(dir, "!<arch>\n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Members.empty());

  // A name ends at its newline, and a slash or spaces before that are dropped. Offset 5 in the
  // third call lands on an entry that is only "/", and offset 3 in the fourth is the end of the
  // table; neither gives a name.
  EXPECT_EQ(arTableName("abc/\nx", 0), "abc");
  EXPECT_EQ(arTableName("abc  \n", 0), "abc");
  EXPECT_EQ(arTableName("abc/\n/\n", 5), std::nullopt);
  EXPECT_EQ(arTableName("abc", 3), std::nullopt);
}

TEST(ArGeneric, HostileHeadersFailTheWholeFile) {
  TempDir dir;
  const std::string magic = "!<arch>\n";
  std::string badTerm = arHeader("a.o", "2");
  // The terminator takes bytes 58 and 59 of the header, so this spoils its first byte and leaves
  // every field valid.
  badTerm[58] = '!';
  // Each input breaks one rule and keeps the others. Sixty-five slices need 8 + 65 * 20 = 1308
  // bytes, which are present, so the count itself is refused. One 32-bit slice may start at 28 at
  // the earliest, one 64-bit slice at 40. The 64-bit size is the largest there is: 40 plus it
  // wraps to 39, inside the 48-byte file, so a plain sum would let it through. Offsets in messages
  // point at the header: 8 is the first, and 70 is 8 + 60 + 2.
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"five bytes", "!<arc", "unexpected EOF"},
      {"no signature", "hello, this is not a library", "ar: unsupported or invalid archive header"},
      {"universal count 0", be32(0xCAFEBABE) + be32(0) + std::string(40, '\0'), "ar: invalid universal header"},
      {"universal count 65", be32(0xCAFEBABE) + be32(65) + std::string(2000, '\0'),
       "ar: invalid universal header"},
      {"universal table past the end", be32(0xCAFEBABE) + be32(2) + std::string(20, '\0'),
       "ar: invalid universal header"},
      {"slice inside the table", be32(0xCAFEBABE) + be32(1) + be32(7) + be32(3) + be32(8) + be32(8) + be32(0),
       "ar: universal slice is outside the file"},
      {"slice past the end", be32(0xCAFEBABE) + be32(1) + be32(7) + be32(3) + be32(28) + be32(100) + be32(0) + magic,
       "ar: universal slice is outside the file"},
      {"64-bit slice past the end",
       be32(0xCAFEBABF) + be32(1) + be32(7) + be32(3) + be64(40) + be64(~uint64_t{0}) + be64(0) + magic,
       "ar: universal slice is outside the file"},
      {"slice of junk", be32(0xCAFEBABE) + be32(1) + be32(7) + be32(3) + be32(28) + be32(8) + be32(0) + "junkjunk",
       "ar: unsupported or invalid archive header"},
      {"reference past the table", magic + arMember("//", "short/\n") + arMember("/40", "x"),
       "ar: unresolved name reference"},
      {"reference before a table", magic + arMember("/0", "x"), "ar: unresolved name reference"},
      {"reference far past the table", magic + arMember("//", "a/\n") + arMember("/999999999999999", "x"),
       "ar: unresolved name reference"},
      {"odd member without padding", magic + arHeader("a.o", "3") + "abc", "ar: truncated member header"},
      {"half a header", magic + arMember("a.o", "ab") + "a.o       ", "ar: truncated member header"},
      {"letter in the size", magic + arHeader("a.o", "12a") + std::string(12, 'x'), "ar: bad size field at offset 8"},
      {"negative size", magic + arMember("a.o", "ab") + arHeader("b.o", "-2") + "ab",
       "ar: bad size field at offset 70"},
      {"bad terminator", magic + badTerm + "ab", "ar: bad header terminator at offset 8"},
      {"member past the end", magic + arHeader("a.o", "100") + "ab", "ar: member exceeds archive slice"},
      {"BSD name too long", magic + arHeader("#1/5000", "6000") + std::string(6000, 'n'),
       "ar: bad BSD name length at offset 8"},
      {"BSD name past its member", magic + arMember("#1/8", "abcd"), "ar: bad BSD name length at offset 8"},
      {"BSD length not a number", magic + arMember("#1/x", "abcd"), "ar: bad BSD name length at offset 8"},
  };
  for (const auto& c : cases) {
    auto l = openBytes(dir, c.bytes);
    // Good members ahead of the fault do not save the listing: the "b.o" case has a sound a.o
    // first and still gives only an error.
    ASSERT_FALSE(l) << c.what;
    EXPECT_EQ(l.error().what(), c.error) << c.what;
  }
}

TEST(ArGeneric, LimitsOnTablesAndHeaders) {
  TempDir dir;
  // A name table over 64 MiB, backed by a sparse file.
  dir.write("big.a", "!<arch>\n" + arHeader("//", std::to_string((64 << 20) + 2)));
  // The file must really be as long as the header claims, 8 + 60 + 67108866 bytes. Otherwise the
  // open could fail because the member runs past the end, and the table limit would not be tested.
  ASSERT_EQ(truncate(dir.path("big.a").c_str(), 8 + 60 + (64 << 20) + 2), 0);
  auto big = arGenericOpen(openShared(dir.path("big.a")));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().what(), "ar: name table too large");

  // 1,000,000 headers are read; one more fails the file.
  const std::string empty = arHeader("/", "0");
  std::string many = "!<arch>\n";
  many.reserve(8 + 60 * (kArMaxHeaders + 1));
  // An empty "/" entry is a bare 60-byte header and yields no member, so the limit has to count
  // headers read and not members listed.
  for (int64_t i = 0; i < kArMaxHeaders; ++i) many += empty;
  auto at = openBytes(dir, many);
  ASSERT_TRUE(at) << at.error().what();
  // One header beyond the limit is the smallest input that must fail, so the pair fixes the
  // boundary from both sides.
  auto over = openBytes(dir, many + empty);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().what(), "ar: too many members");
}

}  // namespace
}  // namespace ravo::containers
