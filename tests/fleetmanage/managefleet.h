// A managed fleet made in the test, with fixed keys and a fixed clock: the
// manager's team key in a private home, a shared receipts folder, an issued
// join token, and machines enrolled with the runs a test gives them.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fleet/crypto.h"
#include "fleet/endpoint.h"
#include "fleet/fleettest.h"
#include "fleet/line.h"
#include "fleet/read.h"
#include "fleet/team.h"
#include "testutil/tempdir.h"

namespace ravo::fleet::testenv {

inline const std::string kTokenID = "a1b2c3d4e5f6";
inline const std::string kSecret = B64RawURL(std::string(32, 's'));
inline const std::string kSha(64, 'c');

inline RunBody quietRun() {
  RunBody b;
  b.watched = "/srv";
  b.verdict = "quiet";
  b.files = 3;
  b.tool = "tool";
  return b;
}

inline RunBody gainedRun(const std::string& sha = kSha) {
  RunBody b = quietRun();
  b.verdict = "gained";
  b.exit = 1;
  b.gained = {Finding{"/opt/app/bin/tool", std::vector<std::string>{"exec", "fetch"}, sha, "", "", "", "", 0, nullptr}};
  return b;
}

inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

class ManagedFleet : public FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    testing::SetNewKey(countedKey);
    setClock("2026-03-01T10:00:00Z");
    team_ = *TeamFromSeed(std::string(32, '\x01'), "Ops", fixedNow());
    ASSERT_TRUE(SaveTeam(team_).ok());
    receipts_ = path("r");
    ASSERT_TRUE(PublishTeam(receipts_, team_).ok());
    ASSERT_TRUE(SaveTokens(std::vector<Token>{Token{kTokenID, kSecret, false, *ParseRFC3339("2026-04-01T00:00:00Z"),
                                                    *ParseRFC3339("2026-02-01T00:00:00Z"), ""}})
                    .ok());
  }

  // Enrols a machine at 10:00 and files its runs an hour apart; the clock
  // then stands at 14:00, inside every machine's window.
  void enrol(const std::string& id, const std::string& name, const std::vector<RunBody>& runs) {
    clock() = *ParseRFC3339("2026-03-01T10:00:00Z");
    auto ep = Enroll(kTokenID + "." + kSecret, receipts_, name, Duration{0}, id);
    ASSERT_TRUE(ep.ok()) << ep.error().what();
    for (const auto& r : runs) {
      clock() = Time::FromUnixNanos(clock().UnixNanos() + kHour);
      ASSERT_TRUE(Report(r).ok());
    }
    for (const auto& p : EndpointPaths()) ::unlink(p.c_str());
    clock() = *ParseRFC3339("2026-03-01T14:00:00Z");
  }

  // Three machines that gained the same file (the third with a 30-byte
  // name), a quiet one, and a fresh one whose name holds an escape byte.
  void standardFleet() {
    enrol("db-01", "db-01", {quietRun()});
    enrol("fresh", "esc\x1bnew", {});
    enrol("web-01", "web-01", {quietRun(), gainedRun()});
    enrol("web-02", "web-02", {quietRun(), gainedRun()});
    enrol("web-03", "build-runner-with-a-long-name1", {quietRun(), gainedRun()});
  }

  std::string managerFile() const { return receipts_ + "/fleet/manager.jsonl"; }
  std::vector<Line> managerLines() const {
    std::vector<Line> out;
    if (!exists(managerFile())) return out;
    for (const auto& text : splitLines(testutil::readFile(managerFile()))) {
      auto l = DecodeLine(text);
      EXPECT_TRUE(l.ok()) << text;
      if (l) out.push_back(*l);
    }
    return out;
  }
  Fleet readFleet() const {
    auto f = Read(receipts_, std::nullopt, fixedNow());
    EXPECT_TRUE(f.ok()) << f.error().what();
    return f ? *f : Fleet{};
  }
  static const Machine* machine(const Fleet& f, const std::string& id) {
    for (const auto& m : f.Machines)
      if (m.ID == id) return &m;
    return nullptr;
  }

  Team team_;
  std::string receipts_;
};

}  // namespace ravo::fleet::testenv
