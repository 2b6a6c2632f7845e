/*
 * Checks how the tool notices that the record of a folder's earlier runs is gone or replaced, by
 * holding the record against traces kept elsewhere: a local anchor, a folder of receipts and the
 * machine's log. Each test plants such traces, gives checkWiped the record's height and seal, and
 * reads the Wiped it returns. Other tests follow noteRun, which leaves the traces after a run, and
 * the texts printed for the user. The hooks for the home folder, the runnable programs and the
 * runner are global, so the fixture sets them up before each test and clears them after it.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/console/ui.h"
#include "cmd/road/wiped.h"
#include "store/history.h"
#include "store/record.h"
#include "testutil/tempdir.h"
#include "witness/syslog.h"
#include "witness/witness.h"

namespace ravo::cmd {
namespace {

namespace fs = std::filesystem;

// A stand-in journal: the lines it holds come back as journalctl's JSON with
// the sender's uid.
std::string gJournal;
// Every command seems to start and exit with 0, but only the journalctl path gets gJournal as
// output; any other command prints nothing.
witness::RunResult fakeRun(const std::string& path, const std::vector<std::string>&, size_t) {
  witness::RunResult r;
  r.started = true;
  r.exitCode = 0;
  if (path == witness::kJournalctlPath) r.output = gJournal;
  return r;
}
// These two go to SetCanRun and decide whether the machine seems to have a readable log at all.
bool canRunAll(const std::string&) { return true; }
bool canRunNone(const std::string&) { return false; }

// Home, target and records lie side by side in one temporary tree, made anew for each test, so an
// anchor or receipt from one test can't reach the next.
class WipedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = root_ + "/home";
    fs::create_directories(home_);
    // The hook gets a pointer to a member of this fixture, so TearDown must put it back to null
    // before the fixture is destroyed.
    store::testing::SetHomeDir(&home_);
    target_ = root_ + "/target";
    fs::create_directories(target_);
    records_ = root_ + "/records";
    fs::create_directories(records_);
    // Tests start without a usable log. One that wants it must switch to canRunAll, and to fakeRun
    // as well if lines are to be read.
    witness::testing::SetCanRun(canRunNone);
    cmd::testing::SetColour(false);
    // The journal is a global and would otherwise still hold the lines of an earlier test.
    gJournal.clear();
  }
  void TearDown() override {
    store::testing::SetHomeDir(nullptr);
    witness::testing::SetCanRun(nullptr);
    witness::testing::SetRunner(nullptr);
  }
  // Builds the message with witness::line for this target, so its tag and layout are the ones the
  // reader looks for. The doubled braces are fmt's way to write one literal brace. The message
  // goes in unescaped, so it must hold no quote or backslash.
  std::string journalLine(int64_t height, const std::string& seal, unsigned uid) {
    std::string msg = witness::line(store::Tag(target_), height, seal, "0123456789abcdef", 0);
    return fmt::format("{{\"MESSAGE\":\"{}\",\"_UID\":\"{}\",\"SYSLOG_IDENTIFIER\":\"ravo\"}}\n", msg, uid);
  }
  ravo::testutil::TempDir tmp_;
  // Members are initialised in the order they are declared, so tmp_ has to stay above root_, which
  // takes its path.
  std::string root_ = tmp_.path(), home_, target_, records_;
};

TEST_F(WipedTest, AnchorShowsLostAndRewrittenRecords) {
  // With no anchor and an empty record there is nothing to contradict, so a first run raises no
  // alarm.
  EXPECT_FALSE(checkWiped(store::TargetOrGiven(target_), records_, 0, "", 0, false).found);
  ASSERT_TRUE(store::WriteAnchor(target_, 5, "seal-five").ok());
  // The anchor remembers run 5 while the record stands at 0: the runs are lost, but no other seal
  // took their place, so rewritten stays false.
  Wiped w = checkWiped(store::TargetOrGiven(target_), records_, 0, "", 0, false);
  ASSERT_TRUE(w.found);
  EXPECT_FALSE(w.rewritten);
  EXPECT_EQ(w.height, 5);
  EXPECT_EQ(w.who, "this machine's own note of it");

  // Same height, another seal: rewritten; the same seal: nothing.
  Wiped r = checkWiped(store::TargetOrGiven(target_), records_, 5, "other-seal", 0, false);
  ASSERT_TRUE(r.found);
  EXPECT_TRUE(r.rewritten);
  EXPECT_EQ(r.recordSeal, "other-seal");
  EXPECT_FALSE(checkWiped(store::TargetOrGiven(target_), records_, 5, "seal-five", 0, false).found);

  // An accepted baseline over run 5: the old anchor no longer alarms, and a
  // new chain is compared with a remembered seal only once it passes 5.
  ASSERT_TRUE(store::MarkAccepted(records_, 5).ok());
  // Height 1 is below the anchor's 5, which without the accepted mark would count as lost runs.
  EXPECT_FALSE(checkWiped(store::TargetOrGiven(target_), records_, 1, "new-chain", 0, false).found);
  // The same height with a different seal gave rewritten above; the mark at 5 now covers it.
  EXPECT_FALSE(checkWiped(store::TargetOrGiven(target_), records_, 5, "new-chain", 0, false).found);
}

TEST_F(WipedTest, WitnessFolderShowsOnlyLostRuns) {
  std::string dir = root_ + "/copies";
  fs::create_directories(dir);
  ASSERT_TRUE(witness::SetExternalDir(dir).ok());
  std::string tag = store::Tag(target_);
  // A height is believed only as far as the folder holds receipts for it.
  for (int h = 1; h <= 7; ++h)
    ASSERT_TRUE(witness::AppendExternal(dir, tag, Time::Now(), h, fmt::format("{:04x}", h), "0123456789abcdef", 0).ok());
  // Seven receipts against a record of height 3: the runs after the third are missing from it.
  Wiped w = checkWiped(store::TargetOrGiven(target_), records_, 3, "s3", 0, false);
  ASSERT_TRUE(w.found);
  EXPECT_EQ(w.who, "the copies kept in " + dir);
  EXPECT_EQ(w.height, 7);
  EXPECT_FALSE(checkWiped(store::TargetOrGiven(target_), records_, 7, "different", 0, false).found);  // never "rewritten"
}

TEST_F(WipedTest, SystemLogIsReadOnlyForAnEmptyRecordAndTrustsOnlyOwnSenders) {
  witness::testing::SetCanRun(canRunAll);
  witness::testing::SetRunner(fakeRun);
  // Relies on the test not running under uid 4242, since lines from the current user are believed.
  gJournal = journalLine(9, "0009", 4242);  // another account forged it
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(checkWiped(store::TargetOrGiven(target_), records_, 0, "", 0, false).found);
  std::string said = ::testing::internal::GetCapturedStdout();
  // The notice comes even when the log yields nothing, because it is printed for the search and
  // not for a find.
  EXPECT_NE(said.find("No record here yet. Ravo checks the machine's log for an earlier run."), std::string::npos);

  // These lines are appended, so the forged one for height 9 stays in the journal. The height of 4
  // found below shows that it is skipped and not merely outnumbered.
  for (int h = 1; h <= 4; ++h) gJournal += journalLine(h, fmt::format("{:04x}", h), geteuid());
  ::testing::internal::CaptureStdout();
  Wiped w = checkWiped(store::TargetOrGiven(target_), records_, 0, "", 0, false);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(w.found);
  EXPECT_EQ(w.height, 4);
  EXPECT_EQ(w.who, "this machine's log");
  // A run with a record that the scheduler did not start never reads the log.
  EXPECT_FALSE(checkWiped(store::TargetOrGiven(target_), records_, 2, "s2", 0, false).found);
  // A scheduled run deep enough to compare seals does.
  EXPECT_TRUE(checkWiped(store::TargetOrGiven(target_), records_, 2, "s2", 3600'000'000'000, true).found);
}

TEST_F(WipedTest, AlarmTexts) {
  // The fields are filled by position: found, height, who remembers it, the seal kept outside,
  // rewritten, and the seal in the record.
  Wiped w{true, 5, "this machine's own note of it", "seal", false, ""};
  ::testing::internal::CaptureStdout();
  reportWiped(w, target_, records_);
  std::string text = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(text.find("ALARM  the record of earlier runs is gone\n"), std::string::npos);
  EXPECT_NE(text.find("             this machine's own note of it says this folder was checked 5 times. The record "
                      "here is missing.\n"),
            std::string::npos);
  EXPECT_NE(text.find("      ravo accept " + target_ + "\n"), std::string::npos);
  EXPECT_NE(text.find("  record folder is " + records_ + "\n"), std::string::npos);

  Wiped r{true, 3, "this machine's log", "aaaaaaaaaaaaaaaaXXXX", true, "bbbbbbbbbbbbbbbbYYYY"};
  ::testing::internal::CaptureStdout();
  reportWiped(r, target_, records_);
  text = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(text.find("ALARM  the record here is not the one this machine remembers\n"), std::string::npos);
  // Seals are cut to their first 16 characters. The newline right after the last letter proves
  // that the XXXX is gone.
  EXPECT_NE(text.find("kept outside: aaaaaaaaaaaaaaaa\n"), std::string::npos);
  EXPECT_NE(text.find("in the record: bbbbbbbbbbbbbbbb\n"), std::string::npos);
  EXPECT_NE(text.find("or, if you rebuilt the record yourself"), std::string::npos);
}

TEST_F(WipedTest, NoteRunFilesAnchorAndWitnessLines) {
  std::string dir = root_ + "/copies";
  fs::create_directories(dir);
  ASSERT_TRUE(witness::SetExternalDir(dir).ok());
  // Receipts for runs 1 and 2 come first, because a height of 3 is believed only when the folder
  // holds enough receipts to back it.
  for (int h = 1; h <= 2; ++h)
    ASSERT_TRUE(witness::AppendExternal(dir, store::Tag(target_), Time::Now(), h, "00aa", "0123456789abcdef", 0).ok());
  ::testing::internal::CaptureStdout();
  noteRun(store::TargetOrGiven(target_), 3, "0003", 2);
  // A run noted without trouble prints nothing.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  auto a = store::ReadAnchor(target_);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Height, 3);
  witness::Receipt r = witness::NewestExternal(dir, store::Tag(target_));
  ASSERT_TRUE(r.Found);
  EXPECT_EQ(r.Height, 3);
  // The last argument of noteRun comes back as the receipt's Count.
  EXPECT_EQ(r.Count, 2);

  // A witness folder that cannot be written: a warning, nothing else.
  fs::remove_all(dir);
  // A plain file now has the folder's name, so writing below it fails for every user, root
  // included, which removed permissions would not ensure.
  std::ofstream(dir) << "not a folder";
  ::testing::internal::CaptureStdout();
  noteRun(store::TargetOrGiven(target_), 4, "0004", 0);
  std::string text = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(text.find("the folder for off-machine copies could not be written"), std::string::npos);
  // The anchor still moves from 3 to 4, so a failed copy doesn't cost the local note.
  EXPECT_EQ(store::ReadAnchor(target_)->Height, 4);
}

TEST_F(WipedTest, ShallowNote) {
  // A result of 0 from rfind with start 0 means the text begins with these words; the rest of the
  // note is left open. The fixture's canRunNone leads to this wording.
  EXPECT_EQ(shallowNote(false).rfind("this machine keeps no log ravo can read back", 0), 0u);
  witness::testing::SetCanRun(canRunAll);
  EXPECT_EQ(shallowNote(false).rfind("this machine's log holds no earlier run of this folder", 0), 0u);
  EXPECT_EQ(shallowNote(true), "");
}

}  // namespace
}  // namespace ravo::cmd
