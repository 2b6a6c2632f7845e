#include "cmd/ui.h"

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
      {"bad\xff byte", "bad\xef\xbf\xbd byte"},                   // a byte that is not UTF-8: U+FFFD
      {"bad\xff\n", "bad\xef\xbf\xbd\\x0a"},                      // rebuilt: U+FFFD, escaped LF
      {"csi \xc2\x9b" "2J", "csi \\x9b2J"},                       // C1 control
      {"del\x7f", "del\\x7f"},
      // Bidirectional controls read a name backwards: "reporths.pdf".
      {"report\xe2\x80\xae" "fdp.sh", "report\\u202efdp.sh"},
      {"a\xe2\x81\xa6" "b\xe2\x81\xa9" "c\xe2\x80\x8f" "d\xd8\x9c", "a\\u2066b\\u2069c\\u200fd\\u061c"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(screenSafe(c.in), c.want) << c.in;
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
