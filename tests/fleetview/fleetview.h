// Shared pieces of the fleet view tests: a receipts folder with a published
// team of a fixed key, machine logs written line by line with fixed machine
// keys and chosen times (relative to now, since `ravo fleet` reads at the
// real time), and running the ravo executable without colour.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fleet/crypto.h"
#include "fleet/endpoint.h"
#include "fleet/line.h"
#include "fleet/team.h"
#include "testutil/run.h"
#include "testutil/tempdir.h"
#include "util/timefmt.h"

namespace ravo::fleetview {

constexpr int64_t kSec = 1000000000LL;
constexpr int64_t kMin = 60 * kSec;
constexpr int64_t kHr = 60 * kMin;
constexpr int64_t kDay = 24 * kHr;

inline Time ago(int64_t ns) { return Time::FromUnixNanos(Time::Now().UnixNanos() - ns); }

using Ran = testutil::ChildOutput;

// Runs ravo with args, NO_COLOR set and TERM dumb, standard input empty.
inline Ran ravo(const std::vector<std::string>& args) {
  testutil::RunOptions o;
  o.env = {"PATH=/usr/bin:/bin", "TERM=dumb", "NO_COLOR=1", "TZ=UTC"};
  if (const char* h = std::getenv("HOME")) o.env.push_back(std::string("HOME=") + h);
  return testutil::RunRavo(args, o);
}

// A receipts folder whose fleet folder holds a published team "Ops".
class SignedFleet {
 public:
  explicit SignedFleet(std::string receipts) : receipts_(std::move(receipts)) {
    team_ = *fleet::TeamFromSeed(std::string(32, '\x01'), "Ops", Time::Now());
    EXPECT_TRUE(fleet::PublishTeam(receipts_, team_).ok());
  }

  // A machine with a key of its own seed; its log is written by the calls
  // below, in the order made.
  fleet::Endpoint machine(const std::string& id, const std::string& name, int64_t every = 0) {
    fleet::KeyPair kp = *fleet::KeyFromSeed(std::string(32, static_cast<char>(0x40 + ++keys_)));
    fleet::Endpoint ep;
    ep.team = team_.id;
    ep.id = id;
    ep.name = name;
    ep.pub = fleet::B64Std(kp.pub);
    ep.priv = fleet::B64Std(kp.priv);
    ep.dest = receipts_;
    ep.every = fleet::Duration{every > 0 ? every : 24 * kHr};
    return ep;
  }
  void enrol(fleet::Endpoint& ep, const Time& when) {
    fleet::Line l;
    l.kind = "enroll";
    l.name = ep.name;
    l.when = when;
    l.key = ep.pub;
    l.join = "a1b2c3d4e5f6:proof";
    l.every = ep.every;
    ASSERT_TRUE(fleet::appendSigned(ep, l).ok());
  }
  void run(fleet::Endpoint& ep, const Time& when, const fleet::RunBody& body) {
    fleet::Line l;
    l.kind = "run";
    l.when = when;
    l.run = body;
    ASSERT_TRUE(fleet::appendSigned(ep, l).ok());
  }
  // Enrolled at enrolled, then one quiet run of watched at each time.
  fleet::Endpoint quietMachine(const std::string& id, const std::string& name, const Time& enrolled,
                               const std::vector<Time>& runs, const std::string& watched = "/srv") {
    fleet::Endpoint ep = machine(id, name);
    enrol(ep, enrolled);
    for (const auto& t : runs) run(ep, t, body(watched));
    return ep;
  }
  static fleet::RunBody body(const std::string& watched, const std::string& verdict = "quiet") {
    fleet::RunBody b;
    b.coverage = fleet::ScanCoverage{"", true, 0, 0, 0};
    b.watched = watched;
    b.verdict = verdict;
    b.files = 10;
    b.tool = "0123456789abcdef";
    return b;
  }

  const std::string& receipts() const { return receipts_; }
  const fleet::Team& team() const { return team_; }

 private:
  std::string receipts_;
  fleet::Team team_;
  int keys_ = 0;
};

}  // namespace ravo::fleetview
