/*
 * Checks how a file path is traced to the app, project or package it belongs to. The first tests
 * use plain path strings and need no files; the later ones build bundles, program folders and
 * package.json files in a TempDir and ask ownerOf, which prefers what a manifest says over the
 * folder's name. The climb towards a project manifest is held to the root given as second
 * argument. The last two tests cover joining a path to a root and printing an item under its
 * owner's name.
 */
#include "cmd/decide/owner.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "cmd/console/ui.h"
#include "cmd/harness.h"

namespace ravo::cmd {
namespace {

using cmdtest::TempDir;

// Both slashes separate, and empty parts and the drive letter are no components. rebuild counts
// the same components but keeps the prefix and separators as written, so two components of
// \\srv\s\f give \\srv\s.
TEST(Owner, TakingPathsApart) {
  EXPECT_EQ(components("//a\\b//c/"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(components("C:\\x\\y"), (std::vector<std::string>{"x", "y"}));
  struct Case {
    std::string path;
    size_t n;
    std::string want;
  } cases[] = {
      {"/a/b/c", 2, "/a/b"}, {"C:\\x\\y\\z", 2, "C:\\x\\y"}, {"a\\b\\c", 2, "a\\b"}, {"\\\\srv\\s\\f", 2, "\\\\srv\\s"},
  };
  for (const auto& c : cases) EXPECT_EQ(rebuild(c.path, c.n), c.want) << c.path;
}

// The innermost node_modules decides, a scope such as @sc takes the next component with it, and a
// vendor folder on either side of node_modules does not win over it.
TEST(Owner, PackageFolders) {
  struct Case {
    std::string path, name, folder;
  } cases[] = {
      {"/p/node_modules/@sc/pkg/lib/x.js", "@sc/pkg", "/p/node_modules/@sc/pkg"},
      {"/p/vendor/x/node_modules/y/i.js", "y", "/p/vendor/x/node_modules/y"},
      {"/p/node_modules/y/vendor/z/i.js", "y", "/p/node_modules/y"},
      {"/p/lib/Site-Packages/req/api.py", "req", "/p/lib/Site-Packages/req"},
      {"/p/node_modules", "", ""},
      {"/p/src/x.js", "", ""},
  };
  for (const auto& c : cases) {
    auto [name, folder] = packageAt(c.path);
    EXPECT_EQ(name, c.name) << c.path;
    EXPECT_EQ(folder, c.folder) << c.path;
  }
}

// The outermost .app names the owner. The .app, Program Files and AppData rows ignore case or keep
// it as typed, while /opt must match exactly; Programs counts only below AppData\Local.
TEST(Owner, AppsByTheirFolders) {
  struct Case {
    std::string path, name, kind, where;
  } cases[] = {
      {"/Applications/Foo.app/Contents/Frameworks/Bar.app/x", "Foo", "app", "/Applications/Foo.app"},
      {"/x/Foo.bar.APP/y", "Foo.bar", "app", "/x/Foo.bar.APP"},
      {"C:\\Program Files\\Acme Tool\\lib\\a.dll", "Acme Tool", "app", "C:\\Program Files\\Acme Tool"},
      {"C:\\Users\\u\\AppData\\LOCAL\\Programs\\Thing\\t.exe", "Thing", "app",
       "C:\\Users\\u\\AppData\\LOCAL\\Programs\\Thing"},
      {"C:\\Users\\u\\Programs\\Thing\\t.exe", "", "", ""},
      {"/opt/foo/bin/x", "foo", "app", "/opt/foo"},
      {"/OPT/foo/bin/x", "", "", ""},
  };
  for (const auto& c : cases) {
    installedThing t = ownerOf(c.path);
    EXPECT_EQ(t.Name, c.name) << c.path;
    EXPECT_EQ(t.Kind, c.kind) << c.path;
    EXPECT_EQ(t.Path, c.where) << c.path;
  }
}

// A display name of blanks is passed over for CFBundleName, which is trimmed before the version is
// added.
TEST(Owner, InfoPlistNamesTheBundle) {
  TempDir d;
  d.write("A.app/Contents/Info.plist",
          "<plist><dict><key>CFBundleDisplayName</key><string>   </string>"
          "<key>CFBundleName</key>\n<string> Real Name </string>"
          "<key>CFBundleVersion</key><string>7</string></dict></plist>");
  // A binary plist yields no names, so the label falls back to the folder name without .app.
  d.write("B.app/Contents/Info.plist", "bplist00\x01\x02\x03garbage");
  installedThing a = ownerOf(d.path() + "/A.app/Contents/MacOS/a");
  EXPECT_EQ(a.label(), "Real Name 7");
  installedThing b = ownerOf(d.path() + "/B.app/Contents/MacOS/b");
  EXPECT_EQ(b.label(), "B");
}

// With several executables, the one named like the folder without its space and capitals is
// chosen; a sole one is taken whatever its name; two that both differ leave the folder itself.
TEST(Owner, WindowsMainExecutable) {
  TempDir d;
  d.write("Program Files/Acme Tool/acmetool.exe", "");
  d.write("Program Files/Acme Tool/updater.exe", "");
  d.write("Program Files/One/updater.exe", "");
  d.write("Program Files/Two/a.exe", "");
  d.write("Program Files/Two/b.EXE", "");
  EXPECT_EQ(ownerOf(d.path() + "/Program Files/Acme Tool/x").Path, d.path() + "/Program Files/Acme Tool/acmetool.exe");
  EXPECT_EQ(ownerOf(d.path() + "/Program Files/One/x").Path, d.path() + "/Program Files/One/updater.exe");
  EXPECT_EQ(ownerOf(d.path() + "/Program Files/Two/x").Path, d.path() + "/Program Files/Two");
}

TEST(Owner, ProjectsAndPackagesFromManifests) {
  TempDir d;
  const std::string p = d.path() + "/p";
  d.write("p/package.json", R"({"name":"foo-app","productName":"Foo App","version":"2.1"})");
  d.write("p/node_modules/@sc/pkg/package.json", R"({"name":"ignored","version":"1.0.0"})");
  d.write("q/node_modules/@sc/pkg/package.json", R"({"name":"x","version":3})");
  d.write("r/package.json", R"({"NAME":"pkg","version":"0.1"})");
  d.write("r/node_modules/pkg/package.json", R"({"version":"9"})");

  // The project's productName goes before its name, and the package in brackets is named by its
  // folder, not by the name in its own manifest.
  installedThing t = ownerOf(p + "/node_modules/@sc/pkg/index.js");
  EXPECT_EQ(t.ownerLabel(), "Foo App 2.1 (@sc/pkg)");
  EXPECT_EQ(t.Kind, "project");
  // A number where a text belongs: the manifest is not used at all.
  installedThing q = ownerOf(d.path() + "/q/node_modules/@sc/pkg/index.js", d.path());
  EXPECT_EQ(q.ownerLabel(), "@sc/pkg");
  EXPECT_EQ(q.Kind, "package");
  // Part equal to the name is not shown twice; keys match ignoring case.
  EXPECT_EQ(ownerOf(d.path() + "/r/node_modules/pkg/i.js").ownerLabel(), "pkg 0.1");
}

TEST(Owner, TheClimbStopsAtTheRootAndReadsOnlySmallRegularFiles) {
  TempDir d;
  d.write("package.json", R"({"name":"outside","version":"1"})");
  d.write("target/src/a.js", "x");
  // Without a root the climb goes past target to the manifest above it; with target as root it
  // must not.
  EXPECT_EQ(ownerOf(d.path() + "/target/src/a.js").Name, "outside");
  EXPECT_FALSE(ownerOf(d.path() + "/target/src/a.js", d.path() + "/target").known());
  // A manifest that is a link, or too large, is not read.
  TempDir e;
  e.write("secret.json", R"({"name":"leaked"})");
  std::filesystem::create_directories(e.path() + "/proj");
  std::filesystem::create_symlink(e.path() + "/secret.json", e.path() + "/proj/package.json");
  EXPECT_FALSE(ownerOf(e.path() + "/proj/a.js", e.path() + "/proj").known());
  // The padding alone reaches the limit and the JSON stays valid, so only the size can be the
  // reason for refusing it.
  e.write("big/package.json", R"({"name":"big","pad":")" + std::string(kMaxOwnerFile, 'x') + "\"}");
  EXPECT_FALSE(ownerOf(e.path() + "/big/a.js", e.path() + "/big").known());
}

TEST(Owner, WindowsPathsNeverClimbIntoTheWorkingFolder) {
  TempDir d;
  d.write("package.json", R"({"name":"here","version":"1"})");
  // The working folder is shared by the whole process, so it is put back before the checks.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(d.path());
  installedThing t = ownerOf("C:\\proj\\src\\x.js");
  installedThing rel = ownerOf("src/x.js");
  std::filesystem::current_path(cwd);
  EXPECT_FALSE(t.known());
  EXPECT_EQ(rel.Name, "here");  // a relative path climbs to "." and stops there
}

// A ".." cannot rise above the root: it is dropped there. An empty root or an absolute path leaves
// the path without a prefix.
TEST(Owner, UnderRootStaysUnderTheRoot) {
  struct Case {
    std::string root, path, want;
  } cases[] = {
      {"/r", "a//b/./c", "/r/a/b/c"},
      {"/r/", "a/../b", "/r/b"},
      {"/r", "../../etc/passwd", "/r/etc/passwd"},
      {"", "a/b", "a/b"},
      {"/r", "/abs/x", "/abs/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(underRoot(c.root, c.path), c.want) << c.path;
}

TEST(Owner, ItemTitledWithTheOwner) {
  // Colour codes would otherwise stand in the captured text, which is compared byte for byte.
  testing::SetColour(false);
  ::testing::internal::CaptureStdout();
  itemOwned("/opt/tool/bin/x", "bin/x", {"Nothing upstream explains it."});
  // No owner is known here, so the item is its own title, with its control bytes printed as
  // visible escapes.
  itemOwned("/home/u/x", "x\x1b]0;t\x07", {});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\ntool  \u00b7  bin/x\n           Nothing upstream explains it.\n\nx\\x1b]0;t\\x07\n");
}

}  // namespace
}  // namespace ravo::cmd
