#include "compare/reconcile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

namespace ravo::compare {

using namespace ravo::inv;

namespace {

Entry file(std::string path, std::string sha = "h", uint32_t mode = 0) {
  Entry e;
  e.Path = std::move(path);
  e.SHA256 = std::move(sha);
  e.Mode = mode;
  e.Text = true;
  return e;
}

Entry member(std::string label, std::string path, std::string sha = "h") {
  Entry e = file(std::move(path), std::move(sha));
  e.Archive = std::move(label);
  return e;
}

Entry target(std::string path, std::string sha = "t") {
  Entry e = file(std::move(path), std::move(sha));
  e.Container = true;
  return e;
}

Inventory inv(std::vector<Entry> entries) {
  Inventory i;
  i.Entries = std::move(entries);
  return i;
}

// The walk of one file: its root names it.
Inventory single(Entry e, std::string root) {
  Inventory i = inv({std::move(e)});
  i.Root = std::move(root);
  return i;
}

// The walk of a single archive: its root names its first entry.
Inventory alone(std::vector<Entry> entries) {
  Inventory i = inv(std::move(entries));
  i.Root = "/given/" + i.Entries.front().Path;
  return i;
}

Inventory paths(std::initializer_list<const char*> ps) {
  Inventory i;
  for (auto p : ps) i.Entries.push_back(file(p));
  return i;
}

TEST(KeyRoot, RootsOfAPair) {
  struct Case {
    Inventory cur, prev;
    std::string wantCur, wantPrev;
  } cases[] = {
      // two first folders on the previous side: nothing stripped anywhere
      {paths({"src/a.c", "src/b.c"}), paths({"src/a.c", "docs/x"}), "", ""},
      // a top-level README does not prevent the root
      {paths({"pkg-1.1/src/a.c", "README"}), paths({"pkg-1.0/src/a.c"}), "pkg-1.1", "pkg-1.0"},
      // no "/" anywhere on the previous side
      {paths({"pkg/src/a.c"}), paths({"README", "a.c"}), "", ""},
      // a prefix of another folder name is another folder
      {paths({"ab/x", "abc/y"}), paths({"ab/x"}), "", ""},
      // a Go module's host/path@version is one folder
      {paths({"example.com/mod@v1.1/a.go", "example.com/mod@v1.1/sub/b.go", "LICENSE"}),
       paths({"example.com/mod@v1.0/a.go"}), "example.com/mod@v1.1", "example.com/mod@v1.0"},
      // but only when every path lies under it
      {paths({"example.com/mod@v1.1/a.go", "example.com/other/b.go"}), paths({"example.com/mod@v1.0/a.go"}),
       "example.com", "example.com/mod@v1.0"},
  };
  for (const auto& c : cases) {
    auto [cur, prev] = RootPair(c.cur, c.prev);
    EXPECT_EQ(cur.dir, c.wantCur);
    EXPECT_EQ(prev.dir, c.wantPrev);
  }
  EXPECT_EQ(CommonRoot(paths({"pkg/a", "b", "pkg/c/d"})), "pkg");
}

TEST(KeyRoot, VersionedTreesMeet) {
  auto cur = paths({"pkg-1.1/src/a.c", "README"});
  auto prev = paths({"pkg-1.0/src/a.c", "README"});
  auto [r, g] = ReconcilePaths(cur, prev);
  EXPECT_TRUE(r.empty());
  EXPECT_TRUE(g.empty());
  EXPECT_TRUE(SamePaths(cur, prev));
}

TEST(KeyRoot, StripRoot) {
  struct Case {
    const char *path, *root, *want;
  } cases[] = {
      {"pkg/a", "pkg", "a"}, {"pkg", "pkg", "pkg"}, {"pkgx/a", "pkg", "pkgx/a"},
      {"a/b", "", "a/b"},    {"pkg/", "pkg", ""},   {"x/pkg/a", "pkg", "x/pkg/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripRoot(c.path, c.root), c.want) << c.path;
}

TEST(KeyRoot, WithoutVersion) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"pkg-1.2.3.tar.gz", "pkg-#.tar.gz"},
      {"a_10_2-rc1", "a_#-rc#"},
      {"beta1.x", "beta#.x"},
      {"-1", "-#"},  // a separator never starts a run
      {"1..2", "#..#"},
      {"lib", "lib"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(withoutVersion(c.in), c.want) << c.in;
}

TEST(KeyRoot, Aliases) {
  // A single-file target: labels that are its name, or its name and a payload,
  // take the "(target)" form; one that continues the name with a letter does not.
  auto single = archiveAliases({target("app-1.2.tgz"), member("app-1.2.tgz", "a"),
                                member("app-1.2.tgz :: data.tar", "b"), member("app-1.2.tgzx", "c"),
                                member("plain.zip", "d")},
                               "");
  EXPECT_EQ(single, (AliasMap{{"app-1.2.tgz", "(target)"},
                              {"app-1.2.tgz :: data.tar", "(target) :: data.tar"},
                              {"app-1.2.tgzx", "app-#.tgzx"}}));

  // A folder target: no "(target)"; two jars with one alias keep their labels.
  auto folder = archiveAliases({member("lib-1.0.jar", "a"), member("lib-2.0.jar", "a"),
                                member("tool-3.jar", "b"), member("app-1.2.tgz", "c")},
                               "");
  EXPECT_EQ(folder, (AliasMap{{"tool-3.jar", "tool-#.jar"}, {"app-1.2.tgz", "app-#.tgz"}}));

  // Labels lose the key root before anything else.
  auto rooted = archiveAliases({file("r/x"), member("r/lib-1.0.jar", "a")}, "r");
  EXPECT_EQ(rooted, (AliasMap{{"lib-1.0.jar", "lib-#.jar"}}));
}

// Which two versions pair entry by entry: each case holds the same contents
// on both sides, so what does not pair is all there is to report.
TEST(KeyRoot, WhatPairsAcrossTwoVersions) {
  struct Case {
    const char* name;
    Inventory cur, prev;
    size_t found, gone;
  } cases[] = {
      {"release tarballs under a folder named after the release",
       alone({target("foo-1.1.tgz"), member("foo-1.1.tgz", "foo-1.1/src/a.c", "a"),
            member("foo-1.1.tgz", "foo-1.1/README", "r")}),
       alone({target("foo-1.0.tgz"), member("foo-1.0.tgz", "foo-1.0/src/a.c", "a"),
            member("foo-1.0.tgz", "foo-1.0/README", "r")}),
       0, 0},
      {"a source archive whose folder carries a commit",
       alone({target("repo-9b8e7d6.tar.gz"), member("repo-9b8e7d6.tar.gz", "repo-9b8e7d6/x", "x")}),
       alone({target("repo-3f2a1c9.tar.gz"), member("repo-3f2a1c9.tar.gz", "repo-3f2a1c9/x", "x")}), 0, 0},
      {"Go module zips, two folders deep",
       alone({target("v1.3.0.zip"), member("v1.3.0.zip", "example.com/mod@v1.3.0/go.mod", "g"),
            member("v1.3.0.zip", "example.com/mod@v1.3.0/sub/x.go", "x")}),
       alone({target("v1.2.0.zip"), member("v1.2.0.zip", "example.com/mod@v1.2.0/go.mod", "g"),
            member("v1.2.0.zip", "example.com/mod@v1.2.0/sub/x.go", "x")}),
       0, 0},
      {"one folder, however many both sides have",
       alone({target("a-2.tgz"), member("a-2.tgz", "a-2/src/x", "x")}),
       alone({target("a-1.tgz"), member("a-1.tgz", "a-1/src/x", "x"), member("a-1.tgz", "a-1/y", "y"),
            member("a-1.tgz", "a-1/src/z", "z")}),
       0, 2},
      {"a script moved from one chain of folders to another",
       alone({target("t.tar"), member("t.tar", "etc/profile.d/qq.sh", "q")}),
       alone({target("t.tar"), member("t.tar", "usr/lib/qq.sh", "q")}), 1, 1},
      {"the same in a package, whose paths begin with ./",
       alone({target("p_2_all.deb"), member("p_2_all.deb :: data.tar.xz", "./etc/profile.d/qq.sh", "q")}),
       alone({target("p_1_all.deb"), member("p_1_all.deb :: data.tar.xz", "./usr/lib/qq.sh", "q")}), 1, 1},
      {"release folders after ./",
       alone({target("foo-1.1.tar"), member("foo-1.1.tar", "./foo-1.1/src/a.sh", "a"),
            member("foo-1.1.tar", "./foo-1.1/README", "r")}),
       alone({target("foo-1.0.tar"), member("foo-1.0.tar", "./foo-1.0/src/a.sh", "a"),
            member("foo-1.0.tar", "./foo-1.0/README", "r")}),
       0, 0},
      {"a Go module's folder holds an @ that ends it",
       alone({target("m.zip"), member("m.zip", "example.com/mod@v1.1/a.go", "a")}),
       alone({target("m.zip"), member("m.zip", "example.com/mod@v1.0/a.go", "a")}), 0, 0},
      {"two top folders against one: nothing pairs",
       alone({target("foo-1.1.tgz"), member("foo-1.1.tgz", "foo-1.1/a", "a"), member("foo-1.1.tgz", "bar/b", "b")}),
       alone({target("foo-1.0.tgz"), member("foo-1.0.tgz", "foo-1.0/a", "a"), member("foo-1.0.tgz", "foo-1.0/b", "b")}),
       2, 2},
      {"a container inside one, keyed under its holder's cut",
       alone({target("foo-1.1.tgz"), member("foo-1.1.tgz", "foo-1.1/lib/x.jar", "j"),
            member("foo-1.1.tgz :: foo-1.1/lib/x.jar", "A.class", "c")}),
       alone({target("foo-1.0.tgz"), member("foo-1.0.tgz", "foo-1.0/lib/x.jar", "j"),
            member("foo-1.0.tgz :: foo-1.0/lib/x.jar", "A.class", "c")}),
       0, 0},
      {"a package built with another compressor",
       alone({target("p_1.1_all.deb"), member("p_1.1_all.deb :: control.tar.zst", "./postinst", "i"),
            member("p_1.1_all.deb :: data.tar.zst", "./usr/bin/p", "p")}),
       alone({target("p_1.0_all.deb"), member("p_1.0_all.deb :: control.tar.xz", "./postinst", "i"),
            member("p_1.0_all.deb :: data.tar.xz", "./usr/bin/p", "p")}),
       0, 0},
      {"a member beside the top folder does not prevent it",
       alone({target("app-1.1.tgz"), member("app-1.1.tgz", "app-1.1/a", "a"), member("app-1.1.tgz", "LICENSE", "l")}),
       alone({target("app-1.0.tgz"), member("app-1.0.tgz", "app-1.0/a", "a"), member("app-1.0.tgz", "LICENSE", "l")}),
       0, 0},
      {"nor one on one side only",
       alone({target("app-1.1.tgz"), member("app-1.1.tgz", "app-1.1/a", "a"), member("app-1.1.tgz", "NEWS", "n")}),
       alone({target("app-1.0.tgz"), member("app-1.0.tgz", "app-1.0/a", "a")}), 1, 0},
      {"only one side has a top folder", alone({target("t.tgz"), member("t.tgz", "x", "x")}),
       alone({target("t.tgz"), member("t.tgz", "t/x", "x")}), 1, 1},
      {"two single files of different names", single(file("setup.sh", "s"), "/v2/setup.sh"),
       single(file("install.sh", "s"), "/v1/install.sh"), 0, 0},
      {"a folder holding one file against a single file", single(file("setup.sh", "s"), "/v2"),
       single(file("install.sh", "s"), "/v1/install.sh"), 1, 1},
      {"two folders of different names", inv({file("d/a", "s"), file("d/b", "s")}),
       inv({file("d/c", "s"), file("d/e", "s")}), 2, 2},
      {"two copies of one compressed file under other names",
       alone({target("b.gz", "z"), member("b.gz", "b", "m")}), alone({target("a.gz", "z"), member("a.gz", "a", "m")}),
       0, 0},
      {"a package that gains a second payload keeps its first",
       alone({target("p_2.deb"), member("p_2.deb :: data.tar.xz", "./usr/bin/p", "p"),
            member("p_2.deb :: data.tar.gz", "./extra", "e")}),
       alone({target("p_1.deb"), member("p_1.deb :: data.tar.xz", "./usr/bin/p", "p")}), 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [found, gone] = ReconcilePaths(c.cur, c.prev);
    EXPECT_EQ(found.size(), c.found);
    EXPECT_EQ(gone.size(), c.gone);
    EXPECT_EQ(SamePaths(c.cur, c.prev), c.found == 0 && c.gone == 0);
    EXPECT_EQ(PathDelta(c.cur, c.prev).removed, static_cast<int64_t>(c.gone));
  }
  // The key shows the member without its cut, under the target's label.
  auto cur = alone({target("foo-1.1.tgz"), member("foo-1.1.tgz", "foo-1.1/a", "a2")});
  auto prev = alone({target("foo-1.0.tgz"), member("foo-1.0.tgz", "foo-1.0/a", "a1")});
  auto [found, gone] = ReconcilePaths(cur, prev);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Reason, "the file at this path changed");
  EXPECT_EQ(found[0].Entry.Path, "foo-1.1/a");
  auto [cr, pr] = RootPair(cur, prev);
  EXPECT_EQ(showKey(CompareKey(cur.Entries[1], cr)), "(target) :: a");
  EXPECT_EQ(CompareKey(cur.Entries[0], cr), "(target)");
}

TEST(Reconcile, AgainstCauses) {
  Entry sealedBox = target("box.iso", "b");
  sealedBox.Sealed = "this build cannot open it";
  Entry unread = file("secret.bin", "");
  Entry noted = file("big.dat", "n");
  noted.Sealed = "it is too large";
  // A note that says what was checked is not said twice.
  Entry cut = file("cut.bin", "c");
  cut.Sealed = "it is larger than this build reads in one member, so only the first part was checked";
  auto tgt = inv({file("a", "known"), file("b", "fresh"), target("pkg.zip", "zip"), sealedBox, unread,
                  member("pkg.zip", "inner", "known2"), noted, cut});
  Inventory c1 = inv({file("x", "known"), file("y", "")});
  Inventory c2 = inv({member("z.tar", "q", "known2")});
  auto got = Reconcile(tgt, std::vector<const Inventory*>{&c1, &c2});
  std::vector<std::pair<std::string, std::string>> want = {
      {"b", "no upstream step contains this content"},
      {"box.iso", "nothing inside it was read: this build cannot open it"},
      {"big.dat", "nothing inside it was read: it is too large"},
      {"cut.bin", "it is larger than this build reads in one member, so only the first part was checked"},
  };
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].Entry.Path, want[i].first);
    EXPECT_EQ(got[i].Reason, want[i].second);
    EXPECT_FALSE(got[i].New);
    EXPECT_TRUE(got[i].Gained.empty());
  }
  // Without a cause holding an empty digest, the unreadable entry is reported.
  auto alone = Reconcile(inv({unread}), std::vector<Inventory>{inv({file("x", "known")})});
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0].Entry.Path, "secret.bin");
}

TEST(Reconcile, PathsNewChangedModeAndGone) {
  Entry sealedSame = file("locked", "s");
  sealedSame.Sealed = "this account is not allowed to read it";
  Entry sealedNew = file("fresh.7z", "z");
  sealedNew.Sealed = "a format this build cannot open";
  Entry sealedSays = file("fresh.gz", "g");
  sealedSays.Sealed = "a gzip stream this run did not unpack, so nothing in it was checked";
  auto prev = inv({file("same", "1"), file("edit", "1"), file("mode", "1", 0), file("dup", "old"),
                   file("dup", "1"), sealedSame, file("b-gone", "1"), file("a-gone", "1"),
                   member("x.zip", "m", "1"), target("read.zip")});
  auto cur = inv({file("same", "1"), file("edit", "2"), file("mode", "1", 4), file("dup", "1"), sealedSame,
                  sealedNew, sealedSays, file("new", "1"), target("read.zip", "other")});
  auto [found, gone] = ReconcilePaths(cur, prev);
  struct Want {
    const char* path;
    bool isNew;
    const char* reason;
  } want[] = {
      {"edit", false, "the file at this path changed"},
      {"mode", false, "the file at this path is unchanged, but what it is allowed to do is not"},
      {"fresh.7z", true, "it changed, and nothing inside it was read: a format this build cannot open"},
      {"fresh.gz", true, "it changed, and a gzip stream this run did not unpack, so nothing in it was checked"},
      {"new", true, "this path did not exist last time"},
      {"read.zip", false, "the file at this path changed"},
  };
  ASSERT_EQ(found.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(found[i].Entry.Path, want[i].path);
    EXPECT_EQ(found[i].New, want[i].isNew);
    EXPECT_EQ(found[i].Reason, want[i].reason);
  }
  ASSERT_EQ(gone.size(), 3u);
  EXPECT_EQ(gone[0].Path, "a-gone");
  EXPECT_EQ(gone[1].Path, "b-gone");
  EXPECT_EQ(gone[2].Path, "x.zip :: m");
  EXPECT_EQ(gone[2].Entry.Archive, "x.zip");

  auto [none, allGone] = ReconcilePaths(Inventory{}, prev);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(allGone.size(), 9u);  // distinct keys, the read container too
}

// A record from before names kept their bytes: each name that is not UTF-8
// is held with U+FFFD. Where one current name stands for it, the old entry
// takes that name, so an unchanged file stays quiet; where two could, or the
// U+FFFD name is itself there, nothing is guessed.
TEST(Reconcile, AdoptLostNames) {
  const std::string lost = "\xef\xbf\xbd";
  struct Case {
    const char* name;
    std::vector<Entry> prev, cur;
    std::vector<std::string> prevAfter;  // prev's paths once adopted
  } cases[] = {
      {"one name", {file("a/x" + lost, "1"), file("a/y", "1")}, {file("a/x\xff", "1"), file("a/y", "1")},
       {"a/x\xff", "a/y"}},
      {"two bad bytes", {file("x" + lost + lost)}, {file("x\xfe\xff")}, {"x\xfe\xff"}},
      {"two names read the same", {file("x" + lost)}, {file("x\xff"), file("x\xfe")}, {"x" + lost}},
      {"the text itself is there", {file("x" + lost)}, {file("x\xff"), file("x" + lost)}, {"x" + lost}},
      {"held twice before", {file("x" + lost), file("x" + lost)}, {file("x\xff")}, {"x" + lost, "x" + lost}},
      {"a member and its label", {member("p" + lost + ".zip", "m" + lost)}, {member("p\xfe.zip", "m\xff")},
       {"m\xff"}},
      {"another container", {member("p.zip", "m" + lost)}, {member("q.zip", "m\xff")}, {"m" + lost}},
      {"a file is not a member", {file("m" + lost)}, {member("q.zip", "m\xff")}, {"m" + lost}},
  };
  for (auto& c : cases) {
    Inventory prev = inv(c.prev), cur = inv(c.cur);
    AdoptLostNames(prev, cur);
    std::vector<std::string> after;
    for (const Entry& e : prev.Entries) after.push_back(e.Path);
    EXPECT_EQ(after, c.prevAfter) << c.name;
    if (std::string(c.name) == "a member and its label") {
      EXPECT_EQ(prev.Entries[0].Archive, "p\xfe.zip");
    }
  }

  // The unchanged file is quiet; of two that read the same, both are new.
  Inventory prev = inv({file("x" + lost, "1")});
  prev.Dirs = {{"d" + lost, 1, 0, 0}};
  Inventory cur = inv({file("x\xff", "1")});
  cur.Dirs = {{"d\xff", 1, 0, 0}};
  EXPECT_EQ(AdoptLostNames(prev, cur), 2u);
  EXPECT_EQ(prev.Dirs[0].Path, "d\xff");
  EXPECT_TRUE(SamePaths(cur, prev));
  prev = inv({file("x" + lost, "1")});
  cur = inv({file("x\xff", "1"), file("x\xfe", "2")});
  EXPECT_EQ(AdoptLostNames(prev, cur), 0u);
  auto [found, gone] = ReconcilePaths(cur, prev);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_TRUE(found[0].New && found[1].New);
  ASSERT_EQ(gone.size(), 1u);
}

TEST(Reconcile, SamePaths) {
  struct Case {
    const char* name;
    Inventory cur, prev;
    bool want;
  } cases[] = {
      {"equal", inv({file("a"), file("b", "2", 4)}), inv({file("b", "2", 4), file("a")}), true},
      {"digest", inv({file("a", "1")}), inv({file("a", "2")}), false},
      {"mode", inv({file("a", "1", 4)}), inv({file("a", "1", 0)}), false},
      {"new", inv({file("a"), file("b")}), inv({file("a")}), false},
      // A repeated key must not stand in for a file that vanished.
      {"repeat hides gone", inv({file("a"), file("a")}), inv({file("a"), file("b")}), false},
      {"repeat on both", inv({file("a"), file("a")}), inv({file("a")}), true},
      {"repeat lost a version", inv({file("a", "2")}), inv({file("a", "1"), file("a", "2")}), false},
      // A single-file target whose members were read: its own bytes count, as
      // an archive's do in a folder (bytes after its stream, say).
      {"container bytes", inv({target("app.tgz", "t2"), member("app.tgz", "x")}),
       inv({target("app.tgz", "t1"), member("app.tgz", "x")}), false},
      // In a folder the archive's own entry is a file like any other.
      {"archive in folder", inv({file("app.tgz", "t2"), member("app.tgz", "x")}),
       inv({file("app.tgz", "t1"), member("app.tgz", "x")}), false},
      {"empty", Inventory{}, Inventory{}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(SamePaths(c.cur, c.prev), c.want) << c.name;
}

// A member that could not be read has no hash. Where the file that holds it
// has the same SHA-256 as last time, it is what it was; where the holder
// changed, or is not there, it is reported as not read.
TEST(Reconcile, UnreadMembersFollowTheirHolder) {
  auto unread = [](std::string label, std::string path) {
    Entry e = member(std::move(label), std::move(path), "");
    e.Sealed = "this member could not be opened, so nothing in it was checked: unsupported 7z coder";
    return e;
  };
  auto unreadFile = [](std::string path) {
    Entry e = file(std::move(path), "");
    e.Sealed = "this account is not allowed to read it";
    return e;
  };
  const std::string note = "it changed, and " + unread("", "").Sealed.str();
  struct Case {
    const char* name;
    Inventory cur, prev;
    std::vector<std::pair<std::string, std::string>> found;  // path, reason
  } cases[] = {
      {"holder the same", inv({file("a.7z", "H"), unread("a.7z", "run")}),
       inv({file("a.7z", "H"), unread("a.7z", "run")}), {}},
      {"holder changed", inv({file("a.7z", "H2"), unread("a.7z", "run")}),
       inv({file("a.7z", "H"), unread("a.7z", "run")}),
       {{"a.7z", "the file at this path changed"}, {"run", note}}},
      {"read before, not now", inv({file("a.7z", "H"), unread("a.7z", "run")}),
       inv({file("a.7z", "H"), member("a.7z", "run", "r")}), {}},
      {"read now for the first time", inv({file("a.7z", "H"), member("a.7z", "run", "r")}),
       inv({file("a.7z", "H"), unread("a.7z", "run")}), {{"run", "the file at this path changed"}}},
      {"no holder", inv({unread("a.7z", "run")}), inv({unread("a.7z", "run")}), {{"run", note}}},
      {"a package's payload", inv({file("p.deb", "D"), unread("p.deb :: data.tar.xz", "./x")}),
       inv({file("p.deb", "D"), unread("p.deb :: data.tar.xz", "./x")}), {}},
      {"a single-file target", inv({target("app.7z", "T"), unread("app.7z", "run")}),
       inv({target("app.7z", "T"), unread("app.7z", "run")}), {}},
      {"a repeated name", inv({file("a.7z", "H"), unread("a.7z", "run"), unread("a.7z", "run")}),
       inv({file("a.7z", "H"), unread("a.7z", "run"), unread("a.7z", "run")}), {}},
      {"a repeated name, listed in another order",
       inv({unread("a.7z", "run"), file("a.7z", "H"), unread("a.7z", "run")}),
       inv({file("a.7z", "H"), unread("a.7z", "run"), unread("a.7z", "run")}), {}},
      {"a repeated name without a holder", inv({unread("a.7z", "run"), unread("a.7z", "run")}),
       inv({unread("a.7z", "run"), unread("a.7z", "run")}), {{"run", note}, {"run", note}}},
      {"a repeated name, holder changed",
       inv({file("a.7z", "H2"), unread("a.7z", "run"), unread("a.7z", "run")}),
       inv({file("a.7z", "H"), unread("a.7z", "run"), unread("a.7z", "run")}),
       {{"a.7z", "the file at this path changed"}, {"run", note}, {"run", note}}},
      {"a file on disk is never the same unread", inv({unreadFile("locked")}), inv({unreadFile("locked")}),
       {{"locked", "it changed, and nothing inside it was read: this account is not allowed to read it"}}},
  };
  for (const auto& c : cases) {
    auto [found, gone] = ReconcilePaths(c.cur, c.prev);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& f : found) got.emplace_back(f.Entry.Path, f.Reason);
    EXPECT_EQ(got, c.found) << c.name;
    EXPECT_TRUE(gone.empty()) << c.name;
    EXPECT_EQ(SamePaths(c.cur, c.prev), c.found.empty()) << c.name;
  }
}

// Inventories large enough to be split over threads (parts of 16,384 and
// 32,768 entries): the parts must be joined as one pass would see them.
TEST(KeyRoot, LargeSidesScannedInParts) {
  constexpr size_t kBig = 80000;
  auto many = [](const std::string& prefix, size_t from, size_t to) {
    std::vector<Entry> es;
    for (size_t i = from; i < to; ++i) es.push_back(file(prefix + std::to_string(i)));
    return es;
  };
  auto join = [](std::vector<Entry> a, const std::vector<Entry>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return inv(std::move(a));
  };
  // Each half agrees with itself; the halves disagree.
  EXPECT_EQ(CommonRoot(join(many("a/", 0, kBig / 2), many("b/", kBig / 2, kBig))), "");
  // One stray folder in the first part, or in the last.
  for (size_t at : {size_t{10}, kBig - 10}) {
    auto stray = inv(many("pkg/", 0, kBig));
    stray.Entries[at].Path = "zzz/x";
    EXPECT_EQ(CommonRoot(stray), "") << at;
  }
  // The first parts hold no "/" at all.
  EXPECT_EQ(CommonRoot(join(many("f", 0, kBig / 2), many("pkg/", kBig / 2, kBig))), "pkg");
  EXPECT_EQ(CommonRoot(inv(many("pkg/", 0, kBig))), "pkg");

  // The first container flagged as the target sits in a later part, and the
  // same label is seen in two parts.
  auto labels = inv(many("f", 0, kBig));
  labels.Entries[100] = member("lib-1.0.jar", "x");
  labels.Entries[kBig / 2] = target("app-2.1.tgz");
  labels.Entries[kBig / 2 + 1] = member("app-2.1.tgz", "y");
  labels.Entries[kBig - 5] = member("lib-1.0.jar", "z");
  EXPECT_EQ(archiveAliases(labels.Entries, ""), (AliasMap{{"lib-1.0.jar", "lib-#.jar"}, {"app-2.1.tgz", "(target)"}}));
}

// SamePaths against its definition: the map of each side's path keys to the
// set of their (SHA-256, Mode) states.
bool slowSamePaths(const Inventory& cur, const Inventory& prev) {
  auto [cr, pr] = RootPair(cur, prev);
  auto states = [](const Inventory& v, const KeyRoot& root) {
    std::map<std::string, std::set<std::pair<std::string, uint32_t>>> m;
    for (const auto& e : v.Entries) {
      m[CompareKey(e, root)].insert({e.SHA256, e.Mode});
    }
    return m;
  };
  return states(cur, cr) == states(prev, pr);
}

// A tree under a versioned root with members of versioned jars, read and
// sealed containers, and a few repeated keys.
Inventory randomTree(std::mt19937& rng, size_t n, const std::string& version) {
  Inventory v;
  const std::string root = "pkg-" + version;
  for (size_t i = 0; i < n; ++i) {
    const std::string sha = std::to_string(rng() % 4);
    switch (rng() % 8) {
      case 0:
        v.Entries.push_back(member(root + "/lib/dep" + std::string(1, char('a' + i % 5)) + "-" + version + ".jar",
                                   "m" + std::to_string(i % 50), sha));
        break;
      case 1: {
        Entry c = file(root + "/box" + std::to_string(i) + ".zip", sha);
        c.Container = true;
        if (rng() % 2) c.Sealed = "cannot open";
        v.Entries.push_back(c);
        break;
      }
      default:
        v.Entries.push_back(file(root + "/src/f" + std::to_string(i % (n - n / 10)), sha, rng() % 2 ? 4 : 0));
    }
  }
  return v;
}

// The same entries under the other version, each side in its own words.
Inventory bumped(const Inventory& v, const std::string& from, const std::string& to) {
  Inventory out = v;
  auto swap = [&](std::string& s) {
    for (size_t k; (k = s.find(from)) != std::string::npos;) s.replace(k, from.size(), to);
  };
  for (auto& e : out.Entries) {
    swap(e.Path);
    std::string archive = e.Archive;
    swap(archive);
    e.Archive = archive;
  }
  return out;
}

TEST(Reconcile, SamePathsAgreesWithItsDefinition) {
  std::mt19937 rng(7);
  // Small trees repeat keys often; large ones are checked in parallel parts.
  for (size_t n : {size_t{12}, size_t{60}, size_t{40000}}) {
    for (int round = 0; round < (n > 1000 ? 6 : 300); ++round) {
      const Inventory prev = randomTree(rng, n, "1.0");
      Inventory cur = bumped(prev, "1.0", "1.1");
      const size_t at = rng() % n;
      Entry& e = cur.Entries[at];
      switch (round % 6) {
        case 0: break;  // unchanged, in place
        case 1: std::shuffle(cur.Entries.begin(), cur.Entries.end(), rng); break;
        case 2: e.SHA256 = e.SHA256.str() + "x"; break;
        case 3: e.Mode ^= 4; break;
        case 4: cur.Entries.push_back(cur.Entries[rng() % n]); break;  // a repeated entry
        case 5: e.Container = !e.Container; break;
      }
      EXPECT_EQ(SamePaths(cur, prev), slowSamePaths(cur, prev)) << "n=" << n << " round " << round << " at " << at;
      if (round % 6 == 0 || round % 6 == 1) {
        EXPECT_TRUE(SamePaths(cur, prev));
      }
    }
  }
}

TEST(Reconcile, ChangedEntryPoints) {
  auto prev = inv({file("configure", "1"), file("src/a.c", "1"), file("b/Dockerfile", "1")});
  auto cur = inv({file("src/a.c", "2"), file("b/Dockerfile", "1"), file("configure", "2"), file("Makefile")});
  auto got = Changed(defaultWatch(), cur, prev);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Entry.Path, "Makefile");
  EXPECT_EQ(got[0].Reason, "new build or install entry point");
  EXPECT_EQ(got[1].Entry.Path, "configure");
  EXPECT_EQ(got[1].Reason, "build or install entry point changed");
  EXPECT_FALSE(got[0].New);  // Changed sets neither New nor Gained
}

TEST(Reconcile, Opaque) {
  Entry bin = file("a.out");
  bin.Text = false;
  Entry zip = target("x.zip");
  zip.Text = false;
  auto got = Opaque(inv({file("a.txt"), bin, zip}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Entry.Path, "a.out");
  EXPECT_EQ(got[1].Entry.Path, "x.zip");
  EXPECT_EQ(got[0].Reason, "opaque bytes in a source tree");
}

}  // namespace
}  // namespace ravo::compare
