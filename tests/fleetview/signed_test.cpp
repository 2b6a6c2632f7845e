// `ravo fleet F` over signed fleets made here, compared with the whole text
// the view must print for each state a fleet can be in; and the view's one
// line about a token list that does not read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <fmt/format.h>

#include "cmd/console/ui.h"
#include "cmd/fleet/views.h"
#include "fleet/read.h"
#include "fleet/state.h"
#include "fleetview.h"
#include "store/record.h"

namespace ravo::fleetview {
namespace {

// Builds signed fleets in a temporary folder, runs the fleet view over them, and compares the exit
// code and the printed text with what that state must give. SignedView holds the folder and the
// SignedFleet that writes into it; a test first adds machines and their runs, then calls view(),
// and puts the expected text together from head(), reviewLine() and groupID(). Machine ages are
// given relative to now, so the text stays the same whenever the tests run. SignedViewHere calls
// the cmd functions in this process instead, and for that swaps the home folder and standard
// output.
fleet::Finding finding(const std::string& path, int n, std::vector<std::string> powers, const std::string& app = "",
                       const std::string& part = "") {
  fleet::Finding f;
  f.path = path;
  // The number becomes 64 hex digits padded with zeros, so n = 9 gives 63 zeros and a 9. Two
  // findings made with the same n therefore stand for the same file, and different numbers for
  // different files.
  f.sha256 = fmt::format("{:064x}", n);
  f.powers = std::move(powers);
  f.app = app;
  f.part = part;
  return f;
}

// The review line the view prints under a finding seen on `same` machines
// (none when the review text is empty).
std::string reviewLine(fleet::Finding f, int64_t same) {
  // The finding was taken by value, so setting the count here leaves the caller's copy as it was;
  // the tests go on using theirs to build more expected text.
  f.sameBytes = same;
  std::string text = cmd::findingReviewText(f);
  // An empty review text must add nothing. Six spaces and a newline would already break the
  // comparison, because the output is compared whole.
  return text.empty() ? "" : "      " + text + "\n";
}

// Gtest makes a new fixture object for each test, so machines, revocations and damaged files
// written by one test are not seen by the next.
class SignedView : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fleet gets a subfolder, so that what the tests put beside it, such as out.csv, the home
    // folder or the captured output, does not lie among the receipts. The path must be set before
    // SignedFleet is built on it.
    receipts_ = dir_.path("shared");
    fleet_ = std::make_unique<SignedFleet>(receipts_);
  }
  // Counts come in without indent or line end; the two leading spaces and the blank lines around
  // them are added here. Tests that expect no counts at all do not use this.
  std::string head(const std::string& counts) const {
    return "  fleet  Ops\n       " + receipts_ + "\n\n  " + counts + "\n\n";
  }
  // Reads the fleet back from disk and groups its changes, so the expected text can name the same
  // id as the view. It gives the first id that is not empty, which suits tests that make a single
  // group, and an empty string when no group was formed.
  std::string groupID() const {
    auto f = fleet::Read(receipts_, std::nullopt, Time::Now());
    EXPECT_TRUE(f.ok());
    for (const auto& g : fleet::groupChanges(f->Machines))
      if (!g.ID.empty()) return g.ID;
    return "";
  }
  // Extra words go after the folder, so the tests that pass --all also check that an option is
  // still taken once the folder has been named.
  Ran view(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"fleet", receipts_};
    args.insert(args.end(), extra.begin(), extra.end());
    return ravo(args);
  }

  // Declared first, so destroyed last: the folder outlives the SignedFleet that works in it.
  testutil::TempDir dir_;
  std::string receipts_;
  std::unique_ptr<SignedFleet> fleet_;
};

// A team without machines is a normal state, not an error: the exit code is 0 and the text tells
// how to enrol, with the fleet's own folder already filled into the command.
TEST_F(SignedView, NoMachine) {
  Ran r = view();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, head("0 enrolled   0 reporting   0 went dark") +
                       "  Nothing is enrolled yet. On each machine:\n\n    ravo enroll --team <token> --to " +
                       receipts_ + "\n\n");
}

// A retired machine leaves the enrolled count. With the only one revoked, the view falls back to
// the text for an empty fleet and adds a line that counts the retired.
TEST_F(SignedView, AllRetired) {
  fleet_->quietMachine("web-01", "web-01", ago(3 * kHr), {ago(2 * kHr)});
  ASSERT_TRUE(fleet::ManageAt(receipts_, fleet_->team(), "revoke", "web-01", "ann", "", 0, nullptr).ok());
  Ran r = view();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, head("0 enrolled   0 reporting   0 went dark") +
                       "  Nothing is enrolled yet. On each machine:\n\n    ravo enroll --team <token> --to " +
                       receipts_ + "\n\n  1 retired. Run with --all to list them.\n\n");
}

// Quiet machines are folded into one closing count, and --all replaces that count with a list. The
// retired machine shows up in both, yet stays out of the enrolled count.
TEST_F(SignedView, AllQuietFoldedAndListedWithAll) {
  fleet_->quietMachine("web-01", "web-01", ago(3 * kHr), {ago(2 * kHr), ago(kHr)});
  fleet_->quietMachine("web-02", "", ago(3 * kHr), {ago(kHr)});
  // The revocation is written before the machine it names, the reverse of the order in AllRetired.
  // The machine must still come out as retired, which is why the counts say 2 enrolled and not 3.
  ASSERT_TRUE(fleet::ManageAt(receipts_, fleet_->team(), "revoke", "gone-01", "ann", "", 0, nullptr).ok());
  fleet_->quietMachine("gone-01", "gone", ago(3 * kHr), {ago(kHr)});
  // Shared by both runs, because --all may change only what comes after these lines.
  const std::string top = head("2 enrolled   2 reporting   0 went dark") +
                          "  Nothing needs you. Every machine checked in inside its own window.\n\n";
  Ran r = view();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, top + "  2 monitoring, 1 retired. Run with --all to list them.\n\n");

  r = view({"--all"});
  EXPECT_EQ(r.code, 0) << r.err;
  // A machine whose lines carry no name is shown by its id.
  EXPECT_EQ(r.out, top +
                       "  Monitoring  2\n"
                       "    web-01                  quiet  /srv\n"
                       "    web-02                  quiet  /srv\n"
                       "\n"
                       "  Retired  1\n"
                       "    gone                    retired by ann\n"
                       "\n");
}

// A machine enrolled an hour ago without a run is neither reporting nor dark, so the counts read
// 1, 0 and 0. It is listed by name even without --all, unlike a quiet one.
TEST_F(SignedView, InstalledBandIsLoud) {
  fleet::Endpoint ep = fleet_->machine("lab-01", "lab-01");
  fleet_->enrol(ep, ago(kHr));
  Ran r = view();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, head("1 enrolled   0 reporting   0 went dark") +
                       "  Installed, no receipt yet  1\n"
                       "  Enrolled and still inside its own window.\n"
                       "    lab-01                  waiting for its first check\n"
                       "\n");
}

TEST_F(SignedView, GroupOfFiveFindingsShowsThree) {
  std::vector<fleet::Finding> five;
  // The hashes run from 1 to 5 and the paths from tool-1 to tool-5. The order of this vector
  // matters, since the expected text below takes the first three entries as the ones shown.
  for (int i = 1; i <= 5; ++i) five.push_back(finding(fmt::format("/opt/a/tool-{}", i), i, {"exec", "fetch"}));
  for (const char* id : {"web-01", "web-02"}) {
    fleet::Endpoint ep = fleet_->machine(id, id);
    fleet_->enrol(ep, ago(3 * kHr));
    fleet::RunBody b = SignedFleet::body("/srv", "gained");
    // Both machines get the very same findings. The same files with the same capabilities are what
    // folds the two into one group with one id.
    b.gained = five;
    fleet_->run(ep, ago(kHr), b);
  }
  const std::string id = groupID();
  // Stops the test when no group was formed, since groupID() then returns an empty string and the
  // long comparison below would fail without showing why.
  ASSERT_EQ(id.size(), 8u);
  std::string expect = head("2 enrolled   2 reporting   0 went dark   2 gained a capability") +
                       "  Gained a capability  2\n"
                       "    2 machines found the same file and the same capabilities  " + id + "\n";
  // Three of the five findings are printed and the rest counted, hence "and 2 more". The review
  // line is built for 2 machines because both hold the same bytes.
  for (int i = 0; i < 3; ++i) expect += "      " + five[i].path + "  exec, fetch\n" + reviewLine(five[i], 2);
  expect += "      and 2 more, in the page and the export\n"
            "      web-01, web-02\n"
            "      ravo team ack --same " + id + " --to " + receipts_ + "\n\n";
  Ran r = view();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, expect);

  // With --all the group is listed machine by machine.
  r = view({"--all"});
  EXPECT_EQ(r.code, 0) << r.err;
  std::string machine;
  // The block is built once and used under both names, as the two machines hold equal findings.
  // The review line keeps its count of 2 here too, although the listing is now by machine.
  for (int i = 0; i < 3; ++i) machine += "      " + five[i].path + "  exec, fetch\n" + reviewLine(five[i], 2);
  machine += "      and 2 more, in the page and the export\n";
  EXPECT_EQ(r.out, head("2 enrolled   2 reporting   0 went dark   2 gained a capability") +
                       "  Gained a capability  2\n"
                       "    web-01                  5 files gained a capability\n" + machine +
                       "    web-02                  5 files gained a capability\n" + machine + "\n");
}

// The finding goes into setup and not into gained, which changes three things: the counts carry no
// "gained a capability" part, the band is "Needs review", and the suggested command reviews one
// file instead of acknowledging the group. As the finding has an app and a part, those are printed
// in place of its path.
TEST_F(SignedView, SetupOnlyGroupAsksForAReview) {
  const fleet::Finding f = finding("/Applications/Slack.app/helper", 9, {"exec"}, "Slack", "helper");
  for (const char* id : {"db-01", "db-02"}) {
    fleet::Endpoint ep = fleet_->machine(id, id);
    fleet_->enrol(ep, ago(3 * kHr));
    fleet::RunBody b = SignedFleet::body("/Applications");
    b.setup = {f};
    fleet_->run(ep, ago(kHr), b);
  }
  const std::string id = groupID();
  Ran r = view();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, head("2 enrolled   2 reporting   0 went dark") +
                       "  Needs review  2\n"
                       "  Existing software. Review notes do not remove findings.\n"
                       "    2 machines hold existing software with the same file and the same capabilities  " + id +
                       "\n      Slack (helper)  exec\n" + reviewLine(f, 2) +
                       "      db-01, db-02\n"
                       "      Review one file with ravo team review --same " + id + " --to " + receipts_ +
                       " --file <path> --verdict <cleared-or-confirmed> --by <name> --note <reason>\n\n");
}

// The name column is 22 characters wide with two spaces after it, and padding counts the escaped
// text: the control byte turns into four characters, so the first name takes 11 and is followed by
// 13 spaces.
TEST_F(SignedView, NamesAndWatchedFoldersAreEscapedShortenedAndPadded) {
  const std::string w40 = "/srv/" + std::string(35, 'a');
  // One character over the limit: "/srv/" is 5, the run of b is 35 and the final c makes 41. The
  // view must drop the first two characters and put an ellipsis there, giving 1 + 39 = 40 and
  // keeping the end of the path. The 40-character folder passes unchanged.
  const std::string w41 = "/srv/" + std::string(35, 'b') + "c";
  ASSERT_EQ(w40.size(), 40u);
  ASSERT_EQ(w41.size(), 41u);
  fleet_->quietMachine("m1", "bad\x1bname", ago(3 * kHr), {ago(kHr)});
  fleet_->quietMachine("m2", "a-name-of-exactly-22-b", ago(3 * kHr), {ago(kHr)});
  fleet_->quietMachine("m3", "w40", ago(3 * kHr), {ago(kHr)}, w40);
  fleet_->quietMachine("m4", "w41", ago(3 * kHr), {ago(kHr)}, w41);
  Ran r = view({"--all"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, head("4 enrolled   4 reporting   0 went dark") +
                       "  Nothing needs you. Every machine checked in inside its own window.\n\n"
                       "  Monitoring  4\n"
                       "    bad\\x1bname             quiet  /srv\n"
                       "    a-name-of-exactly-22-b  quiet  /srv\n"
                       "    w40                     quiet  " + w40 + "\n"
                       "    w41                     quiet  \u2026" + w41.substr(2) + "\n"
                       "\n");
}

TEST_F(SignedView, DarkMachineNamesItsSilenceAndCadence) {
  // The last check was 50 hours ago against a cadence of 24 hours, so the machine is past its
  // window, and 50 hours is told as 2 days. It stays enrolled but no longer counts as reporting.
  fleet_->quietMachine("old-01", "old-01", ago(60 * kHr), {ago(50 * kHr)});
  Ran r = view();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, head("1 enrolled   0 reporting   1 went dark") +
                       "  Went dark  1\n"
                       "    old-01                  quiet for 2 days, checks in every 24 hours\n"
                       "\n"
                       "  A machine that went quiet reads the same whether somebody meant it\n"
                       "  or not. Retire the ones you meant: ravo team retire <machine> --to " + receipts_ +
                       "\n\n");
}

TEST_F(SignedView, AFailedPageEndsTheViewBeforeTheExport) {
  fleet_->quietMachine("web-01", "web-01", ago(3 * kHr), {ago(kHr)});
  // This path lies in a folder that exists, so a missing file at the end means the export was not
  // reached, not that it could not be written.
  const std::string csv = dir_.path("out.csv");
  Ran r = view({"--report", dir_.path("no/such/folder/page.html"), "--export", csv});
  EXPECT_EQ(r.code, 2);
  // The terminal report is out; the page's error ends the run, and the
  // export is not written after it.
  EXPECT_EQ(r.out.rfind(head("1 enrolled   1 reporting   0 went dark"), 0), 0u) << r.out;
  // Neither output may claim success: the page failed and the export did not run.
  EXPECT_EQ(r.out.find("written to"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.rfind("ravo: ", 0), 0u) << r.err;
  struct stat st {};
  EXPECT_NE(::stat(csv.c_str(), &st), 0);
}

TEST_F(SignedView, DamagedTeamRecordIsAnErrorNotTheWitnessView) {
  // A witness log beside it would make a witness view; the damaged record
  // must not downgrade the manager to it.
  std::ofstream(receipts_ + "/ravo-abcd1234.log") << "2026-03-01T10:00:00Z RAVO-WITNESS t=abcd1234 h=1 id=ab\n";
  // Two kinds of damage, text that is not JSON and an empty file. Both must end with code 2 and
  // nothing on standard output, so that no half view is printed ahead of the error.
  for (const std::string& damage : {std::string("{not json"), std::string()}) {
    // The stream is a temporary, closed at the end of this statement, so the damage is on disk
    // before the view runs.
    std::ofstream(receipts_ + "/fleet/team.json", std::ios::trunc) << damage;
    Ran r = view();
    EXPECT_EQ(r.code, 2) << damage;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("ravo: the fleet's team file is not readable"), std::string::npos) << r.err;
  }
  // Removing the record is a different case from damaging it: without a team file the folder is
  // read as a witness folder, and the log written above gives its one machine.
  ASSERT_EQ(::unlink((receipts_ + "/fleet/team.json").c_str()), 0);
  Ran r = view();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("1 machine watched"), std::string::npos) << r.out;
}

// The signed view in this process, its output captured, with a home folder
// of the test's own.
class SignedViewHere : public SignedView {
 protected:
  void SetUp() override {
    // The base must run first, since it sets receipts_ and builds the fleet the tests of this
    // class use.
    SignedView::SetUp();
    home_ = dir_.path("home");
    ::mkdir(home_.c_str(), 0700);
    // The hook is given a pointer to a member of this fixture. TearDown sets it back to null, so
    // that the pointer does not stay in place after the fixture is gone.
    store::testing::SetHomeDir(&home_);
    // Colour codes would get into the captured text and break the comparisons.
    cmd::testing::SetColour(false);
  }
  void TearDown() override { store::testing::SetHomeDir(nullptr); }

  // Points file descriptor 1 at a file while fn runs, then puts the old one back. The text is the
  // return value, so the status of fn comes out through result.
  std::string capture(const std::function<Status()>& fn, Status* result) {
    // Text still in the buffer from before belongs to the real output; without this flush it would
    // land in the file.
    std::fflush(stdout);
    const std::string file = dir_.path("stdout");
    int saved = ::dup(1);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
    *result = fn();
    // Must come before the descriptor is restored, or what fn left in the buffer would go to the
    // real output and be missing from the file.
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    return testutil::readFile(file);
  }
  std::string home_;
};

TEST_F(SignedViewHere, UnreadableTokenListIsSaidOnce) {
  fleet_->quietMachine("web-01", "web-01", ago(3 * kHr), {ago(kHr)});
  ::mkdir((home_ + "/.ravo").c_str(), 0700);
  // Valid JSON that does not read as a token list. The view must still succeed and say once that
  // invitations were not checked.
  std::ofstream(home_ + "/.ravo/team-tokens.json") << "[{\"id\": 5}]";
  Status st;
  std::string text = capture([&] { return cmd::fleetSigned(receipts_, "", "", true); }, &st);
  ASSERT_TRUE(st.ok()) << st.error().what();
  const std::string line = "  invitations were not checked: ";
  size_t at = text.find(line);
  // Must stop the test on failure: npos + 1 wraps to 0, and the search for a second line would
  // then start from the beginning.
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find(line, at + 1), std::string::npos);
  // No machine is then called uninvited.
  EXPECT_EQ(text.find("without a token you issued"), std::string::npos) << text;

  // A list that reads but lacks the machine's token makes the note.
  std::ofstream(home_ + "/.ravo/team-tokens.json", std::ios::trunc) << "[]";
  text = capture([&] { return cmd::fleetSigned(receipts_, "", "", true); }, &st);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(text.find(line), std::string::npos) << text;
  EXPECT_NE(text.find("      this machine wrote here without a token you issued\n"), std::string::npos) << text;
}

TEST_F(SignedViewHere, MachineLineByState) {
  using fleet::Machine;
  // The starting point is a machine with three runs and nothing wrong, whose line is "quiet". Each
  // case changes just the fields it is about, and the last changes none.
  auto m = [] {
    Machine x;
    x.ID = "m";
    x.Runs = 3;
    x.Every = 24 * kHr;
    x.Verdict = "quiet";
    return x;
  };
  fleet::Finding f = finding("/x", 1, {"exec"});
  struct Case {
    const char* name;
    std::function<void(Machine&)> set;
    std::string line;
  };
  // Several cases set more than one field to fix which state wins. The denied one has 1 denied and
  // 2 gained findings and must speak of 1 file. Runs of 0 reads "enrolled and never checked in"
  // when the machine is dark, but "waiting for its first check" when it is not.
  const std::vector<Case> cases = {
      {"retired wins over findings", [&](Machine& x) { x.Retired = true; x.RetiredBy = "ann\x07"; x.Gained = {f}; },
       "retired by ann\\x07"},
      {"denied", [&](Machine& x) { x.Denied = {f}; x.Gained = {f, f}; }, "1 file broke a rule"},
      {"gained", [&](Machine& x) { x.Gained = {f, f}; }, "2 files gained a capability"},
      {"broken", [](Machine& x) { x.Broken = {"line 3 was written twice"}; }, "its own record does not add up"},
      {"never checked in", [](Machine& x) { x.Dark = true; x.Runs = 0; x.Silent = 30 * kHr; },
       "enrolled and never checked in"},
      {"dark", [](Machine& x) { x.Dark = true; x.Silent = 50 * kHr; }, "quiet for 2 days, checks in every 24 hours"},
      {"incomplete", [](Machine& x) { x.Incomplete = {"/srv"}; }, "scan incomplete"},
      {"setup without review", [&](Machine& x) { x.Setup = {f}; }, "software review"},
      {"first look", [](Machine& x) { x.Verdict = "first look"; }, "software review"},
      {"no run yet", [](Machine& x) { x.Runs = 0; }, "waiting for its first check"},
      {"quiet, nothing watched", [](Machine&) {}, "quiet"},
  };
  for (const auto& c : cases) {
    Machine x = m();
    c.set(x);
    EXPECT_EQ(cmd::machineLine(x), c.line) << c.name;
  }
}

// A machine left uninvited because its single-use token was used twice did
// use a token the manager issued, and is told so; one that used none is not.
TEST_F(SignedViewHere, UninvitedMachineNote) {
  fleet::Machine x;
  x.ID = "web-01";
  x.Runs = 1;
  x.Every = 24 * kHr;
  x.InviteKnown = true;
  Status st;
  // The lambda returns Ok() only because capture() wants a status; the printed text is what is
  // tested.
  std::string text = capture([&] { cmd::printMachine(x); return Ok(); }, &st);
  EXPECT_NE(text.find("      this machine wrote here without a token you issued\n"), std::string::npos) << text;
  x.TokenReused = true;
  text = capture([&] { cmd::printMachine(x); return Ok(); }, &st);
  EXPECT_NE(text.find("      this machine wrote here with a single-use token that was used twice\n"), std::string::npos)
      << text;
  // The note on a reused token replaces the general one. Printing both would contradict itself.
  EXPECT_EQ(text.find("without a token"), std::string::npos) << text;
}

}  // namespace
}  // namespace ravo::fleetview
