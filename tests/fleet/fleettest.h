// Shared helpers of the fleet tests: a private home and machine folder per
// test, a fixed clock and fixed keys, hex, and running peer programs.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "fleet/crypto.h"
#include "fleet/endpoint.h"
#include "fleet/fleet.h"
#include "store/record.h"
#include "testutil/tempdir.h"
#include "util/timefmt.h"

namespace ravo::fleet::testenv {

inline std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// The clock of the fleet writers, set by a test.
inline Time& clock() {
  static Time t;
  return t;
}
inline Time fixedNow() { return clock(); }
inline void setClock(std::string_view rfc3339) {
  clock() = *ParseRFC3339(rfc3339);
  testing::SetNow(fixedNow);
}

// Machine keys from a counter: the n-th key Enroll makes has seed n repeated.
inline int& keyCounter() {
  static int n = 0;
  return n;
}
inline Result<KeyPair> countedKey() {
  ++keyCounter();
  return KeyFromSeed(std::string(32, static_cast<char>(0x40 + keyCounter())));
}

// A home folder and a machine folder of the test's own; the clock and keys
// restored afterwards.
class FleetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path("home");
    ::mkdir(home_.c_str(), 0700);
    store::testing::SetHomeDir(&home_);
    store::testing::SetMachineDir(dir_.path("machine"));
    keyCounter() = 0;
  }
  void TearDown() override {
    store::testing::SetHomeDir(nullptr);
    store::testing::SetMachineDir("");
    testing::SetNow(nullptr);
    testing::SetNewKey(nullptr);
    testing::SetLockTimings(0, 0, 0);
  }
  std::string path(const std::string& rel) const { return dir_.path(rel); }

  testutil::TempDir dir_;
  std::string home_;
};

// Runs a shell command line of the test (peers only); its exit status.
inline bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

inline int sh(const std::string& cmd) { return std::system(cmd.c_str()); }
inline bool have(const std::string& tool) { return sh("command -v " + tool + " >/dev/null 2>&1") == 0; }

}  // namespace ravo::fleet::testenv
