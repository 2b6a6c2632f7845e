// The journald witness end to end: in a private mount namespace, stand-in
// scripts are bound over /usr/bin/logger and /usr/bin/journalctl; the shipped
// code runs them by their real paths. The stand-in logger keeps each line with
// the uid that sent it, as the journal does, and the stand-in journalctl gives
// them back as the journal's JSON export.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "store/testenv.h"
#include "witness/syslog.h"
#include "witness/witness.h"

namespace ravo::witness {
namespace {

using namespace store::testenv;
using namespace std::chrono_literals;

const std::string kSealA(64, 'a'), kSealB(64, 'b'), kSealF(64, 'f');

bool bindOver(const std::string& from, const std::string& to) {
  return mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

TEST(Journal, ReceiptsRoundTripAndOtherUsersAreIgnored) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace and a test user";
  if (!CanRun(kLoggerPath) || !CanRun(kJournalctlPath)) GTEST_SKIP() << "logger or journalctl is not installed";
  auto user = testUser();
  ASSERT_TRUE(user);
  Dir d;
  chmod(d.path().c_str(), 0755);
  std::string journal = d.path("journal.jsonl"), calls = d.path("calls");
  d.write("journal.jsonl", "");
  d.write("calls", "");
  chmod(journal.c_str(), 0666);
  chmod(calls.c_str(), 0666);
  d.write("logger",
          "#!/bin/sh\n"
          "echo \"logger $*\" >> " + calls + "\n"
          "[ \"$1\" = -t ] || exit 1\n"
          "printf '{\"_UID\":\"%s\",\"SYSLOG_IDENTIFIER\":\"%s\",\"MESSAGE\":\"%s\"}\\n' \"$(id -u)\" \"$2\" \"$3\" >> " +
              journal + "\n");
  d.write("journalctl", "#!/bin/sh\necho \"journalctl $*\" >> " + calls + "\ncat " + journal + "\n");
  chmod(d.path("logger").c_str(), 0755);
  chmod(d.path("journalctl").c_str(), 0755);

  auto got = inChild([&]() -> std::string {
    if (unshare(CLONE_NEWNS) != 0) return "skip: unshare";
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "skip: private mounts";
    if (!bindOver(d.path("logger"), kLoggerPath) || !bindOver(d.path("journalctl"), kJournalctlPath))
      return "skip: bind";
    if (!Record("0badf00d", 1, kSealA, "", 0) || !Record("0badf00d", 2, kSealB, "", 3)) return "record failed";
    // Another local account forges receipts for the same target: a higher
    // height, and enough lines to lift any count bound.
    auto forged = inChild([&]() -> std::string {
      if (!dropTo(*user)) return "drop failed";
      for (int h : {3, 4, 9}) {
        if (!Record("0badf00d", h, kSealF, "", 0)) return "forged record failed";
      }
      return "ok";
    });
    if (forged != "ok") return "forger: " + forged.value_or("crashed");
    Receipt r = Newest("0badf00d", 24h * 14);
    return std::to_string(r.Found) + " " + std::to_string(r.Height) + " " + r.Seal + " " + std::to_string(r.Count);
  });
  ASSERT_TRUE(got);
  if (got->rfind("skip: ", 0) == 0) GTEST_SKIP() << *got;
  EXPECT_EQ(*got, "1 2 " + kSealB + " 3");
  std::string log = readFile(calls);
  EXPECT_NE(log.find("logger -t ravo RAVO-WITNESS t=0badf00d h=1 id=" + kSealA + " b=\n"), std::string::npos) << log;
  EXPECT_NE(log.find("journalctl --no-pager --quiet --output=json --identifier=ravo --since=@"), std::string::npos)
      << log;
  EXPECT_NE(log.find(" _UID=0\n"), std::string::npos) << log;  // root's run asks for root's lines only
  // The forged lines did reach the journal; they were refused when read.
  EXPECT_NE(readFile(journal).find("\"_UID\":\"" + std::to_string(user->uid) + "\""), std::string::npos);
}

}  // namespace
}  // namespace ravo::witness
