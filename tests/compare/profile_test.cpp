/*
 * Checks how an inventory of entries is turned into a profile, how powers are dated across
 * releases, and which formats are listed as lacking a reader. The profile tests build entries by
 * hand, pass them through BuildProfile and compare the resulting lists in order; a large random
 * inventory is also compared with referenceProfile, a serial statement of the same rules. The
 * Timeline tests supply one inventory per release with a parallel list of labels. The last fixture
 * changes shared reader registries, so it must put them back after each test.
 */
#include "compare/profile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "compare/gained.h"
#include "containers/registry.h"
#include "detect/shapes.h"
#include "inv/glob.h"
#include "walk/walk.h"

namespace ravo::compare {

using namespace ravo::inv;
using namespace ravo::detect;
using namespace ravo::containers;
using namespace ravo::walk;

// GoogleTest finds PrintTo by argument-dependent lookup, which does not see into an unnamed
// namespace, so this must stay outside the one below. Without it a failed comparison would not
// print the fields by name order.
void PrintTo(const FirstSeen& f, std::ostream* os) {
  *os << "{" << f.Path << ", " << f.Cap << ", " << f.Version << ", " << f.Absent << "}";
}

namespace {

// Every entry made here has the same 64-character digest, so a test that needs to tell entries
// apart by content must set SHA256 itself. Fields not passed in keep their defaults.
Entry entry(std::string path, bool text, int64_t size, std::vector<std::string> caps = {}) {
  Entry e;
  e.Path = std::move(path);
  e.SHA256 = std::string(64, 'a');
  e.Text = text;
  e.Size = size;
  e.Caps = std::move(caps);
  return e;
}

// Keeps the order of the list, so comparing its result checks sorting as well as membership.
std::vector<std::string> paths(const std::vector<Actor>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.emplace_back(a.Path);
  return out;
}

TEST(Profile, SortsEntriesIntoTheirLists) {
  Inventory inv;
  // The returned reference points into inv.Entries and may dangle after the next push_back, so
  // callers change the entry at once and do not keep it across another add.
  auto add = [&](std::string path, bool text, std::vector<std::string> caps, bool sections) -> Entry& {
    Entry e = entry(std::move(path), text, 10, std::move(caps));
    if (sections) e.Sections.mut().push_back({".text", std::string(64, 'b'), 4});
    inv.Entries.push_back(std::move(e));
    return inv.Entries.back();
  };
  add("bin/tool", false, {"exec"}, true);
  add("run.sh", true, {"exec"}, false);
  // It has no sections; "code-hidden" alone puts it among Compiled, even though it is text.
  add("hidden.js", true, {"code-hidden"}, false);
  // "url" does not count as a power by itself, so this entry reaches no list.
  add("link.txt", true, {"url"}, false);
  add("blob", false, {}, false);
  add("pkg.zip", false, {}, false).Container = true;
  add("inner.txt", true, {}, false).Archive = "pkg.zip";
  const std::string note = "an opener that failed on this file: zip: bad";
  {
    Entry& bad = add("bad.zip", false, {}, false);
    bad.Container = true;
    bad.Sealed = note;
  }
  add("CLAUDE.md", true, {}, false);
  add("setup.py", true, {"url", "fetch"}, false);
  add("Makefile", true, {"url"}, false);  // an entry point with only "url": in no list
  add("a/b.c", true, {}, false).Partial = {"stage one", "stage two"};
  // Twelve entries went in. Only pkg.zip is a container with an empty Sealed, so the count is 11;
  // bad.zip is sealed and still counts.
  Profile p = BuildProfile(inv);
  // The opened zip is listed, its own bytes read as its members were, but not
  // counted: its members stand for it. With its members read it is no opaque
  // blob.
  EXPECT_EQ(p.Files, 11);
  EXPECT_EQ(paths(p.Compiled), (std::vector<std::string>{"bin/tool", "hidden.js"}));
  // The number of powers sorts before the path: setup.py has two and run.sh one, so setup.py leads
  // although "run.sh" is smaller.
  EXPECT_EQ(paths(p.Text), (std::vector<std::string>{"setup.py", "run.sh"}));
  EXPECT_EQ(paths(p.Opaque), std::vector<std::string>{"blob"});
  EXPECT_EQ(paths(p.Unread), std::vector<std::string>{"bad.zip"});
  // For an unread entry, Caps carries the reason it was not read in place of its powers.
  ASSERT_EQ(p.Unread[0].Caps, std::vector<std::string>{note});
  ASSERT_EQ(paths(p.Partial), std::vector<std::string>{"a/b.c"});
  EXPECT_EQ(p.Partial[0].Note, "stage one, stage two");
  ASSERT_EQ(paths(p.Standout), (std::vector<std::string>{"setup.py", "CLAUDE.md"}));
  EXPECT_EQ(p.Standout[0].Note, "this runs during a build or an install");
  EXPECT_TRUE(p.Standout[0].Powers);
  EXPECT_EQ(p.Standout[1].Note, "an AI coding assistant reads this and follows it");
  EXPECT_FALSE(p.Standout[1].Powers);
}

// The exact text is compared, so key order and the difference between null for an empty list and
// {} for an empty map are both part of the output format.
TEST(Profile, EmptyInventoryWritesNullListsAndAnEmptyFormatObject) {
  json::Writer w(0);
  WriteProfile(w, BuildProfile(Inventory{}));
  EXPECT_EQ(w.str(),
            "{\"Files\":0,\"Compiled\":null,\"Text\":null,\"Opaque\":null,\"Unread\":null,\"Partial\":null,"
            "\"Formats\":{},\"Standout\":null}");
}

TEST(Profile, StandoutRulesAndCombinations) {
  Inventory inv;
  // A setuid entry point whose powers also form a combination: the
  // privileges reason only, once.
  Entry suid = entry("setup.py", true, 5, {"fetch", "secrets"});
  // The mode is tested before the entry-point rule, so setup.py gets the privileges reason and
  // Powers stays false, despite its two counting powers.
  suid.Mode = 1;
  inv.Entries.push_back(suid);
  // A container that did not open with powers no rule lists: it stands out
  // for the combination alone.
  Entry box = entry("data.zip", false, 5, {"secrets", "fetch"});
  box.Container = true;
  box.Sealed = "an opener that failed on this file: zip: bad";
  inv.Entries.push_back(box);
  // A combination in prose is no combination.
  inv.Entries.push_back(entry("README.md", true, 5, {"secrets", "fetch"}));
  Entry link = entry("ln", false, 0);
  link.Link = "../../etc/passwd";
  inv.Entries.push_back(link);
  // Its link leads to "ln" beside it and so stays inside the tree; it must be missing from
  // Standout, unlike the entry before it.
  inv.Entries.push_back(entry("near", false, 0));
  inv.Entries.back().Link = "ln";

  Profile p = BuildProfile(inv);
  struct Want {
    std::string path, note;
    bool powers;
  };
  // The first three have two powers each and sort by path in byte order, where "R" comes before
  // "d" and "s"; ln has none and comes last.
  const std::vector<Want> want = {
      {"README.md", "", true},  // always-reported "secrets", though no combination
      {"data.zip", "reads credentials and reaches out", true},
      {"setup.py", "it runs with its owner's privileges, not yours", false},
      {"ln", "a shortcut pointing at ../../etc/passwd, outside what was checked", false},
  };
  // Stops the test on a size mismatch, since the loop below indexes Standout by the length of
  // want.
  ASSERT_EQ(p.Standout.size(), want.size()) << ::testing::PrintToString(paths(p.Standout));
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(p.Standout[i].Path, want[i].path) << i;
    EXPECT_EQ(p.Standout[i].Note, want[i].note) << i;
    EXPECT_EQ(p.Standout[i].Powers, want[i].powers) << i;
  }
}

// Calls standoutReason directly, one entry at a time, so combinations of powers play no part here.
// An empty reason with powers set still means the entry stands out.
TEST(Profile, StandoutReasonTable) {
  struct Case {
    const char* path;
    std::vector<std::string> caps;
    uint32_t mode;
    bool container;
    std::string reason;
    bool powers;
  };
  // The rows pin precedence and exclusions: AGENTS.md keeps the assistant reason although it has
  // "exec"; "url" and a toolchain pin do not make Makefile stand out; "persistence" is reported in
  // lib/x.js but not when the entry is a container.
  const std::vector<Case> cases = {
      {"AGENTS.md", {"exec"}, 0, false, "an AI coding assistant reads this and follows it", false},
      {"bin/su", {}, 2, false, "it runs with its owner's privileges, not yours", false},
      {"(image)/settings", {"exec"}, 0, false, "this runs during a build or an install", true},
      {"Makefile", {"url", "toolchain-pin:go.mod/1"}, 0, false, "", false},
      {"lib/x.js", {"persistence"}, 0, false, "", true},
      {"lib/x.zip", {"persistence"}, 0, true, "", false},
      {"lib/x.js", {"exec"}, 0, false, "", false},
  };
  for (const Case& c : cases) {
    Entry e = entry(c.path, true, 1, c.caps);
    e.Mode = c.mode;
    e.Container = c.container;
    auto [reason, powers] = standoutReason(e);
    EXPECT_EQ(reason, c.reason) << c.path;
    EXPECT_EQ(powers, c.powers) << c.path;
  }
}

// The profile as first defined: an actor copied for every entry, then copied
// into its lists and stable-sorted, combinations added last. The reference
// the parallel builder must match list for list, order included.
struct RefActor {
  std::string Archive, SHA256, Path, Format;
  std::vector<std::string> Caps;
  int64_t Size = 0;
  std::string Note;
  bool Powers = false;
  // Compares every member, Note and Powers included, which lets whole lists be compared element by
  // element in order.
  bool operator==(const RefActor&) const = default;
};

// Makes owned strings of the actor's fields so that both sides of the comparison have one type.
RefActor refOf(const Actor& a) {
  return {std::string(a.Archive), std::string(a.SHA256), std::string(a.Path), std::string(a.Format), a.Caps, a.Size,
          a.Note, a.Powers};
}

struct RefProfile {
  int64_t Files = 0;
  std::vector<RefActor> Compiled, Text, Opaque, Unread, Partial, Standout;
  std::map<std::string, int64_t> Formats;
};

// One serial pass fills the lists, combinations are appended to Standout, and sorting comes last.
// Partial is never sorted and keeps inventory order.
RefProfile referenceProfile(const Inventory& inv) {
  // rfind with position 0 is a prefix test: "toolchain-pin:go.mod/1" matches at 0 and does not
  // count, while "exec" gives npos for both prefixes and counts.
  auto counts = [](const std::string& c) {
    return c != "url" && c.rfind("toolchain-pin:", 0) != 0 && c.rfind("trust-anchor:", 0) != 0;
  };
  auto anyCounts = [&](const std::vector<std::string>& caps) { return std::any_of(caps.begin(), caps.end(), counts); };
  // Caps.size() includes powers that do not count, such as "url". Entries equal in both number and
  // path, say "z" in two archives, keep their earlier order because the sort is stable.
  auto byPowers = [](std::vector<RefActor>& v) {
    std::stable_sort(v.begin(), v.end(), [](const RefActor& a, const RefActor& b) {
      if (a.Caps.size() != b.Caps.size()) return a.Caps.size() > b.Caps.size();
      return a.Path < b.Path;
    });
  };
  RefProfile p;
  // Holds archive and path of each entry already in Standout. The NUL between them keeps pairs
  // such as ("a", "bc") and ("ab", "c") from sharing a key.
  std::set<std::string> standing;
  for (const auto& e : inv.Entries) {
    // A read container is listed but not counted: its members stand for it.
    if (!(e.Container && e.Sealed.empty())) {
      ++p.Files;
      if (!e.Format.empty()) ++p.Formats[e.Format];
    }
    // Serves as the template for each list; the branches below change copies of it, so a note or
    // seal meant for one list does not leak into another.
    RefActor a{e.Archive, e.SHA256, e.Path, e.Format, e.Caps, e.Size, "", false};
    if (!e.Partial.empty()) {
      RefActor part = a;
      for (size_t i = 0; i < e.Partial.size(); ++i) part.Note += (i ? ", " : "") + e.Partial.get()[i];
      p.Partial.push_back(part);
    }
    std::string reason;
    bool powers = false;
    // The first match wins, so the order of these tests is part of the result. An instruction file
    // that also has mode bits set gets only the first reason, and powers becomes true only in the
    // last two branches.
    if (AgentInstruction(e.Path)) {
      reason = "an AI coding assistant reads this and follows it";
    } else if (!e.Link.empty() && LinkEscapes(e.Path, e.Link)) {
      reason = "a shortcut pointing at " + e.Link + ", outside what was checked";
    } else if ((e.Mode & 3) != 0) {
      reason = "it runs with its owner's privileges, not yours";
    } else if (IsEntryPoint(e.Path) && anyCounts(e.Caps)) {
      reason = "this runs during a build or an install";
      powers = true;
    } else if (!e.Container && std::any_of(e.Caps.begin(), e.Caps.end(), [](const std::string& c) {
                 return alwaysReport(c);
               })) {
      powers = true;
    }
    if (!reason.empty() || powers) {
      RefActor s = a;
      s.Note = reason;
      s.Powers = powers;
      p.Standout.push_back(s);
      standing.insert(e.Archive + '\0' + e.Path);
    }
    // This comes after the Standout step, so a sealed entry can be in both Standout and Unread;
    // the continue then keeps it out of Compiled, Text and Opaque.
    if (!e.Sealed.empty()) {
      RefActor u = a;
      u.Caps = {e.Sealed};
      p.Unread.push_back(u);
      continue;
    }
    bool hidden = std::find(e.Caps.begin(), e.Caps.end(), "code-hidden") != e.Caps.end();
    // With sections present, any power is enough, even one that does not count: {"url"} with a
    // .text section goes to Compiled, and without sections it fails the next test too.
    if (!e.Caps.empty() && (!e.Sections.empty() || hidden)) p.Compiled.push_back(a);
    else if (anyCounts(e.Caps)) p.Text.push_back(a);
    else if (!e.Text && e.Size > 0 && e.Caps.empty() && e.Sections.empty()) p.Opaque.push_back(a);
  }
  for (const ShapeFinding& f : ShapesIn(&inv)) {
    const Entry& e = f.Entry;
    // insert reports false for an entry that a rule already listed and for a second finding on the
    // same file, so the first shape found supplies the note. Repeated entries with one archive and
    // path share this key.
    if (!standing.insert(e.Archive + '\0' + e.Path).second) continue;
    p.Standout.push_back({e.Archive, e.SHA256, e.Path, e.Format, e.Caps, e.Size, f.Shape.Name, true});
  }
  byPowers(p.Compiled);
  byPowers(p.Text);
  // Combinations were appended after the main pass, so on equal number and path they follow the
  // entries listed by a rule.
  byPowers(p.Standout);
  // Largest first; entries of equal size stay in inventory order.
  std::stable_sort(p.Opaque.begin(), p.Opaque.end(), [](const RefActor& a, const RefActor& b) { return a.Size > b.Size; });
  std::stable_sort(p.Unread.begin(), p.Unread.end(), [](const RefActor& a, const RefActor& b) { return a.Path < b.Path; });
  return p;
}

TEST(Profile, MatchesItsFirstDefinition) {
  // Many entries with equal sort keys (sizes, paths, numbers of powers), so
  // that the order of ties is put to the test across parallel ranges.
  std::mt19937 rng(5);
  // About two thirds of the 30,000 entries draw from these seven paths, which makes ties
  // plentiful.
  const std::vector<std::string> names = {"a", "b/setup.py", "CLAUDE.md", "x/Makefile", "z", "bin/tool", "A"};
  const std::vector<std::string> caps = {"exec", "url", "fetch", "code-hidden", "toolchain-pin:x", "persist", "secrets"};
  Inventory inv;
  for (int i = 0; i < 30000; ++i) {
    // A third of the paths are unique, so that a combination can be the only
    // reason an entry stands out.
    std::string path = rng() % 3 == 0 ? "u/" + std::to_string(i) : names[rng() % names.size()];
    Entry e = entry(std::move(path), rng() % 2 == 0, static_cast<int64_t>(rng() % 4));
    // A distinct digest per entry makes two tied entries distinguishable, so swapping them shows
    // up as a mismatch.
    e.SHA256 = std::to_string(i);
    if (rng() % 3 == 0) e.Archive = "p" + std::to_string(rng() % 40) + ".zip";
    // Draws zero to three powers with replacement, so one entry may hold the same power twice.
    for (unsigned k = rng() % 4; k > 0; --k) e.Caps.mut().push_back(caps[rng() % caps.size()]);
    if (rng() % 5 == 0) e.Sections.mut().push_back({".text", "", 1});
    if (rng() % 9 == 0) e.Partial = {"stage one", "stage two"};
    if (rng() % 4 == 0) e.Format = rng() % 2 ? "elf" : "zip";
    if (rng() % 8 == 0) e.Container = true;
    if (rng() % 10 == 0) e.Sealed = "sealed " + std::to_string(rng() % 3);
    if (rng() % 20 == 0) e.Link = rng() % 2 ? "/etc/x" : "near";
    // Covers values on both sides of the mask: 4 & 3 is 0 and gives no reason, while 5 & 3 is 1
    // and does.
    if (rng() % 25 == 0) e.Mode = rng() % 8;
    inv.Entries.push_back(std::move(e));
  }
  const Profile got = BuildProfile(inv);
  const RefProfile want = referenceProfile(inv);
  auto refs = [](const std::vector<Actor>& v) {
    std::vector<RefActor> out;
    for (const auto& a : v) out.push_back(refOf(a));
    return out;
  };
  EXPECT_EQ(got.Files, want.Files);
  EXPECT_EQ(got.Formats, want.Formats);
  EXPECT_EQ(refs(got.Compiled), want.Compiled);
  EXPECT_EQ(refs(got.Text), want.Text);
  EXPECT_EQ(refs(got.Opaque), want.Opaque);
  EXPECT_EQ(refs(got.Unread), want.Unread);
  EXPECT_EQ(refs(got.Partial), want.Partial);
  EXPECT_EQ(refs(got.Standout), want.Standout);
  // Guards the test data itself: if no entry stood out for a combination, the equal lists above
  // would say nothing about that step.
  EXPECT_TRUE(std::any_of(want.Standout.begin(), want.Standout.end(),
                          [](const RefActor& a) { return a.Note == "reads credentials and reaches out"; }));
  EXPECT_FALSE(want.Compiled.empty());
}

Inventory release(std::vector<Entry> entries) {
  Inventory inv;
  inv.Entries = std::move(entries);
  return inv;
}

TEST(Timeline, NamesTheVersionWhereEachPowerFirstAppears) {
  // Three releases, each in its own versioned folder, so only the key root
  // makes their paths meet.
  std::vector<Inventory> rel;
  rel.push_back(release({entry("pkg-1.0/lib/net.js", true, 1, {"url"}), entry("pkg-1.0/run.sh", true, 1, {"exec"}),
                         entry("pkg-1.0/old.js", true, 1, {"exec"})}));
  // net.js gains "fetch" here, while old.js loses "exec" only to regain it in the next release.
  rel.push_back(release({entry("pkg-1.1/lib/net.js", true, 1, {"url", "fetch"}),
                         entry("pkg-1.1/run.sh", true, 1, {"exec"}), entry("pkg-1.1/old.js", true, 1, {})}));
  Entry container = entry("pkg-1.2/vendor.zip", false, 1, {"secrets"});
  container.Container = true;
  Entry member = entry("inner.js", true, 1, {"persistence"});
  // Must equal the container's path, versioned folder included, for the member to be tied to it.
  member.Archive = "pkg-1.2/vendor.zip";
  rel.push_back(release({entry("pkg-1.2/lib/net.js", true, 1, {"fetch"}), entry("pkg-1.2/run.sh", true, 1, {"exec"}),
                         entry("pkg-1.2/old.js", true, 1, {"exec"}), entry("pkg-1.2/new.sh", true, 1, {"exec"}),
                         container, member}));
  auto got = Timeline(rel, {"1.0", "1.1", "1.2"});
  ASSERT_TRUE(got.ok()) << got.error().what();
  // A power that went away and came back (old.js, exec) is not listed again;
  // a container's members are keyed under the label's alias (the first
  // container is the target), and its own bytes count as a file's.
  const std::vector<FirstSeen> want = {
      {"lib/net.js", "fetch", "1.1", 1},
      {"(target) :: inner.js", "persistence", "1.2", 0},
      {"new.sh", "exec", "1.2", 0},
      {"vendor.zip", "secrets", "1.2", 0},
  };
  // Absent is 1 for net.js, which was in 1.0 without "fetch", and 0 for files with no earlier
  // release. Powers present in the first release, such as "exec" in run.sh, are not listed.
  EXPECT_EQ(*got, want);
}

// Release archives given alone, each holding a folder named after it: their
// members meet without that folder, the archives themselves as the target,
// and the archive's own bytes (here after its stream) are a file of their own.
TEST(Timeline, ReleaseArchivesGivenAlone) {
  std::vector<Inventory> rel;
  for (const auto& [v, caps, own] :
       std::vector<std::tuple<std::string, std::vector<std::string>, std::vector<std::string>>>{
           {"1.0", {"exec"}, {}}, {"1.1", {"exec", "fetch"}, {}}, {"1.2", {"exec", "fetch"}, {"shell-pipe"}}}) {
    // Only the 1.2 archive has a power of its own, so "shell-pipe" belongs to the archive entry
    // and not to the script inside it.
    Entry archive = entry("foo-" + v + ".tgz", false, 1, own);
    archive.Container = true;
    Entry script = entry("foo-" + v + "/install.sh", true, 1, caps);
    script.Archive = archive.Path;
    Inventory inv = release({archive, script});
    // The root ends in the archive's own name, which is how a walk of that one file looks, as
    // opposed to a walk of a folder holding it.
    inv.Root = "/rel/" + archive.Path;
    rel.push_back(std::move(inv));
  }
  auto got = Timeline(rel, {"foo-1.0.tgz", "foo-1.1.tgz", "foo-1.2.tgz"});
  ASSERT_TRUE(got.ok()) << got.error().what();
  const std::vector<FirstSeen> want = {
      {"(target)", "shell-pipe", "foo-1.2.tgz", 2},
      {"(target) :: install.sh", "fetch", "foo-1.1.tgz", 1},
  };
  // The archive was there twice without "shell-pipe" and the script once without "fetch". The
  // larger Absent comes first, even though its power appeared in the later release.
  EXPECT_EQ(*got, want);
}

TEST(Timeline, ShortInputsAndLabelMismatch) {
  std::vector<Inventory> one = {release({entry("a", true, 1, {"exec"})})};
  auto single = Timeline(one, {"1"});
  ASSERT_TRUE(single.ok());
  // A single release has nothing earlier to compare with, so its "exec" is not reported and the
  // result is an empty success.
  EXPECT_TRUE(single->empty());
  std::vector<Inventory> two = {release({}), release({entry("a", true, 1, {"exec"})})};
  auto fewer = Timeline(two, {"1"});
  ASSERT_FALSE(fewer.ok());
  EXPECT_EQ(fewer.error().what(), "timeline: 1 labels for 2 inventories");
  // The same single inventory succeeds with one label, so this shows that the label count is
  // checked even when there is nothing to compare.
  EXPECT_FALSE(Timeline(one, {}).ok());
  EXPECT_FALSE(Timeline(two, {"1", "2", "3"}).ok());
}

// The registries outlive a single test, so each test starts from a reset state and TearDown, which
// runs even after a failed assertion, brings the built-in readers back for later tests.
class MissingFormatsTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetRegistriesForTest(); }
  void TearDown() override { RestoreBuiltInReadersForTest(); }
};

TEST_F(MissingFormatsTest, ByPriorityThenNameAndGoneOnceReadable) {
  // Asks MissingFormats anew on each call, so the second use sees the registration made in
  // between.
  auto names = [] {
    std::vector<std::string> out;
    for (const Pending& p : MissingFormats()) out.push_back(p.Name);
    return out;
  };
  // DMG following NSIS shows that priority outranks the name; "WIM" before "cramfs" fits byte
  // order, with capitals first.
  EXPECT_EQ(names(), (std::vector<std::string>{"InstallShield", "NSIS installer", "DMG and HFS+", "WIM", "cramfs",
                                               "jffs2", "ubifs"}));
  // Taken as a copy, so it does not depend on the lifetime of the list that MissingFormats
  // returned.
  const Pending first = MissingFormats().front();
  EXPECT_EQ(first.Suffix, ".hdr");
  EXPECT_EQ(first.Unlocks, "older industrial and enterprise Windows installers");
  EXPECT_EQ(first.Priority, 2);
  // Registration alone takes WIM off the list; no file is opened in this test, so the reader can
  // return an empty Listing.
  RegisterContainer(".WIM", [](std::shared_ptr<const File>) -> Result<Listing> { return Listing{}; });
  EXPECT_EQ(names(), (std::vector<std::string>{"InstallShield", "NSIS installer", "DMG and HFS+", "cramfs", "jffs2",
                                               "ubifs"}));
}

}  // namespace
}  // namespace ravo::compare
