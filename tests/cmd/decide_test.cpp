/*
 * Checks how two inventories become a verdict and how that verdict is worded. decide takes the
 * current inventory first and the previous one second, pairs their files, and sorts the changed
 * ones into LookHere, Quiet or CouldNotRead, with vanished files in Gone. The first tests build
 * small inventories and look at those lists and at the scores that order the loud files. The
 * Report tests mostly fill a Decision by hand and pass it to headline, reasons or printReport, so
 * that wording is tested apart from sorting.
 */
#include "cmd/decide/decide.h"

#include <gtest/gtest.h>

#include "cmd/console/ui.h"
#include "cmd/report/report.h"
#include "cmd/road/look.h"

namespace ravo::cmd {
namespace {

using inv::Entry;
using inv::Inventory;

// The hash is a short label such as "1": the same path with another label is a changed file, with
// the same label an unchanged one.
Entry textFile(const std::string& path, const std::string& sha, std::vector<std::string> caps = {}) {
  Entry e;
  e.Path = path;
  e.SHA256 = sha;
  e.Size = 10;
  e.Text = true;
  e.Caps = std::move(caps);
  return e;
}

// Text stays false. With sections, the hash of ".text" follows the file's own, so a changed file
// also has a changed section.
Entry compiled(const std::string& path, const std::string& sha, bool sections) {
  Entry e;
  e.Path = path;
  e.SHA256 = sha;
  e.Size = 4096;
  if (sections) e.Sections = {{".text", "s-" + sha, 100}};
  return e;
}

Inventory invOf(std::vector<Entry> entries) {
  Inventory v;
  v.Root = "/t";
  v.Entries = std::move(entries);
  return v;
}

// Members of an archive are shown as "archive :: path", so equal inner paths can be told apart in
// the expected lists.
std::vector<std::string> paths(const std::vector<compare::Finding>& fs) {
  std::vector<std::string> out;
  for (const auto& f : fs) out.push_back(f.Entry.Archive.empty() ? f.Entry.Path : f.Entry.Archive + " :: " + f.Entry.Path);
  return out;
}

TEST(Decide, RemovalMark) {
  // The mark needs more than 20 files before and fewer than half of them left. 21 to 10 shrinks,
  // as 10 is under 10.5; 21 to 11 and 40 to 20 do not; 20 to 0 is too small a start to count.
  struct Row {
    int before, now;
    bool shrank;
  } rows[] = {{21, 10, true}, {21, 11, false}, {20, 0, false}, {40, 20, false}, {40, 19, true}};
  for (const auto& r : rows) {
    std::vector<Entry> a, b;
    // Paths and hashes agree on both sides, so the missing files are the only difference and
    // Loud() can only come from the removal.
    for (int i = 0; i < r.before; ++i) a.push_back(textFile("f" + std::to_string(i), "h"));
    for (int i = 0; i < r.now; ++i) b.push_back(textFile("f" + std::to_string(i), "h"));
    Decision d = decide(invOf(b), invOf(a));
    EXPECT_EQ(d.Shrank, r.shrank) << r.before << " -> " << r.now;
    EXPECT_EQ(d.Loud(), r.shrank) << r.before << " -> " << r.now;
    if (r.shrank) {
      // The removal counts as one finding, however many files went.
      EXPECT_EQ(d.findingCount(), 1);
    }
  }
}

TEST(Decide, SortsEachChangedFileIntoOneList) {
  struct Row {
    const char* name;
    std::vector<Entry> prev, cur;
    const char* list;  // "loud", "quiet", "cnr"
  };
  // The pairs below differ in the hash alone, so the list they land in depends on being minified
  // and on the power, not on a gain.
  Entry minFetch = textFile("dist/app.min.js", "1", {"fetch"});
  minFetch.Minified = true;
  Entry minFetch2 = minFetch;
  minFetch2.SHA256 = "2";
  Entry minPlain = textFile("dist/x.min.js", "1");
  minPlain.Minified = true;
  Entry minPlain2 = minPlain;
  minPlain2.SHA256 = "2";
  Entry sealed = textFile("blob.bin", "2");
  sealed.Sealed = "a format this build cannot open";
  std::vector<Row> rows = {
      {"new compiled file with no powers", {}, {compiled("bin/tool", "1", true)}, "loud"},
      {"changed compiled file with hashed sections", {compiled("bin/tool", "1", true)}, {compiled("bin/tool", "2", true)}, "quiet"},
      {"changed compiled file without hashed sections", {compiled("bin/tool", "1", false)}, {compiled("bin/tool", "2", false)}, "loud"},
      {"changed text, same powers", {textFile("a.py", "1", {"exec"})}, {textFile("a.py", "2", {"exec"})}, "quiet"},
      {"changed minified with a reach power", {minFetch}, {minFetch2}, "cnr"},
      {"changed minified without one", {minPlain}, {minPlain2}, "quiet"},
      {"image settings", {textFile("(image)/settings", "1")}, {textFile("(image)/settings", "2")}, "loud"},
      {"image environment", {textFile("(image)/environment", "1")}, {textFile("(image)/environment", "2")}, "quiet"},
      {"git hook", {textFile(".git/hooks/pre-commit", "1")}, {textFile(".git/hooks/pre-commit", "2")}, "loud"},
      {"agent instructions", {textFile("CLAUDE.md", "1")}, {textFile("CLAUDE.md", "2")}, "loud"},
      {"content not read", {textFile("blob.bin", "1")}, {sealed}, "loud"},
      {"gained a power", {textFile("a.py", "1")}, {textFile("a.py", "2", {"exec"})}, "loud"},
  };
  for (const auto& r : rows) {
    Decision d = decide(invOf(r.cur), invOf(r.prev));
    const std::string want = r.list;
    // All three sizes are checked for each row, so a file that landed in two lists, or in none,
    // fails as well.
    EXPECT_EQ(d.LookHere.size(), want == "loud" ? 1u : 0u) << r.name;
    EXPECT_EQ(d.Quiet.size(), want == "quiet" ? 1u : 0u) << r.name;
    EXPECT_EQ(d.CouldNotRead.size(), want == "cnr" ? 1u : 0u) << r.name;
  }
}

TEST(Decide, NewLockFileNamingAnUnknownHost) {
  Entry lock = textFile("package-lock.json", "1");
  lock.Dests = {"evil.example"};
  Decision d = decide(invOf({textFile("a.js", "1"), lock}), invOf({textFile("a.js", "1")}));
  ASSERT_EQ(d.LookHere.size(), 1u);
  // The lock file has no powers, so the whole score is the 3 for a place nobody named before.
  EXPECT_EQ(d.attackerScore(d.LookHere[0]), 3);
  auto lines = reasons(d, d.LookHere[0]);
  EXPECT_EQ(lines.back(), "It names a new place to fetch software from: evil.example.");

  Entry known = textFile("x.js", "1");
  known.Dests = {"evil.example"};
  // The same lock file is still new here, but x.js already named the host in the previous
  // inventory. Whether a host is new is judged against the whole inventory, not per file, so the
  // file is quiet.
  Decision q = decide(invOf({known, lock}), invOf({known}));
  EXPECT_TRUE(q.LookHere.empty());
  EXPECT_EQ(q.Quiet.size(), 1u);
}

TEST(Decide, GoneProtectiveFilesAreLoud) {
  Decision d = decide(invOf({textFile("a.txt", "1")}),
                      invOf({textFile("a.txt", "1"), textFile("release.tar.gz.sig", "2"), textFile("notes.txt", "3")}));
  ASSERT_EQ(d.Gone.size(), 2u);
  // Both missing files are in Gone, but only the signature is in GoneLoud; notes.txt protects
  // nothing. a.txt is unchanged, so GoneLoud alone makes the verdict loud.
  ASSERT_EQ(d.GoneLoud.size(), 1u);
  EXPECT_EQ(d.GoneLoud[0].Path, "release.tar.gz.sig");
  EXPECT_TRUE(d.Loud());
}

TEST(Decide, LoudFilesAreOrderedByAttackerScore) {
  // A new lock file that reaches, runs and names a host nobody named before:
  // reach 2 + run 2 + new place 3 + all three 5 + gained 1 = 13.
  Entry lock = textFile("z/package-lock.json", "1", {"fetch", "exec"});
  lock.Dests = {"new.example"};
  Inventory prev = invOf({textFile("a/one.py", "1"), textFile("b/two.py", "1")});
  Inventory cur = invOf({textFile("a/one.py", "2", {"secrets"}), textFile("b/two.py", "2", {"secrets"}), lock});
  Decision d = decide(cur, prev);
  // The lock file comes first although its path sorts last. The two Python files tie at 1, the
  // point for a gained power, and stay in path order.
  ASSERT_EQ(paths(d.LookHere), (std::vector<std::string>{"z/package-lock.json", "a/one.py", "b/two.py"}));
  EXPECT_EQ(d.attackerScore(d.LookHere[0]), 13);
  EXPECT_EQ(d.attackerScore(d.LookHere[1]), 1);
}

TEST(Decide, SignatureLostOrGone) {
  Entry s1 = compiled("bin/app", "1", true);
  s1.Signed = true;
  Entry s2 = compiled("bin/app", "2", true);
  Entry old = compiled("bin/old", "3", true);
  old.Signed = true;
  Decision d = decide(invOf({s2}), invOf({s1, old}));
  // Only bin/app is still there to be looked at. bin/old has no current file, so it shows up in
  // Gone and signedGone but not here.
  ASSERT_EQ(d.LookHere.size(), 1u);
  EXPECT_TRUE(d.lostSignature(d.LookHere[0]));
  EXPECT_EQ(d.signedGone.size(), 2u);  // the gone signed file counts too
  EXPECT_EQ(d.Gone.size(), 1u);
}

TEST(Decide, TwoArchivesWithTheSameInnerPathStayApart) {
  auto member = [](const std::string& archive, const std::string& sha, std::vector<std::string> caps) {
    Entry e = textFile("bin/run.sh", sha, std::move(caps));
    e.Archive = archive;
    return e;
  };
  Inventory prev = invOf({member("a.zip", "1", {}), member("b.zip", "1", {})});
  // Both members changed, but only the one in a.zip gained a power. Pairing by inner path alone
  // would mix the two up and could put the gain on the wrong archive.
  Inventory cur = invOf({member("a.zip", "2", {"shell-pipe"}), member("b.zip", "2", {})});
  Decision d = decide(cur, prev);
  ASSERT_EQ(paths(d.LookHere), std::vector<std::string>{"a.zip :: bin/run.sh"});
  ASSERT_EQ(paths(d.Quiet), std::vector<std::string>{"b.zip :: bin/run.sh"});
}

TEST(Decide, DisplayRootOnlyWhenEveryFileLiesUnderIt) {
  Decision under = decide(invOf({textFile("pkg/a.py", "2"), textFile("pkg/b.py", "1")}),
                          invOf({textFile("pkg/a.py", "1"), textFile("pkg/b.py", "1")}));
  EXPECT_EQ(under.dispRoot, "pkg");
  Decision beside = decide(invOf({textFile("README", "1"), textFile("src/tool", "2")}),
                           invOf({textFile("README", "1"), textFile("src/tool", "1")}));
  // README lies at the top, so there is no folder common to all files and no prefix may be cut
  // from the shown paths.
  EXPECT_EQ(beside.dispRoot, "");
}

TEST(Decide, TheDiskIsAskedOnlyForIdenticalInventoriesWithJournals) {
  Inventory a = invOf({textFile("a", "1")}), b = a;
  // Two equal inventories that both carry a journal ID are the one case where the journal is
  // asked, which here gives kNoJournal. Taking the ID from one side, or changing a file's hash,
  // leaves the status at kRead.
  a.JournalID = b.JournalID = 7;
  EXPECT_EQ(decide(a, b).CameStatus, journal::kNoJournal);
  b.JournalID = 0;
  EXPECT_EQ(decide(a, b).CameStatus, journal::kRead);
  Inventory c = invOf({textFile("a", "2")});
  c.JournalID = 7;
  b.JournalID = 7;
  EXPECT_EQ(decide(c, b).CameStatus, journal::kRead);
}

TEST(ScanLine, CountsPathsAddedAndRemovedUnderEachSidesTopFolder) {
  Inventory prev = invOf({textFile("pkg-1.0/a", "1"), textFile("pkg-1.0/b", "1"), textFile("pkg-1.0/c", "1")});
  Inventory moved = invOf({textFile("pkg-1.1/a", "1"), textFile("pkg-1.1/b", "1"), textFile("pkg-1.1/c", "1")});
  // The top folder of each side is left out of the comparison, so a renamed version folder alone
  // adds and removes nothing.
  EXPECT_EQ(scanLine(moved, prev), "files scanned: 3");
  Inventory changed = invOf({textFile("pkg-1.1/a", "1"), textFile("pkg-1.1/d", "1"), textFile("pkg-1.1/e", "1")});
  // Below the top folder the sets are a, b, c and a, d, e: d and e were added, b and c removed.
  // The total stays 3, which is why the two counts are shown.
  EXPECT_EQ(scanLine(changed, prev), "files scanned: 3 (2 Added, 2 Removed)");
  Entry box = textFile("pkg-1.1/x.zip", "9");
  box.Container = true;  // containers are not counted as files
  changed.Entries.push_back(box);
  EXPECT_EQ(scanLine(changed, prev), "files scanned: 3 (2 Added, 2 Removed)");
}

// ---- the printed report -------------------------------------------------

std::string printed(const Decision& d) {
  ::testing::internal::CaptureStdout();
  printReport(d);
  return ::testing::internal::GetCapturedStdout();
}

class Report : public ::testing::Test {
 protected:
  void SetUp() override {
    initUI();
    // Set after initUI so that colour is off whatever initUI chose; the tests compare plain text.
    ravo::cmd::testing::SetColour(false);
  }
};

TEST_F(Report, OneNewFileThatRunsPrograms) {
  Decision d = decide(invOf({textFile("a.txt", "1"), textFile("run.py", "2", {"exec"})}), invOf({textFile("a.txt", "1")}));
  std::string out = printed(d);
  // Matching at position 0 proves that the verdict is the first thing printed, with nothing before
  // it.
  EXPECT_EQ(out.rfind("HEADS UP  1 file can now do things the old version could not.\n\nNEW FILE   run.py\n", 0), 0u)
      << out;
  EXPECT_NE(out.find("NEW FILE   run.py\n           It runs other programs.\n"), std::string::npos) << out;
}

TEST_F(Report, HeadlineJoinsItsClauses) {
  Decision d;
  Entry more = textFile("a.py", "2", {"exec"});
  d.LookHere = {compare::Finding{{"exec"}, false, more, ""}, compare::Finding{{}, false, textFile(".git/hooks/pre-push", "2"), ""}};
  // gained is looked up by the key of the entry, so it must come from keyOf on the same entry.
  // known holds the paths that existed before, which makes these files changed rather than new.
  d.gained[compare::keyOf(more)] = {"exec"};
  d.known = {"a.py", ".git/hooks/pre-push"};
  EXPECT_EQ(headline(d), "1 file can now do things the old version could not, and 1 file changed and is worth reading");
  // Image settings get a clause of their own instead of adding to the "changed" count. Two clauses
  // are joined by ", and", three as a list with commas.
  d.LookHere.push_back(compare::Finding{{}, false, textFile("(image)/settings", "2"), ""});
  EXPECT_EQ(headline(d),
            "1 file can now do things the old version could not, 1 file changed and is worth reading, and this image "
            "starts up differently");
  // Default findings will do, because only their number matters for the closing line.
  d.Quiet = {compare::Finding{}, compare::Finding{}, compare::Finding{}};
  d.Gone = {compare::Gone{"x", {}}};
  EXPECT_NE(printed(d).find("The rest changed and gained nothing, 1 file gone.\n"), std::string::npos);
}

TEST_F(Report, VerdictsWithoutLoudFiles) {
  Decision removal;
  removal.Shrank = true;
  // 30 before and 10 now give "20 of 30". The counts are set by hand as no inventories were
  // compared.
  removal.prevFiles = 30;
  removal.curFiles = 10;
  std::string out = printed(removal);
  EXPECT_EQ(out.rfind("HEADS UP  20 of 30 files are gone. This is a removal, not an update.\n"
                      "If you did not change the source, do not install this.\n\n",
                      0),
            0u)
      << out;
  // The search starts inside the first "HEADS UP", so it can only find a second one. A removal
  // must print a single verdict.
  EXPECT_EQ(out.find("HEADS UP", 5), std::string::npos);

  Decision gone;
  compare::Gone sig{"SHA256SUMS", textFile("SHA256SUMS", "1")};
  gone.Gone = gone.GoneLoud = {sig};
  out = printed(gone);
  EXPECT_NE(out.find("HEADS UP  Something that protected this release is gone.\n\nGONE       SHA256SUMS\n"
                     "           It proved the release was untampered.\n"),
            std::string::npos)
      << out;

  // The one change is quiet, yet the verdict is HEADS UP: a record that is wrong rules out the OK
  // line that the next case gets.
  Decision tampered;
  tampered.Tampered = true;
  tampered.Quiet = {compare::Finding{}};
  EXPECT_EQ(printed(tampered).rfind("HEADS UP  1 file changed and gained nothing. The record itself is wrong, above.\n\n", 0), 0u);

  Decision quiet;
  quiet.Quiet = {compare::Finding{}};
  quiet.Gone = {compare::Gone{"a", {}}, compare::Gone{"b", {}}};
  EXPECT_EQ(printed(quiet).rfind("OK  Nothing here can do anything new, 2 files gone.\n\n", 0), 0u);
}

TEST_F(Report, CouldNotReadListsTenAndCounts) {
  Decision d;
  for (int i = 0; i < 12; ++i) d.CouldNotRead.push_back(compare::Finding{{}, false, textFile("m" + std::to_string(i) + ".js", "1"), ""});
  std::string out = printed(d);
  EXPECT_EQ(out.rfind("COULD NOT READ  could not read 12 changed files.\n", 0), 0u) << out;
  // Ten names are listed, m0 to m9; m10 and m11 are only counted, as "and 2 more".
  EXPECT_NE(out.find("    m9.js\n    and 2 more\n\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("m10.js"), std::string::npos);
}

TEST_F(Report, PutBackFoldersAndSettingsLines) {
  Decision d;
  // The folder "." is printed as "(top level)". With 11 folders the list again stops at ten and
  // ends with "and 1 more".
  for (int i = 0; i < 11; ++i) d.Churn.push_back(compare::Churn{i == 0 ? "." : "d" + std::to_string(i), 1, true});
  std::string out = printed(d);
  EXPECT_NE(out.find("  11 folders had its clock put back\n"), std::string::npos) << out;
  EXPECT_NE(out.find("    (top level)\n"), std::string::npos);
  EXPECT_NE(out.find("    and 1 more\n"), std::string::npos);

  Decision s;
  Entry settings = textFile("(image)/settings", "2");
  s.known = {"(image)/settings"};
  // The stored text is a bare clause; reasons gives it a capital letter and a full stop, after a
  // first line saying what the file is.
  s.settings[compare::keyOf(settings)] = {"what it runs on start-up changed from /bin/sh -c to /entry.sh"};
  compare::Finding f{{}, false, settings, ""};
  EXPECT_EQ(reasons(s, f), (std::vector<std::string>{"What this image runs on start-up.",
                                                      "What it runs on start-up changed from /bin/sh -c to /entry.sh."}));
}

TEST_F(Report, ANewFileThatFetchesFromManyHosts) {
  Entry e = textFile("get.py", "1", {"fetch"});
  // Eight hosts: the first five are named and the other three counted, which keeps the line short.
  e.Dests = {"a.example", "b.example", "c.example", "d.example", "e.example", "f.example", "g.example", "h.example"};
  Decision d = decide(invOf({e}), invOf({}));
  ASSERT_EQ(d.LookHere.size(), 1u);
  auto lines = reasons(d, d.LookHere[0]);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "It reaches a.example, b.example, c.example, d.example, e.example and 3 more."),
            lines.end());
}

TEST_F(Report, ScreenSafeTitlesAndReasons) {
  Entry e = textFile("evil\x1b[2Jname.sh", "1", {"exec"});
  Decision d = decide(invOf({e}), invOf({}));
  std::string out = printed(d);
  // Colour is off, so an escape byte in the output could only come from the file name. It must
  // appear as the four characters \x1b, or a name could steer the terminal.
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_NE(out.find("evil\\x1b[2Jname.sh"), std::string::npos) << out;
}

}  // namespace
}  // namespace ravo::cmd
