// A run killed at any step of recording never breaks the record: the next
// runs settle what it left and chain their receipts from the last listed run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "cmd/harness.h"

namespace ravo::cmdtest {
namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

constexpr const char* kStrace = "/usr/bin/strace";

// Kills the run at the n-th call of syscall; false once the run got past
// every such call (it then finished on its own).
bool killedAt(const std::string& target, const std::string& syscall, int n) {
  cmdtest::Run r = ravoUnder({kStrace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + syscall,
              "-e", "inject=" + syscall + ":signal=SIGKILL:when=" + std::to_string(n)}, {target});
  return r.code == 128 + 9;
}

// The n-th rename or remove of a recording run: the pending note, the run
// file, its seal, history.json, the last answer and the anchor are renamed
// into place in that order; the removes are the write probes and the note.
struct KillPoint {
  std::string syscall;
  int n;
};

void PrintTo(const KillPoint& k, std::ostream* os) { *os << k.syscall << " #" << k.n; }

class Interrupted : public ::testing::TestWithParam<KillPoint> {};

TEST_P(Interrupted, TheNextRunsSettleItAndTheRecordStaysSound) {
  if (::access(kStrace, X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  const KillPoint& k = GetParam();
  TempDir tmp;
  const std::string target = tmp.path() + "/t";
  tmp.write("t/a.txt", "one\n");
  ASSERT_EQ(ravo({target}).code, 3);
  tmp.write("t/b.txt", "two\n");
  ASSERT_TRUE(killedAt(target, k.syscall, k.n)) << "the run got past its " << k.syscall << " calls";
  cmdtest::Run again = ravo({target});
  EXPECT_TRUE(again.code == 0 || again.code == 1) << again.out << again.err;
  cmdtest::Run quiet = ravo({target});
  EXPECT_EQ(quiet.code, 0) << quiet.out << quiet.err;
  EXPECT_TRUE(has(quiet.out, "Byte for byte the same as last time. Nothing recorded.")) << quiet.out;
  EXPECT_FALSE(has(again.out + quiet.out, "ALARM")) << again.out << quiet.out;
}

INSTANTIATE_TEST_SUITE_P(EachStep, Interrupted,
                         ::testing::Values(KillPoint{"rename", 1}, KillPoint{"rename", 2}, KillPoint{"rename", 3},
                                           KillPoint{"rename", 4}, KillPoint{"rename", 5}, KillPoint{"rename", 6},
                                           KillPoint{"unlink", 1}, KillPoint{"unlink", 2}, KillPoint{"unlink", 3}),
                         [](const auto& info) { return info.param.syscall + std::to_string(info.param.n); });

}  // namespace
}  // namespace ravo::cmdtest
