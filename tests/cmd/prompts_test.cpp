/*
 * Drives the yes/no, numbered and path questions with scripted answers and checks what they return
 * and print, then checks the word wrap by itself. A FakeInput replaces descriptor 0 with a pipe
 * for one test, and consecutive questions take their lines from it in order. The questions share
 * input state between calls, so it is reset when the pipe goes in and again when the real input
 * comes back.
 */
#include "cmd/console/prompts.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "cmd/console/ui.h"

namespace ravo::cmd {
namespace {

// Points standard input at a pipe holding text (the write end stays open
// when keepOpen, as a silent pipe would) for the life of the object.
class FakeInput {
 public:
  FakeInput(const std::string& text, bool keepOpen) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    saved_ = ::dup(0);
    ::dup2(p[0], 0);
    ::close(p[0]);
    // The text is written before anything reads it. That works because these answers are far
    // smaller than a pipe's buffer, so the write does not block.
    EXPECT_EQ(::write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    if (keepOpen) {
      writer_ = p[1];
    } else {
      ::close(p[1]);
    }
    testing::SetAttended([] { return false; });
    testing::ResetInput();
    ravo::cmd::testing::SetColour(false);
  }
  // Restoring descriptor 0 also closes the pipe's read end that was there. The input state is
  // reset last, so nothing from the pipe reaches the next test.
  ~FakeInput() {
    if (writer_ >= 0) ::close(writer_);
    ::dup2(saved_, 0);
    ::close(saved_);
    testing::SetAnswerWait(5000);
    testing::ResetInput();
  }

 private:
  int saved_ = -1;
  int writer_ = -1;
};

TEST(Prompts, ConfirmReadsYesInAnyCaseAndDefaults) {
  FakeInput in("Y\n  yes  \nYES\nyep\n\n", false);
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(confirm("Go on?", false));
  EXPECT_TRUE(confirm("Go on?", false));
  EXPECT_TRUE(confirm("Go on?", false));
  // "yep" is not a yes, and an answer that is not empty does not fall back to the default of true.
  EXPECT_FALSE(confirm("Go on?", true));
  EXPECT_TRUE(confirm("Go on?", true));   // empty answer takes the default
  EXPECT_FALSE(confirm("Go on?", true));  // end of input answers no
  std::string shown = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(shown.substr(0, 17), "\n  Go on? [n] \n  ");
}

TEST(Prompts, ChoiceRepeatsUntilInRange) {
  // 0, 4 and abc are turned down, one hint for each. "2x" is taken as 2, and the empty line is
  // left for the second question.
  FakeInput in("0\n4\nabc\n2x\n\n", false);
  ::testing::internal::CaptureStdout();
  auto [n, answered] = askChoice("Which?", 3);
  EXPECT_EQ(n, 2);
  EXPECT_TRUE(answered);
  auto [n2, answered2] = askChoice("Which?", 3);
  EXPECT_EQ(n2, 1);  // empty answer: the default
  EXPECT_TRUE(answered2);
  std::string shown = ::testing::internal::GetCapturedStdout();
  size_t hints = 0;
  for (size_t at = 0; (at = shown.find("  Type a number from 1 to 3.\n", at)) != std::string::npos; ++at) ++hints;
  EXPECT_EQ(hints, 3u);
}

TEST(Prompts, SilentPipeTimesOutOnceThenInputIsClosed) {
  // With the write end open and nothing written there is neither data nor end of input, so the
  // time limit alone ends the wait.
  FakeInput in("", true);
  testing::SetAnswerWait(200);
  ::testing::internal::CaptureStdout();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(confirm("Proceed?", true));
  auto t1 = std::chrono::steady_clock::now();
  EXPECT_EQ(askPathLine("Where?", "a folder"), "");
  EXPECT_EQ(askChoice("Which?", 3), std::make_pair(1, false));
  auto t2 = std::chrono::steady_clock::now();
  ::testing::internal::GetCapturedStdout();
  // The bound lies below the 200 ms wait to leave room for timer slack.
  EXPECT_GE(t1 - t0, std::chrono::milliseconds(150));
  EXPECT_LT(t2 - t1, t1 - t0);  // later questions do not wait again
}

TEST(Prompts, LastLineWithoutLineEndCounts) {
  // The empty line brings up the hint and a second read, which then gets the text that ends
  // without a line break.
  FakeInput in("\n/some/where", false);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(askPathLine("Where?", "type a folder"), "/some/where");
  std::string shown = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(shown.find("  type a folder\n"), std::string::npos);
}

TEST(Wrap, BreaksAtWidthAndHonoursWiderColumns) {
  ::unsetenv("COLUMNS");
  EXPECT_EQ(wrap("", 10, "  "), "");
  EXPECT_EQ(wrap("   \t ", 10, "  "), "");
  EXPECT_EQ(wrap("aaa bbb ccc ddd", 7, ">"), "aaa bbb\n>ccc ddd");
  EXPECT_EQ(wrap("a verylongword b", 4, ""), "a\nverylongword\nb");
  std::string words;
  // 300 characters are enough to force a break at both settings. COLUMNS=120 widens the lines past
  // 72, while COLUMNS=40 does not narrow them.
  for (int i = 0; i < 60; ++i) words += "word ";
  ::setenv("COLUMNS", "120", 1);
  std::string wide = wrap(words, 72, "");
  EXPECT_GT(wide.find('\n'), 72u);
  EXPECT_LE(wide.find('\n'), 120u);
  ::setenv("COLUMNS", "40", 1);
  std::string narrow = wrap(words, 72, "");
  EXPECT_GT(narrow.find('\n'), 40u);
  EXPECT_LE(narrow.find('\n'), 72u);
  ::unsetenv("COLUMNS");
}

}  // namespace
}  // namespace ravo::cmd
