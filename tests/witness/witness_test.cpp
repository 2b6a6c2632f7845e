/*
 * Checks how receipt lines are written, parsed and stored, first as plain text, then through a
 * folder log and finally through the system log. Text and folder tests call the functions directly
 * and work in a temporary directory. System log tests swap the program runner for a scripted one
 * whose static fields hold the sent records, the calls made and the failures to play back. Those
 * fields outlive a test, so a StandInSeam has to exist before the first Record or Newest call; it
 * resets them and installs the runner. The last test runs real shell commands.
 */
#include "testutil/tempdir.h"
#include "witness/witness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "store/record.h"
#include "witness/syslog.h"

namespace ravo::witness {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Dir = testutil::TempDir;
using testutil::readFile;

// Points the code's home folder at a path for one scope. The setter receives the address of home_,
// so the pointer must be withdrawn before the member dies; the destructor body does this, since it
// runs ahead of member destruction.
class HomeSeam {
 public:
  explicit HomeSeam(const std::string& home) : home_(home) { store::testing::SetHomeDir(&home_); }
  ~HomeSeam() { store::testing::SetHomeDir(nullptr); }

 private:
  std::string home_;
};

// Three distinct 64-character seals, so a failed comparison shows which receipt was picked.
const std::string kSeal1(64, '1'), kSeal2(64, '2'), kSeal3(64, '3');

// A count of 0 leaves out the n= field, while an empty fingerprint still writes "b=". The line
// with an empty fingerprint is then parsed back to show that n=2 is not mistaken for part of it.
TEST(Witness, Line) {
  EXPECT_EQ(line("abcd0123", 4, kSeal1, "00ff", 0), "RAVO-WITNESS t=abcd0123 h=4 id=" + kSeal1 + " b=00ff");
  EXPECT_EQ(line("abcd0123", 4, kSeal1, "00ff", 3), "RAVO-WITNESS t=abcd0123 h=4 id=" + kSeal1 + " b=00ff n=3");
  EXPECT_EQ(line("abcd0123", 4, kSeal1, "", 2), "RAVO-WITNESS t=abcd0123 h=4 id=" + kSeal1 + " b= n=2");
  Receipt r = highestUpTo(line("abcd0123", 4, kSeal1, "", 2), "abcd0123", 0);
  EXPECT_TRUE(r.Found);
  EXPECT_EQ(r.Count, 2);
  EXPECT_EQ(r.Fingerprint, "");
}

// The window must cover the whole span, so it is cut to whole units and one is added: 59min 59s
// gives 59 + 1 = 60m, and 47h 59min gives 47 + 1 = 48h. Minutes give way to hours at 1h, and hours
// to days at 48h, where 2 + 1 gives 3d. Zero and negative spans give 5m.
TEST(Witness, MacWindow) {
  struct Case {
    std::chrono::nanoseconds span;
    const char* want;
  };
  const Case cases[] = {
      {0ns, "5m"},          {-1h, "5m"},          {30min, "31m"},  {59min + 59s, "60m"}, {1h, "2h"},
      {30h, "31h"},         {47h + 59min, "48h"}, {48h, "3d"},     {24h * 14, "15d"},
  };
  for (const Case& c : cases) EXPECT_EQ(macWindow(c.span), c.want) << c.span.count();
}

TEST(Witness, HighestUpTo) {
  std::string text = "x RAVO-WITNESS t=aa h=3 id=" + kSeal3 + " b=\n" + "RAVO-WITNESS t=aa h=7 id=" + kSeal1 +
                     " b=ff n=2\n" + "RAVO-WITNESS t=aa h=7 id=" + kSeal2 + " b=\n" + "RAVO-WITNESS t=bb h=99 id=" +
                     kSeal2 + " b=\n" + "RAVO-WITNESS t=aa h=5 id=" + kSeal2 + "\n" +
                     "RAVO-WITNESS t=aa h=99999999999999999999 id=" + kSeal2 + "\n" + "RAVO-WITNESS t=aa h=9 id= b=\n";
  // A limit of 0 means no limit. Height 99 belongs to target bb and the twenty-digit height does
  // not fit an integer, so 7 wins.
  Receipt best = highestUpTo(text, "aa", 0);
  EXPECT_TRUE(best.Found);
  EXPECT_EQ(best.Height, 7);
  EXPECT_EQ(best.Seal, kSeal1);  // the first of equal heights
  EXPECT_EQ(best.Fingerprint, "ff");
  EXPECT_EQ(best.Count, 2);
  // With a limit of 4 the receipts at 7 and 5 are passed over rather than clamped, which leaves
  // height 3.
  Receipt bounded = highestUpTo(text, "aa", 4);
  EXPECT_EQ(bounded.Height, 3);
  EXPECT_EQ(bounded.Seal, kSeal3);
  // The empty id line does not match; the huge height matches but does not read.
  EXPECT_EQ(receiptsFor(text, "aa"), 5);
  EXPECT_FALSE(highestUpTo(text, "cc", 0).Found);
  // The line is well formed, but height 0 does not count as a receipt.
  EXPECT_FALSE(highestUpTo("RAVO-WITNESS t=aa h=0 id=" + kSeal1, "aa", 0).Found);
}

TEST(Witness, FolderRoundTrip) {
  Dir d;
  std::string dir = d.path("copies");
  fs::create_directories(dir);
  EXPECT_TRUE(ExternalReachable(dir));
  EXPECT_FALSE(ExternalReachable(d.path("none")));
  EXPECT_FALSE(ExternalReachable(""));
  EXPECT_TRUE(AppendExternal("", "aa", Time::Now(), 1, kSeal1, "", 0));  // no folder, nothing done

  // The expected stamps below are 1700000000 in UTC: the nanoseconds are dropped and the 3600
  // shifts nothing.
  Time when{1700000000, 123456789, 3600};
  ASSERT_TRUE(AppendExternal(dir, "0badcafe", when, 1, kSeal1, "ab", 0));
  ASSERT_TRUE(AppendExternal(dir, "0badcafe", when, 2, kSeal2, "ab", 4));
  std::string log = dir + "/ravo-0badcafe.log";
  EXPECT_EQ(readFile(log), "2023-11-14T22:13:20Z RAVO-WITNESS t=0badcafe h=1 id=" + kSeal1 + " b=ab\n" +
                               "2023-11-14T22:13:20Z RAVO-WITNESS t=0badcafe h=2 id=" + kSeal2 + " b=ab n=4\n");
  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  // The log is open to its owner alone, unlike the 0644 settings file checked in another test.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Receipt r = NewestExternal(dir, "0badcafe");
  EXPECT_TRUE(r.Found);
  EXPECT_EQ(r.Height, 2);
  EXPECT_EQ(r.Seal, kSeal2);
  EXPECT_EQ(r.Count, 4);
  EXPECT_FALSE(NewestExternal(dir, "00000000").Found);
  EXPECT_FALSE(NewestExternal("", "0badcafe").Found);

  // A planted line claiming height 9 among two receipts is not believed.
  d.write("forged/ravo-aa.log", "t RAVO-WITNESS t=aa h=9 id=" + kSeal3 + " b=\nt RAVO-WITNESS t=aa h=2 id=" + kSeal2 +
                                    " b=\n");
  // Two receipts for aa put the height limit at 2, so the claim of 9 falls out and the
  // genuine-looking 2 remains.
  r = NewestExternal(d.path("forged"), "aa");
  EXPECT_EQ(r.Height, 2);
  EXPECT_EQ(r.Seal, kSeal2);

  // A log that is a link is not read.
  fs::create_directories(d.path("linked"));
  // The link leads to the log written above, which holds valid receipts, so a miss here comes from
  // the link and not from the content.
  fs::create_symlink(log, d.path("linked/ravo-0badcafe.log"));
  EXPECT_FALSE(NewestExternal(d.path("linked"), "0badcafe").Found);
  EXPECT_FALSE(AppendExternal(d.path("linked"), "0badcafe", when, 3, kSeal3, "", 0));
}

// Receipts sit at both ends of the log, so both ends must be read. Reading only the start would
// find height 1; reading only the end would count one receipt, and that limit of 1 would shut out
// height 2.
TEST(Witness, NewestExternalReadsALogOfAnyLength) {
  Dir d;
  std::string filler;
  std::string noise(199, 'x');
  noise += '\n';
  for (int i = 0; i < 90000; ++i) filler += noise;  // about 18 MB, past 16 MiB
  std::string text = "t RAVO-WITNESS t=aa h=1 id=" + kSeal1 + " b=\n" + filler + "t RAVO-WITNESS t=aa h=2 id=" +
                     kSeal2 + " b=\n";
  d.write("ravo-aa.log", text);
  Receipt r = NewestExternal(d.path(), "aa");
  EXPECT_EQ(r.Height, 2);
  EXPECT_EQ(r.Seal, kSeal2);
}

TEST(Witness, Setting) {
  Dir d;
  {
    HomeSeam home(d.path("home"));
    EXPECT_EQ(ExternalDir(), "");
    ASSERT_TRUE(SetExternalDir(d.path("sync/copies")));
    EXPECT_EQ(ExternalDir(), d.path("sync/copies"));
    EXPECT_TRUE(fs::is_directory(d.path("sync/copies")));
    // Setting the folder creates both it and the settings file, along with their missing parents.
    EXPECT_EQ(readFile(d.path("home/.ravo/config.json")), "{\n  \"witnessDir\": \"" + d.path("sync/copies") + "\"\n}\n");
    struct stat st {};
    ASSERT_EQ(stat(d.path("home/.ravo/config.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_TRUE(SetExternalDir(""));
    EXPECT_EQ(ExternalDir(), "");
    // Clearing the setting removes the key instead of storing an empty string.
    EXPECT_EQ(readFile(d.path("home/.ravo/config.json")), "{}\n");

    // A regular file in the place of a parent folder makes creation fail even for root, which a
    // permission bit would not.
    d.write("file", "x");
    auto bad = SetExternalDir(d.path("file/sub"));
    ASSERT_FALSE(bad);
    // Only the start of the message is compared, because the system's reason follows it.
    EXPECT_EQ(bad.error().what().rfind("cannot write to " + d.path("file/sub") + ": ", 0), 0u) << bad.error().what();
    // A value of the wrong JSON type reads as no setting at all.
    d.write("home/.ravo/config.json", "{\"witnessDir\": 7}");
    EXPECT_EQ(ExternalDir(), "");
  }
  // The earlier seam had to end first: its destructor sets the home pointer to null and would
  // otherwise undo this one.
  HomeSeam none("");
  EXPECT_EQ(ExternalDir(), "");
  auto err = SetExternalDir(d.path("x"));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().what(), "cannot find a home folder to remember this in");
}

// A stand-in journal: logger calls are kept with the sender's uid, and
// journalctl gives them back as the journal's JSON export, with lines other
// local users sent mixed in.
struct StandIn {
  // One JSON entry per element, without a newline; run adds it when the journal is read.
  static inline std::vector<std::string> records;
  // Each call holds the program path first, then its arguments.
  static inline std::vector<std::vector<std::string>> calls;
  // Any value but 0 makes logger fail and keep nothing.
  static inline int loggerExit = 0;
  // journalctl's notices when asked plainly (--lines=0), and what its JSON
  // read ends with: its complaint and exit code.
  static inline std::string notices;
  static inline int noticesExit = 0;
  // Appended after the records, because a run's output carries stdout and stderr together.
  static inline std::string readComplaint;
  static inline int readExit = 0;

  // Plays whichever program the path names. The unnamed last parameter, the output limit, is
  // ignored.
  static RunResult run(const std::string& path, const std::vector<std::string>& args, size_t) {
    calls.push_back(args);
    calls.back().insert(calls.back().begin(), path);
    RunResult r;
    r.started = true;
    r.exitCode = 0;
    if (path == kLoggerPath) {
      if (loggerExit != 0) {
        r.exitCode = loggerExit;
        // The surrounding spaces and newline are there to show that the error message trims them.
        r.output = "  logger: socket gone \n";
        return r;
      }
      // The message is logger's last argument.
      records.push_back(entry(std::to_string(geteuid()), "ravo", args.back()));
    } else if (path == kJournalctlPath) {
      // The plain query gets notices only and returns before any record is added.
      if (std::find(args.begin(), args.end(), "--lines=0") != args.end()) {
        r.output = notices;
        r.exitCode = noticesExit;
        return r;
      }
      // Every record comes back whatever filters were asked for, so the code under test has to
      // refuse foreign senders itself.
      for (const auto& rec : records) r.output += rec + "\n";
      r.output += readComplaint;
      r.exitCode = readExit;
    } else if (path == kMacLogPath) {
      r.output = "mac text";
      r.exitCode = 1;
    }
    return r;
  }
  // Nothing is escaped, so a message must not contain quotes or backslashes.
  static std::string entry(const std::string& uid, const std::string& ident, const std::string& msg) {
    return "{\"__REALTIME_TIMESTAMP\":\"1700000000000000\",\"_UID\":\"" + uid + "\",\"SYSLOG_IDENTIFIER\":\"" +
           ident + "\",\"MESSAGE\":\"" + msg + "\"}";
  }
  static bool canRun(const std::string&) { return true; }
};

class StandInSeam {
 public:
  StandInSeam() {
    StandIn::records.clear();
    StandIn::calls.clear();
    StandIn::loggerExit = 0;
    StandIn::notices.clear();
    StandIn::noticesExit = 0;
    StandIn::readComplaint.clear();
    StandIn::readExit = 0;
    testing::SetRunner(&StandIn::run);
    testing::SetCanRun(&StandIn::canRun);
  }
  ~StandInSeam() {
    testing::SetRunner(nullptr);
    testing::SetCanRun(nullptr);
  }
};

TEST(Witness, SystemLogRoundTripIgnoresOtherSenders) {
  StandInSeam seam;
  ASSERT_TRUE(Available());
  ASSERT_TRUE(Readable());
  ASSERT_TRUE(Record("aa", 1, kSeal1, "f0", 0));
  ASSERT_TRUE(Record("aa", 2, kSeal2, "f0", 1));
  // Index 0 is the first Record, which also shows that Available and Readable ran no program.
  EXPECT_EQ(StandIn::calls[0], (std::vector<std::string>{"/usr/bin/logger", "-t", "ravo", line("aa", 1, kSeal1, "f0", 0)}));
  // Must differ from the current user and from root, as lines from either are accepted.
  std::string otherUid = std::to_string(geteuid() == 4242 ? 4243 : 4242);
  // Another local user logs under our tag: neither a higher height nor extra
  // lines that would lift the count bound may count.
  for (int h : {3, 4, 5}) StandIn::records.push_back(StandIn::entry(otherUid, "ravo", line("aa", h, kSeal3, "", 0)));
  // Another program's identifier is not ours either, even from root.
  StandIn::records.push_back(StandIn::entry("0", "other", line("aa", 3, kSeal3, "", 0)));
  // Two accepted receipts allow height 2. Had the three foreign lines counted, there would be at
  // least five receipts and height 5 would win.
  Receipt r = Newest("aa", 24h * 14);
  EXPECT_TRUE(r.Found);
  EXPECT_EQ(r.Height, 2);
  EXPECT_EQ(r.Seal, kSeal2);
  EXPECT_EQ(r.Count, 1);
  // This reference into calls holds only until the next run, whose push_back may move the
  // elements, so it is checked before the Record below.
  const auto& read = StandIn::calls.back();
  ASSERT_GE(read.size(), 2u);
  EXPECT_EQ(read[0], "/usr/bin/journalctl");
  EXPECT_NE(std::find(read.begin(), read.end(), "--output=json"), read.end());

  StandIn::loggerExit = 1;
  auto err = Record("aa", 3, kSeal3, "", 0);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().what(), "/usr/bin/logger: logger: socket gone");
}

// A receipt that is not found says nothing of the runs when journalctl
// could not read the journal, or only part of it; the notices are the ones
// journalctl prints.
TEST(Witness, TheJournalSaysWhenItCouldNotBeRead) {
  StandInSeam seam;
  const std::string hint =
      "Hint: You are currently not seeing messages from other users and the system.\n"
      "      Users in the 'systemd-journal' group can see all messages. Pass -q to\n"
      "      turn off this notice.\n";
  const std::string none = "No journal files were opened due to insufficient permissions.\n";
  const std::string me = std::to_string(geteuid());
  const struct {
    const char* name;
    std::string notices;
    int noticesExit;
    std::string readComplaint;
    int readExit;
    // Empty means the journal holds no receipt.
    std::string sender;  // of the one receipt in the journal
    LogAccess access;
    bool found;
  } rows[] = {
      {"read whole", "", 0, "", 0, "0", LogAccess::Read, true},
      {"read whole, nothing there", "", 0, "", 0, "", LogAccess::Read, false},
      {"no journal files", "-- No entries --\nNo journal files were found.\n", 0, "", 0, "0", LogAccess::Absent, false},
      {"none of it may be read", hint + none, 1, none, 1, "", LogAccess::Denied, false},
      {"only this account's lines", hint, 0, "", 0, me, LogAccess::Denied, true},
      {"the read fails otherwise", "", 0, "Failed to iterate through journal: Bad message\n", 1, "", LogAccess::Absent,
       false},
  };
  // All rows share one seam, so each pass must set every field again or it would inherit the last
  // row's failure. Two rows matter most: a "no journal files" notice outweighs a root receipt that
  // is present, and a receipt may be found while access is still Denied, because only part of the
  // journal was visible.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    StandIn::records.clear();
    if (!row.sender.empty()) StandIn::records.push_back(StandIn::entry(row.sender, "ravo", line("aa", 1, kSeal1, "", 0)));
    StandIn::notices = row.notices;
    StandIn::noticesExit = row.noticesExit;
    StandIn::readComplaint = row.readComplaint;
    StandIn::readExit = row.readExit;
    Receipt r = Newest("aa", 24h);
    EXPECT_EQ(r.Found, row.found);
    EXPECT_EQ(r.Log, row.access);
  }
  testing::SetCanRun([](const std::string&) { return false; });
  EXPECT_EQ(Newest("aa", 24h).Log, LogAccess::Absent);
  EXPECT_EQ(UnreadLogSays(LogAccess::Denied), "this account cannot read the system log: ask with sudo");
  EXPECT_EQ(UnreadLogSays(LogAccess::Absent), "this machine keeps no log ravo can read");
  EXPECT_EQ(UnreadLogSays(LogAccess::Read), "");
}

// Of seven lines only two survive: root's and that of the uid passed in. Passing 1000 explicitly
// keeps the result independent of the account running the test. A missing or non-numeric uid, a
// MESSAGE that is not a string and text that is not JSON drop only their own line.
TEST(Witness, TrustedJournalText) {
  std::string json = StandIn::entry("0", "ravo", "RAVO-WITNESS root") + "\n" +
                     StandIn::entry("1000", "ravo", "RAVO-WITNESS me") + "\n" +
                     StandIn::entry("1001", "ravo", "RAVO-WITNESS other") + "\n" +
                     "{\"SYSLOG_IDENTIFIER\":\"ravo\",\"MESSAGE\":\"RAVO-WITNESS no uid\"}\n" +
                     "{\"_UID\":\"0\",\"SYSLOG_IDENTIFIER\":\"ravo\",\"MESSAGE\":[82,65]} RAVO-WITNESS\n" +
                     "not json RAVO-WITNESS\n" + StandIn::entry("x0", "ravo", "RAVO-WITNESS bad uid");
  EXPECT_EQ(TrustedJournalText(json, 1000), "RAVO-WITNESS root\nRAVO-WITNESS me\n");
}

TEST(Witness, MacReaderArguments) {
  StandInSeam seam;
  EXPECT_EQ(MacLog().Read(24h * 14).text, "mac text");  // output is taken even from a failed run
  // Fourteen days become 15d by the same add-one rule as in the MacWindow test.
  EXPECT_EQ(StandIn::calls.back(), (std::vector<std::string>{"/usr/bin/log", "show", "--last", "15d", "--style",
                                                             "compact", "--process", "logger"}));
}

TEST(Witness, RunProgram) {
  RunResult r = RunProgram("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, 1 << 20);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.output, "out\nerr\n");
  // 200000 bytes is more than a pipe usually holds, so a reader that stopped at the 1000-byte
  // limit would leave the child blocked or killed, and the exit code would not be 0.
  RunResult cut = RunProgram("/bin/sh", {"-c", "head -c 200000 /dev/zero"}, 1000);
  EXPECT_EQ(cut.exitCode, 0);  // the rest is drained, the program is not stuck
  EXPECT_EQ(cut.output.size(), 1000u);
  RunResult missing = RunProgram("/nonexistent/prog", {}, 100);
  // A failed exec may show up either as not started or as a nonzero exit; both are accepted.
  EXPECT_FALSE(missing.started && missing.exitCode == 0);
  EXPECT_FALSE(CanRun("/nonexistent/prog"));
  // A directory usually has its execute bits set, so checking those alone would wrongly pass it.
  EXPECT_FALSE(CanRun("/usr/bin"));
  EXPECT_TRUE(CanRun("/bin/sh"));
}

}  // namespace
}  // namespace ravo::witness
