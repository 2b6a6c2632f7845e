/*
 * Checks the path helpers and ASCII lowering, mostly through tables of inputs and expected
 * results. Paths are treated as bytes with "/" as the one separator, so backslashes and invalid
 * UTF-8 must come through unchanged. The exception is absPath, whose expected values come from
 * running realpath in the test's own working directory.
 */
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "util/ascii.h"
#include "util/paths.h"

namespace ravo {
namespace {

struct Case {
  std::string_view in;
  std::string_view want;
};

// A ".." removes the name before it, stays when a relative path has none left, and vanishes at the
// root. In "a/b/../../../c" the first two cancel b and a and the third remains, giving "../c",
// while "/../a/" gives "/a".
TEST(Paths, CleanPathFoldsLexically) {
  static constexpr Case kCases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"/", "/"},
      {"//", "/"},
      {"/..", "/"},
      {"/../a/", "/a"},
      {"..", ".."},
      {"../..", "../.."},
      {"a/..", "."},
      {"a/../..", ".."},
      {"a/b/../../../c", "../c"},
      {"a//b/./c/", "a/b/c"},
      {"/a/b/..", "/a"},
      {"...", "..."},
      {"a/.b/..c", "a/.b/..c"},
      {"a\\..\\b", "a\\..\\b"},  // "\" is a byte, not a separator
      {"\xff/./\xfe/", "\xff/\xfe"},
  };
  for (const auto& c : kCases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

// The system's own lexical resolution (coreutils realpath, links not
// followed, missing parts allowed) agrees with absPath from the same folder.
TEST(Paths, AbsPathAgreesWithRealpath) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  for (std::string_view p : {".", "a", "a/../b", "../x/./y/", "../../../../../../..", "/tmp//x/../y", "a b/c"}) {
    // The single quotes keep "a b/c" one argument, so a path added to the list must not contain a
    // single quote itself.
    const std::string cmd = "/usr/bin/realpath -sm -- '" + std::string(p) + "'";
    FILE* out = ::popen(cmd.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::array<char, 8192> buf{};
    std::string want;
    while (size_t n = std::fread(buf.data(), 1, buf.size(), out)) want.append(buf.data(), n);
    // Output is read to its end before closing; a non-zero status means realpath gave no usable
    // answer to compare with.
    ASSERT_EQ(::pclose(out), 0) << cmd;
    if (!want.empty() && want.back() == '\n') want.pop_back();
    auto got = absPath(p);
    ASSERT_TRUE(got) << p;
    EXPECT_EQ(*got, want) << p;
  }
  // An empty path stands for the working directory.
  auto empty = absPath("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, cleanPath(cwd));
}

TEST(Paths, Joins) {
  // The plain join looks only at the end of dir, so "a" and "/b" keep both slashes. The clean one
  // equals cleaning dir + "/" + name, which is why an empty dir lands under the root.
  struct Join {
    std::string_view dir, name, plain, clean;
  };
  static constexpr Join kCases[] = {
      {"a", "b", "a/b", "a/b"},
      {"a/", "b", "a/b", "a/b"},
      {"/", "b", "/b", "/b"},
      {"", "b", "b", "/b"},  // an empty dir: the name alone, or under the root
      {"a", "", "a/", "a"},
      {"", "", "", "/"},
      {"a//", "b", "a//b", "a/b"},
      {"a/b", "../c", "a/b/../c", "a/c"},
      {"a", "/b", "a//b", "a/b"},
      {".", "b", "./b", "b"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(joinPath(c.dir, c.name), c.plain) << c.dir << " + " << c.name;
    EXPECT_EQ(joinClean(c.dir, c.name), c.clean) << c.dir << " + " << c.name;
  }
}

TEST(Paths, BaseAndDirName) {
  // The second argument of baseName replaces an empty base: "a/b/" has nothing after its last
  // slash, so base is "" and rootBase is "/".
  struct Split {
    std::string_view in, base, rootBase, dir;
  };
  static constexpr Split kCases[] = {
      {"", "", "/", "."},
      {"/", "", "/", "/"},
      {"a", "a", "a", "."},
      {"/a", "a", "a", "/"},
      {"a/b", "b", "b", "a"},
      {"/a/b.tar.gz", "b.tar.gz", "b.tar.gz", "/a"},
      {"a/b/", "", "/", "a/b"},
      {"//a", "a", "a", "/"},
      {"a\\b", "a\\b", "a\\b", "."},
      {"../..", "..", "..", ".."},
      {"d/\xff\xfe", "\xff\xfe", "\xff\xfe", "d"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(baseName(c.in), c.base) << c.in;
    EXPECT_EQ(baseName(c.in, "/"), c.rootBase) << c.in;
    EXPECT_EQ(dirName(c.in), c.dir) << c.in;
  }
}

TEST(Ascii, LowerTouchesOnlyAToZ) {
  static constexpr Case kCases[] = {
      {"", ""},
      {"ABC.Zip", "abc.zip"},
      {"@[`{", "@[`{"},                      // the bytes around A-Z and a-z
      {"\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9"},  // "Été": non-ASCII letters kept
      {"\xC4\xB0I", "\xC4\xB0i"},            // U+0130 stays, though its lower case is ASCII
      {"X\xff\xc1Y", "x\xff\xc1y"},          // not UTF-8: bytes kept
      {std::string_view("A\0B", 3), std::string_view("a\0b", 3)},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(asciiLower(c.in), c.want) << c.in;
    // The in-place form needs a writable copy; building it from the view keeps the embedded zero
    // byte.
    std::string s(c.in);
    asciiLowerInPlace(s);
    EXPECT_EQ(s, c.want) << c.in;
  }
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    // The range test uses the int b, since a char above 127 may be negative. 'A' (65) becomes 97,
    // while '[' (91) stays.
    EXPECT_EQ(asciiLower(c), b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : c) << b;
  }
}

}  // namespace
}  // namespace ravo
