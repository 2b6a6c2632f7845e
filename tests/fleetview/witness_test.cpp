// The witness-folder view: logs written by the witness component itself
// (AppendExternal), merged into one history per tag (restarts, silence, long
// gaps, changed executables, names.txt), the words of `fleet`, and the whole
// view as `ravo fleet F` prints it.
#include <sys/stat.h>

#include <fmt/format.h>

#include "cmd/console/flags.h"
#include "cmd/fleet/views.h"
#include "fleetview.h"
#include "witness/witness.h"

namespace ravo::fleetview {
namespace {

using cmd::FleetTarget;

// Checks the view over witness folders at three levels: the merge of log lines into one
// FleetTarget per tag, the wording of gaps and of command words, and the whole text as the command
// prints it. Logs come from receipt() or AppendExternal, or are written by hand where a line must
// be bad. The merge is given its own "now", so most silence tests do not depend on the clock; the
// run through the command does, and places one machine relative to the present. at() uses the
// parse result unchecked, so it needs valid RFC 3339 text.
Time at(const char* t) { return *ParseRFC3339(t); }
// Works in nanoseconds and takes negative amounts too, which the command test uses to go back from
// now.
Time plus(const Time& t, int64_t ns) { return Time::FromUnixNanos(t.UnixNanos() + ns); }

class WitnessFolder : public ::testing::Test {
 protected:
  // The height h is the machine's run number and n its count of findings. A failed ASSERT in here
  // ends this helper but not the calling test, which goes on with the failure recorded.
  void receipt(const std::string& tag, const Time& when, int64_t h, const std::string& tool = "0123456789abcdef",
               int64_t n = 0) {
    ASSERT_TRUE(witness::AppendExternal(dir_.path(), tag, when, h, "ab12", tool, n).ok());
  }
  Result<std::vector<FleetTarget>> merge(const Time& now) { return cmd::mergeFleetAt(dir_.path(), now); }
  // Returns a reference into the given result, so the caller must keep that result in a named
  // variable. ASSERT macros cannot be used in a function that returns a value, so a failure is
  // recorded and an empty target handed back.
  const FleetTarget& only(const Result<std::vector<FleetTarget>>& r) {
    // Static, so that the reference returned on failure stays valid after the call.
    static const FleetTarget none;
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().what());
    if (!r.ok() || r->size() != 1) {
      ADD_FAILURE() << "not one machine";
      return none;
    }
    return r->front();
  }

  testutil::TempDir dir_;
};

TEST_F(WitnessFolder, RestartIsJudgedInTimeOrder) {
  const Time t0 = at("2026-03-01T10:00:00Z");
  // Heights 1, 2, 3, then 1 again by time: the record was wiped.
  for (int i = 0; i < 4; ++i) receipt("aaaa1111", plus(t0, i * kHr), i < 3 ? i + 1 : 1);
  // Heights 1, 2, 3 by time, written to the file out of order: no restart.
  receipt("bbbb2222", plus(t0, 2 * kHr), 3);
  // The file now holds heights 3, 1, 2, but by time they are 1, 2, 3. Judged in file order, the
  // step from 3 to 1 would look like a wiped record.
  receipt("bbbb2222", t0, 1);
  receipt("bbbb2222", plus(t0, kHr), 2);
  auto r = merge(plus(t0, 4 * kHr));
  ASSERT_TRUE(r.ok()) << r.error().what();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_TRUE((*r)[0].Restarted);
  EXPECT_FALSE((*r)[1].Restarted);
  // last() means the latest by time, height 3, and not the line written last, which has height 2.
  // Sorted by time, both gaps are one hour.
  EXPECT_EQ((*r)[1].last().Height, 3);
  EXPECT_EQ((*r)[1].LongestGap, kHr);
}

// A machine is silent once the time since its last run is longer than four times its usual gap,
// and a usual gap needs at least four runs.
TEST_F(WitnessFolder, SilenceNeedsFourRunsAndFourTimesTheUsualGap) {
  const Time t0 = at("2026-03-01T10:00:00Z");
  struct Case {
    const char* name;
    int runs;
    int64_t sinceLast;
    int64_t silent;  // 0: not silent
  };
  // With hourly runs the limit is 4 hours: 5 is over it, 3 is under, and exactly 4 does not count.
  // Silent then holds the whole 5 hours, not the hour beyond the limit. Three runs leave the usual
  // gap at 0, so even 30 days is not called silence.
  const std::vector<Case> cases = {
      {"four hourly runs, 5 hours quiet", 4, 5 * kHr, 5 * kHr},
      {"four hourly runs, 3 hours quiet", 4, 3 * kHr, 0},
      {"exactly four times the usual gap is not longer", 4, 4 * kHr, 0},
      {"three runs have no usual gap", 3, 30 * kDay, 0},
  };
  for (const auto& c : cases) {
    // A folder for each case; in a shared one the runs of earlier cases would merge into the same
    // tag.
    testutil::TempDir d;
    for (int i = 0; i < c.runs; ++i)
      ASSERT_TRUE(witness::AppendExternal(d.path(), "abcd", plus(t0, i * kHr), i + 1, "ab", "", 0).ok());
    // Now is counted from the last run, not the first: four runs end at t0 + 3 hours, so 5 quiet
    // hours puts now at t0 + 8 hours.
    auto r = cmd::mergeFleetAt(d.path(), plus(t0, (c.runs - 1) * kHr + c.sinceLast));
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ((*r)[0].Silent, c.silent) << c.name;
    EXPECT_EQ((*r)[0].Usual, c.runs >= 4 ? kHr : 0) << c.name;
  }
}

TEST_F(WitnessFolder, UsualGapIsTheUpperMiddleAndToolsAreDistinct) {
  const Time t0 = at("2026-03-01T10:00:00Z");
  // Gaps of 1, 2, 3 and 10 hours: the upper middle is 3 hours.
  int64_t offs[] = {0, kHr, 3 * kHr, 6 * kHr, 16 * kHr};
  // The empty entry must not appear among the tools, repeats count once, and the result is sorted:
  // "aa" comes first although "bb" was seen first.
  const char* tools[] = {"bb", "aa", "", "bb", "aa"};
  for (int i = 0; i < 5; ++i) receipt("abcd", plus(t0, offs[i]), i + 1, tools[i]);
  // Now is one hour after the last run, well below four times the usual 3 hours, so the machine is
  // not silent. The result has a name because only() returns a reference into it.
  const auto merged = merge(plus(t0, 17 * kHr));
  const FleetTarget& m = only(merged);
  EXPECT_EQ(m.Usual, 3 * kHr);
  EXPECT_EQ(m.LongestGap, 10 * kHr);
  EXPECT_EQ(m.Tools, (std::vector<std::string>{"aa", "bb"}));
  EXPECT_EQ(m.Silent, 0);
}

TEST(ShortGap, Words) {
  // The values sit on both sides of the points where the wording changes. 44.5 minutes rounds to
  // 45 minutes, while a full 45 becomes "about an hour"; 89 minutes still reads so, but 90 is 1.5
  // hours and rounds to 2. The sign is dropped, so -90 minutes reads the same as 90. INT64_MIN has
  // no positive counterpart in 64 bits and must still give words: about 106,752 days, or 3558
  // months of 30 days.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {89 * kMin, "about an hour"},       {90 * kMin, "2 hours"},
      {59 * kSec + kSec / 2, "60 seconds"}, {9 * kSec / 10, "less than a second"},
      {47 * kHr, "a day and a half"},     {36 * kHr, "a day and a half"},
      {22 * kHr, "about a day"},          {59 * kDay, "59 days"},
      {61 * kDay, "2 months"},            {45 * kMin, "about an hour"},
      {44 * kMin + 30 * kSec, "45 minutes"}, {kMin, "1 minutes"},
      {-90 * kMin, "2 hours"},            {2 * kHr + 30 * kMin, "3 hours"},
      {INT64_MIN, "3558 months"},
  };
  for (const auto& [ns, words] : cases) EXPECT_EQ(cmd::shortGap(ns), words) << ns;
  // After "about every" the words say "about" only once.
  const std::pair<int64_t, const char*> every[] = {
      {45 * kMin, "hour"}, {22 * kHr, "day"}, {36 * kHr, "day and a half"}, {3 * kDay, "3 days"}, {kMin, "1 minutes"},
  };
  for (const auto& [ns, words] : every) EXPECT_EQ(cmd::everyGap(ns), words) << ns;
}

TEST_F(WitnessFolder, NamesFileLaterLineWinsAndNamedComeFirst) {
  const Time t0 = at("2026-03-01T10:00:00Z");
  // The tags are written in an order that is neither sorted nor the expected one, so the merge has
  // to do the sorting.
  for (const char* tag : {"0001", "abc", "ffff", "0002"}) receipt(tag, t0, 1);
  dir_.write("names.txt",
             "# tag name\n"
             "abc  build-agent-1\n"
             "\n"
             "nameless\n"
             "0002 \t \n"
             "ffff Build box\n"
             "  abc\tOffice laptop  \n");
  // Two tags get a name. The comment, the blank line, the word standing alone and the tag followed
  // only by blanks give none. For "abc" the later line replaces the first, with the blanks around
  // it trimmed, while the space inside "Build box" is kept.
  auto names = cmd::fleetNames(dir_.path());
  EXPECT_EQ(names, (std::map<std::string, std::string>{{"abc", "Office laptop"}, {"ffff", "Build box"}}));
  auto r = merge(plus(t0, kHr));
  ASSERT_TRUE(r.ok());
  std::vector<std::string> order;
  for (const auto& m : *r) order.push_back(m.label());
  // Named machines come first, sorted by name and not by tag: "Build box" is ffff, yet stands
  // before abc. The others follow by tag, which is also their label.
  EXPECT_EQ(order, (std::vector<std::string>{"Build box", "Office laptop", "0001", "0002"}));
}

// A single line that cannot be read fails the whole merge, even after a good one as in the first
// case. Skipping it would show a history with a gap that nobody is told about.
TEST_F(WitnessFolder, RefusalsStopTheWholeView) {
  struct Case {
    const char* name;
    std::string log;
    std::string error;  // after the log's path
  };
  // The messages quote the line, with control bytes escaped so that they cannot act on the
  // terminal. The height with twenty nines is beyond the largest signed 64-bit number,
  // 9223372036854775807, and must be refused, not cut. A bad time is found at a later step and has
  // its own wording.
  const std::vector<Case> cases = {
      {"foreign line", "2026-03-01T10:00:00Z RAVO-WITNESS t=ab h=1 id=ab\nhello there\n",
       " holds a line this build cannot read: \"hello there\""},
      {"upper-case hex", "2026-03-01T10:00:00Z RAVO-WITNESS t=AB h=1 id=ab\n",
       " holds a line this build cannot read: \"2026-03-01T10:00:00Z RAVO-WITNESS t=AB h=1 id=ab\""},
      {"control byte shown quoted", "x\x1b[2J RAVO-WITNESS t=ab h=1 id=ab n=\n",
       " holds a line this build cannot read: \"x\\x1b[2J RAVO-WITNESS t=ab h=1 id=ab n=\""},
      {"height past 64 bits", "2026-03-01T10:00:00Z RAVO-WITNESS t=ab h=99999999999999999999 id=ab\n",
       " holds a line this build cannot read: \"2026-03-01T10:00:00Z RAVO-WITNESS t=ab h=99999999999999999999 id=ab\""},
      {"time that does not parse", "yesterday RAVO-WITNESS t=ab h=1 id=ab\n",
       ": parsing time \"yesterday\": not RFC 3339"},
  };
  for (const auto& c : cases) {
    testutil::TempDir d;
    d.write("ravo-ab.log", c.log);
    auto r = cmd::mergeFleetAt(d.path(), Time::Now());
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().what(), d.path("ravo-ab.log") + c.error) << c.name;
  }
  // Neither file counts: the first has a fitting name but only blank lines, the second a good line
  // under a name that does not match. Both together give the same error as an empty folder would
  // by its wording.
  testutil::TempDir blank;
  blank.write("ravo-abc.log", "\n  \n\t\n");
  blank.write("other.log", "2026-03-01T10:00:00Z RAVO-WITNESS t=ab h=1 id=ab\n");
  auto r = cmd::mergeFleetAt(blank.path(), Time::Now());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().what(), blank.path() + " holds no ravo-*.log files");
}

TEST(FleetWords, Table) {
  struct Case {
    std::vector<std::string> words;
    std::string page, exportFile, folder;
    bool all = false, manage = false;
    std::string error;  // the refusal's line after "ravo: ", or "help"
  };
  // An option takes the next word as its value even if that starts with dashes, so "--export
  // --all" names a file called --all. Only the first "manage" is the command; the second is a
  // folder, and after "--" so is the first. --html is another spelling of --report, which is why
  // giving both with different files is refused as --report given twice.
  const std::vector<Case> cases = {
      {{"--report", "page.html", "/f"}, "page.html", "", "/f", false, false, ""},
      {{"/f", "--report", "page.html", "--all"}, "page.html", "", "/f", true, false, ""},
      {{"--html=a.html", "/f"}, "a.html", "", "/f", false, false, ""},
      {{"--export", "--all", "/f"}, "", "--all", "/f", false, false, ""},
      {{"manage"}, "", "", "", false, true, ""},
      {{"manage", "manage"}, "", "", "manage", false, true, ""},
      {{"--", "-x"}, "", "", "-x", false, false, ""},
      {{"--", "manage"}, "", "", "manage", false, false, ""},
      // An option after the folder is taken, or refused: never dropped; and
      // so is a word or a value beyond what fleet takes.
      {{"/f", "--report"}, "", "", "", false, false, "option \"--report\" needs a value"},
      {{"--report="}, "", "", "", false, false, "--report needs a file to write, like --report fleet.html"},
      {{"--html="}, "", "", "", false, false, "--report needs a file to write, like --report fleet.html"},
      {{"/f", "--export="}, "", "", "", false, false, "--export needs a file to write, like --export fleet.csv"},
      {{"--html=a.html", "--report", "b.html", "/f"}, "", "", "", false, false,
       "option \"--report\" was given twice, with two different values"},
      {{"/f", "/g"}, "", "", "", false, false,
       "unexpected word \"/g\": ravo fleet takes a folder, or manage and a folder"},
      {{"/f", "manage", "--all"}, "", "", "", false, false,
       "unexpected word \"manage\": ravo fleet takes a folder, or manage and a folder"},
      {{"manage", "/f", "--all"}, "", "", "", false, false, "fleet manage takes no --all"},
      {{"/f", "-x"}, "", "", "", false, false, "unknown option \"-x\""},
      {{"--reports", "/f"}, "", "", "", false, false, "unknown option \"--reports\""},
      {{"--", "-x", "--all"}, "", "", "", false, false,
       "unexpected word \"--all\": ravo fleet takes a folder, or manage and a folder"},
      {{"-h"}, "", "", "", false, false, "help"},
  };

  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto w = cmd::fleetWords(c.words);
    // Both captures must end before any check can leave the test or the loop body, since gtest
    // allows one capture of each stream at a time.
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string out = ::testing::internal::GetCapturedStdout();
    std::string label = fmt::format("{}", fmt::join(c.words, " "));
    // Help that was asked for goes to standard output, with an error of its own kind. A refusal
    // prints its reason and the usage to standard error. rfind with position 0 tests for a prefix,
    // so the rest of the usage text may change freely.
    if (c.error == "help") {
      ASSERT_FALSE(w.ok()) << label;
      EXPECT_TRUE(Is(w.error(), cmd::ErrHelp())) << label;
      EXPECT_EQ(out.rfind("Usage:\n  ravo fleet", 0), 0u) << out;
      continue;
    }
    if (!c.error.empty()) {
      ASSERT_FALSE(w.ok()) << label;
      EXPECT_TRUE(Is(w.error(), cmd::ErrUsage())) << label;
      EXPECT_EQ(err.rfind("ravo: " + c.error + "\n\nUsage:\n  ravo fleet", 0), 0u) << label << "\n" << err;
      continue;
    }
    ASSERT_TRUE(w.ok()) << label << err;
    EXPECT_EQ(w->page, c.page) << label;
    EXPECT_EQ(w->exportFile, c.exportFile) << label;
    EXPECT_EQ(w->folder, c.folder) << label;
    EXPECT_EQ(w->all, c.all) << label;
    EXPECT_EQ(w->manage, c.manage) << label;
  }
}

// Gives the date as the view prints it, with no leading zero on the day, for a time that is only
// known when the test runs. Months count from 1, hence the - 1.
std::string dayMonthYear(const Time& t) {
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  Civil c = ToCivil(t);
  return fmt::format("{} {} {}", c.day, months[c.month - 1], c.year);
}

TEST_F(WitnessFolder, ViewThroughTheCommand) {
  const Time t0 = at("2026-03-01T10:00:00Z");
  receipt("aaaa1111", t0, 1);
  receipt("aaaa1111", plus(t0, kDay), 2);
  // The height falls from 2 back to 1 at a later time, which makes the restart line. The last
  // argument gives the "2 findings" shown for the latest run.
  receipt("aaaa1111", plus(t0, 2 * kDay), 1, "0123456789abcdef", 2);
  receipt("bbbb2222", t0, 1);
  // Daily, then 18 days without a check, and quiet for 10 days since.
  const int64_t back[] = {30 * kDay, 29 * kDay, 28 * kDay, 10 * kDay};
  // The fraction of a second is dropped, so the gaps between the written times are whole days.
  const Time now{Time::Now().sec, 0, 0};
  // The gaps are 1, 1 and 18 days, so the usual gap is 1 day and 10 quiet days are over the limit
  // of 4. The tool changes with the fourth run, which makes the line about the changed binary.
  for (int i = 0; i < 4; ++i) receipt("cccc3333", plus(now, -back[i]), i + 1, i < 3 ? "1111111111111111" : "2222222222222222");
  // Two runs 13 days apart make no long-gap line; 14 days apart do.
  const Time jan = at("2026-01-01T08:00:00Z");
  receipt("dddd4444", jan, 1);
  receipt("dddd4444", plus(jan, 13 * kDay), 2);
  receipt("eeee5555", jan, 1);
  receipt("eeee5555", plus(jan, 14 * kDay), 2);
  // The name holds a raw control byte, which the view must print escaped. Having a name also puts
  // this machine at the top of the list.
  dir_.write("names.txt", "aaaa1111 Office\x1b laptop\n");

  Ran r = ravo({"fleet", dir_.path()});
  ASSERT_EQ(r.code, 0) << r.err;
  // Machines dddd4444 and eeee5555 get no line about being quiet, however long ago January was,
  // since two runs give no usual gap. bbbb2222 has a single run and gets the "appeared once" line
  // instead.
  EXPECT_EQ(r.out, "  fleet  " + dir_.path() + "\n"
                   "       5 machines watched\n\n"
                   "  Office\\x1b laptop  3 receipts, last run 3 Mar 2026, 2 findings\n"
                   "    aaaa1111\n"
                   "    run number restarted: the record was wiped and a fresh baseline laid\n"
                   "  bbbb2222  1 receipt, last run 1 Mar 2026\n"
                   "    appeared once: installed and never seen again, or watched once\n"
                   "  cccc3333  4 receipts, last run " + dayMonthYear(plus(now, -10 * kDay)) + "\n"
                   "    the ravo binary changed between runs: 1111111111111111 \u2192 2222222222222222\n"
                   "    quiet for 10 days, and it checked in about every day before that\n"
                   "    went 18 days without a check at the longest\n"
                   "  dddd4444  2 receipts, last run 14 Jan 2026\n"
                   "  eeee5555  2 receipts, last run 15 Jan 2026\n"
                   "    went 14 days without a check at the longest\n"
                   "\n"
                   "  this view knows nothing about the machines' paths, by design.\n"
                   "  the folder it reads is a convenience unless this account cannot rewrite it.\n");

  r = ravo({"fleet", "--export", dir_.path("x.csv"), dir_.path()});
  EXPECT_EQ(r.code, 2);
  // The export is refused before anything is printed, and the message already holds the command
  // that would enrol this folder.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ravo: --export needs an enrolled fleet. Run 'ravo team init --to " + dir_.path() + "'\n");
  struct stat st {};
  EXPECT_NE(::stat(dir_.path("x.csv").c_str(), &st), 0);
}

// A page that cannot be written fails late: the view is on standard output by then, and only the
// exit code and standard error tell of the failure.
TEST_F(WitnessFolder, AFailedPageComesAfterTheView) {
  receipt("aaaa1111", at("2026-03-01T10:00:00Z"), 1);
  Ran r = ravo({"fleet", "--report", dir_.path("no/such/folder/page.html"), dir_.path()});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.out.find("  aaaa1111  1 receipt, last run 1 Mar 2026\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("page written"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.rfind("ravo: ", 0), 0u) << r.err;
}

TEST(FleetCommand, NoFolderAnywhere) {
  // The tests run with a home folder of their own: not enrolled, no witness
  // folder set.
  Ran r = ravo({"fleet"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "ravo: fleet needs the folder of off-machine copies\n");
  // The empty value is refused while the words are read, so the error is about --report and not
  // about the folder that does not exist. Unlike the missing folder above, it is followed by the
  // usage text.
  r = ravo({"fleet", "--report=", "/nonexistent"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err.rfind("ravo: --report needs a file to write, like --report fleet.html\n\nUsage:\n  ravo fleet", 0), 0u)
      << r.err;
}

}  // namespace
}  // namespace ravo::fleetview
