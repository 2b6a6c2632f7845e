// Reading a fleet folder: one real log, damaged in every way a log can be, and
// the manager's file, reviews, darkness, invitations and the order of machines.
#include <sys/stat.h>

#include <functional>

#include "fleet/crypto.h"
#include "fleet/endpoint.h"
#include "fleet/line.h"
#include "fleet/read.h"
#include "fleet/review.h"
#include "fleet/team.h"
#include "fleettest.h"

namespace ravo::fleet {
namespace {

using Lines = std::vector<std::string>;

const std::string kTokenID = "a1b2c3d4e5f6";
const std::string kSecret = B64RawURL(std::string(32, 's'));

// A final newline adds no empty line, while an unterminated last line is still kept: "a\nb\n" and
// "a\nb" both give a and b.
Lines split(const std::string& text) {
  Lines out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// The last line gets a newline too, so a line that a case cuts short reaches the reader as a
// complete line of unreadable text.
std::string joined(const Lines& ls) {
  std::string s;
  for (const auto& l : ls) s += l + "\n";
  return s;
}

// A line re-signed with priv after fix changed it.
std::string resign(const std::string& text, const std::string& priv, const std::function<void(Line&)>& fix) {
  // The text must decode, since the result is dereferenced unchecked. Signing comes after fix, so
  // the signature covers the change and the reader gets past it to the check that the case is
  // after.
  Line l = *DecodeLine(text);
  fix(l);
  l.sig = B64Std(*Sign(priv, l.signable()));
  return EncodeLine(l);
}

// The tool name drops the leading slash, so "/srv" gives "tool-srv". An empty watched would make
// substr throw.
RunBody run(const std::string& watched, const std::string& verdict = "quiet") {
  RunBody b;
  b.watched = watched;
  b.verdict = verdict;
  b.files = 3;
  b.tool = "tool-" + watched.substr(1);
  return b;
}

// The fixture publishes one team in the receipts folder "r". Tests then write logs through the
// real Enroll and Report, and may overwrite those files under dir_ before reading them back.
class ReadTest : public testenv::FleetTest {
 protected:
  // The base class comes first because it points the home and machine folders into the temporary
  // directory. The clock is set before the team is made, since the team takes its time from it.
  void SetUp() override {
    FleetTest::SetUp();
    testing::SetNewKey(testenv::countedKey);
    testenv::setClock("2026-03-01T10:00:00Z");
    team_ = *TeamFromSeed(std::string(32, '\x01'), "Ops", testenv::fixedNow());
    receipts_ = path("r");
    ASSERT_TRUE(PublishTeam(receipts_, team_).ok());
    // The token runs from 1 February to 1 April, so enrolments on 1 March fall inside it.
    tokens_ = std::vector<Token>{Token{kTokenID, kSecret, false, *ParseRFC3339("2026-04-01T00:00:00Z"),
                                       *ParseRFC3339("2026-02-01T00:00:00Z"), ""}};
  }

  // Enrols a machine and files n runs an hour apart; gives its private key.
  std::string enrolWithRuns(const std::string& id, int n, const std::string& watched = "/srv", bool keep = false) {
    testenv::clock() = *ParseRFC3339("2026-03-01T10:00:00Z");
    auto ep = Enroll(kTokenID + "." + kSecret, receipts_, id, Duration{0}, id);
    EXPECT_TRUE(ep.ok()) << ep.error().what();
    for (int i = 0; i < n; ++i) {
      testenv::clock() = Time::FromUnixNanos(testenv::clock().UnixNanos() + kHour);
      EXPECT_TRUE(Report(run(watched)).ok());
    }
    // The key lets a test re-sign lines as this machine. With keep set, the endpoint files stay in
    // place and the test can go on calling Report for the same machine.
    std::string priv = *ep->privateKey();
    // The next machine enrols with an identity of its own.
    if (!keep)
      for (const auto& p : EndpointPaths()) ::unlink(p.c_str());
    return priv;
  }
  std::string logPath(const std::string& id) { return receipts_ + "/fleet/" + id + ".jsonl"; }
  // The default read time lies after what enrolWithRuns writes for up to five runs, the last of
  // which is at 15:00, so an untouched log has no line from the future.
  Time at(const char* t = "2026-03-01T16:00:00Z") { return *ParseRFC3339(t); }

  Team team_;
  std::string receipts_;
  TokenList tokens_;
};

// Each case changes a fresh copy of the same four-line log, and the reader must name the damage
// exactly while still counting the runs it accepts.
TEST_F(ReadTest, MutationsOfARealLog) {
  const std::string priv = enrolWithRuns("web-01", 3);
  const Lines base = split(testutil::readFile(logPath("web-01")));
  ASSERT_EQ(base.size(), 4u);
  const KeyPair other = *KeyFromSeed(std::string(32, 'z'));
  const std::string otherPriv = other.priv, otherPub = B64Std(other.pub);

  // The messages in broken are compared in order and in full. A case that leaves listed out
  // expects the machine to be returned in spite of the damage.
  struct Case {
    const char* name;
    std::function<Lines(Lines)> mutate;
    std::vector<std::string> broken;
    int64_t runs;
    bool listed = true;
  };
  const std::vector<Case> cases = {
      {"intact", [](Lines l) { return l; }, {}, 3},
      {"removed", [](Lines l) { l.erase(l.begin() + 2); return l; }, {"lines 3 to 3 are missing"}, 2},
      {"repeated", [](Lines l) { l.insert(l.begin() + 2, l[2]); return l; }, {"line 3 was written twice"}, 4},
      {"swapped", [](Lines l) { std::swap(l[2], l[3]); return l; },
       {"lines 3 to 3 are missing", "line 3 was written twice"}, 3},
      {"edited", [](Lines l) { l[2].replace(l[2].find("\"quiet\""), 7, "\"gain!\""); return l; },
       {"line 3 does not match this machine's key", "lines 3 to 3 are missing"}, 2},
      {"wrong prev", [&](Lines l) { l[3] = resign(l[3], priv, [](Line& x) { x.prev = "AAAA"; }); return l; },
       {"line 4 does not follow the line before it"}, 3},
      {"cut last line", [](Lines l) { l[3].resize(l[3].size() / 2); return l; },
       {"a line in this machine's file is not readable"}, 2},
      {"another team", [&](Lines l) { l[2] = resign(l[2], priv, [](Line& x) { x.team = "0000000000000000"; }); return l; },
       {"a line belongs to a different fleet and was not counted", "lines 3 to 3 are missing"}, 2},
      {"newer format", [&](Lines l) { l[2] = resign(l[2], priv, [](Line& x) { x.formatVersion = 2; }); return l; },
       {"a line was written by a newer ravo (ravo-fleet v2) and was not read", "lines 3 to 3 are missing"}, 2},
      {"31-byte key", [&](Lines l) {
         l[2] = resign(l[0], priv, [](Line& x) { x.key = B64Std(std::string(31, 'k')); x.seq = 3; });
         return l;
       },
       {"the enrolment line carries no usable key", "lines 3 to 3 are missing"}, 2},
      {"run before enrolment", [](Lines l) { std::swap(l[0], l[1]); return l; },
       {"a line arrived before this machine ever enrolled", "lines 2 to 2 are missing"}, 2},
      {"forged enrolment", [&](Lines l) {
         // Another key put into a copy of the enrolment, which it never signed.
         Line x = *DecodeLine(l[0]);
         // Number 5 continues the log, so no gap or repeat is reported beside the signature
         // failure. The signature is still the one made over the original enrolment.
         x.seq = 5;
         x.key = otherPub;
         l.push_back(EncodeLine(x));
         return l;
       },
       {"line 5 does not match this machine's key"}, 3},
      {"another key", [&](Lines l) {
         // This line is properly signed by the key it carries, so it is refused for changing the
         // machine's key. Its number is still 1, which adds the message about a repeat.
         l.push_back(resign(l[0], otherPriv, [&](Line& x) { x.key = otherPub; }));
         return l;
       },
       {"this machine enrolled again with a different key", "line 1 was written twice"}, 3},
      {"future date", [&](Lines l) {
         // Number and prev continue the chain correctly, which leaves the date as the one thing to
         // report. It is an hour and a second after the 16:00 read, and the run is not counted.
         l.push_back(resign(l[3], priv, [&](Line& x) {
           x.seq = 5;
           x.prev = DecodeLine(l[3])->sig;
           x.when = *ParseRFC3339("2026-03-01T17:00:01Z");
         }));
         return l;
       },
       {"line 5 is dated after this read"}, 3},
      {"dated in the year 1000", [&](Lines l) {
         // An old date is no damage: the line is accepted and makes a fourth run. The year 1000 is
         // also earlier than a signed 64-bit count of nanoseconds from 1970 can express, which
         // reaches back to 1677.
         l.push_back(resign(l[3], priv, [&](Line& x) {
           x.seq = 5;
           x.prev = DecodeLine(l[3])->sig;
           x.when = *ParseRFC3339("1000-01-01T00:00:00Z");
         }));
         return l;
       },
       {}, 4},
      {"the largest seq", [&](Lines l) {
         // The jump from 4 to the largest int64_t reports 5 to 9223372036854775806 as missing. The
         // second line has the same number, and the expected message is about its prev, not about
         // a repeat. Both count, so three runs become five.
         l.push_back(resign(l[3], priv, [&](Line& x) { x.seq = INT64_MAX; x.prev = DecodeLine(l[3])->sig; }));
         l.push_back(resign(l[3], priv, [&](Line& x) { x.seq = INT64_MAX; x.prev = "x"; }));
         return l;
       },
       {"lines 5 to 9223372036854775806 are missing", "line 9223372036854775807 does not follow the line before it"}, 5},
      {"a line across the read buffer", [&](Lines l) {
         l[2] = resign(l[2], priv, [](Line& x) { x.run->watched = "/" + std::string(70000, 'w'); });
         l[3] = resign(l[3], priv, [&](Line& x) { x.prev = DecodeLine(l[2])->sig; });
         return l;
       },
       {}, 3},
      {"9 MiB line", [](Lines l) { l.push_back(std::string(9 << 20, 'x')); l.push_back(l[3]); return l; },
       {"this machine's file could not be read to the end"}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // receipts_ is the folder "r" under dir_, so this replaces the very file that logPath names.
    dir_.write("r/fleet/web-01.jsonl", joined(c.mutate(base)));
    auto m = readMachine(logPath("web-01"), team_.id, tokens_, at());
    ASSERT_EQ(m.has_value(), c.listed);
    if (!m) continue;
    EXPECT_EQ(m->Broken, c.broken);
    EXPECT_EQ(m->Runs, c.runs);
    EXPECT_EQ(m->ID, "web-01");
  }
}

// A file that yields no machine is left out of the fleet without failing the read.
TEST_F(ReadTest, LogsThatYieldNoMachine) {
  enrolWithRuns("web-01", 1);
  const Lines base = split(testutil::readFile(logPath("web-01")));
  // Under another machine's name, the enrolment names another machine than its file.
  dir_.write("r/fleet/web-02.jsonl", joined(base));
  // The lines are validly signed, but the enrolment says web-01 while the file is named web-02,
  // and a machine must be enrolled under the name of its file.
  auto misnamed = readMachine(logPath("web-02"), team_.id, tokens_, at());
  EXPECT_FALSE(misnamed.has_value());
  // Only lines of another team.
  dir_.write("r/fleet/web-03.jsonl", joined(base));
  // Asking for a different team id turns the log's own lines into foreign ones, so no enrolment is
  // left to build a machine from.
  EXPECT_FALSE(readMachine(logPath("web-03"), "0000000000000000", tokens_, at()).has_value());
  ::mkdir((receipts_ + "/fleet/dir.jsonl").c_str(), 0755);
  ::symlink(logPath("web-01").c_str(), logPath("link").c_str());
  // The folder now holds the real log, two copies under other names, a directory ending in .jsonl
  // and a symbolic link. The real log alone must come through.
  auto f = Read(receipts_, tokens_, at());
  ASSERT_TRUE(f.ok()) << f.error().what();
  ASSERT_EQ(f->Machines.size(), 1u);
  EXPECT_EQ(f->Machines[0].ID, "web-01");
}

TEST_F(ReadTest, ScopesToolsAndVerdicts) {
  testenv::clock() = *ParseRFC3339("2026-03-01T10:00:00Z");
  ASSERT_TRUE(Enroll(kTokenID + "." + kSecret, receipts_, "db", Duration{0}, "db").ok());
  // The four runs are filed at 11:00, 12:00, 13:00 and 14:00. Folder /b comes twice, gained first
  // and quiet later, so the later run has to replace the earlier one.
  for (auto [w, v] : std::vector<std::pair<std::string, std::string>>{
           {"/b", "gained"}, {"/a", "quiet"}, {"/b", "quiet"}, {"/c", "incomplete"}}) {
    testenv::clock() = Time::FromUnixNanos(testenv::clock().UnixNanos() + kHour);
    RunBody b = run(w, v);
    if (v == "gained") b.gained = {Finding{"x", std::vector<std::string>{"exec"}, "", "", "", "", "", 0, nullptr}};
    ASSERT_TRUE(Report(b).ok());
  }
  // Passing no token list, as opposed to an empty one, leaves open whether the machine was
  // invited, so InviteKnown stays false.
  auto m = readMachine(logPath("db"), team_.id, std::nullopt, at());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Runs, 4);
  // The folders come out sorted and once each, though /b reported first and twice.
  EXPECT_EQ(m->Watched, "/a; /b; /c");
  EXPECT_TRUE(m->Gained.empty()) << "only the last run of /b counts";
  EXPECT_EQ(m->Incomplete, std::vector<std::string>{"/c"});
  EXPECT_EQ(m->Verdict, "incomplete");
  EXPECT_EQ(m->Tools, (std::vector<std::string>{"tool-a", "tool-b", "tool-c"}));
  EXPECT_FALSE(m->InviteKnown);
  EXPECT_EQ(FormatRFC3339(m->LastSeen), "2026-03-01T14:00:00Z");
}

// The limits themselves are not yet dark. A machine without runs is measured from its enrolment,
// 25 hours, and one with runs but no cadence from its last run, 49 hours. One minute more tips
// either over.
TEST(Settle, DarkTable) {
  const Time at = *ParseRFC3339("2026-03-10T00:00:00Z");
  auto ago = [&](int64_t ns) { return Time::FromUnixNanos(at.UnixNanos() - ns); };
  const int64_t minute = 60LL * 1000000000LL;
  struct {
    const char* name;
    // An empty Time stands for no time, and a machine with neither time is not called dark. Every
    // is in nanoseconds, with 0 for no stated cadence.
    Time enrolled, last;
    int64_t every;
    bool dark;
  } cases[] = {
      {"enrolled 25h1m ago, never ran", ago(25 * kHour + minute), {}, 0, true},
      {"enrolled exactly 25h ago", ago(25 * kHour), {}, 0, false},
      {"last run 49h1m ago", ago(100 * kHour), ago(49 * kHour + minute), 0, true},
      {"last run exactly 49h ago", ago(100 * kHour), ago(49 * kHour), 0, false},
      {"hourly, last run 3h1m ago", ago(100 * kHour), ago(3 * kHour + minute), kHour, true},
      {"no times", {}, {}, kHour, false},
      {"huge cadence", ago(100 * kHour), ago(99 * kHour), INT64_MAX, false},
  };
  // The row with the largest int64_t as cadence guards the arithmetic: doubling that value or
  // adding to it would overflow, and the machine must come out as not dark.
  for (const auto& c : cases) {
    Machine m;
    m.Enrolled = c.enrolled;
    m.LastSeen = c.last;
    m.Every = c.every;
    settle(m, at);
    EXPECT_EQ(m.Dark, c.dark) << c.name;
    if (c.dark) {
      EXPECT_GT(m.Silent, 0) << c.name;
    }
  }
}

// The steps build on one another: the manager's file grows and the clock moves from 15:30 to
// 15:45, staying before the 16:00 read.
TEST_F(ReadTest, ManagerLinesAckRetireAndStamps) {
  // The endpoint files are kept because the test files two more runs later. The five runs here end
  // at 15:00.
  enrolWithRuns("web-01", 5, "/srv", true);
  testenv::clock() = *ParseRFC3339("2026-03-01T15:30:00Z");
  // The stamp is taken before the first ack. That ack changes the folder, so the same stamp is out
  // of date for the second call.
  auto stamp = FingerprintOf(receipts_);
  ASSERT_TRUE(ManageAt(receipts_, team_, "ack", "web-01", "ann", "", 5, &*stamp).ok());
  // A stale stamp writes nothing.
  auto before = testutil::readFile(receipts_ + "/fleet/manager.jsonl");
  EXPECT_TRUE(Is(ManageAt(receipts_, team_, "ack", "web-01", "bob", "", 9, &*stamp).error(), ErrFolderChanged()));
  EXPECT_EQ(testutil::readFile(receipts_ + "/fleet/manager.jsonl"), before);
  EXPECT_EQ(ManageAt(receipts_, team_, "retire", "web-01", "ann", "", 0, nullptr).error().what(),
            "only a revoke or an ack goes in the manager's file");
  // This ack is written later but speaks of 3 runs, fewer than ann's 5, so it does not replace
  // hers.
  ASSERT_TRUE(ManageAt(receipts_, team_, "ack", "web-01", "cy", "", 3, nullptr).ok());
  auto f = Read(receipts_, std::nullopt, at());
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(f->Machines[0].Acked);
  EXPECT_EQ(f->Machines[0].AckedBy, "ann") << "of equal or lower about the earlier line stays";
  // Lines with an empty target, another key, or edited are passed over silently.
  Team other = *TeamFromSeed(std::string(32, '\x09'), "x", testenv::fixedNow());
  // The other team borrows this team's id, so its line is not passed over as foreign. What gives
  // it away is that another key signed it.
  other.id = team_.id;
  ASSERT_TRUE(ManageAt(receipts_, other, "revoke", "web-01", "mallory", "", 0, nullptr).ok());
  ASSERT_TRUE(ManageAt(receipts_, team_, "revoke", "", "ann", "", 0, nullptr).ok());
  {
    std::string text = testutil::readFile(receipts_ + "/fleet/manager.jsonl");
    Lines ls = split(text);
    // The first line, ann's ack, becomes a correctly signed revoke, and then its author is changed
    // after signing. Had it been left as signed, it would have retired the machine.
    std::string edited = resign(ls[0], *team_.privateKey(), [](Line& x) { x.kind = "revoke"; });
    edited.replace(edited.find("\"by\":\"ann\""), 10, "\"by\":\"eve\"");
    ls.push_back(edited);
    dir_.write("r/fleet/manager.jsonl", joined(ls));
  }
  f = Read(receipts_, std::nullopt, at());
  // Three revokes now stand in the file, one with the wrong key, one without a target and one
  // altered, and none of them retires web-01.
  EXPECT_FALSE(f->Machines[0].Retired);
  // A sixth run ends the acknowledgement; a revoke retires; a run after it is flagged.
  testenv::clock() = *ParseRFC3339("2026-03-01T15:35:00Z");
  ASSERT_TRUE(Report(run("/srv")).ok());
  f = Read(receipts_, std::nullopt, at());
  // The ack spoke of 5 runs and the machine now has 6, so what was acknowledged is no longer the
  // whole story.
  EXPECT_FALSE(f->Machines[0].Acked);
  testenv::clock() = *ParseRFC3339("2026-03-01T15:40:00Z");
  ASSERT_TRUE(ManageAt(receipts_, team_, "revoke", "web-01", "ann", "", 0, nullptr).ok());
  f = Read(receipts_, std::nullopt, at());
  EXPECT_TRUE(f->Machines[0].Retired);
  // The sixth run at 15:35 came before the revoke at 15:40, so it does not count as a run after
  // retirement. A retired machine also drops out of Enrolled.
  EXPECT_FALSE(f->Machines[0].AfterDeath);
  EXPECT_EQ(f->Enrolled, 0);
  testenv::clock() = *ParseRFC3339("2026-03-01T15:45:00Z");
  // The revoke does not stop the machine from filing. The run at 15:45 is written as usual and
  // flagged when the fleet is read.
  ASSERT_TRUE(Report(run("/srv")).ok());
  f = Read(receipts_, std::nullopt, at());
  EXPECT_TRUE(f->Machines[0].AfterDeath);
}

TEST_F(ReadTest, InvitationsAndSingleUseTokens) {
  // Tokens: reusable t1, single-use t2, t3 made after the enrolments.
  Token t1{"111111111111", kSecret, false, *ParseRFC3339("2026-03-02T00:00:00Z"), *ParseRFC3339("2026-02-01T00:00:00Z"), ""};
  // t2 shares the secret and dates of t1, so being single-use is the difference that matters
  // between them.
  Token t2{"222222222222", kSecret, true, t1.expires, t1.made, ""};
  // t3 is made at 12:00, but machine e enrols with it at 10:30, before the token existed.
  Token t3{"333333333333", kSecret, false, t1.expires, *ParseRFC3339("2026-03-01T12:00:00Z"), ""};
  // ASSERT_TRUE in a lambda returns from the lambda alone, so the test goes on after a failed
  // enrolment. Removing the endpoint files gives the next machine an identity of its own.
  auto enrol = [&](const std::string& id, const Token& t, const char* when) {
    testenv::clock() = *ParseRFC3339(when);
    ASSERT_TRUE(Enroll(t.id + "." + t.secret, receipts_, id, Duration{0}, id).ok());
    for (const auto& p : EndpointPaths()) ::unlink(p.c_str());
  };
  enrol("a", t1, "2026-03-01T10:00:00Z");
  enrol("b", t1, "2026-03-01T10:05:00Z");
  enrol("c", t2, "2026-03-01T10:10:00Z");
  enrol("d", t2, "2026-03-01T10:20:00Z");
  enrol("e", t3, "2026-03-01T10:30:00Z");
  // This token is left out of the list given to Read, so machine f enrols with an id that the
  // reader cannot find.
  Token other{"999999999999", kSecret, false, {}, {}, ""};
  enrol("f", other, "2026-03-01T10:40:00Z");
  // Read after t1 expired: enrolments before the expiry still count.
  const Time read = *ParseRFC3339("2026-03-02T01:00:00Z");
  auto f = Read(receipts_, std::vector<Token>{t1, t2, t3}, read);
  ASSERT_TRUE(f.ok());
  std::map<std::string, bool> invited, reused;
  for (const auto& m : f->Machines) {
    EXPECT_TRUE(m.InviteKnown);
    invited[m.ID] = m.Invited;
    reused[m.ID] = m.TokenReused;
  }
  // a and b may share a reusable token. c and d share a single-use one, which spoils both, the
  // first user included. e enrolled before its token was made, and f's token is unknown.
  EXPECT_EQ(invited, (std::map<std::string, bool>{{"a", true}, {"b", true}, {"c", false}, {"d", false},
                                                   {"e", false}, {"f", false}}));
  // c and d used an issued token, the same single-use one: that, not a
  // missing token, is why neither counts as invited.
  EXPECT_EQ(reused, (std::map<std::string, bool>{{"a", false}, {"b", false}, {"c", true}, {"d", true},
                                                  {"e", false}, {"f", false}}));
  // An empty list is an answer, that nobody was invited, while no list at all means that it cannot
  // be told.
  f = Read(receipts_, std::vector<Token>{}, read);
  for (const auto& m : f->Machines) EXPECT_TRUE(m.InviteKnown && !m.Invited) << m.ID;
  f = Read(receipts_, std::nullopt, read);
  for (const auto& m : f->Machines) EXPECT_FALSE(m.InviteKnown) << m.ID;
}

// The machine ids sort differently from the expected order, so the test shows that urgency decides
// and not the name.
TEST_F(ReadTest, SameBytesAndUrgencyOrder) {
  auto file = [](const std::string& sha) {
    return Finding{"p", std::vector<std::string>{"exec"}, sha, "", "", "", "", 0, nullptr};
  };
  const std::string sha(64, 'c');
  struct M {
    const char* id;
    std::function<void(RunBody&)> fill;
  };
  std::vector<M> ms = {
      {"m1-quiet", [](RunBody&) {}},
      {"m2-gained", [&](RunBody& b) { b.gained = {file(sha)}; }},
      {"m3-denied", [&](RunBody& b) { b.denied = {file(sha)}; }},
      {"m4-retired", [&](RunBody& b) { b.setup = {file(sha)}; }},
      {"m5-setup", [&](RunBody& b) { b.setup = {file(sha)}; }},
  };
  for (const auto& m : ms) {
    // Every machine enrols and reports at 10:00, so age cannot influence the order.
    testenv::clock() = *ParseRFC3339("2026-03-01T10:00:00Z");
    ASSERT_TRUE(Enroll(kTokenID + "." + kSecret, receipts_, m.id, Duration{0}, m.id).ok());
    RunBody b = run("/srv");
    m.fill(b);
    ASSERT_TRUE(Report(b).ok());
    for (const auto& p : EndpointPaths()) ::unlink(p.c_str());
  }
  // The unreadable line makes this log a broken one, which lifts a machine with a quiet run above
  // one with unreviewed setup findings.
  dir_.write("r/fleet/m1-quiet.jsonl", testutil::readFile(logPath("m1-quiet")) + "garbage\n");
  ASSERT_TRUE(ManageAt(receipts_, team_, "revoke", "m4-retired", "ann", "", 0, nullptr).ok());
  auto f = Read(receipts_, std::nullopt, at());
  ASSERT_TRUE(f.ok());
  std::vector<std::string> order;
  for (const auto& m : f->Machines) order.push_back(m.ID);
  EXPECT_EQ(order, (std::vector<std::string>{"m3-denied", "m2-gained", "m1-quiet", "m5-setup", "m4-retired"}));
  // Four machines hold the same file, under gained, denied or setup, and each of these findings
  // must show 3, the retired machine's included.
  for (const auto& m : f->Machines)
    for (const auto* list : {&m.Gained, &m.Denied, &m.Setup})
      for (const auto& fi : *list) EXPECT_EQ(fi.sameBytes, 3) << m.ID;
  EXPECT_EQ(f->Enrolled, 4);
  EXPECT_EQ(f->Gained, 2);
  EXPECT_EQ(f->Reporting, 4);
}

// The same fixture under a second suite name, so the review tests can be selected on their own.
class ReviewRead : public ReadTest {};

// A review is stored per file hash and set of capabilities. It covers a finding when the hash
// matches and the finding's capabilities all lie within the reviewed ones.
TEST_F(ReviewRead, ReviewsCoverFindingsAndBadOnesFailTheRead) {
  const std::string sha(64, 'a');
  Finding both{"p", std::vector<std::string>{"fetch", "exec"}, sha, "", "", "", "", 0, nullptr};
  testenv::clock() = *ParseRFC3339("2026-03-01T10:00:00Z");
  ASSERT_TRUE(ReviewFinding(receipts_, team_, "cleared", "ann", "looked", both).ok());
  testenv::clock() = *ParseRFC3339("2026-03-01T11:00:00Z");
  Finding execOnly{"p", std::vector<std::string>{"exec"}, sha, "", "", "", "", 0, nullptr};
  ASSERT_TRUE(ReviewFinding(receipts_, team_, "confirmed", "bob", "bad", execOnly).ok());
  auto pub = *team_.Public().publicKey();
  auto revs = readReviews(receipts_ + "/fleet", team_.Public(), pub);
  ASSERT_TRUE(revs.ok()) << revs.error().what();
  ASSERT_EQ(revs->size(), 2u);
  // Both reviews cover a finding with exec alone, the first because exec is part of fetch and
  // exec. The one from 11:00 wins over the one from 10:00.
  EXPECT_EQ(reviewedFinding(*revs, execOnly)->verdict, "confirmed") << "the later one";
  // The later review covers exec but not fetch, so the earlier one still decides here.
  EXPECT_EQ(reviewedFinding(*revs, both)->verdict, "cleared");
  Finding url{"p", std::vector<std::string>{"exec", "url"}, sha, "", "", "", "", 0, nullptr};
  // url is in neither review, and covering just part of a finding is not enough.
  EXPECT_EQ(reviewedFinding(*revs, url), nullptr);
  Finding none{"p", std::nullopt, sha, "", "", "", "", 0, nullptr};
  // A finding whose capabilities are unknown cannot be matched, even though its hash is the
  // reviewed one.
  EXPECT_EQ(reviewedFinding(*revs, none), nullptr);

  // Refused reviews write nothing.
  for (Finding bad : {Finding{"p", std::vector<std::string>{"exec"}, "", "", "", "", "", 0, nullptr},
                      Finding{"p", std::vector<std::string>{"exec"}, std::string(64, 'A'), "", "", "", "", 0, nullptr},
                      Finding{"p", std::vector<std::string>{}, sha, "", "", "", "", 0, nullptr},
                      Finding{"p", std::vector<std::string>{"a,b"}, sha, "", "", "", "", 0, nullptr},
                      Finding{"p", std::vector<std::string>{"a", "a"}, sha, "", "", "", "", 0, nullptr}})
    EXPECT_EQ(ReviewFinding(receipts_, team_, "cleared", "ann", "n", bad).error().what(),
              "review needs an exact SHA-256, capabilities, cleared or confirmed, your name and a note");
  // One field is wrong in each row: the verdict, a blank name, a blank note. Blanks count as
  // empty.
  for (auto [verdict, by, note] : std::vector<std::tuple<const char*, const char*, const char*>>{
           {"ok", "ann", "n"}, {"cleared", " ", "n"}, {"cleared", "ann", "\t"}})
    EXPECT_FALSE(ReviewFinding(receipts_, team_, verdict, by, note, execOnly).ok());
  EXPECT_EQ(readReviews(receipts_ + "/fleet", team_.Public(), pub)->size(), 2u);

  const std::string dir = receipts_ + "/fleet/reviews/";
  // The name is derived from the hash and the capabilities, so this finds the file of bob's
  // review, the one with the note "bad".
  const std::string name = reviewFileName(reviewKey(sha, {"exec"}));
  const std::string good = testutil::readFile(dir + name);
  struct {
    const char* name;
    std::function<void()> damage;
    std::string error;
  } cases[] = {
      {"edited note", [&] {
         std::string t = good;
         t.replace(t.find("\"bad\""), 5, "\"ok!\"");
         dir_.write("r/fleet/reviews/" + name, t);
       },
       "fleet review " + name + " failed verification"},
      {"misnamed", [&] { dir_.write("r/fleet/reviews/0000.json", good); },
       "fleet review filename does not match its fingerprint"},
      {"over 1 MiB", [&] { dir_.write("r/fleet/reviews/0000.json", std::string((1 << 20) + 1, ' ')); },
       "invalid fleet review 0000.json"},
      {"a folder", [&] { ::mkdir((dir + "0000.json").c_str(), 0755); }, "invalid fleet review 0000.json"},
      {"a link", [&] { ::symlink((dir + name).c_str(), (dir + "0000.json").c_str()); },
       "invalid fleet review 0000.json"},
      {"not JSON", [&] { dir_.write("r/fleet/reviews/0000.json", "{"); }, "fleet review 0000.json failed verification"},
  };
  // Unlike a damaged log line, which is noted on its machine, or a bad manager line, which is
  // passed over, one bad review fails the whole read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    auto f = Read(receipts_, std::nullopt, at());
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().what(), c.error);
    // remove_all copes with a file, a folder or nothing at all, and removes a link without
    // touching its target. The good file is then rewritten, so the next case starts from an
    // undamaged folder.
    std::filesystem::remove_all(dir + "0000.json");
    dir_.write("r/fleet/reviews/" + name, good);
  }
  dir_.write("r/fleet/reviews/.review-abc123", "junk");
  EXPECT_TRUE(Read(receipts_, std::nullopt, at()).ok()) << "leftover temporary files are passed over";
  std::filesystem::remove_all(dir);
  // A missing reviews folder means no reviews and is not an error.
  EXPECT_TRUE(Read(receipts_, std::nullopt, at())->reviews.empty());
}

}  // namespace
}  // namespace ravo::fleet
