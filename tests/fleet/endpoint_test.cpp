// Identity, enrolment, signed lines byte for byte, receipts and their lock.
#include <sys/stat.h>

#include <signal.h>
#include <sys/wait.h>

#include <functional>
#include <thread>

#include "fleet/crypto.h"
#include "fleet/endpoint.h"
#include "fleet/line.h"
#include "fleet/machine.h"
#include "fleet/read.h"
#include "fleet/review.h"
#include "fleet/team.h"
#include "fleettest.h"
#include "util/hash.h"
#include "util/json.h"
#include "util/jsonparse.h"

namespace ravo::fleet {
namespace {

const std::string kTokenID = "a1b2c3d4e5f6";
// The token is the ID, a dot and this text. URL-safe Base64 has no dot, so the split is
// unambiguous.
const std::string kSecret = B64RawURL(std::string(32, 's'));

class EndpointTest : public testenv::FleetTest {
 protected:
  // Enroll makes a fresh key, so the key source is replaced by a repeatable one. Without it, and
  // without the fixed clock and team seed, the golden signatures would change from run to run.
  void SetUp() override {
    FleetTest::SetUp();
    testenv::setClock("2026-03-01T10:00:00.123456789Z");
    testing::SetNewKey(testenv::countedKey);
    team_ = *TeamFromSeed(std::string(32, '\x01'), "Ops", testenv::fixedNow());
    receipts_ = path("r");
    ASSERT_TRUE(PublishTeam(receipts_, team_).ok());
  }
  // Reads the file afresh on each call, so a call after Report sees the new line.
  std::string log(const std::string& id) { return testutil::readFile(receipts_ + "/fleet/" + id + ".jsonl"); }
  std::string token() const { return kTokenID + "." + kSecret; }

  Team team_;
  // The folder that contains fleet/, as a user would pass it, not the fleet folder itself.
  std::string receipts_;
};

// Splits text in which each line ends with a newline, and drops the newlines: "a\nb\n" gives "a"
// and "b", and empty text gives nothing.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Rebuilds the signed bytes from the decoded record and not from the text, so it passes for any
// layout that decodes to the same record. Text that does not decode gives false.
bool verifies(const std::string& text, const std::string& pubB64) {
  auto l = DecodeLine(text);
  return l.ok() && verify(*UnB64Std(pubB64), l->signable(), l->sig);
}

// A run chosen to strain the encoder: characters that need escapes, a byte that is not UTF-8, and
// powers in their three states of filled list, null and empty list.
RunBody sampleRun() {
  RunBody b;
  b.coverage = ScanCoverage{"full", true, 1, 2, 3};
  // The 19 counts the bytes up to the end of the three-byte U+2028. "\xff" stands apart from "end"
  // because the compiler would otherwise read the e as a further hex digit.
  b.watched = std::string("/srv/a<b>&\"q\"\\\t\x01\xe2\x80\xa8", 19) + "\xff" + "end";
  b.verdict = "gained";
  b.files = 42;
  Finding withPowers{"bin/tool", std::vector<std::string>{"exec", "fetch"}, std::string(64, 'a'), "App 1.0",
                     "/opt/app", "bundle", "helper", 0, nullptr};
  // No value and an empty list are different records: this one is written as "powers":null, the
  // next as "powers":[]. The empty strings are left out of the line altogether.
  Finding nullPowers{"lib/x.so", std::nullopt, "", "", "", "", "", 0, nullptr};
  Finding emptyPowers{"lib/y.so", std::vector<std::string>{}, "", "", "", "", "", 0, nullptr};
  b.gained = {withPowers, nullPowers};
  b.setup = {emptyPowers};
  b.tool = "0123456789abcdef";
  b.exit = 1;
  return b;
}

TEST_F(EndpointTest, GoldenLines) {
  auto ep = Enroll(token(), receipts_, " web <01> ", Duration{0}, "web-01");
  ASSERT_TRUE(ep.ok()) << ep.error().what();
  testenv::clock() = *ParseRFC3339("2026-03-01T11:00:00Z");
  ASSERT_TRUE(Report(sampleRun()).ok());
  auto got = lines(log("web-01"));
  ASSERT_EQ(got.size(), 2u);
  // Checked on its own before the whole line, so that a wrong join proof is told apart from a
  // change in the encoding.
  EXPECT_EQ(DecodeLine(got[0])->join, joinProof(kTokenID, kSecret, "web-01", ep->pub));
  // The signature covers the encoded bytes, so a change in member order, escaping or number format
  // breaks both the text and the signatures already written to logs.
  EXPECT_EQ(got[0], R"({"format":"ravo-fleet","format_version":1,"kind":"enroll","team":"34750f98bd59fcfc","id":"web-01","name":"web \u003c01\u003e","seq":1,"when":"2026-03-01T10:00:00.123456789Z","key":"25lf4lFp0UHKubu6krqgH58uHs599MsqwFGQ83/MH50=","join":"a1b2c3d4e5f6:k/mCyRUrzrlWkK7/6Bg7cxP0McyH+xa7/qulJrxh4bA","every":"24h0m0s","sig":"3C37mOFGlO6FqMk9NJiNzj01WK1gczjCjngkeDl+HIxrsyTrIGfBQUXRJNH5F5DOQQIusjoEYdPdfHcdfDSHDA=="})");
  EXPECT_EQ(got[1], R"({"format":"ravo-fleet","format_version":1,"kind":"run","team":"34750f98bd59fcfc","id":"web-01","name":"web \u003c01\u003e","seq":2,"when":"2026-03-01T11:00:00Z","every":"24h0m0s","run":{"coverage":{"basis":"full","complete":true,"opaque":1,"unread":2,"partial":3},"watched":"/srv/a\u003cb\u003e\u0026\"q\"\\\t\u0001\u2028)" "\xef\xbf\xbd" R"(end","verdict":"gained","files":42,"gained":[{"path":"bin/tool","powers":["exec","fetch"],"sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","app":"App 1.0","app_path":"/opt/app","app_kind":"bundle","part":"helper"},{"path":"lib/x.so","powers":null}],"setup":[{"path":"lib/y.so","powers":[]}],"tool":"0123456789abcdef","exit":1},"prev":"3C37mOFGlO6FqMk9NJiNzj01WK1gczjCjngkeDl+HIxrsyTrIGfBQUXRJNH5F5DOQQIusjoEYdPdfHcdfDSHDA==","sig":"rphNSbhtE1PTXhrsWqC/KmIgaPMjQP1nI7glx4Z/BoN9+StEaQpK95OwWD0RUqhLtBi4G6j5a4KOgx6LR5RzBA=="})");

  testenv::clock() = *ParseRFC3339("2026-03-02T08:30:00.5Z");
  // Spaces around the name and note are trimmed. The revoke below passes 0 and an empty note, and
  // its line has neither "about" nor "note".
  ASSERT_TRUE(ManageAt(receipts_, team_, "ack", "web-01", " ann ", " seen <it> ", 1, nullptr).ok());
  ASSERT_TRUE(ManageAt(receipts_, team_, "revoke", "web-01", "ann", "", 0, nullptr).ok());
  auto mgr = lines(testutil::readFile(receipts_ + "/fleet/manager.jsonl"));
  ASSERT_EQ(mgr.size(), 2u);
  EXPECT_EQ(mgr[0], R"({"format":"ravo-fleet","format_version":1,"kind":"ack","team":"34750f98bd59fcfc","id":"34750f98bd59fcfc","seq":0,"when":"2026-03-02T08:30:00.5Z","target":"web-01","about":1,"by":"ann","note":"seen \u003cit\u003e","sig":"YU9+QSIx34D8+i7VNzuSFGzqre3B4Uvci7tTPSivwy3QFbKnM6UY3VQq/fsU/TS5hSYYi64CDcrmeUbATeIpAg=="})");
  EXPECT_EQ(mgr[1], R"({"format":"ravo-fleet","format_version":1,"kind":"revoke","team":"34750f98bd59fcfc","id":"34750f98bd59fcfc","seq":0,"when":"2026-03-02T08:30:00.5Z","target":"web-01","by":"ann","sig":"BL4qi8fubTNtY4J18utMky1sT4Pl+D7z/fq5D7FLdOIX0DcOaPar+ZnBTTU1jqyBZCKWHoWbiCISoTeWzomNDA=="})");

  // The powers are given out of order on purpose. The file name is the hash of the digest, a bar
  // and the sorted powers, so the same finding leads to the same review whatever order a scan
  // lists them in.
  Finding f{"bin/tool", std::vector<std::string>{"fetch", "exec"}, std::string(64, 'a'), "", "", "", "", 0, nullptr};
  ASSERT_TRUE(ReviewFinding(receipts_, team_, "cleared", "ann", "vendor build & signed", f).ok());
  const std::string name = Sha256Hex(std::string(64, 'a') + "|exec,fetch") + ".json";
  EXPECT_EQ(testutil::readFile(receipts_ + "/fleet/reviews/" + name), R"({
  "format": "ravo-review-1",
  "team": "34750f98bd59fcfc",
  "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
  "powers": [
    "exec",
    "fetch"
  ],
  "verdict": "cleared",
  "by": "ann",
  "note": "vendor build \u0026 signed",
  "when": "2026-03-02T08:30:00.5Z",
  "sig": "sPwWB+gonOUEcaylDay60SVZLCl6+exyy8OzY98twdaGEK3o+UWR4/6a1lfUPYF4S9eS8JMR/vUB3Ku5rnAzCw=="
}
)");

  // Machine lines verify under the machine's own key, manager lines under the team's key.
  for (const auto& l : got) EXPECT_TRUE(verifies(l, ep->pub)) << l;
  for (const auto& l : mgr) EXPECT_TRUE(verifies(l, team_.pub)) << l;
}

// Rewrites a JSON object's members in reverse order with spaces, as another
// writer might.
std::string reordered(const std::string& line, const std::string& extra) {
  auto v = json::Parse(line);
  std::string out = "{ " + extra;
  // The extra text goes in front of the members, so it must bring its own trailing comma.
  const auto& ms = v->members();
  // Tests before it decrements, so the unsigned index runs from size - 1 down to 0 in the body
  // without wrapping below zero.
  for (size_t i = ms.size(); i-- > 0;) {
    json::Writer w(0);
    w.Key(ms[i].first);
    out += w.str();
    // Values are re-encoded compactly: the reader sees the same record.
    json::Writer vw(0);
    // Held in a std::function so that it can call itself for nested arrays and objects. Nested
    // members keep their order; only the top level is reversed.
    std::function<void(const json::Value&)> put = [&](const json::Value& x) {
      switch (x.kind()) {
        case json::Value::Kind::Null: vw.Null(); break;
        case json::Value::Kind::Bool: vw.Bool(x.boolean()); break;
        case json::Value::Kind::Int: case json::Value::Kind::Uint: { int64_t n = 0; x.toInt64(&n); vw.Int(n); break; }
        case json::Value::Kind::Double: vw.Raw("0"); break;
        case json::Value::Kind::String: vw.String(x.str()); break;
        case json::Value::Kind::Array: vw.BeginArray(); for (const auto& it : x.items()) put(it); vw.EndArray(); break;
        case json::Value::Kind::Object:
          vw.BeginObject();
          for (const auto& [k, m] : x.members()) { vw.Key(k); put(m); }
          vw.EndObject();
          break;
      }
    };
    put(ms[i].second);
    // The member at index 0 is written last and gets no comma.
    out += " " + vw.str() + (i > 0 ? " ,\n " : " ");
  }
  return out + "}";
}

TEST_F(EndpointTest, SignaturesHoldOverTheRecordNotItsText) {
  auto ep = Enroll(token(), receipts_, "w", Duration{0}, "web-01");
  ASSERT_TRUE(ep.ok());
  ASSERT_TRUE(Report(sampleRun()).ok());
  const std::string line = lines(log("web-01"))[1];
  const Line l = *DecodeLine(line);
  // The written line and the signed bytes differ only in the value of sig.
  std::string signedBytes = l.signable();
  std::string expect = line;
  // Signing happens with sig present but empty, so blanking its value in the written line must
  // give exactly the signed bytes.
  expect.replace(expect.find(l.sig), l.sig.size(), "");
  EXPECT_EQ(signedBytes, expect);
  EXPECT_EQ(EncodeLine(l), line) << "decoding and encoding gives the same bytes";

  EXPECT_TRUE(verifies(reordered(line, ""), ep->pub));
  // Unknown members are ignored, and an empty target or a zero about equals an absent one, so none
  // of the three alters the record.
  EXPECT_TRUE(verifies(reordered(line, "\"unknown\": [1, {}], \"target\": \"\", \"about\": 0,"), ep->pub));
  // Each edit changes the meaning of the record by as little as possible, such as null to an empty
  // list or one digit less in the time, and must break the signature.
  for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"\"files\":42", "\"files\":43"}, {"\"powers\":null", "\"powers\":[]"}, {"\"seq\":2", "\"seq\":3"},
           {"10:00:00.123456789Z", "10:00:00.12345678Z"}, {"\"exit\":1}", "\"exit\":1,\"denied\":[{\"path\":\"x\",\"powers\":null}]}"}}) {
    std::string t = line;
    // The text to replace must occur in the line: replace throws when find returns npos.
    t.replace(t.find(from), from.size(), to);
    EXPECT_FALSE(verifies(t, ep->pub)) << to;
  }

  // The skip comes last so that the checks above still run on a machine without openssl.
  if (!testenv::have("openssl")) GTEST_SKIP() << "openssl is not installed";
  dir_.write("pub.der", testenv::unhex("302a300506032b6570032100") + *UnB64Std(ep->pub));
  dir_.write("msg", signedBytes);
  dir_.write("sig", *UnB64Std(l.sig));
  EXPECT_EQ(testenv::sh("openssl pkeyutl -verify -rawin -pubin -keyform DER -inkey " + path("pub.der") + " -in " +
                        path("msg") + " -sigfile " + path("sig") + " >/dev/null 2>&1"),
            0);
}

TEST_F(EndpointTest, EnrollRepeatsNewFoldersAndRefusals) {
  // The ID is trimmed, and an empty name is filled in.
  auto first = Enroll(token(), receipts_, "", Duration{0}, " web-01 ");
  ASSERT_TRUE(first.ok()) << first.error().what();
  EXPECT_EQ(first->every.ns, 24 * kHour);
  EXPECT_EQ(first->seq, 1);
  EXPECT_FALSE(first->name.empty());
  struct stat st {};
  // The identity may be in the machine folder or in the home folder. The second stat runs only if
  // the first fails, so st describes the file that was found.
  ASSERT_EQ(::stat(path("machine/endpoint.json").c_str(), &st) == 0 ? 0 : ::stat((home_ + "/.ravo/endpoint.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The trailing slash still means the same folder, so this counts as a repeat: key and log stay,
  // while the name and interval in the stored identity change.
  auto again = Enroll(token(), receipts_ + "/", "renamed", Duration{6 * kHour}, "web-01");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(lines(log("web-01")).size(), 1u) << "a repeat writes no line";
  EXPECT_EQ(again->pub, first->pub);
  EXPECT_EQ(again->name, "renamed");
  EXPECT_EQ(again->every.ns, 6 * kHour);
  EXPECT_EQ(LoadEndpoint()->name, "renamed");

  // Another folder is another log: a new key and an enrolment at seq 1 there.
  const std::string other = path("r2");
  ASSERT_TRUE(PublishTeam(other, team_).ok());
  auto moved = Enroll(token(), other, "w", Duration{0}, "web-01");
  ASSERT_TRUE(moved.ok());
  EXPECT_NE(moved->pub, first->pub);
  EXPECT_EQ(moved->seq, 1);
  EXPECT_EQ(lines(testutil::readFile(other + "/fleet/web-01.jsonl")).size(), 1u);

  // Each row has one fault, and the exact message is compared. The ID of 65 letters is one over
  // the limit.
  struct {
    std::string token, folder, id, error;
  } bad[] = {
      {"nodot", receipts_, "", "that join token is not in the right shape"},
      {token(), "  ", "", "no folder to write receipts into. Pass --to"},
      {token(), path("empty"), "", path("empty") + "/fleet holds no fleet. Run 'ravo team init' and point it here"},
      {token(), receipts_, "../up", "a machine id holds up to 64 letters, digits, '.', '_' or '-', not first '.'"},
      {token(), receipts_, ".hidden", "a machine id holds up to 64 letters, digits, '.', '_' or '-', not first '.'"},
      {token(), receipts_, std::string(65, 'a'), "a machine id holds up to 64 letters, digits, '.', '_' or '-', not first '.'"},
  };
  for (const auto& b : bad) EXPECT_EQ(Enroll(b.token, b.folder, "", Duration{0}, b.id).error().what(), b.error);

  // A damaged identity is never replaced.
  for (const auto& p : EndpointPaths()) ::unlink(p.c_str());
  // Both identity files were removed first, so that a good copy in the other place cannot be
  // loaded instead of this one.
  dir_.write("home/.ravo/endpoint.json", "not json");
  auto damaged = Enroll(token(), receipts_, "", Duration{0}, "web-09");
  ASSERT_FALSE(damaged.ok());
  // Only the start is compared, as the parser's own reason follows it.
  EXPECT_EQ(damaged.error().what().rfind(home_ + "/.ravo/endpoint.json is not readable: ", 0), 0u);
  EXPECT_EQ(testutil::readFile(home_ + "/.ravo/endpoint.json"), "not json");
  EXPECT_FALSE(testenv::exists(receipts_ + "/fleet/web-09.jsonl"));
}

TEST_F(EndpointTest, ReportsChainAndWaitForTheReceiptLock) {
  // Nothing has enrolled yet, so there is no identity to sign with.
  EXPECT_TRUE(Is(Report(sampleRun()).error(), ErrNotEnrolled()));
  // The machine folder cannot be made: the identity lands in the home folder.
  dir_.write("machine", "a file, not a folder");
  ASSERT_TRUE(Enroll(token(), receipts_, "w", Duration{0}, "web-01").ok());
  ASSERT_TRUE(testenv::exists(home_ + "/.ravo/endpoint.json"));
  ASSERT_TRUE(Report(sampleRun()).ok());
  ASSERT_TRUE(Report(sampleRun()).ok());
  auto ls = lines(log("web-01"));
  ASSERT_EQ(ls.size(), 3u);
  // The chain: each receipt carries the signature of the one before, so a dropped or swapped line
  // shows. The stored identity moves on to the same seq.
  EXPECT_EQ(DecodeLine(ls[2])->prev, DecodeLine(ls[1])->sig);
  EXPECT_EQ(DecodeLine(ls[2])->seq, 3);
  EXPECT_EQ(LoadEndpoint()->seq, 3);
  EXPECT_TRUE(testenv::exists(home_ + "/.ravo/receipt-lock/lock")) << "the lock lies beside the identity";

  // Another process holds the lock: the receipt waits, then gives up.
  auto held = store::Hold(home_ + "/.ravo/receipt-lock");
  ASSERT_TRUE(held.release.holds());
  // The child is a separate process, so its result has to come back as text through a pipe.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    Status st = Report(sampleRun());
    std::string msg = st ? "ok" : st.error().what();
    (void)!::write(fds[1], msg.data(), msg.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  ::usleep(500000);
  // Released after half a second, while the child is still waiting in Report.
  held.release();
  // The lock was let go within the wait, so the child's receipt goes through.
  char buf[256];
  // Blocks until the child writes or exits. The parent closed its own write end above; otherwise a
  // child that died silently would leave this read waiting for ever.
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "ok");
  // The enrolment, two receipts from the parent and one from the child.
  EXPECT_EQ(lines(log("web-01")).size(), 4u);
}

TEST_F(EndpointTest, AReceiptLockHeldTooLongFails) {
  ASSERT_TRUE(Enroll(token(), receipts_, "w", Duration{0}, "web-01").ok());
  // Takes whichever identity file exists, because the lock folder lies beside it and a lock in the
  // other place would block nobody.
  std::string dir = EndpointPaths().size() && testenv::exists(EndpointPaths()[0]) ? EndpointPaths()[0] : EndpointPaths()[1];
  dir = dir.substr(0, dir.rfind('/')) + "/receipt-lock";
  pid_t pid = ::fork();
  if (pid == 0) {
    // Held for 7 seconds, longer than Report is willing to wait. The kill below spares the test
    // the rest of that time.
    auto held = store::Hold(dir);
    ::sleep(7);
    ::_exit(held.release.holds() ? 0 : 1);
  }
  ::usleep(300000);
  Status st = Report(sampleRun());
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().what(), "another fleet receipt is being written");
  // Only the enrolment line is there: a receipt that could not get the lock writes nothing.
  EXPECT_EQ(lines(log("web-01")).size(), 1u);
}

}  // namespace
}  // namespace ravo::fleet
