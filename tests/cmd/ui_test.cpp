#include "cmd/console/ui.h"

#include <gtest/gtest.h>

namespace ravo::cmd {
namespace {

std::string captured(const std::function<void()>& f) {
  ::testing::internal::CaptureStdout();
  f();
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

TEST(ScreenSafe, EscapesControlsAndKeepsTheRest) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\x1b" "b", "a\\x1bb"},
      {"tab\there", "tab\\x09here"},
      {"caf\xc3\xa9 na\xc3\xafve", "caf\xc3\xa9 na\xc3\xafve"},   // accents untouched
      // A byte that is not UTF-8 shows as itself, so names that differ only
      // in such bytes, or from a real U+FFFD, never show alike.
      {"bad\xff byte", "bad\\xff byte"},
      {"bad\xfe.sh", "bad\\xfe.sh"},
      {"bad\xef\xbf\xbd.sh", "bad\xef\xbf\xbd.sh"},
      {"bad\xff\n", "bad\\xff\\x0a"},
      {"cut\xe2\x80", "cut\\xe2\\x80"},                            // a cut sequence: each byte
      {"csi \xc2\x9b" "2J", "csi \\x9b2J"},                       // C1 control
      {"del\x7f", "del\\x7f"},
      // Bidirectional controls read a name backwards: "reporths.pdf".
      {"report\xe2\x80\xae" "fdp.sh", "report\\u202efdp.sh"},
      {"a\xe2\x81\xa6" "b\xe2\x81\xa9" "c\xe2\x80\x8f" "d\xd8\x9c", "a\\u2066b\\u2069c\\u200fd\\u061c"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(screenSafe(c.in), c.want) << c.in;
}

// A long path is cut from the front at a character's start, never inside
// one: a cut character would show as bytes that are not UTF-8.
TEST(Trim, CutsAtACharacter) {
  EXPECT_EQ(trim("abcdefgh", 8), "abcdefgh");
  EXPECT_EQ(trim("abcdefghij", 8), "...fghij");
  EXPECT_EQ(trim("abcd\xc3\xa9wxyz", 8), "...wxyz");            // é straddles the cut
  EXPECT_EQ(trim("ab\xe2\x80\x94wxyz", 8), "...wxyz");           // so does an em dash
  EXPECT_EQ(trim("abc\xff\xfe" "efgh", 8), "...\xfe" "efgh");     // a byte that is no character stays
}

TEST(Verdict, ColouredLabelThenSentence) {
  testing::SetColour(true);
  EXPECT_EQ(captured([] { verdictLook("{} files", 3); }), "\x1b[1m\x1b[31mHEADS UP\x1b[0m  3 files\n");
  testing::SetColour(false);
  EXPECT_EQ(captured([] { verdictOK("all {} files", 2); }), "OK  all 2 files\n");
  std::string line = "  ";
  for (int i = 0; i < 68; ++i) line += "\u2500";
  EXPECT_EQ(captured([] { rule(); }), line + "\n");
}

TEST(ItemLine, LabelsTitleAndReasons) {
  testing::SetColour(false);
  const std::string pad11(11, ' ');
  EXPECT_EQ(captured([] {
              itemCleanTail("a/b.sh", "", {"NEW FILE. this path did not exist last time", "It runs other programs."});
            }),
            "\nNEW FILE   a/b.sh\n" + pad11 + "this path did not exist last time\n" + pad11 +
                "It runs other programs.\n");
  EXPECT_EQ(captured([] { itemCleanTail("x", "", {"GONE."}); }), "\nGONE       x\n");
  EXPECT_EQ(captured([] { itemCleanTail("x", "", {"GONE"}); }), "\nx\n" + pad11 + "GONE\n");
  EXPECT_EQ(captured([] { itemCleanTail("x", "", {}); }), "\nx\n");
  EXPECT_EQ(captured([] { itemCleanTail("x", "", {"", "r"}); }), "\nx\n" + pad11 + "r\n");
  // Title and detail are escaped: a hostile name cannot move the cursor.
  EXPECT_EQ(captured([] { itemCleanTail("Foo 1.0", "evil\x1b[2J.sh", {"CHANGED. it changed"}); }),
            "\nCHANGED    Foo 1.0  \u00b7  evil\\x1b[2J.sh\n" + pad11 + "it changed\n");
  testing::SetColour(true);
  EXPECT_EQ(captured([] { itemCleanTail("t", "d", {}); }),
            "\n\x1b[1mt\x1b[0m\x1b[2m  \u00b7  d\x1b[0m\n");
  testing::SetColour(false);
}

TEST(Phrases, ExplainJoinsAndDropsImpliedPowers) {
  struct Case {
    std::vector<std::string> powers;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"url"}, "contains a web address"},
      {{"url", "exec"}, "runs other programs"},
      {{"url", "toolchain-pin:go.mod/1021"}, ""},
      {{"fetch", "shell-pipe"}, "downloads code and runs it"},
      {{"shell-pipe", "fetch"}, "downloads code and runs it"},
      {{"encoded-command", "decode-run"}, "runs a hidden, encoded command"},
      {{"fetch", "exec", "secrets"},
       "downloads from the internet, runs other programs and reads saved passwords and access keys"},
      {{"toolchain-pin:go.mod/1021"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(explain(c.powers), c.want);
  EXPECT_EQ(meanings({"exec", "exec"}).size(), 2u);  // duplicates stay
}

}  // namespace
}  // namespace ravo::cmd
