/*
 * Checks what gets reported when two inventories are compared: powers a file gained, links that
 * changed or lead out of the tree, counts that jumped, and folders whose clocks moved although no
 * file differs. Small builders make the entries, inv wraps them with optional folder stamps, and
 * the comparisons take the newer inventory first and the older one second. The tables pair a
 * before and a now with the exact wording or note expected, so a change of wording in the reports
 * breaks these tests too.
 */
#include "inv/vanished.h"

#include <optional>

#include <gtest/gtest.h>

namespace ravo::inv {
namespace {

// The shared default hash makes two entries built for one path look unchanged, so a case differs
// only in what it sets itself.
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

Inventory inv(std::vector<Entry> entries, std::vector<DirStamp> dirs = {}) {
  Inventory i;
  i.Entries = std::move(entries);
  i.Dirs = std::move(dirs);
  return i;
}

const char* kSetuid = "it now runs as its owner whoever starts it (setuid)";
const char* kSetgid = "it now runs as its group whoever starts it (setgid)";
const char* kRuns = "it is allowed to run now. It was not before";

TEST(ModeGain, Bits) {
  Entry code = file("bin/tool");  // not text and not empty: it can act
  code.Text = false;
  code.Size = 100;
  Entry plain = file("bin/notes");  // text without powers: it cannot
  // In these modes bit 1 is setuid, 2 is setgid and 4 is run, unlike chmod's digits, where 4 is
  // setuid. So 4 to 6 gains setgid alone, and 0 to 5 gains setuid and run. A gained run bit is
  // reported for the entry that can act and left out for plain text.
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
    // Without a before, the older inventory holds an unrelated file, so the entry is new while the
    // inventory itself is not empty.
    Inventory prev = c.before ? inv({withMode(c.e, *c.before)}) : inv({file("other")});
    auto got = ModeGain(inv({withMode(c.e, c.now)}), prev);
    if (c.want.empty()) {
      EXPECT_TRUE(got.empty()) << c.name;
      continue;
    }
    // A wrong size ends the test here, because begin() of an empty map must not be dereferenced
    // below.
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got.begin()->first, FileKey("", c.e.Path)) << c.name;
    EXPECT_EQ(got.begin()->second, c.want) << c.name;
  }
}

// Results are keyed by container and path together. With the path alone, the two bin/run entries
// would share one key and the size would be 1.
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
  // A note holds the target, whether no link stood there before, and whether the target leaves the
  // tree. A new or changed target that escapes is reported at an ordinary path such as a/b; one
  // that stays inside is reported at places like the workflow file or CLAUDE.md, but not at lib/x.
  // From a/x, the first .. reaches the root and the second leaves it.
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
    EXPECT_EQ(got.begin()->first.second, c.now.Path) << c.name;
    EXPECT_EQ(got.begin()->second, *c.want) << c.name;
  }
}

TEST(CountJumps, Thresholds) {
  // A jump needs at least three times the old count and at least 3 more: 2 to 6 passes, while 2 to
  // 5 is only 2.5 times. An old count that is zero or absent gives nothing. Sentences come in key
  // order, so exec leads although user-files rose further. The INT64_MAX row matters because
  // tripling that count would overflow.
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
  // A path with no older entry has no count to grow from, so its 9 is not a jump.
  EXPECT_TRUE(CountJumps(inv({counted("new.py", {{"exec", 9}})}), inv({counted("a.py", {{"exec", 1}})})).empty());
}

// Labels serve as the subject of the "went from" sentences; these are the kinds that the threshold
// table does not use.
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
  // Each stamp gives the path, modification time, change time and mode.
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
  // The number counts files directly in the folder, here a/x and a/y. The flag is true when only
  // the change time moved, as it did for b.
  EXPECT_EQ(got[0], (Churn{"a", 2, false}));  // the member does not count
  EXPECT_EQ(got[1], (Churn{"b", 1, true}));
}

TEST(Vanished, NothingUnlessEveryFileIsTheSame) {
  std::vector<DirStamp> before = {{"a", 10, 20, 0755}, {"b", 10, 20, 0755}};
  std::vector<DirStamp> after = {{"a", 11, 20, 0755}, {"b", 11, 20, 0755}};
  auto prev = inv({file("a/x", "1"), file("b/y", "1")}, before);
  // One differing hash silences the whole result, even for b, whose own file is the same and whose
  // clock moved.
  EXPECT_TRUE(Vanished(inv({file("a/x", "2"), file("b/y", "1")}, after), prev).empty());
  EXPECT_TRUE(Vanished(inv({file("a/x", "1"), file("b/y", "1")}, {}), prev).empty());
  // Equal hashes with the same stamps report both folders, which shows that the two empty results
  // above come from the changed hash and the absent stamps.
  EXPECT_EQ(Vanished(inv({file("a/x", "1"), file("b/y", "1")}, after), prev).size(), 2u);
}

}  // namespace
}  // namespace ravo::inv
