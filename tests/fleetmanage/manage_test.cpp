// The management session driven through piped answers: the view, each
// action, closed input at each question, bad menu answers, a write by
// another manager between the read and the action, and a batch that fails
// at its third write.
#include <poll.h>
#include <pwd.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>

#include "cmd/fleet/manage.h"
#include "cmd/fleet/views.h"
#include "fleet/state.h"
#include "managefleet.h"
#include "session.h"
#include "testutil/run.h"

namespace ravo::fleet {
namespace {

using cmd::testenv::Ran;
using cmd::testenv::runSession;
using cmd::testenv::Session;
using testenv::clock;
using testenv::exists;
using testenv::fixedNow;
using testenv::gainedRun;
using testenv::quietRun;

// Counts matches that do not overlap, since each search resumes behind the last match. The part
// must not be empty, or the search would never move on.
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The menu text, letter for letter. Its heading is printed once per view, so the tests count "
// Actions" to learn how many times the session showed the fleet.
constexpr const char* kActions =
    "\n  Actions\n"
    "   1. Acknowledge one machine\n"
    "   2. Acknowledge every machine that found the same change\n"
    "   3. Retire a machine\n"
    "   4. Add machines: make an invitation\n"
    "   5. Refresh\n"
    "   6. Close\n";
// The 1 in brackets is the answer taken when a bare Enter is given.
constexpr const char* kMenu = "\n  What would you like to do? [1] ";

// Runs fleetManage on the fixture's receipts folder with scripted answers and collects its output
// and exit code. Most tests then read the manager lines, the tokens or the fleet back from disk,
// so they judge what was written as well as what was said.
class Manage : public testenv::ManagedFleet {
 protected:
  // USER is set to a known value because the session falls back to it when the name question gets
  // no answer; "seen by mgr" in the expected texts comes from here.
  Ran session(const std::string& input) {
    return runSession([this] { return cmd::fleetManage(receipts_); }, input, [] { ::setenv("USER", "mgr", 1); });
  }
  // Builds the whole expected screen. The time is 14:00:00 because enrol leaves the clock there.
  std::string view(const std::string& counts, const std::string& bands) const {
    return "\n  fleet  Ops\n       " + receipts_ + "\n       live session, read 14:00:00\n\n" + counts + "\n" + bands +
           kActions;
  }
};

TEST_F(Manage, ViewThenCloseOrClosedInput) {
  standardFleet();
  // Of the five machines, the fresh one has never reported, which leaves four. The quiet db-01
  // counts as reporting but appears in no band. Names are padded to 22 columns plus two spaces;
  // the 30-character name is not cut and keeps only the two spaces.
  const std::string shown = view(
      "  5 enrolled   4 reporting   3 gained a capability",
      "\n  " + cmd::sentence("gained a capability") + "  3\n" +
          "    web-01                  gained a capability\n"
          "    web-02                  gained a capability\n"
          "    build-runner-with-a-long-name1  gained a capability\n"
          "\n  " +
          cmd::sentence("installed, no receipt yet") + "  1\n" +
          "    esc\\x1bnew              installed, no receipt yet\n");
  // Both ways out succeed with code 0; closed input differs only by one more newline after the
  // prompt.
  struct {
    const char* name;
    std::string input, tail;
  } cases[] = {
      {"close", "6\n", std::string(kMenu) + "\n"},
      {"closed input at the menu", "", std::string(kMenu) + "\n\n"},
  };
  for (const auto& c : cases) {
    Ran r = session(c.input);
    EXPECT_EQ(r.code, 0) << c.name;
    // The entire output is compared, so one extra line anywhere fails the test.
    EXPECT_EQ(r.out, shown + c.tail) << c.name;
  }
  // Looking at the fleet must not create the manager file.
  EXPECT_FALSE(exists(managerFile()));
}

TEST_F(Manage, MenuAnswers) {
  standardFleet();
  struct {
    const char* name;
    std::string input;
    // A wrong answer is asked again in place and leaves this at 1. Choosing an action or a refresh
    // leads to a second view, where the input has run out and the session ends.
    size_t views;
    std::string shows;
  } cases[] = {
      {"out of range and not a number", "7\ntwo\n6\n", 1, "  Type a number from 1 to 6.\n"},
      {"empty answer is the first action", "\n", 2, "\n  Which machine? (name or id) \n"},
      {"refresh reads again", "5\n", 2, std::string(kMenu) + "\n  fleet  Ops\n"},
  };
  for (const auto& c : cases) {
    Ran r = session(c.input);
    EXPECT_EQ(r.code, 0) << c.name;
    EXPECT_EQ(count(r.out, "  Actions\n"), c.views) << c.name << "\n" << r.out;
    EXPECT_TRUE(has(r.out, c.shows)) << c.name << "\n" << r.out;
    EXPECT_FALSE(has(r.out, "Not written")) << c.name;
  }
  // Both the number out of range and the word get the message, hence two.
  EXPECT_EQ(count(session("7\ntwo\n6\n").out, "Type a number from 1 to 6."), 2u);
  EXPECT_FALSE(exists(managerFile()));
}

TEST_F(Manage, AcknowledgeOneMachine) {
  standardFleet();
  // The answers are, in order: the action, the machine, the name, the note and the confirmation.
  // The name loses its outer spaces. The input then ends at the second menu, which closes the
  // session.
  Ran r = session("1\nweb-02\n  ann  \nchecked the \"vendor\" build\ny\n");
  ASSERT_EQ(r.code, 0) << r.out;
  // Quotes inside the note are escaped on the screen only; the stored note, checked further down,
  // has them plain.
  EXPECT_TRUE(has(r.out, "\n  About to write\n    web-02: seen by ann. \"checked the \\\"vendor\\\" build\"\n"
                         "    signed by your team key, appended to the folder, kept forever\n"
                         "\n  Write it? (y/N) [n] "))
      << r.out;
  EXPECT_TRUE(has(r.out, "\n  Written. web-02 reads as seen until its next run.\n")) << r.out;
  EXPECT_EQ(count(r.out, "  Actions\n"), 2u) << "the view again after the write";
  auto lines = managerLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].kind, "ack");
  EXPECT_EQ(lines[0].target, "web-02");
  EXPECT_EQ(lines[0].by, "ann");
  EXPECT_EQ(lines[0].note, "checked the \"vendor\" build");
  // The acknowledgement points at the machine's second run, the one that gained: standardFleet
  // files a quiet run first.
  EXPECT_EQ(lines[0].about, 2);
  Fleet f = readFleet();
  // web-01 found the same change, yet it stays open, because this action covers one machine only.
  EXPECT_TRUE(machine(f, "web-02")->Acked);
  EXPECT_FALSE(machine(f, "web-01")->Acked);
}

TEST_F(Manage, ClosedInputOrNoWritesNothing) {
  standardFleet();
  // Each question has its own answer for closed input: no machine means back to the menu, no name
  // means USER, no note means an empty one, no choice of change means the first, and no
  // confirmation means no.
  struct {
    const char* name;
    std::string input, shows;
  } cases[] = {
      {"closed at which machine", "1\n", "\n  Which machine? (name or id) \n"},
      {"closed at the name: whoAmI, empty note, no", "1\nweb-02\n", "    web-02: seen by mgr. \"\"\n"},
      {"answered no", "1\nweb-02\nann\nfine\nn\n", "    web-02: seen by ann. \"fine\"\n"},
      {"closed at which change: the first", "2\n", "    3 machines: seen by mgr. \"\"\n"},
      {"retire closed at which machine", "3\n", "\n  Which machine? (name or id) \n"},
      {"retire closed at the reason", "3\nweb-01\nann\n", "    web-01: retired by ann. \"\"\n"},
  };
  for (const auto& c : cases) {
    Ran r = session(c.input);
    EXPECT_EQ(r.code, 0) << c.name;
    EXPECT_TRUE(has(r.out, c.shows)) << c.name << "\n" << r.out;
    EXPECT_FALSE(has(r.out, "Written.")) << c.name;
    EXPECT_FALSE(has(r.out, "Not written")) << c.name;
    // One view before the abandoned action and one after it.
    EXPECT_EQ(count(r.out, "  Actions\n"), 2u) << c.name;
  }
  EXPECT_FALSE(exists(managerFile()));
}

TEST_F(Manage, MachineThatMatchesNothingOrSeveral) {
  standardFleet();
  // "web" fits two machines by name and a third by its id, web-03, though that one is called
  // build-runner-with-a-long-name1. The message therefore gives name and id for each.
  struct {
    std::string input, shows;
  } cases[] = {
      {"1\nweb\n", "\n  Not written: \"web\" matches more than one machine: web-01 (web-01), web-02 (web-02), "
                   "build-runner-with-a-long-name1 (web-03). Use the id\n"},
      {"3\nnope\n", "\n  Not written: no machine here called \"nope\". Run 'ravo fleet' for the list\n"},
  };
  for (const auto& c : cases) {
    Ran r = session(c.input);
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(has(r.out, c.shows)) << r.out;
    EXPECT_EQ(count(r.out, "  Actions\n"), 2u);
  }
  EXPECT_FALSE(exists(managerFile()));
}

TEST_F(Manage, RetireAMachine) {
  standardFleet();
  // The machine is chosen by its id, "fresh", while the session answers with its name, whose
  // escape byte is shown as text.
  Ran r = session("3\nfresh\nbob\nreplaced by a new box\ny\n");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(has(r.out, "\n  The page stops expecting it. Any receipt that arrives from it\n"
                         "  after now is flagged rather than counted. Its history stays.\n"
                         "\n  About to write\n    esc\\x1bnew: retired by bob. \"replaced by a new box\"\n"))
      << r.out;
  EXPECT_TRUE(has(r.out, "\n  Written. esc\\x1bnew is retired.\n")) << r.out;
  // Enrolled drops from 5 to 4, but reporting stays at 4, since the retired machine had never
  // reported.
  EXPECT_TRUE(has(r.out, "\n  4 enrolled   4 reporting")) << "the next pass reads the retirement";
  // Only the first view lists the machine, so one match over two views proves that it left the
  // list.
  EXPECT_EQ(count(r.out, "installed, no receipt yet\n"), 1u) << "retired machines are not listed";
  auto lines = managerLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].kind, "revoke");
  EXPECT_EQ(lines[0].target, "fresh");
  EXPECT_EQ(lines[0].about, 0);
  EXPECT_TRUE(machine(readFleet(), "fresh")->Retired);
}

TEST_F(Manage, AcknowledgeTheSameChange) {
  standardFleet();
  // The group's ID is worked out from the same folder, so that the expected menu line need not
  // carry a fixed value.
  const auto groups = groupChanges(readFleet().Machines);
  // A change found by a single machine also forms a group; the menu offers only those shared by
  // more.
  const auto shared = std::find_if(groups.begin(), groups.end(), [](const auto& g) { return g.Machines.size() > 1; });
  ASSERT_NE(shared, groups.end());
  Ran r = session("2\n1\nann\nsame vendor update\ny\n");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(has(r.out, "[1] \n   1. 3 machines found the same file and the same capabilities  " + shared->ID +
                             "\n\n  Which change? [1] "))
      << r.out;
  EXPECT_TRUE(has(r.out, "    3 machines: seen by ann. \"same vendor update\"\n")) << r.out;
  EXPECT_TRUE(has(r.out, "\n  Written. 3 machines read as seen until their next run.\n")) << r.out;
  auto lines = managerLines();
  // One answer writes a separate line for each machine, in the order of their ids, and each line
  // points at that machine's own second run.
  ASSERT_EQ(lines.size(), 3u);
  const char* order[] = {"web-01", "web-02", "web-03"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i].target, order[i]);
    EXPECT_EQ(lines[i].about, 2);
  }
  for (const char* id : order) EXPECT_TRUE(machine(readFleet(), id)->Acked) << id;
}

TEST_F(Manage, NoChangeSharedByTwoMachines) {
  enrol("db-01", "db-01", {quietRun()});
  enrol("web-01", "web-01", {gainedRun()});
  // web-01 did gain something, but alone. The action must stop there, before it asks for a change
  // or a name.
  Ran r = session("2\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(has(r.out, "[1] \n  No change here was found by more than one machine.\n")) << r.out;
  EXPECT_FALSE(has(r.out, "Which change?"));
  EXPECT_FALSE(has(r.out, "Your name:"));
}

// Another manager (or `team ack`) writes after the session read the folder
// and before its write: the write is refused and the list read anew.
TEST_F(Manage, WriteByAnotherManagerIsRefused) {
  standardFleet();
  struct {
    const char* name;
    std::string answers;
    // Whether the session finds a manager file when it first reads. The refusal has to work both
    // when the file appears later and when an existing one grows.
    bool managerFileBefore;
  } cases[] = {
      {"ack, no manager file yet", "1\nweb-02\nann\nok\n", false},
      {"ack same change", "2\n1\nann\nok\n", true},
      {"retire", "3\nweb-01\nann\ngone\n", true},
  };
  // Each case starts without a manager file, so lines from the case before cannot count towards
  // it.
  for (const auto& c : cases) {
    ::unlink(managerFile().c_str());
    if (c.managerFileBefore) {
      ASSERT_TRUE(ManageAt(receipts_, team_, "ack", "db-01", "zed", "", 1, nullptr).ok());
    }
    const size_t before = managerLines().size();
    // A live session is needed here, not a single run: the test has to act while the session waits
    // at a question.
    Session s([this] { return cmd::fleetManage(receipts_); });
    s.send(c.answers);
    // Once this question is on the screen the session has read the folder and written nothing, so
    // the write below falls between the two.
    ASSERT_TRUE(s.waitFor("Write it? (y/N)")) << c.name << "\n" << s.out;
    // The other write lands a second later, as a real one would.
    clock() = *ParseRFC3339("2026-03-01T14:00:01Z");
    // The other manager writes about db-01, which none of the sessions touches. Any new line in
    // the folder is enough for a refusal, not just one about the same machine.
    ASSERT_TRUE(ManageAt(receipts_, team_, "ack", "db-01", "carl", "", 1, nullptr).ok());
    clock() = *ParseRFC3339("2026-03-01T14:00:00Z");
    s.send("y\n");
    EXPECT_EQ(s.finish(), 0) << c.name;
    EXPECT_TRUE(has(s.out, "\n  Somebody else wrote to this folder while you were reading.\n"
                           "  Nothing was written. The list below is the new one.\n\n  fleet  Ops\n"))
        << c.name << "\n" << s.out;
    EXPECT_FALSE(has(s.out, "Written.")) << c.name;
    auto lines = managerLines();
    // Only carl's line was added; the confirmed answer left nothing behind.
    ASSERT_EQ(lines.size(), before + 1) << c.name;
    EXPECT_EQ(lines.back().by, "carl") << c.name;
  }
}

TEST_F(Manage, BatchStopsAtItsThirdWrite) {
  standardFleet();
  // The size of the batch's first two lines, written the same way elsewhere:
  // the session's process may grow files no further, so its third append
  // fails whole.
  const std::string scratch = path("scratch");
  // Same key, same clock, same targets, name, note and run number as the batch will use, so these
  // two lines are as long as the ones it writes.
  for (const char* id : {"web-01", "web-02"})
    ASSERT_TRUE(ManageAt(scratch, team_, "ack", id, "ann", "same vendor update", 2, nullptr).ok());
  struct stat st {};
  ASSERT_EQ(::stat((scratch + "/fleet/manager.jsonl").c_str(), &st), 0);
  // The limit sits exactly at the end of the second line. A limit inside the third line would let
  // part of that line be written.
  const rlim_t limit = static_cast<rlim_t>(st.st_size);

  // The last argument sets up the session's own process, so the limit does not bind the test.
  // Ignoring SIGXFSZ makes the write fail with "file too large"; by default the signal would end
  // the process.
  Ran r = runSession([this] { return cmd::fleetManage(receipts_); }, "2\n1\nann\nsame vendor update\ny\n", [limit] {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &lim);
  });
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(has(r.out, "\n  Not written: build-runner-with-a-long-name1: write " + managerFile() +
                             ": file too large\n"))
      << r.out;
  EXPECT_FALSE(has(r.out, "Written. 3 machines"));
  // The batch is not undone when it fails: the two lines already appended stay and count.
  auto lines = managerLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].target, "web-01");
  EXPECT_EQ(lines[1].target, "web-02");
  // The next pass read the folder with those two lines in it.
  EXPECT_EQ(count(r.out, "  Actions\n"), 2u);
  Fleet f = readFleet();
  EXPECT_TRUE(machine(f, "web-02")->Acked);
  EXPECT_FALSE(machine(f, "web-03")->Acked);
}

TEST_F(Manage, Invitations) {
  standardFleet();
  struct {
    std::string input;
    int64_t days;
  } cases[] = {{"4\n", 7}, {"4\n2\n", 30}, {"4\n3\n", 90}};
  // Without an answer the first choice applies, so "4" alone gives 7 days. The home is not reset
  // between the cases, so the tokens pile up.
  for (const auto& c : cases) {
    Ran r = session(c.input);
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(has(r.out, "\n  How many days should the invitation last? (1) 7  (2) 30  (3) 90 [1] ")) << r.out;
    EXPECT_TRUE(has(r.out, "  ravo enroll --team ")) << r.out;
    EXPECT_TRUE(has(r.out, "this fleet until it expires.\n")) << "many machines, no note";
    // The session offers no one-machine token, so it does not point at --once.
    EXPECT_FALSE(has(r.out, "--once")) << r.out;
    auto tokens = LoadTokens();
    ASSERT_TRUE(tokens.ok() && *tokens);
    // A new token goes to the end of the list, behind the one the fixture issued.
    const Token& t = (*tokens)->back();
    EXPECT_FALSE(t.once);
    EXPECT_EQ(t.note, "");
    EXPECT_EQ(t.expires.sec - fixedNow().sec, c.days * 86400) << c.input;
  }
  // One token from the fixture and one from each of the three cases.
  EXPECT_EQ((*LoadTokens())->size(), 4u);
}

// A token file that cannot be parsed is said once per view; the invitation,
// which needs the list, is refused with the reason.
TEST_F(Manage, DamagedTokenFile) {
  standardFleet();
  std::ofstream(*TokensPath()) << "{not json";
  Ran r = session("4\n");
  EXPECT_EQ(r.code, 0);
  // Said in the view before the refused invitation and again in the one after it.
  EXPECT_EQ(count(r.out, "\n  invitations were not checked: "), 2u) << r.out;
  EXPECT_TRUE(has(r.out, "\n  Not written: ")) << r.out;
  // The refused invitation must leave the damaged file as it was, byte for byte.
  EXPECT_EQ(testutil::readFile(*TokensPath()), "{not json");
}

TEST_F(Manage, SessionThatCannotStart) {
  standardFleet();
  struct {
    const char* name;
    std::function<void()> damage;
    // Empty where the wording is not checked; the exit code and the absence of a menu still are.
    std::string err;
  } cases[] = {
      {"folder without a published team", [this] { ::unlink((receipts_ + "/fleet/team.json").c_str()); }, ""},
      {"no team key", [] { ::unlink(TeamPath()->c_str()); },
       "ravo: this is not the computer that manages the fleet: no team key here. Run 'ravo team init' on the "
       "machine you manage from\n"},
  };
  for (const auto& c : cases) {
    // The damage adds up: in the second case the published team is missing too. That the complaint
    // is about the key shows that the key is checked first.
    c.damage();
    Ran r = session("");
    EXPECT_EQ(r.code, 2) << c.name << "\n" << r.out;
    EXPECT_FALSE(has(r.out, "Actions")) << c.name;
    if (!c.err.empty()) {
      EXPECT_EQ(r.out, c.err) << c.name;
    }
  }
}

// At a terminal: the answers are read without the wait of piped input, they
// echo, and the styles are on; a name's escape byte still reaches the screen
// only as text.
TEST_F(Manage, AtATerminal) {
  standardFleet();
  int master = -1;
  // The child gets the new terminal as its input and output, and the test holds the other end.
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    ::setenv("TERM", "xterm", 1);
    ::unsetenv("NO_COLOR");
    // Colour is decided anew in the child, after TERM has been set and NO_COLOR removed.
    cmd::testing::SetColour(cmd::wantColour());
    cmd::testing::ResetInput();
    cmd::testing::SetAnswerWait(1);  // a terminal is never given up on
    const Status st = cmd::fleetManage(receipts_);
    // _exit does not flush stdio, so the last output would be lost without this. _exit itself
    // keeps the child from running on into the rest of the tests.
    std::fflush(stdout);
    ::_exit(st ? 0 : 2);
  }
  const std::string answers = "1\nweb-02\nann\nok\ny\n6\n";
  (void)!::write(master, answers.data(), answers.size());
  std::string out;
  char buf[8192];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    // Thirty seconds of silence end the loop, so a stuck session cannot hang the reading.
    if (::poll(&p, 1, 30000) <= 0) break;
    const ssize_t n = ::read(master, buf, sizeof buf);
    // When the child has gone, reading the master side of a terminal may fail where a pipe would
    // report its end; both stop the loop.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_TRUE(has(out, "\x1b[1mfleet\x1b[0m  \x1b[1mOps\x1b[0m")) << out;
  EXPECT_TRUE(has(out, "\x1b[1m\x1b[32mWritten.\x1b[0m web-02 reads as seen")) << out;
  EXPECT_TRUE(has(out, "esc\\x1bnew")) << out;
  // The styles put real escape bytes into the output, so the search is for one inside the name and
  // not for any at all.
  EXPECT_FALSE(has(out, "esc\x1bnew")) << out;
  EXPECT_EQ(managerLines().size(), 1u);
}

// `ravo fleet manage` itself. The key goes where the executable looks: as
// root the password database's home (a scratch overlay inside the tests'
// mount namespace), else HOME. The executable reads the folder at the real
// time, so the machines of the fixture read as dark by then.
class ManageCommand : public Manage {
 protected:
  void SetUp() override {
    Manage::SetUp();
    standardFleet();
    binHome_ = ::geteuid() == 0 ? std::string(::getpwuid(0)->pw_dir) : home_;
    keyDir_ = binHome_ + "/.ravo";
    // True only if this call made the folder; one that was there before is not removed in
    // TearDown.
    madeDir_ = ::mkdir(keyDir_.c_str(), 0700) == 0;
    if (exists(keyDir_ + "/team.json")) {
      // As root the key would go into a home outside the fixture's own. A key found there is left
      // alone and the test skipped; wroteKey_ is still false, so TearDown leaves it too.
      if (::geteuid() == 0) GTEST_SKIP() << "a team key is already in " << keyDir_;
      return;  // SaveTeam put it there
    }
    std::ofstream(keyDir_ + "/team.json") << EncodeTeam(team_);
    ::chmod((keyDir_ + "/team.json").c_str(), 0600);
    wroteKey_ = true;
  }
  void TearDown() override {
    // The file goes first, because rmdir removes only an empty folder.
    if (wroteKey_) ::unlink((keyDir_ + "/team.json").c_str());
    if (madeDir_) ::rmdir(keyDir_.c_str());
    Manage::TearDown();
  }
  std::string binHome_, keyDir_;
  bool madeDir_ = false, wroteKey_ = false;
};

TEST_F(ManageCommand, PipedAnswers) {
  testutil::RunOptions o;
  // HOME matches the place where SetUp left the key, and NO_COLOR keeps the output free of styles,
  // so plain text can be searched.
  o.env = {"PATH=/usr/bin:/bin", "NO_COLOR=1", "TERM=dumb", "HOME=" + binHome_};
  o.input = "1\nweb-02\nann\nlooked\ny\n3\nnope\n";
  const testutil::ChildOutput ran = testutil::RunRavo({"fleet", "manage", receipts_}, o);
  Ran r;
  r.code = ran.code;
  // Both streams are joined, so a message is found whichever one it was printed to.
  r.out = ran.out + ran.err;
  EXPECT_EQ(r.code, 0) << r.out;
  // The text stops before the time, since the executable reads the real clock.
  EXPECT_TRUE(has(r.out, "\n  fleet  Ops\n       " + receipts_ + "\n       live session, read ")) << r.out;
  EXPECT_TRUE(has(r.out, "\n  Written. web-02 reads as seen until its next run.\n")) << r.out;
  EXPECT_TRUE(has(r.out, "\n  Not written: no machine here called \"nope\"")) << r.out;
  // The first view, one after the acknowledgement and one after the refused retirement.
  EXPECT_EQ(count(r.out, "  Actions\n"), 3u);
  auto lines = managerLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "web-02");
  EXPECT_EQ(lines[0].by, "ann");
}

// In a terminal multiplexer, as a person would run it: the typed answers
// echo beside their questions and the session ends on Close.
TEST_F(ManageCommand, InTmux) {
  if (!testenv::have("tmux")) GTEST_SKIP() << "tmux is not installed";
  const std::string sock = path("tmux.sock");
  // A socket of its own and an empty configuration keep the test apart from any tmux the user is
  // running.
  const std::string tmux = "tmux -S " + sock + " -f /dev/null ";
  // The exit code is printed into the pane, where it can be read back. The sleep keeps the pane
  // open long enough to be captured.
  const std::string run = std::string("env HOME=") + binHome_ + " TERM=xterm " + RAVO_BINARY + " fleet manage " +
                          receipts_ + "; echo EXIT=$?; sleep 60";
  ASSERT_EQ(testenv::sh(tmux + "new-session -d -s m -x 120 -y 50 '" + run + "'"), 0);
  // The pane's text once it shows what the test waits for (or after 30 s).
  auto paneShowing = [&](const std::string& text) {
    std::string pane;
    // At most 300 tries, 100 ms apart, which makes the 30 seconds.
    for (int i = 0; i < 300 && !has(pane, text); ++i) {
      ::usleep(100000);
      pane.clear();
      // -S - takes in the scrolled-off lines, as two views may not fit in 50 rows, and -J joins
      // wrapped lines so that a long text can still be found.
      FILE* p = ::popen((tmux + "capture-pane -p -J -S - -t m").c_str(), "r");
      if (!p) break;
      char buf[4096];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) pane.append(buf, n);
      ::pclose(p);
    }
    return pane;
  };
  // Typed as a person types: each answer once its question is on the screen.
  const std::pair<std::string, std::string> steps[] = {
      {"What would you like to do? [1] ", "1"}, {"Which machine? (name or id) ", "web-02"},
      {"Your name: ", "ann"},                  {"What did you check? ", "looked"},
      {"Write it? (y/N) [n] ", "y"},           {"Written. web-02", "6"},
  };
  // The last step waits for "Written. web-02" and not for the menu question, which is still in the
  // scrollback from the first view and would match at once.
  for (const auto& [question, answer] : steps) {
    EXPECT_TRUE(has(paneShowing(question), question)) << question;
    // The answer goes through a shell unquoted, so each one must be a single plain word.
    testenv::sh(tmux + "send-keys -t m " + answer + " Enter");
  }
  // The text has to be taken before the server is stopped, because the pane goes with it.
  const std::string pane = paneShowing("EXIT=");
  testenv::sh(tmux + "kill-server >/dev/null 2>&1");
  EXPECT_TRUE(has(pane, "EXIT=0")) << pane;
  EXPECT_TRUE(has(pane, "What would you like to do? [1] 1")) << pane;
  EXPECT_TRUE(has(pane, "Write it? (y/N) [n] y")) << pane;
  EXPECT_TRUE(has(pane, "Written. web-02 reads as seen until its next run.")) << pane;
  EXPECT_TRUE(has(pane, "esc\\x1bnew")) << pane;
  ASSERT_EQ(managerLines().size(), 1u);
}

}  // namespace
}  // namespace ravo::fleet
