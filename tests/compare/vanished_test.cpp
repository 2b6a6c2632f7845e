/*
 * Checks how two inventories of the same tree are compared: which files gained powers from their
 * mode, which links moved, which call counts jumped, and which folders had their clocks move
 * although their files stayed the same. The builders at the top make entries and folder stamps,
 * and most tests feed tables of them to the function under test, with the current inventory first
 * and the previous one second. Results are compared whole, so wording, order and flags count as
 * much as presence. The last test runs Vanished on random inventories against slowVanished, a
 * plain restatement of its rules, so a change of rule has to be made in both.
 */
#include "compare/vanished.h"

#include "compare/reconcile.h"

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>

#include <gtest/gtest.h>

namespace ravo::compare {

using namespace ravo::inv;

namespace {

// The default digest is the same for each file, so two inventories built from the same paths agree
// on content unless a test passes another one. Text is set, which matters to ModeGain: a text file
// without powers gets no note about being allowed to run.
Entry file(std::string path, std::string sha = "h") {
  Entry e;
  e.Path = std::move(path);
  e.SHA256 = std::move(sha);
  e.Text = true;
  return e;
}

Entry withMode(Entry e, uint32_t mode) {
  e.Mode = mode;
  return e;
}

// Keeps the default digest, so between two links at one path the target is the only difference.
Entry link(std::string path, std::string target) {
  Entry e = file(std::move(path));
  e.Link = std::move(target);
  return e;
}

Entry counted(std::string path, std::map<std::string, int64_t> counts) {
  Entry e = file(std::move(path));
  e.Counts = std::move(counts);
  return e;
}

// Without stamps Vanished has nothing to compare and returns nothing, so only its own tests pass
// dirs.
Inventory inv(std::vector<Entry> entries, std::vector<DirStamp> dirs = {}) {
  Inventory i;
  i.Entries = std::move(entries);
  i.Dirs = std::move(dirs);
  return i;
}

// Expected word for word, and in this order when one file gains several. The modes in the tests
// are small sets of bits: 1 is setuid, 2 is setgid, 4 is run.
const char* kSetuid = "it now runs as its owner whoever starts it (setuid)";
const char* kSetgid = "it now runs as its group whoever starts it (setgid)";
const char* kRuns = "it is allowed to run now. It was not before";

TEST(ModeGain, Bits) {
  Entry code = file("bin/tool");  // not text and not empty: it can act
  code.Text = false;
  code.Size = 100;
  Entry plain = file("bin/notes");  // text without powers: it cannot
  // An empty before means the file was not in the previous inventory. Only bits that are new
  // count: 4 to 6 adds 2 and gives the setgid note alone, while 7 to 5 adds nothing. The run note
  // also needs a file that can act, so the same step from 0 to 5 gives two notes for code and one
  // for plain.
  struct Case {
    const char* name;
    Entry e;
    std::optional<uint32_t> before;
    uint32_t now;
    std::vector<std::string> want;
  } cases[] = {
      {"setuid and run, can act", code, 0u, 5, {kSetuid, kRuns}},
      {"setuid and run, cannot act", plain, 0u, 5, {kSetuid}},
      {"setgid", plain, 4u, 6, {kSetgid}},
      {"all three", code, 0u, 7, {kSetuid, kSetgid, kRuns}},
      {"lost a bit", code, 7u, 5, {}},
      {"new setuid file", code, std::nullopt, 5, {}},
  };
  for (const auto& c : cases) {
    // For a new file the previous inventory holds an unrelated one rather than being empty, so the
    // case tests a missing path and not a missing inventory.
    Inventory prev = c.before ? inv({withMode(c.e, *c.before)}) : inv({file("other")});
    auto got = ModeGain(inv({withMode(c.e, c.now)}), prev);
    if (c.want.empty()) {
      EXPECT_TRUE(got.empty()) << c.name;
      continue;
    }
    // Has to be an ASSERT: the lines below dereference begin(), which is undefined on an empty
    // map.
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got.begin()->first, FileKey("", c.e.Path)) << c.name;
    EXPECT_EQ(got.begin()->second, c.want) << c.name;
  }
}

// Both members share the path bin/run and differ only in their archive. If results were keyed by
// path alone, one note would overwrite or join the other.
TEST(ModeGain, SameNameInTwoContainersKeepsBoth) {
  auto m = [](const char* label, uint32_t mode) {
    Entry e = withMode(file("bin/run"), mode);
    e.Archive = label;
    return e;
  };
  auto got = ModeGain(inv({m("a.tar", 1), m("b.tar", 2)}), inv({m("a.tar", 0), m("b.tar", 0)}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[FileKey("a.tar", "bin/run")], std::vector<std::string>{kSetuid});
  EXPECT_EQ(got[FileKey("b.tar", "bin/run")], std::vector<std::string>{kSetgid});
}

TEST(LinkChanges, WhatIsReported) {
  // The first flag of LinkNote is true when no link stood at the path before, whether nothing or a
  // plain file did. The second is true when the target leaves the tree: from a/x, the first ".."
  // of "../../etc/shadow" reaches the root and the second goes above it. A link that stays inside
  // and only changes target is reported just at paths that steer something, such as a workflow; an
  // unchanged one is not reported even if it escapes.
  struct Case {
    const char* name;
    std::optional<Entry> before;
    Entry now;
    std::optional<LinkNote> want;
  } cases[] = {
      {"moved inside the tree", link("lib/x", "a"), link("lib/x", "b"), std::nullopt},
      {"moved at an entry point", link(".github/workflows/ci.yml", "a.yml"),
       link(".github/workflows/ci.yml", "b.yml"), LinkNote{"b.yml", false, false}},
      {"new and absolute", std::nullopt, link("a/b", "/etc/passwd"), LinkNote{"/etc/passwd", true, true}},
      {"climbs out", link("a/x", "y"), link("a/x", "../../etc/shadow"), LinkNote{"../../etc/shadow", false, true}},
      {"unchanged and escaping", link("a/b", "/etc/passwd"), link("a/b", "/etc/passwd"), std::nullopt},
      {"a file stood there", file("Makefile"), link("Makefile", "build/Makefile"),
       LinkNote{"build/Makefile", true, false}},
      {"agent instructions", link("CLAUDE.md", "a.md"), link("CLAUDE.md", "b.md"), LinkNote{"b.md", false, false}},
      {"image settings", std::nullopt, link("(image)/settings", "x"), LinkNote{"x", true, false}},
  };
  for (const auto& c : cases) {
    Inventory prev = c.before ? inv({*c.before}) : inv({file("other")});
    auto got = LinkChanges(inv({c.now}), prev);
    if (!c.want) {
      EXPECT_TRUE(got.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.name;
    // The key is a pair of container label and path, so second is the path.
    EXPECT_EQ(got.begin()->first.second, c.now.Path) << c.name;
    EXPECT_EQ(got.begin()->second, *c.want) << c.name;
  }
}

TEST(CountJumps, Thresholds) {
  // A jump needs both at least three times the old count and at least 3 more. 2 to 6 passes both,
  // 2 to 5 adds 3 but is not triple, and 1 to 3 is triple but adds only 2. A count that was zero
  // or absent gives nothing, however large it is now. The INT64_MAX row guards the arithmetic,
  // since three times that value does not fit. Several jumps in one file come in the order of
  // their keys, not of their size or wording.
  struct Case {
    std::map<std::string, int64_t> before, now;
    std::vector<std::string> want;
  } cases[] = {
      {{{"exec", 2}}, {{"exec", 7}}, {"the programs it runs went from 2 to 7"}},
      {{{"exec", 0}}, {{"exec", 50}}, {}},
      {{}, {{"exec", 50}}, {}},
      {{{"permission", 1}}, {{"permission", 4}}, {"its permission calls went from 1 to 4"}},
      {{{"permission", 1}}, {{"permission", 3}}, {}},  // three times, but only 2 more
      {{{"fetch", 2}}, {{"fetch", 6}}, {"its download calls went from 2 to 6"}},
      {{{"fetch", 2}}, {{"fetch", 5}}, {}},
      {{{"fetch", 9}}, {{"fetch", 2}}, {}},
      {{{"secrets", 1}, {"exec", 1}, {"user-files", 1}},
       {{"user-files", 9}, {"secrets", 4}, {"exec", 4}},
       {"the programs it runs went from 1 to 4", "the saved passwords it reads went from 1 to 4",
        "the personal files it reaches into went from 1 to 9"}},
      {{{"exec", INT64_MAX}}, {{"exec", INT64_MAX}}, {}},
  };
  for (const auto& c : cases) {
    auto got = CountJumps(inv({counted("a.py", c.now)}), inv({counted("a.py", c.before)}));
    if (c.want.empty()) {
      EXPECT_TRUE(got.empty()) << (got.empty() ? "" : got.begin()->second[0]);
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got.begin()->second, c.want);
  }
  // A file with no earlier version has no count to jump from, so 9 calls in new.py stay silent.
  EXPECT_TRUE(CountJumps(inv({counted("new.py", {{"exec", 9}})}), inv({counted("a.py", {{"exec", 1}})})).empty());
}

// These phrases open the sentences that CountJumps builds, so they must read well before "went
// from 1 to 4".
TEST(CountJumps, Labels) {
  EXPECT_EQ(countLabel("shell-pipe"), "the things it downloads and runs straight away");
  EXPECT_EQ(countLabel("decode-run"), "the data it unscrambles");
  EXPECT_EQ(countLabel("run-script"), "the scripts it runs");
  EXPECT_EQ(countLabel("persistence"), "the places it sets itself to start again from");
  EXPECT_EQ(countLabel("network-shell"), "its remote shell calls");
  EXPECT_EQ(countLabel("encoded-command"), "the commands it hides behind encoding");
  EXPECT_EQ(countLabel("mining"), "its mining calls");
}

TEST(Vanished, FoldersWhoseClocksMoved) {
  std::vector<Entry> files = {file("top"), file("a/x"), file("a/y"), file("b/z"), file("p/q"), file("c/d/f")};
  Entry m = file("inner");
  m.Archive = "a/x";
  files.push_back(m);
  // The fields are path, modification time, change time and mode. A time of 0 means unknown.
  std::vector<DirStamp> before = {
      {".", 10, 0, 0755}, {"a", 10, 20, 0755}, {"b", 10, 20, 0755}, {"p", 10, 20, 0755},
      {"c", 10, 20, 0755}, {"c/d", 10, 20, 0755},
  };
  std::vector<DirStamp> after = {
      {".", 10, 30, 0755},     // one change time unknown: nothing
      {"a", 11, 20, 0755},     // modification time moved
      {"b", 10, 21, 0755},     // only the change time moved: put back
      {"p", 10, 21, 0700},     // change time and mode moved: a chmod, nothing
      {"c", 11, 20, 0755},     // holds only a folder
      {"c/d", 10, 20, 0755},   // nothing moved
      {"new", 99, 99, 0755},   // no stamp before
  };
  before[0].Changed = 0;
  auto got = Vanished(inv(files, after), inv(files, before));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Churn{"a", 2, false}));  // the member does not count
  EXPECT_EQ(got[1], (Churn{"b", 1, true}));
}

// In the first check b/y is untouched and the clock of b moved, yet the one changed file in a
// silences b as well. The last check shows that the same stamps do report both folders once the
// files agree.
TEST(Vanished, NothingUnlessEveryFileIsTheSame) {
  std::vector<DirStamp> before = {{"a", 10, 20, 0755}, {"b", 10, 20, 0755}};
  std::vector<DirStamp> after = {{"a", 11, 20, 0755}, {"b", 11, 20, 0755}};
  auto prev = inv({file("a/x", "1"), file("b/y", "1")}, before);
  EXPECT_TRUE(Vanished(inv({file("a/x", "2"), file("b/y", "1")}, after), prev).empty());
  EXPECT_TRUE(Vanished(inv({file("a/x", "1"), file("b/y", "1")}, {}), prev).empty());
  EXPECT_EQ(Vanished(inv({file("a/x", "1"), file("b/y", "1")}, after), prev).size(), 2u);
}

// A stamp that knows which folder it is and whose.
DirStamp owned(std::string path, int64_t when, int64_t changed, uint64_t ino, uint32_t uid = 0, int64_t born = 0) {
  DirStamp d{std::move(path), when, changed, 0755};
  d.Ino = ino;
  d.Uid = uid;
  d.Gid = uid;
  d.Born = born;
  return d;
}

// The file is the same on both sides, so the stamps alone decide. A new owner or group explains a
// moved change time but not a moved modification time, which is still reported. Another inode
// number, or the same one with another birth time, makes it a different folder whose clocks say
// nothing about the old one. Where either side lacks an inode number, only clocks and mode are
// compared.
TEST(Vanished, OnlyTheSameFolderWithTheSameOwner) {
  const DirStamp was = owned("a", 10, 20, 7, 1000, 5);
  DirStamp chgrp = owned("a", 10, 21, 7, 1000, 5);
  chgrp.Gid = 1001;
  // Written before folders kept who they are: read as then.
  auto unowned = [](int64_t when, int64_t changed) { return DirStamp{"a", when, changed, 0755}; };
  struct Case {
    const char* name;
    DirStamp before, after;
    std::vector<Churn> want;
  } cases[] = {
      {"clock set back", was, owned("a", 10, 21, 7, 1000, 5), {{"a", 1, true}}},
      {"something came and went", was, owned("a", 11, 21, 7, 1000, 5), {{"a", 1, false}}},
      {"owner changed", was, owned("a", 10, 21, 7, 0, 5), {}},
      {"group changed", was, chgrp, {}},
      {"owner changed and modification time moved", was, owned("a", 11, 21, 7, 0, 5), {{"a", 1, false}}},
      {"made afresh, clocks as they were", was, owned("a", 10, 21, 8, 1000, 6), {}},
      {"made afresh", was, owned("a", 12, 22, 8, 1000, 6), {}},
      {"made afresh under the inode number of the old one", was, owned("a", 12, 22, 7, 1000, 6), {}},
      {"no birth time on this file system", owned("a", 10, 20, 7, 1000), owned("a", 10, 21, 7, 1000), {{"a", 1, true}}},
      {"a record from before", unowned(10, 20), owned("a", 10, 21, 8, 0, 6), {{"a", 1, true}}},
      {"a stamp without them now", owned("a", 10, 20, 8, 0, 6), unowned(11, 21), {{"a", 1, false}}},
  };
  for (const auto& c : cases) {
    auto got = Vanished(inv({file("a/x")}, {c.after}), inv({file("a/x")}, {c.before}));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Making a folder anew writes to its parent, so the parent's modification time moves for a known
// reason. Here dep goes from inode 3 to 5 inside node_modules, which itself stays 2. The remade
// folders are not reported either, having no earlier clock of their own.
TEST(Vanished, AFolderMadeAfreshExplainsItsParentsClock) {
  // npm ci: node_modules stays, every package folder in it is made anew.
  std::vector<Entry> files = {file("node_modules/.package-lock.json"), file("node_modules/dep/index.js"),
                              file("node_modules/dep/lib/a.js")};
  std::vector<DirStamp> before = {owned(".", 10, 20, 1), owned("node_modules", 10, 20, 2),
                                  owned("node_modules/dep", 10, 20, 3), owned("node_modules/dep/lib", 10, 20, 4)};
  std::vector<DirStamp> after = {owned(".", 10, 20, 1), owned("node_modules", 30, 30, 2),
                                 owned("node_modules/dep", 30, 30, 5), owned("node_modules/dep/lib", 30, 30, 6)};
  EXPECT_TRUE(Vanished(inv(files, after), inv(files, before)).empty());
  // A clock set back is still a clock set back.
  after[1].When = 10;
  EXPECT_EQ(Vanished(inv(files, after), inv(files, before)), (std::vector<Churn>{{"node_modules", 1, true}}));
  // A folder kept, whose clock moved, explains nothing above it; the one
  // made afresh in it explains its own.
  after = {owned(".", 10, 20, 1), owned("node_modules", 30, 30, 2), owned("node_modules/dep", 30, 30, 3),
           owned("node_modules/dep/lib", 30, 30, 6)};
  EXPECT_EQ(Vanished(inv(files, after), inv(files, before)), (std::vector<Churn>{{"node_modules", 1, false}}));
}

// A file on disk that says which file it is.
Entry known(std::string path, uint64_t ino, int64_t born = 0) {
  Entry e = file(std::move(path));
  e.Ino = ino;
  e.Born = born;
  return e;
}

// Renaming a copy over a file, or removing and rewriting it, touches the folder's modification
// time while path and digest stay equal. Inode number and birth time are what tell this apart from
// something that came and went. It explains only the folder that holds the file, and never a clock
// put back.
TEST(Vanished, AFileReplacedByTheSameBytesExplainsItsFolder) {
  const std::vector<Entry> before = {known("a/x", 7, 70), known("a/y", 8, 80), known("b/z", 9, 90)};
  const std::vector<DirStamp> was = {owned("a", 10, 20, 2), owned("b", 10, 20, 3)};
  const std::vector<DirStamp> moved = {owned("a", 11, 21, 2), owned("b", 10, 20, 3)};
  const std::vector<DirStamp> putBack = {owned("a", 10, 21, 2), owned("b", 10, 20, 3)};
  struct Case {
    const char* name;
    std::vector<Entry> after;
    std::vector<DirStamp> stamps;
    std::vector<Churn> want;
  } cases[] = {
      {"the same files", before, moved, {{"a", 2, false}}},
      {"a copy renamed over a/x", {known("a/x", 12, 120), known("a/y", 8, 80), known("b/z", 9, 90)}, moved, {}},
      {"a/x removed and written again under its inode number",
       {known("a/x", 7, 71), known("a/y", 8, 80), known("b/z", 9, 90)}, moved, {}},
      {"no birth times on this file system", {known("a/x", 7), known("a/y", 8), known("b/z", 9)}, moved,
       {{"a", 2, false}}},
      {"a file replaced in another folder", {known("a/x", 7, 70), known("a/y", 8, 80), known("b/z", 13, 130)}, moved,
       {{"a", 2, false}}},
      {"a clock put back beside a replaced file",
       {known("a/x", 12, 120), known("a/y", 8, 80), known("b/z", 9, 90)}, putBack, {{"a", 2, true}}},
      {"a record from before files kept who they are", {file("a/x"), file("a/y"), file("b/z")}, moved,
       {{"a", 2, false}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Vanished(inv(c.after, c.stamps), inv(before, was)), c.want) << c.name;
    // The same when the files are not listed in the same places.
    const std::vector<Entry> shuffled(c.after.rbegin(), c.after.rend());
    EXPECT_EQ(Vanished(inv(shuffled, c.stamps), inv(before, was)), c.want) << c.name << ", listed otherwise";
  }
}

TEST(Vanished, NotTheFoldersEnteredOnlyForTheFilesKeptFromThem) {
  std::vector<Entry> files = {file("README"), file(".git/config"), file(".git/hooks/pre-commit"),
                              file(".git/info/attributes"), file(".hg/hgrc"), file("src/main.c")};
  std::vector<DirStamp> before, after;
  for (const char* d : {".git", ".git/hooks", ".git/info", ".hg", "src"}) {
    before.push_back({d, 10, 20, 0755});
    after.push_back({d, 11, 21, 0755});
  }
  // Index 3 is .hg, so this line depends on the order of the list above. Even a clock put back is
  // not reported for such a folder, while .git/hooks beside it is.
  after[3].When = 10;  // put back, where git and the like keep their own files
  EXPECT_EQ(Vanished(inv(files, after), inv(files, before)),
            (std::vector<Churn>{{".git/hooks", 1, false}, {"src", 1, false}}));
}

// Vanished as its header words it, over ordered maps: the later entry wins a
// repeated key; folders of keys that are new, changed or gone are marked.
std::vector<Churn> slowVanished(const Inventory& cur, const Inventory& prev) {
  // SamePaths is the gate for the whole comparison: if the inventories differ there, no folder is
  // looked at.
  if (cur.Dirs.empty() || prev.Dirs.empty() || !SamePaths(cur, prev)) return {};
  auto [cr, pr] = RootPair(cur, prev);
  // "c/d/f" gives "c/d", and a path without a slash gives ".", the name the root has among the
  // stamps.
  auto folder = [](const std::string& p) {
    size_t k = p.rfind('/');
    return k == std::string::npos ? std::string(".") : p.substr(0, k);
  };
  // Members of archives are left out, as they do not lie in a folder on disk. Plain assignment is
  // what lets the later entry win.
  auto files = [](const Inventory& v, const KeyRoot& root) {
    std::map<std::string, std::string> m;
    for (const auto& e : v.Entries) {
      if (e.Archive.empty()) m[CompareKey(e, root)] = e.SHA256;
    }
    return m;
  };
  auto now = files(cur, cr), was = files(prev, pr);
  std::set<std::string> marked;
  // Digests can still differ after SamePaths has agreed, because a read container's own digest is
  // not compared there. Such a folder has a changed file to explain its clock. The second loop is
  // needed for keys that only the previous side has.
  for (const auto& [k, sha] : now) {
    if (!was.count(k) || was[k] != sha) marked.insert(folder(k));
  }
  for (const auto& [k, sha] : was) {
    if (!now.count(k)) marked.insert(folder(k));
  }
  std::map<std::string, DirStamp> stamps;
  for (const auto& d : prev.Dirs) stamps[d.Path] = d;
  // Stamps that both know their inode number must agree on it, on the birth
  // time where both know that, and (for a clock put back) on the owner.
  auto known = [](const DirStamp& a, const DirStamp& b) { return a.Ino != 0 && b.Ino != 0; };
  // With both inode numbers 7, birth times 5 and 6 mean two folders, while 0 and 6 mean the same
  // one, as 0 is unknown. If either inode number is 0 the stamps are taken as the same folder.
  auto sameFolder = [&](const DirStamp& a, const DirStamp& b) {
    return !known(a, b) || (a.Ino == b.Ino && (a.Born == 0 || b.Born == 0 || a.Born == b.Born));
  };
  std::set<std::string> remadeIn;
  for (const auto& d : cur.Dirs) {
    // The root is left out because folder(".") is "." again: it would be noted as its own parent.
    if (stamps.count(d.Path) && !sameFolder(d, stamps[d.Path]) && d.Path != ".") remadeIn.insert(folder(d.Path));
  }
  // Folders where a file on disk of a key known before is now another file.
  std::map<std::string, const Entry*> before;
  for (const auto& e : prev.Entries) {
    if (e.Archive.empty()) before[CompareKey(e, pr)] = &e;
  }
  std::set<std::string> replacedIn;
  for (const auto& e : cur.Entries) {
    if (!e.Archive.empty() || !before.count(CompareKey(e, cr))) continue;
    const Entry& o = *before[CompareKey(e, cr)];
    if (e.Ino != 0 && o.Ino != 0 && (e.Ino != o.Ino || (e.Born != 0 && o.Born != 0 && e.Born != o.Born)))
      replacedIn.insert(folder(e.Path));
  }
  const std::set<std::string> keptOnly = {".git", ".git/info", ".hg"};
  std::vector<Churn> out;
  for (const auto& d : cur.Dirs) {
    if (!stamps.count(d.Path)) continue;
    const DirStamp& p = stamps[d.Path];
    if (!sameFolder(d, p) || keptOnly.count(d.Path)) continue;
    // Setting a modification time back still moves the change time, so an equal When with another
    // Changed gives it away: 10 and 10 beside 20 and 21. A new mode, owner or group moves the
    // change time too, hence the other conditions.
    bool putBack = d.Changed != 0 && p.Changed != 0 && d.When == p.When && d.Mode == p.Mode && d.Changed != p.Changed &&
                   (!known(d, p) || (d.Uid == p.Uid && d.Gid == p.Gid));
    // The marked folders come from compare keys, which may have the root taken off, so the stamp's
    // path is tried both as it is and stripped.
    if ((d.When == p.When && !putBack) || marked.count(d.Path) || marked.count(StripRoot(d.Path, cr.dir))) continue;
    if (!putBack && (remadeIn.count(d.Path) || replacedIn.count(d.Path))) continue;
    int64_t n = 0;
    // Counts only files lying directly in the folder, and a repeated entry each time it is listed.
    // A folder that holds nothing but folders ends at 0 and is not reported.
    for (const auto& e : cur.Entries) n += e.Archive.empty() && folder(e.Path) == d.Path;
    if (n > 0) out.push_back(Churn{d.Path, n, putBack});
  }
  // Stable, so stamps with the same path keep the order in which they were listed.
  std::stable_sort(out.begin(), out.end(), [](const Churn& a, const Churn& b) { return a.Dir < b.Dir; });
  return out;
}

TEST(Vanished, AgreesWithItsDefinition) {
  // A fixed seed, so a failing round can be run again. Adding or removing a call to rng changes
  // the data of each round after it.
  std::mt19937 rng(11);
  const char* kDirs[] = {"r", "r/a", "r/b", "r/a/c", "r/x.zip"};
  for (size_t n : {size_t{10}, size_t{50}, size_t{40000}}) {
    // The choices below depend on the round modulo 3, 4 and 5, so 60 rounds meet each combination.
    // The small sizes pass that many times over; the largest gets only 8, as the slow version
    // walks the entries again for folder after folder.
    for (int round = 0; round < (n > 1000 ? 8 : 400); ++round) {
      Inventory prev;
      for (size_t i = 0; i < n; ++i) {
        // Only the first four folders get files, so r/x.zip has a stamp but no file directly in
        // it.
        const std::string dir = kDirs[rng() % 4];
        // Few names and only three digests, so keys repeat, sometimes with another digest. That
        // tests which of the repeated entries wins.
        Entry e = file(dir + "/f" + std::to_string(rng() % (n / 2 + 1)), std::to_string(rng() % 3));
        if (rng() % 10 == 0) {
          e.Container = true;  // a read container: its own digest is not compared
        } else if (rng() % 10 == 0) {
          // Archive has to be taken before Path is overwritten on the next line.
          e.Archive = e.Path;
          e.Path = "inner";
        }
        // Files that say which file they are, from some rounds on.
        if (round % 5 != 0 && e.Archive.empty()) {
          // Starts at 1 because 0 would mean unknown. About a third of these files get no birth
          // time.
          e.Ino = i + 1;
          e.Born = rng() % 3 ? static_cast<int64_t>(i + 1) : 0;
        }
        prev.Entries.push_back(e);
      }
      // Some rounds read records from before folders kept who they are.
      const bool owners = round % 3 != 0;
      for (const char* d : kDirs) {
        DirStamp s{d, 10, 20, 0755};
        if (owners) {
          s.Ino = prev.Dirs.size() + 1;
          s.Uid = s.Gid = 1000;
          s.Born = rng() % 2 ? 0 : 5;
        }
        prev.Dirs.push_back(s);
      }
      Inventory cur = prev;
      for (auto& d : cur.Dirs) {
        // Cases 5 to 7 leave the stamp alone, so quiet folders mix with moved ones.
        switch (rng() % 8) {
          case 0: d.When = 11; break;
          case 1:
          case 2: d.Changed = 21; break;
          case 3:  // made afresh, perhaps under the old inode number
            d.When = 11;
            d.Changed = 21;
            // In rounds without owners the old number is 0, so the folder still counts as the same
            // one and only its clocks speak.
            if (rng() % 2) d.Ino += 100;
            else if (d.Born) d.Born = 6;
            break;
          case 4:  // another owner or group
            d.Changed = 21;
            if (rng() % 2) d.Uid = 0;
            else d.Gid = 0;
            break;
          default: break;
        }
      }
      // A few files replaced by one of the same bytes: another inode number,
      // or the same one given back with another birth time.
      for (auto& e : cur.Entries) {
        if (e.Ino == 0 || rng() % (n > 1000 ? 4000 : 6) != 0) continue;
        // The numbers given out run from 1 to n, so adding n cannot land on one already in use. In
        // the other branch a birth time of 0 becomes 1, but the previous side stays unknown, so
        // that file is not taken as replaced.
        if (rng() % 2) e.Ino += n;
        else e.Born += 1;
      }
      switch (round % 4) {
        case 0: break;
        // Shuffling also changes which of several entries with one key comes last, and so which
        // digest counts.
        case 1: std::shuffle(cur.Entries.begin(), cur.Entries.end(), rng); break;
        case 2:
          for (auto& e : cur.Entries) {
            if (e.Container && rng() % 2) e.SHA256 = e.SHA256.str() + "x";
          }
          break;
        // Repeats an entry at the end, where it wins over others with its key, possibly with a
        // digest that was overruled before.
        case 3: cur.Entries.push_back(cur.Entries[rng() % n]); break;
      }
      EXPECT_EQ(Vanished(cur, prev), slowVanished(cur, prev)) << "n=" << n << " round " << round;
    }
  }
}

}  // namespace
}  // namespace ravo::compare
