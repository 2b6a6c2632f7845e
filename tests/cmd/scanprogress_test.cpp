/*
 * Feeds progress steps to a ScanWatch that writes to a temporary file, then reads the raw bytes
 * back to see what a terminal would have received. A drawn line starts with a carriage return, so
 * counting those counts draws. The last test goes through watchScan instead and swaps the
 * process-wide terminal check and output stream, which it puts back before closing its file.
 */
#include "cmd/console/scanprogress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "cmd/console/ui.h"

namespace ravo::cmd {
namespace {

// Reads to end of file, which leaves the position at the end: a later step appends there, and the
// next call returns old and new output together.
std::string contents(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

// Counts matches that do not overlap. The text sought must not be empty, or the position would
// never advance.
size_t countOf(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = s.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

TEST(ScanWatch, DrawsAtMostEvery100msAndAlwaysTheLast) {
  std::FILE* f = std::tmpfile();
  ScanWatch w(f, true);
  auto t0 = std::chrono::steady_clock::now();
  const int total = 500;
  for (int i = 1; i < total; ++i) {
    w.step({i, total, ""});
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  w.step({total, total, ""});
  std::string s = contents(f);
  size_t draws = countOf(s, "\r");
  EXPECT_GE(draws, 2u);
  // The 2 covers the first draw and the forced last one. With 530 ms elapsed the limit is 5 + 2 =
  // 7.
  EXPECT_LE(draws, static_cast<size_t>(elapsed.count() / 100 + 2));
  std::string last = s.substr(s.rfind('\r'));
  EXPECT_EQ(last.size(), 101u);  // "\r" and the line padded to 100
  EXPECT_EQ(last.substr(0, 24), "\r  read 500 of 500 files");
  std::fclose(f);
}

TEST(ScanWatch, CatchingUpWithTheListingIsNoLastFile) {
  // While files are still being listed, finishing all listed so far is not
  // the end: those steps keep to the 100 ms pace.
  std::FILE* f = std::tmpfile();
  ScanWatch w(f, true);
  // Only the first step draws, provided all 200 run within 100 ms of it.
  for (int i = 1; i <= 200; ++i) w.step({i, i, "", false});
  EXPECT_EQ(countOf(contents(f), "\r"), 1u);
  w.step({201, 201, "", true});
  EXPECT_EQ(countOf(contents(f), "\r"), 2u);
  std::fclose(f);
}

TEST(ScanWatch, ShortensLongPathsAndEscapesThem) {
  std::FILE* f = std::tmpfile();
  ScanWatch w(f, true);
  std::string p45(45, 'a');
  p45[44] = 'z';
  w.step({1, 2, p45});
  w.step({2, 2, std::string(44, 'b')});
  w.step({2, 2, "x\x1b[2Jy"});
  std::string s = contents(f);
  // The 45 characters become 44: three dots, then the last 41 of the path. The 44-character path
  // below fits unchanged.
  EXPECT_NE(s.find("read 1 of 2 files   ..." + std::string(40, 'a') + "z "), std::string::npos);
  EXPECT_NE(s.find("read 2 of 2 files   " + std::string(44, 'b') + " "), std::string::npos);
  EXPECT_NE(s.find("x\\x1b[2Jy"), std::string::npos);
  EXPECT_EQ(s.find('\x1b'), std::string::npos);
  std::fclose(f);
}

TEST(ScanWatch, DoneClearsOnlyADrawnLine) {
  std::FILE* f = std::tmpfile();
  {
    ScanWatch w(f, true);
    w.done();
    EXPECT_EQ(contents(f), "");
    w.step({1, 1, ""});
    w.done();
    std::string s = contents(f);
    // 102 is the blanking line of 100 spaces plus a carriage return on either side, which leaves
    // the cursor at column one.
    EXPECT_EQ(s.substr(s.size() - 102), "\r" + std::string(100, ' ') + "\r");
  }
  std::fclose(f);
}

TEST(ScanWatch, NothingWhenStandardErrorIsNoTerminal) {
  testing::SetStderrTerminal([] { return false; });
  std::FILE* f = std::tmpfile();
  testing::SetProgressOut(f);
  ScanHandle h = watchScan("/some/where", true);
  // The step callback is empty here, yet done can still be called and prints nothing.
  EXPECT_FALSE(static_cast<bool>(h.step));
  h.done();
  EXPECT_EQ(contents(f), "");
  testing::SetStderrTerminal([] { return true; });
  ravo::cmd::testing::SetColour(false);
  ScanHandle h2 = watchScan("/some/where", true);
  ASSERT_TRUE(static_cast<bool>(h2.step));
  EXPECT_EQ(contents(f),
            "\n  Scanning  /some/where\n"
            "  first check of this folder, so there is nothing to compare against yet\n"
            "\n  While this runs\n"
            "    keep the report          add --report <file.html>\n\n");
  testing::SetProgressOut(stderr);
  testing::SetStderrTerminal([] { return isTerminal(2); });
  std::fclose(f);
}

}  // namespace
}  // namespace ravo::cmd
