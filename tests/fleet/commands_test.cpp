// The team and enroll commands end to end through the ravo executable: a
// manager and two machines as three unprivileged users with their own home
// folders and one shared receipts folder, each step checked by reading the
// fleet folder. And, as root in a private mount namespace, the identity in
// the machine folder.
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "cmd/fleet/fleetcmd.h"
#include "cmd/setup/enroll.h"
#include "fleet/read.h"
#include "fleet/state.h"
#include "fleettest.h"
#include "store/testenv.h"
#include "testutil/run.h"

namespace ravo::fleet {
namespace {

using Ran = testutil::ChildOutput;

// A test account together with the folder it works from. ravoAs uses home both as HOME and as the
// working folder, so it must be filled in before a command runs as this user; testUser leaves it
// empty and SetUp sets it.
struct User {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
};

// An unprivileged user of the tests, made with useradd when missing.
std::optional<User> testUser(const std::string& name) {
  // The lookup comes first, so an account left from an earlier run needs no useradd. useradd can
  // fail while another process holds the account files, which is why a failure waits 100 ms and
  // tries again, up to 20 times, or about two seconds of waiting.
  for (int attempt = 0; attempt < 20 && !getpwnam(name.c_str()); ++attempt) {
    if (std::system(("useradd --no-create-home --shell /usr/sbin/nologin " + name + " >/dev/null 2>&1").c_str()) ==
        0)
      break;
    usleep(100000);
  }
  // Looked up afresh, since the loop ends the same way whether the account exists or the tries ran
  // out. getpwnam returns storage that its next call may overwrite, so the fields are copied into
  // the User.
  struct passwd* pw = getpwnam(name.c_str());
  if (!pw) return std::nullopt;
  return User{name, pw->pw_uid, pw->pw_gid, ""};
}

// Runs ravo with args as the user (none: as this process), HOME and USER
// set, standard input given.
Ran ravoAs(const User* u, const std::vector<std::string>& args, const std::string& input = "") {
  testutil::RunOptions o;
  // Checks further down compare whole passages of output, which colour codes would break.
  o.env = {"PATH=/usr/bin:/bin", "TERM=dumb", "NO_COLOR=1"};
  // Without a user no HOME, account or working folder is set here. The machine folder test relies
  // on this to enrol as root.
  if (u) {
    o.env.push_back("HOME=" + u->home);
    o.env.push_back("USER=" + u->name);
    o.as = testutil::Account{u->uid, u->gid};
    o.cwd = u->home;
  }
  o.input = input;
  return testutil::RunRavo(args, o);
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The join token team token prints: the line under its heading.
std::string printedToken(const std::string& out) {
  // The first full stop followed by an empty line and a two-space indent ends the heading. That
  // pattern is five characters long, so at + 5 is the token's first character.
  const size_t at = out.find(".\n\n  ");
  if (at == std::string::npos) return "";
  const size_t from = at + 5;
  // When no newline follows, find gives npos, and npos - from is still more than what is left, so
  // substr takes the rest of the text.
  return out.substr(from, out.find('\n', from) - from);
}

// Gives each test fresh homes and an empty receipts folder under one temporary folder. The
// accounts themselves outlive the test, but nothing of an earlier run is in their homes. Tests
// that call ravo as a user need the process to be root, both to make the accounts and to switch to
// them.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the bodies may index users_
    // without checking its size.
    if (::geteuid() != 0) GTEST_SKIP() << "three test users need root to be made";
    // The order counts: manager() is the first of these, and the tests take the second and third
    // as the machines.
    for (const char* n : {"ravofleetm", "ravofleeta", "ravofleetb"}) {
      auto u = testUser(n);
      ASSERT_TRUE(u) << "cannot make the test user " << n;
      u->home = dir_.path(n);
      ::mkdir(u->home.c_str(), 0700);
      // Root made the folder with mode 0700, so until it changes owner the user could not even
      // enter it.
      ASSERT_EQ(::chown(u->home.c_str(), u->uid, u->gid), 0);
      users_.push_back(*u);
    }
    // One shared receipts folder, as a sync client would carry it; every
    // account may write its own log there.
    receipts_ = dir_.path("shared");
    ::mkdir(receipts_.c_str(), 0755);
    ::mkdir((receipts_ + "/fleet").c_str(), 0777);
    ::chmod((receipts_ + "/fleet").c_str(), 01777);
    ::chmod(dir_.path().c_str(), 0755);
  }
  const User& manager() const { return users_[0]; }
  // Reads as somebody without the issued tokens. The end-to-end test calls Read itself where it
  // wants to know which machines were invited.
  Result<Fleet> read() const { return Read(receipts_, std::nullopt, Time::Now()); }

  testutil::TempDir dir_;
  // In the order SetUp names them: the manager, then the two machines.
  std::vector<User> users_;
  std::string receipts_;
};

// One long story whose steps build on each other: the token enrols both machines, their runs give
// the counts checked later, and the acknowledgement, retirement and removal act on those same
// machines. A step moved or added in between changes the numbers expected further down.
TEST_F(Commands, ManagerAndTwoMachinesEndToEnd) {
  const User& m = manager();
  Ran r = ravoAs(&m, {"team", "init", "--to", receipts_, "--name", "Lab"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "Fleet \"Lab\" is ready.")) << r.out;
  struct stat st {};
  ASSERT_EQ(::stat((m.home + "/.ravo/team.json").c_str(), &st), 0);
  // The mask 07777 takes in the set-id and sticky bits too, so an exact 0600 also means that none
  // of those is set.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, m.uid);
  auto team = ReadTeamPublic(receipts_);
  ASSERT_TRUE(team.ok()) << team.error().what();
  EXPECT_EQ(team->name, "Lab");

  // A second init, this time without a name, must find the first key and answer with the name
  // given then.
  r = ravoAs(&m, {"team", "init", "--to", receipts_});
  EXPECT_TRUE(contains(r.out, "This machine already holds the key for \"Lab\"")) << r.out;

  r = ravoAs(&m, {"team", "token", "--to", receipts_, "--note", "lab boxes"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string token = printedToken(r.out);
  {
    // LoadTokens looks in this process's home folder, so that is pointed at the manager's for one
    // call and put back at once. Left in place, it would send later calls in this process to the
    // manager's files as well.
    store::testing::SetHomeDir(&m.home);
    auto issued = LoadTokens();
    store::testing::SetHomeDir(nullptr);
    ASSERT_TRUE(issued.ok() && issued->has_value() && !(*issued)->empty());
    // The newest token is the last in the list, and its text form must be exactly what the command
    // printed.
    EXPECT_EQ(token, (*issued)->back().String());
  }
  // The token stands alone; the enrol line shown reads it from standard
  // input, so that it never goes into a command's arguments.
  EXPECT_EQ(r.out.substr(r.out.find("\n\n") + 2),
            "  " + token +
                "\n\n"
                "Each machine enrols with this line and reads the token from standard\n"
                "input (paste it, or feed it from a file), so that the token stays out of\n"
                "the process list and the shell history:\n\n"
                "  ravo enroll --team - --to " +
                receipts_ +
                "\n\n"
                "Ship the token with Intune, Jamf, a GPO, or in the image. It is a shared\n"
                "secret, so treat it like one: anybody holding it can add a machine to\n"
                "this fleet until it expires. Use --once for a token that enrols one machine.\n");

  r = ravoAs(&m, {"team", "list"});
  EXPECT_TRUE(contains(r.out, "Lab (" + team->id + ")")) << r.out;
  EXPECT_TRUE(contains(r.out, "good until ")) << r.out;
  // What follows the token's dot must not show up in a listing, neither here nor in the JSON
  // below, while the note and the expiry may.
  EXPECT_FALSE(contains(r.out, token.substr(token.find('.') + 1)));
  r = ravoAs(&m, {"team", "list", "--json"});
  ASSERT_EQ(r.code, 0);
  EXPECT_TRUE(contains(r.out, "\"note\": \"lab boxes\"")) << r.out;
  EXPECT_FALSE(contains(r.out, "secret"));
  EXPECT_FALSE(contains(r.out, token.substr(token.find('.') + 1)));

  // Two machines from one image: the same machine-id file, their own ids.
  const User& a = users_[1];
  const User& b = users_[2];
  // This machine passes the token as an argument and gives no interval, and the line it is offered
  // has 24h. The second one below takes the token from standard input and asks for 90m.
  r = ravoAs(&a, {"enroll", "--team", token, "--to", receipts_, "--name", "alpha", "--id", "m-alpha"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "alpha joined the fleet.")) << r.out;
  EXPECT_TRUE(contains(r.out, "  state    monitoring")) << r.out;
  EXPECT_TRUE(contains(r.out, "  ravo watch /opt/app --every=24h")) << r.out;
  // The token from standard input keeps the secret off the command line.
  r = ravoAs(&b, {"enroll", "--team", "-", "--to", receipts_, "--name", "beta", "--id", "m-beta", "--every", "90m"},
             token + "\n");
  ASSERT_EQ(r.code, 0) << r.err;
  // The 90 minutes come back written out as 1h30m0s, while the suggested watch line has 6h. That
  // agrees with the shortEvery table in the last test, where 90 minutes also gives 6h.
  EXPECT_TRUE(contains(r.out, "  every    1h30m0s")) << r.out;
  EXPECT_TRUE(contains(r.out, "--every=6h")) << r.out;
  ASSERT_EQ(::stat((b.home + "/.ravo/endpoint.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  r = ravoAs(&a, {"enroll", "--status"});
  EXPECT_TRUE(contains(r.out, "alpha is in fleet " + team->id + ".")) << r.out;
  // There is one receipt before anything was watched, so enrolling files one itself. Runs, checked
  // further down, is 2 after two runs and so does not count it.
  EXPECT_TRUE(contains(r.out, "  receipts 1")) << r.out;

  auto f = read();
  ASSERT_TRUE(f.ok()) << f.error().what();
  ASSERT_EQ(f->Machines.size(), 2u);
  store::testing::SetHomeDir(&m.home);
  auto tokens = LoadTokens();
  store::testing::SetHomeDir(nullptr);
  ASSERT_TRUE(tokens.ok() && tokens->has_value());
  // With the manager's tokens at hand the reader can tell whether a machine was invited, so both
  // fields must be true for both machines.
  auto invited = Read(receipts_, *tokens, Time::Now());
  ASSERT_TRUE(invited.ok());
  for (const auto& mc : invited->Machines) EXPECT_TRUE(mc.InviteKnown && mc.Invited) << mc.ID;

  // A default run on each machine files its receipt.
  for (const User* u : {&a, &b}) {
    const std::string watched = u->home + "/app";
    ::mkdir(watched.c_str(), 0755);
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before ravo reads it.
    std::ofstream(watched + "/run.sh") << "#!/bin/sh\necho hello\n";
    EXPECT_EQ(::chown(watched.c_str(), u->uid, u->gid), 0);
    r = ravoAs(u, {watched});
    // The first run over a new folder ends with 3 and the second, over unchanged content, with 0.
    // Both file a receipt, which makes the 2 runs expected below.
    EXPECT_EQ(r.code, 3) << r.out << r.err;
    EXPECT_FALSE(contains(r.out, "NOT REPORTED")) << r.out;
    r = ravoAs(u, {watched});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
  }
  f = read();
  ASSERT_TRUE(f.ok());
  for (const auto& mc : f->Machines) {
    SCOPED_TRACE(mc.ID);
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(mc.Broken.empty()) << mc.Broken.front();
    EXPECT_EQ(mc.Runs, 2);
    EXPECT_EQ(mc.Verdict, "quiet");
    EXPECT_EQ(stateOf(mc).Key, "monitoring");
    // Two runs over the same folder must fall into one scope rather than two.
    ASSERT_EQ(mc.Scopes.size(), 1u);
    EXPECT_EQ(mc.Scopes[0].Run.tool.size(), 16u);
    ASSERT_TRUE(mc.Scopes[0].Run.coverage.has_value());
  }

  // "alp" begins the name alpha but not the id m-alpha. Names have to match in full, while the
  // beginning of an id is enough, as the resolve table in the last test shows.
  r = ravoAs(&m, {"team", "ack", "alp", "--to", receipts_});
  ASSERT_EQ(r.code, 2) << r.out;
  EXPECT_TRUE(contains(r.err, "ravo: no machine here called \"alp\"")) << r.err;
  // The machine comes after one option and before another, and in capitals, and is still found.
  // The answer repeats the word as typed, and without --by the signature is the account the
  // manager runs under.
  r = ravoAs(&m, {"team", "ack", "--to", receipts_, "ALPHA", "--note", "seen"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "ALPHA is acknowledged, by ravofleetm.")) << r.out;
  r = ravoAs(&m, {"team", "retire", "m-beta", "--to", receipts_, "--by", "ann"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "m-beta is retired.")) << r.out;
  f = read();
  for (const auto& mc : f->Machines) {
    if (mc.ID == "m-alpha") {
      EXPECT_TRUE(mc.Acked && mc.AckedBy == "ravofleetm");
    }
    if (mc.ID == "m-beta") {
      EXPECT_TRUE(mc.Retired && mc.RetiredBy == "ann");
    }
  }

  r = ravoAs(&b, {"enroll", "--remove"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "  ravo team retire m-beta")) << r.out;
  EXPECT_FALSE(testenv::exists(b.home + "/.ravo/endpoint.json"));
  r = ravoAs(&b, {"enroll", "--status"});
  EXPECT_EQ(r.out, "This machine is not in a fleet.\n");
  // No receipt after removal, and nothing said about it.
  r = ravoAs(&b, {b.home + "/app"});
  EXPECT_FALSE(contains(r.out, "NOT REPORTED"));
  f = read();
  for (const auto& mc : f->Machines)
    if (mc.ID == "m-beta") {
      // The run after the removal filed nothing, so the count stays at the two from before.
      EXPECT_EQ(mc.Runs, 2);
    }
}

// No init is run here, so these refusals must come from the command line or from the missing key.
// The rows also pin the order of the checks: a bad --for is named before the missing key, and a
// bad --every, id or missing folder is reported although "a.b" was never issued.
TEST_F(Commands, RefusalsAndUsage) {
  const User& m = manager();
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"team"}, "ravo: ravo team init | token | retire | ack | review | list\n"},
      {{"team", "Ack"}, "ravo: ravo team has no \"Ack\". It has init, token, retire, ack, review and list\n"},
      {{"team", "token", "--for", "0"}, "ravo: --for wants a number of days above zero\n"},
      {{"team", "token", "--for=-3"}, "ravo: --for wants a number of days above zero\n"},
      {{"team", "token"}, "ravo: no team key here. Run 'ravo team init' on the machine you manage from\n"},
      {{"team", "retire", "--same", "3f2a", "web"}, "ravo: --same acknowledges a change. Retire names one machine\n"},
      {{"team", "ack", "--by", "web-01"},
       "ravo: ravo team ack <machine>, or ack --same <change>. Run 'ravo fleet' for both\n"},
      {{"team", "retire", "   "}, "ravo: ravo team retire <machine>. Run 'ravo fleet' for the list\n"},
      {{"team", "init"}, "ravo: no folder to work in. Pass --to\n"},
      {{"enroll"}, "ravo: no join token. Run 'ravo team token' on the machine you manage from, and pass what it prints\n"},
      {{"enroll", "--team", "a.b"}, "ravo: no folder to write receipts into. Pass --to\n"},
      {{"enroll", "--team", "a.b", "--to", "/x", "--every", "0"},
       "ravo: --every wants something like 6h or 24h, not \"0\"\n"},
      {{"enroll", "--team", "a.b", "--to", "/x", "--every", "-1h"},
       "ravo: --every wants something like 6h or 24h, not \"-1h\"\n"},
      {{"enroll", "--team", "a.b", "--to", "/x", "--every", "daily"},
       "ravo: --every wants something like 6h or 24h, not \"daily\"\n"},
      {{"enroll", "--team", "a.b", "--to", "/x", "--id", "../etc"},
       "ravo: a machine id holds up to 64 letters, digits, '.', '_' or '-', not first '.'\n"},
      // Two modes are one choice: neither is dropped for the other.
      {{"enroll", "--status", "--remove"}, "ravo: options \"--status\" and \"--remove\" cannot be given together\n"},
  };
  // The first line is compared with its newline. If there were none, npos + 1 wraps to 0 and the
  // empty string would not match a row's text.
  for (const auto& c : cases) {
    Ran r = ravoAs(&m, c.args);
    // The line; a refused command line has the usage after it.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.err) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
    EXPECT_EQ(r.code, c.err.empty() ? 0 : 2);
  }
  // Help that was asked for goes to standard output with code 0 and leaves standard error empty,
  // unlike the refusals above.
  Ran help = ravoAs(&m, {"team", "token", "-h"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_TRUE(contains(help.out, "\nOptions of team token:\n")) << help.out;
  EXPECT_TRUE(contains(help.out, "how many days the token is good for (default 30)")) << help.out;
  help = ravoAs(&m, {"enroll", "-h"});
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(contains(help.out, "the join token from 'ravo team token', or - to read it from standard input"))
      << help.out;
}

// The line that follows head in out, up to its end; empty when head is not there.
std::string lineAfter(const std::string& out, const std::string& head) {
  // Only the first place where head occurs counts. Callers put the indent into head, so what comes
  // back is the bare command, ready to paste.
  const size_t at = out.find(head);
  if (at == std::string::npos) return "";
  const size_t from = at + head.size();
  return out.substr(from, out.find('\n', from) - from);
}

// Every line team, enroll and fleet print to be run elsewhere runs as
// printed, pasted into a shell from the folder the command ran in, with a
// receipts folder whose name needs quoting: init's next step, the token's
// enrol line, after enroll --remove the manager's retire line, and the fleet
// view's ack, review and retire lines (placeholders filled in) and its
// page's session line.
TEST_F(Commands, PrintedLinesRunAsPasted) {
  const User& m = manager();
  const User& a = users_[1];
  // The space in the name is the point: a line printed without quotes would reach ravo as two
  // words.
  const std::string shared = dir_.path("shared folder");
  ::mkdir(shared.c_str(), 0755);
  ::mkdir((shared + "/fleet").c_str(), 0777);
  ::chmod((shared + "/fleet").c_str(), 01777);
  // Runs a printed line from the user's home, the same folder ravoAs uses, so a relative path in
  // it would mean the same place as for the command that printed it.
  auto paste = [](const User& u, const std::string& line, const std::string& input = "") {
    testutil::RunOptions o;
    o.env = {"HOME=" + u.home, "USER=" + u.name, "TERM=dumb", "NO_COLOR=1"};
    o.as = testutil::Account{u.uid, u.gid};
    o.cwd = u.home;
    o.input = input;
    return testutil::Paste(line, o);
  };
  Ran r = ravoAs(&m, {"team", "init", "--to", shared});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string next = lineAfter(r.out, "Next, get the line your machines enrol with:\n\n  ");
  EXPECT_EQ(next, "ravo team token --to '" + shared + "'") << r.out;
  // A line that cannot name the folder does not pass for one that runs.
  r = ravoAs(&m, {"team", "list"});
  EXPECT_TRUE(contains(r.out, "Run 'ravo team token --to <the receipts folder>' to make one.")) << r.out;
  r = paste(m, next);
  ASSERT_EQ(r.code, 0) << next << "\n" << r.err;
  const std::string token = printedToken(r.out);
  const std::string enrol = lineAfter(r.out, "the process list and the shell history:\n\n  ");
  // The printed line has "--team -", so the token has to be fed in as input, as a person pasting
  // it would do.
  r = paste(a, enrol, token + "\n");
  ASSERT_EQ(r.code, 0) << enrol << "\n" << r.err;
  EXPECT_TRUE(contains(r.out, " joined the fleet.")) << r.out;
  r = ravoAs(&a, {"enroll", "--remove"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string retire = lineAfter(r.out, "On the machine you manage from, run:\n\n  ");
  r = paste(m, retire);
  ASSERT_EQ(r.code, 0) << retire << "\n" << r.err;
  EXPECT_TRUE(contains(r.out, " is retired.")) << r.out;
  auto f = Read(shared, std::nullopt, Time::Now());
  ASSERT_TRUE(f.ok()) << f.error().what();
  ASSERT_EQ(f->Machines.size(), 1u);
  EXPECT_TRUE(f->Machines[0].Retired);

  // Machines written in this process: one enrolled three days ago and never
  // heard from since, two that gained the same file, two that hold the same
  // existing software.
  std::string home = dir_.path("inproc");
  ::mkdir(home.c_str(), 0700);
  // This process is root, and root's identity goes into the real machine folder, as the test
  // further down shows. Both places are therefore turned to paths under the temporary folder until
  // the machines are written.
  store::testing::SetHomeDir(&home);
  store::testing::SetMachineDir(dir_.path("nomachine"));
  const Token t{"a1b2c3d4e5f6", "c2VjcmV0", false, {}, {}, ""};
  // The machine's problem, empty when it was written.
  auto machine = [&](const std::string& id, const std::string& kind, const Time& at) -> std::string {
    // Set before Enroll and kept through Report, so that the enrolment and the run both carry the
    // time asked for.
    testenv::clock() = at;
    testing::SetNow(testenv::fixedNow);
    auto enrolled = Enroll(t.String(), shared, id, Duration{0}, id);
    // Keeps the first failure: when the enrolment fails no run is reported, and its error is what
    // the caller sees.
    Status st = enrolled ? Ok() : Status(enrolled.error());
    // An empty kind leaves the machine enrolled with no run at all, which is the state quiet-01
    // needs.
    if (st && !kind.empty()) {
      RunBody body;
      body.watched = "/srv";
      body.verdict = kind == "gained" ? "gained" : "quiet";
      Finding found;
      found.path = "bin/" + kind;
      found.powers = std::vector<std::string>{"exec"};
      // The same 64 digits for each machine of a kind. With an equal path and an equal hash, g1
      // and g2 show one shared change, and s1 and s2 one shared piece of software.
      found.sha256 = std::string(64, kind == "gained" ? 'b' : 'c');
      if (kind == "gained")
        body.gained = {found};
      else
        body.setup = {found};
      st = Report(body);
    }
    testing::SetNow(nullptr);
    // All these machines share one home, so the identity just written must go before the next
    // Enroll, which has to start as a new machine.
    for (const auto& p : EndpointPaths()) ::unlink(p.c_str());
    return st ? "" : st.error().what();
  };
  const Time now = Time::Now();
  // 3 * 24 * 3600 is 259200 seconds, which fits an int. The LL on the last factor makes the step
  // to nanoseconds a 64-bit product, which an int could not hold.
  EXPECT_EQ(machine("quiet-01", "", Time::FromUnixNanos(now.UnixNanos() - 3 * 24 * 3600 * 1000000000LL)), "");
  for (const char* id : {"g1", "g2"}) EXPECT_EQ(machine(id, "gained", now), "") << id;
  for (const char* id : {"s1", "s2"}) EXPECT_EQ(machine(id, "setup", now), "") << id;
  store::testing::SetHomeDir(nullptr);
  store::testing::SetMachineDir("");

  const std::string pagePath = m.home + "/fleet.html";
  Ran view = ravoAs(&m, {"fleet", shared, "--report", pagePath});
  ASSERT_EQ(view.code, 0) << view.err;
  // lineAfter returns what follows the head, so the command words are put back in front. The six
  // spaces in the head pick the indented command line and not a mention within a sentence.
  const std::string ack = "ravo team ack " + lineAfter(view.out, "      ravo team ack ");
  const std::string review = lineAfter(view.out, "Review one file with ");
  // The page shows the same lines, and its session line, HTML-escaped.
  std::string page = testutil::readFile(pagePath);
  // The ampersand has to come last. A page text of "&amp;lt;" then ends as "&lt;", whereas undoing
  // &amp; first would let the &lt; step turn it into "<". Searching on from behind each
  // replacement keeps a new "&" from being read as the start of another entity.
  for (const auto& [entity, text] : std::vector<std::pair<std::string, std::string>>{
           {"&#39;", "'"}, {"&#34;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}})
    for (size_t at = page.find(entity); at != std::string::npos; at = page.find(entity, at + text.size()))
      page.replace(at, entity.size(), text);
  EXPECT_TRUE(contains(page, "<code>" + ack + "</code>")) << ack;
  EXPECT_TRUE(contains(page, "<code>" + review + "</code>")) << review;
  const std::string manage = lineAfter(page, "Open it with <code>");
  // Puts a value in place of the first occurrence of each placeholder; one that is not there is
  // passed over. They must be filled before pasting, because a shell reads < and > as
  // redirections.
  auto filled = [](std::string line, const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [hole, value] : values)
      if (size_t at = line.find(hole); at != std::string::npos) line.replace(at, hole.size(), value);
    return line;
  };
  // Each row pairs a printed command with words its output must contain. The acknowledgement
  // expects 2 machines because g1 and g2 share the change, and the review names bin/setup, the
  // file that s1 and s2 hold.
  const struct {
    std::string line, said;
  } lines[] = {
      {manage.substr(0, manage.find("</code>")), "What would you like to do?"},
      {ack, "2 machines are acknowledged"},
      {filled(review,
              {{"<path>", "bin/setup"},
               {"<cleared-or-confirmed>", "cleared"},
               {"<name>", "ann"},
               {"<reason>", "ours"}}),
       "Review saved: cleared by ann for bin/setup."},
      {filled(lineAfter(view.out, "Retire the ones you meant: "), {{"<machine>", "quiet-01"}}), "quiet-01 is retired."},
  };
  for (const auto& l : lines) {
    // Checks for the quoted folder before running, so that a line which lost its folder is
    // reported as such and not by whatever the command then does.
    EXPECT_NE(l.line.find(" '" + shared + "'"), std::string::npos) << l.line << "\n" << view.out;
    r = paste(m, l.line);
    EXPECT_EQ(r.code, 0) << l.line << "\n" << r.err;
    EXPECT_TRUE(contains(r.out, l.said)) << l.line << "\n" << r.out;
  }
}

TEST_F(Commands, AckSameAcknowledgesTheGroup) {
  const User& m = manager();
  ASSERT_EQ(ravoAs(&m, {"team", "init", "--to", receipts_}).code, 0);
  // Two machines that gained the same file, written in this process.
  std::string home = dir_.path("inproc");
  ::mkdir(home.c_str(), 0700);
  store::testing::SetHomeDir(&home);
  store::testing::SetMachineDir(dir_.path("nomachine"));
  Token t{"a1b2c3d4e5f6", "c2VjcmV0", false, {}, {}, ""};
  for (const char* id : {"m1", "m2", "m3"}) {
    ASSERT_TRUE(Enroll(t.String(), receipts_, id, Duration{0}, id).ok());
    RunBody body;
    body.watched = "/srv";
    body.verdict = "gained";
    body.exit = 1;
    // m3 reports the same verdict but names no file, so it has no part in the shared change and
    // must stay unacknowledged below.
    if (std::string(id) != "m3")
      body.gained = {Finding{"bin/x", std::vector<std::string>{"exec"}, std::string(64, 'b'), "", "", "", "", 0, nullptr}};
    ASSERT_TRUE(Report(body).ok());
    for (const auto& p : EndpointPaths()) ::unlink(p.c_str());
  }
  store::testing::SetHomeDir(nullptr);
  store::testing::SetMachineDir("");
  auto f = read();
  ASSERT_TRUE(f.ok());
  // m1 and m2 report the same path and hash and m3 none, so the first group is theirs. Looking it
  // up again by its id checks the same word that --same is given next.
  auto g = findGroup(*f, groupChanges(f->Machines)[0].ID);
  ASSERT_TRUE(g);
  Ran r = ravoAs(&m, {"team", "ack", "--same", g->ID, "--to", receipts_, "--by", "ann"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "2 machines are acknowledged, by ann. Each reads as seen until its next run.\n");
  f = read();
  for (const auto& mc : f->Machines) EXPECT_EQ(mc.Acked, mc.ID != "m3") << mc.ID;
  r = ravoAs(&m, {"team", "ack", "--same", "zzzz", "--to", receipts_});
  EXPECT_EQ(r.err, "ravo: no change here is called \"zzzz\". Run 'ravo fleet' for the list\n");
  // The single letter begins all three ids, so the command must refuse and list them and not pick
  // one.
  r = ravoAs(&m, {"team", "ack", "m", "--to", receipts_});
  EXPECT_EQ(r.err, "ravo: \"m\" matches more than one machine: m1 (m1), m2 (m2), m3 (m3). Use the id\n");
}

// As root in a private mount namespace with a tmpfs over the machine
// folder's parent, the identity lands in the machine folder, 0600, while the
// folder it made keeps 0755: every account reads the machine-wide schedules
// there.
TEST_F(Commands, RootIdentityLandsInTheMachineFolder) {
  const User& m = manager();
  ASSERT_EQ(ravoAs(&m, {"team", "init", "--to", receipts_}).code, 0);
  std::string token;
  {
    Ran r = ravoAs(&m, {"team", "token", "--to", receipts_, "--once"});
    EXPECT_TRUE(contains(r.out, "This one enrols a single machine and then stops working.")) << r.out;
    token = printedToken(r.out);
  }
  // unshare changes the calling process for good, so it happens in a child and the test process
  // keeps its own view of the mounts. The returned text carries either the two modes or the step
  // that failed.
  auto answer = store::testenv::inChild([&]() -> std::string {
    // Mounts are often shared between namespaces by default. Without making the whole tree private
    // first, the tmpfs below would also appear outside this child.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return "no namespace";
    ::mkdir("/usr/local/lib", 0755);
    // The empty tmpfs hides whatever the host has in this folder, so the command must make the
    // machine folder itself, and nothing it writes there reaches the real disk.
    if (::mount("tmpfs", "/usr/local/lib", "tmpfs", 0, "mode=0755") != 0) return "no tmpfs";
    Ran r = ravoAs(nullptr, {"enroll", "--team", token, "--to", receipts_, "--id", "root-box"});
    if (r.code != 0) return "enroll: " + r.err;
    struct stat f {}, d {};
    if (::stat("/usr/local/lib/ravo/endpoint.json", &f) != 0 || ::stat("/usr/local/lib/ravo", &d) != 0)
      return "no identity in the machine folder";
    // Printed in octal without a leading zero, so 0600 and 0755 read "600 755".
    return fmt::format("{:o} {:o}", f.st_mode & 07777, d.st_mode & 07777);
  });
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "600 755");
  // The receipts folder is not under the tmpfs, so what the child's command wrote there can be
  // read from here.
  auto f = read();
  ASSERT_TRUE(f.ok());
  ASSERT_EQ(f->Machines.size(), 1u);
  EXPECT_EQ(f->Machines[0].ID, "root-box");
}

// Plain functions on values made in place: this test needs no accounts, folders or root.
TEST(CommandWords, FirstBareShortEveryAndResolve) {
  struct {
    std::vector<std::string> words;
    std::string machine;
    std::vector<std::string> rest;
  } bare[] = {
      {{"web-01", "--by", "ann"}, "web-01", {"--by", "ann"}},
      {{"--by", "ann", "web-01"}, "web-01", {"--by", "ann"}},
      {{"--by", "web-01"}, "", {"--by", "web-01"}},
      {{"-note", "-x", "m", "extra"}, "m", {"-note", "-x", "extra"}},
      {{"--by=ann", "m"}, "m", {"--by=ann"}},
  };
  // A word after an option counts as its value, even one with a dash: in "-note -x m extra", -x
  // belongs to -note, m is the machine and extra stays in the rest. An option written with = takes
  // no further word, so in "--by=ann m" the machine is m.
  for (const auto& c : bare) {
    auto s = cmd::firstBare(c.words);
    EXPECT_EQ(s.machine, c.machine);
    EXPECT_EQ(s.rest, c.rest);
  }
  const int64_t h = kHour;
  // Intervals go up to the next offered step and stop at 24h: 61 minutes gives 6h, and 48 hours
  // gives 24h. Multiplying before dividing keeps 61 * h / 60 at exactly 61 minutes.
  for (auto [every, text] : std::vector<std::pair<int64_t, std::string>>{
           {h, "1h"}, {61 * h / 60, "6h"}, {6 * h, "6h"}, {12 * h, "12h"}, {48 * h, "24h"}, {90 * h / 60, "6h"}})
    EXPECT_EQ(cmd::shortEvery(every), text);

  Fleet f;
  auto machine = [](const char* id, const char* name) {
    Machine m;
    m.ID = id;
    m.Name = name;
    return m;
  };
  // The clashes are deliberate: two ids begin with "ab", and the third machine's id equals the
  // first one's name but for case.
  f.Machines = {machine("ab12ff", "Web"), machine("ab34ff", "web-2"), machine("web", "other")};
  struct {
    const char* word;
    std::string want;
  } resolve[] = {
      {"web", "web"},  // a full id wins over a name
      {" web-2 ", "ab34ff"},
      {"ab12", "ab12ff"},
      {"ab", "error: \"ab\" matches more than one machine: Web (ab12ff), web-2 (ab34ff). Use the id"},
      {"zz", "error: no machine here called \"zz\". Run 'ravo fleet' for the list"},
  };
  // Errors are folded into the same string as results, so one column holds both. The rows also
  // cover spaces around the word, which are dropped, and "ab12", which is enough to single out
  // ab12ff.
  for (const auto& c : resolve) {
    auto r = cmd::resolveMachine(f, c.word);
    EXPECT_EQ(r ? *r : "error: " + r.error().what(), c.want) << c.word;
  }
  // With the id "web" gone, nothing matches by id any more and the word falls through to the first
  // machine's name, Web.
  f.Machines[2].ID = "zz-other";
  EXPECT_EQ(*cmd::resolveMachine(f, "WEB"), "ab12ff") << "a name matches ignoring case";
}

}  // namespace
}  // namespace ravo::fleet
