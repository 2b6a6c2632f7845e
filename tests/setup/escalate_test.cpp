// The machine-wide re-run: when the offer is made, what sudo is given (and
// what never reaches its command line), what is printed, and the retry line.
// The re-run goes to a stand-in sudo, found through the trusted folders, that
// logs its arguments and its standard input.
#include <gtest/gtest.h>

#include "cmd/console/prompts.h"
#include "cmd/console/self.h"
#include "cmd/dispatch.h"
#include "cmd/schedule/sched.h"
#include "cmd/setup/escalate.h"
#include "setup/watch_sandbox.h"
#include "util/process.h"
#include "witness/witness.h"

namespace ravo::cmd {
namespace {

using namespace watchtest;

// The options come out in one fixed order: spot, folder, interval, job runner, then the fleet
// options if they are set, with --yes last. A value holding a blank is wrapped in double quotes
// and a plain one is left bare, so both sorts appear here. An empty team or destination leaves no
// option behind.
TEST(RetryLine, NamesEveryChoiceAndNeverTheToken) {
  SetupFlags f;
  f.every = "12h";
  EXPECT_EQ(retryLine("endpoint", "/Applications", "launchd", f),
            "ravo setup --where=endpoint --path=/Applications --every=12h --schedule=launchd --yes");
  f.every = "6h";
  // A set token must show up only as the placeholder, because the line is printed for the user to
  // copy.
  f.team = "SECRET";
  f.to = "/Users/me/My Drive";
  EXPECT_EQ(retryLine("source", "/src/my app", "cron", f),
            "ravo setup --where=source --path=\"/src/my app\" --every=6h --schedule=cron --team=<token> "
            "--to=\"/Users/me/My Drive\" --yes");
}

// Runs the generated line through a real shell as an ordinary account, so a spelling that setup's
// own option reader rejects fails here even when the text comparison above still passes.
TEST(RetryLine, SetupTakesItAsItStands) {
  REQUIRE_ROOT_AND_USER();
  Stage st;
  const std::string home = st.folder("home", user->uid, 0700);
  const std::string app = st.folder("my app", user->uid);
  SetupFlags f;
  std::string line = retryLine("source", app, "cron", f);
  ASSERT_EQ(line.rfind("ravo ", 0), 0u);
  // Swaps the bare program name for the built binary. substr(4) drops "ravo" but keeps the blank
  // after it, so "ravo setup ..." becomes "<binary> setup ..."; the assertion before it makes sure
  // those first characters are what is being cut.
  line = std::string(RAVO_BINARY) + line.substr(4);
  // The innermost lambda answers with "skip: ...", "refused: ..." or "ok", and that string travels
  // back through both wrappers to CHECK_CHILD.
  std::string got = inJobNamespace([&]() -> std::string {
    return asUser(*user, home, [&]() -> std::string {
      // The shell does the word splitting. Without the quotes around the folder, "my app" would
      // arrive as two arguments.
      RunResult r = RunProgram("/bin/sh", {"-c", line});
      if (r.output.find("setup is not built yet") != std::string::npos) return "skip: setup is not built yet";
      // Only the reading of the line is checked here; what setup then does is its own.
      if (r.output.find("unknown option") != std::string::npos) return "refused: " + r.output;
      return "ok";
    });
  });
  CHECK_CHILD(got);
}

TEST(Username, UserThenLognameThenAPlaceholder) {
  struct Row {
    const char* user;
    const char* logname;
    const char* want;
  };
  // An empty variable counts as no name, just like an unset one: with USER empty and LOGNAME "bob"
  // the answer is "bob". The last two rows reach the placeholder once through empty values and
  // once through missing ones.
  for (const Row& r : {Row{"ann", "bob", "ann"}, Row{"", "bob", "bob"}, Row{"", "", "<your user>"},
                       Row{nullptr, nullptr, "<your user>"}}) {
    auto got = store::testenv::inChild([&] {
      // A null pointer removes the variable while "" sets it to an empty value, which keeps the
      // two cases apart. This happens in a child, so the test process keeps its own environment.
      for (auto [k, v] : {std::pair{"USER", r.user}, std::pair{"LOGNAME", r.logname}})
        v ? ::setenv(k, v, 1) : ::unsetenv(k);
      return username();
    });
    // A child that gives no answer turns into the word "crashed", which matches no row.
    EXPECT_EQ(got.value_or("crashed"), r.want);
  }
}

TEST(SudoArgs, TheTokenLeavesTheCommandLineAndWitnessGoesOnlyToSetup) {
  std::optional<std::string> token;
  // The budget is in nanoseconds: 45 * 60 * 1,000,000,000 is 45 minutes and is written as 45m0s.
  // The LL suffix matters, since the product does not fit a 32-bit int.
  auto argv = sudoArgs("/usr/local/bin/ravo", {"setup", "--where=source", "--team=T0K3N", "--to=/f"},
                       45LL * 60 * 1000000000, "/mnt/witness", &token);
  // The caller's arguments keep their order. Only the team value changes, to "-", and the real one
  // is handed back through the pointer; --yes, the budget and the witness folder are appended
  // after them.
  EXPECT_EQ(argv, (std::vector<std::string>{"/usr/local/bin/ravo", "setup", "--where=source", "--team=-", "--to=/f",
                                            "--yes", "--budget=45m0s", "--witness=/mnt/witness"}));
  EXPECT_EQ(token.value_or(""), "T0K3N");
  // The printed form shows the placeholder where the real argument list has "-".
  EXPECT_EQ(shownSudoLine(argv),
            "sudo /usr/local/bin/ravo setup --where=source --team=<token> --to=/f --yes --budget=45m0s "
            "--witness=/mnt/witness");

  // watch has no witness option: passing one would make the re-run fail.
  argv = sudoArgs("/r", {"watch", "/f", "--every=6h"}, 0, "/mnt/witness", nullptr);
  // A budget of 0 is spelled "none". The token pointer may be null here because the arguments hold
  // no --team.
  EXPECT_EQ(argv, (std::vector<std::string>{"/r", "watch", "/f", "--every=6h", "--yes", "--budget=none"}));
}

// One re-run offer made as the test user with a stand-in sudo: what it
// printed, what sudo got, and what escalate answered.
struct Offered {
  std::string result;  // "done=<0|1> err=<text>"
  std::string out, argv, input;
};

// The defaults describe an offer that is made and accepted, so a test changes only the field it is
// about.
struct OfferCase {
  std::string answer = "y\n";
  int sudoExit = 0;
  std::string tool = "/bin/true";
  bool attended = true;
  // When false, the only folder sudo is looked for in stays empty.
  bool sudoThere = true;
  std::string witness;
};

// Builds the stage first, then makes the call as user u with the test hooks set in the same place
// the call runs, and finally reads back the files left in box.
Offered offer(const TestUser& u, const OfferCase& c, const std::function<Escalated(const SetupFlags&)>& call,
              SetupFlags f = {}) {
  Stage st;
  const std::string box = st.folder("box", u.uid);
  const std::string bin = st.folder("bin", 0);
  if (c.sudoThere)
    st.script("bin/sudo", fmt::format("for a in \"$@\"; do printf '%s\\n' \"$a\"; done > {0}/argv\ncat > {0}/input\n"
                                      "exit {1}",
                                      box, c.sudoExit));
  const std::string home = st.folder("home", u.uid, 0700);
  st.d.write("answers", c.answer);
  Offered o;
  o.result = asUser(u, home, [&]() -> std::string {
    testing::SetTrustedDirs({bin});
    testing::SetExePath(c.tool);
    testing::SetAttended([&] { return c.attended; });
    // A setup step that fails returns its own text as the result, so it cannot be mistaken for an
    // offer that was not made.
    if (!c.witness.empty())
      if (Status w = witness::SetExternalDir(c.witness); !w) return "witness: " + w.error().what();
    if (!inputFrom(st.path("answers"))) return "no answers";
    testing::ResetInput();
    int fd = ::open((box + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Points descriptor 1 itself at the file, so output from any program started by the call lands
    // there too.
    if (fd < 0 || ::dup2(fd, 1) != 1) return "no output file";
    Escalated e = call(f);
    // Standard output is now a file and so is buffered in blocks; unflushed text could be missing
    // when the file is read below.
    std::fflush(stdout);
    return fmt::format("done={} err={}", e.done ? 1 : 0, e.err ? std::string() : e.err.error().what());
  });
  o.out = readFile(box + "/out");
  o.argv = readFile(box + "/argv");
  o.input = readFile(box + "/input");
  return o;
}

// The arguments to re-run and the flags are passed separately: a flag set in f steers the offer
// but does not appear in this argument list.
Escalated watchRerun(const SetupFlags& f) { return escalate({"watch", "/srv/site", "--every=6h", "--schedule=cron"}, f); }

TEST(Escalate, AcceptedOfferRunsSudoWithTheSameChoices) {
  REQUIRE_ROOT_AND_USER();
  Offered o = offer(*user, {}, watchRerun);
  EXPECT_EQ(o.result, "done=1 err=");
  // /bin/true is expected as /usr/bin/true, so the path sudo gets has its links resolved. The
  // choices follow unchanged, and --budget=none is how a budget of 0 is written.
  EXPECT_EQ(o.argv, "/usr/bin/true\nwatch\n/srv/site\n--every=6h\n--schedule=cron\n--yes\n--budget=none\n");
  EXPECT_NE(o.out.find("\n  Who owns the timer\n  Installed for you, the timer lives in your own account"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("Install it for the whole machine? (Y/n) [y]"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\n  sudo /usr/bin/true watch /srv/site --every=6h --schedule=cron --yes --budget=none\n"),
            std::string::npos)
      << o.out;
  EXPECT_EQ(o.out.find("STOPPED"), std::string::npos) << o.out;
}

TEST(Escalate, AFailedSudoRunStopsAndSaysNothingIsScheduled) {
  REQUIRE_ROOT_AND_USER();
  OfferCase c;
  c.sudoExit = 1;
  Offered o = offer(*user, c, watchRerun);
  // done stays 1 although the run failed: the user chose the machine-wide install, so the caller
  // gets the error instead of going on to install in the account.
  EXPECT_EQ(o.result, "done=1 err=the machine-wide install did not finish: exit status 1");
  EXPECT_NE(o.out.find("\n  STOPPED  that did not go through, so nothing is scheduled\n"
                       "        run it yourself, or answer no next time to keep the timer in your account\n\n"),
            std::string::npos)
      << o.out;
}

TEST(Escalate, DeclinedOrNotOfferedLeavesTheInstallToTheCaller) {
  REQUIRE_ROOT_AND_USER();
  {
    OfferCase c;
    c.answer = "n\n";
    Offered o = offer(*user, c, watchRerun);
    // Declining is not an error. done=0 with an empty err tells the caller to carry on with the
    // install in the user's account.
    EXPECT_EQ(o.result, "done=0 err=");
    EXPECT_TRUE(o.argv.empty());
    EXPECT_NE(o.out.find("\n  keeping it in your account. Anything running as you can delete it.\n"),
              std::string::npos)
        << o.out;
  }
  // No question at all: --yes, --no-sudo, input that is no terminal, no sudo.
  struct Row {
    const char* name;
    OfferCase c;
    SetupFlags f;
  };
  // Each row differs from the accepted offer in one point, so that point alone must be what
  // suppresses the question.
  std::vector<Row> rows(4);
  rows[0].name = "yes";
  rows[0].f.yes = true;
  rows[1].name = "no-sudo";
  rows[1].f.noSudo = true;
  rows[2].name = "unattended";
  // The answers file still holds "y", so a question asked by mistake would be accepted and would
  // leave an argv file.
  rows[2].c.attended = false;
  rows[3].name = "no sudo";
  rows[3].c.sudoThere = false;
  for (const Row& r : rows) {
    Offered o = offer(*user, r.c, watchRerun, r.f);
    EXPECT_EQ(o.result, "done=0 err=") << r.name;
    // Stricter than the declined case: not even the line about keeping it in the account may
    // appear.
    EXPECT_EQ(o.out, "") << r.name;
    EXPECT_TRUE(o.argv.empty()) << r.name;
  }
}

TEST(Escalate, NoOfferForAnExecutableRootsJobWouldRefuse) {
  REQUIRE_ROOT_AND_USER();
  Stage st;
  const std::string mine = st.folder("mine", user->uid);
  st.script("mine/ravo", "exit 0");
  // Hands the file itself to the test user, so that account can overwrite the program a root job
  // would run.
  ASSERT_EQ(::chown((mine + "/ravo").c_str(), user->uid, user->gid), 0);
  OfferCase c;
  c.tool = mine + "/ravo";
  Offered o = offer(*user, c, watchRerun);
  // The refusal only withdraws the offer. No error is returned, so the install in the account can
  // still go ahead, and the reason is printed as a WAIT note.
  EXPECT_EQ(o.result, "done=0 err=");
  EXPECT_TRUE(o.argv.empty());
  EXPECT_EQ(o.out.find("Who owns the timer"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("WAIT  no machine-wide timer: a job of root's would not run this copy of ravo\n"
                       "        this account can overwrite " + mine + "/ravo\n"),
            std::string::npos)
      << o.out;
}

TEST(Escalate, SetupsRerunGetsTheTokenOnItsInputOnly) {
  REQUIRE_ROOT_AND_USER();
  Stage st;
  // Belongs to the test user, since offer() registers the witness folder while running as that
  // account.
  const std::string witnessDir = st.folder("witness", user->uid);
  SetupFlags f;
  f.every = "24h";
  f.noFirstScan = true;
  f.team = "rvt1.S3CR3T-T0KEN";
  f.to = "/srv/shared";
  OfferCase c;
  c.witness = witnessDir;
  // Goes through goMachineWide, which builds the setup arguments from the flags, where the watch
  // tests pass a ready list to escalate.
  Offered o = offer(
      *user, c, [](const SetupFlags& fl) { return goMachineWide("source", "/src/app", "cron", fl); }, f);
  EXPECT_EQ(o.result, "done=1 err=");
  EXPECT_EQ(o.argv, "/usr/bin/true\nsetup\n--where=source\n--path=/src/app\n--every=24h\n--schedule=cron\n"
                    "--no-first-scan\n--team=-\n--to=/srv/shared\n--yes\n--budget=none\n--witness=" +
                        witnessDir + "\n");
  // Exactly the token and a newline. The "y" that accepted the offer was read by the prompt and
  // must not reach sudo's input.
  EXPECT_EQ(o.input, "rvt1.S3CR3T-T0KEN\n");
  EXPECT_NE(o.out.find("sudo /usr/bin/true setup --where=source --path=/src/app --every=24h --schedule=cron "
                       "--no-first-scan --team=<token> --to=/srv/shared --yes"),
            std::string::npos)
      << o.out;
  // Searches for a fragment rather than the whole token, so a shortened copy in the output is
  // caught as well.
  EXPECT_EQ(o.out.find("S3CR3T"), std::string::npos) << o.out;
}

TEST(MachineWideTool, RootRefusesAProgramAnotherAccountOwns) {
  REQUIRE_ROOT_AND_USER();
  Stage st;
  const std::string mine = st.folder("mine", user->uid);
  st.script("mine/ravo", "exit 0");
  auto got = store::testenv::inChild([&]() -> std::string {
    // The accepted program comes first: it shows that the check does not simply refuse everything,
    // which would make the second half pass for the wrong reason.
    testing::SetExePath("/bin/true");
    if (Status ok = machineWideTool(); !ok) return "true refused: " + ok.error().what();
    testing::SetExePath(mine + "/ravo");
    Status bad = machineWideTool();
    return bad ? "accepted" : bad.error().what();
  });
  // The message starts with the folder, not the file, because whoever owns the folder can swap the
  // program inside it. rfind with position 0 tests for a prefix.
  EXPECT_EQ(got.value_or("crashed").rfind(mine + " could be replaced by another account", 0), 0u) << *got;
}

}  // namespace
}  // namespace ravo::cmd
