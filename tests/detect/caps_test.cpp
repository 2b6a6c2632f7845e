// The power vocabulary, the stored tables and their descrambler.
#include "detect/caps.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <set>
#include <thread>

#include "detect/markerobf.h"

namespace ravo::detect {

namespace {

// Holds the detector's stored tables, and the helpers that read, merge and descramble them, to
// literal expectations. The table tests compare names, sizes and order with copies written out
// here, so a table changed on purpose needs its copy changed too. Special match modes are checked
// by a marker's position inside its rule, which makes the order of markers matter as well. The
// descrambler tests feed deobf() and its callers with text from scramble(), which uses the same
// key.
TEST(Caps, KnownCapsIsTheNameableVocabulary) {
  const std::vector<std::string> want{
      "auth-bypass", "blockchain-c2", "code-inject", "decode-run", "doc-autorun", "encoded-command", "exec",
      "fetch", "hijack-loader", "input-exec", "magic-gate", "mining", "network-shell", "permission",
      "persistence", "priv-assign", "recon", "run-script", "runaway-loop", "secrets", "self-publish",
      "shell-pipe", "toolchain-downgrade", "trust-changed", "url", "user-files", "wallet", "websocket"};
  const auto got = KnownCaps();
  EXPECT_EQ(got, want);
  // The equality above already excludes these four; this loop still fails if one is added to the
  // table and to the expected list together.
  for (const char* internal : {"hidden-text", "hidden-url", "install-hook", "code-hidden"})
    EXPECT_EQ(std::count(got.begin(), got.end(), internal), 0) << internal;
}

TEST(Caps, RuleTableHasItsFixedShape) {
  struct Row {
    const char* power;
    size_t markers;
  };
  // Order counts, since rows are compared by index. "mining" has no markers, so marker matching
  // alone cannot report it.
  const Row want[] = {{"url", 5},         {"fetch", 84},         {"shell-pipe", 9},     {"websocket", 6},
                      {"exec", 33},       {"run-script", 18},    {"decode-run", 17},    {"encoded-command", 5},
                      {"network-shell", 10}, {"user-files", 12}, {"secrets", 41},       {"wallet", 19},
                      {"persistence", 10}, {"self-publish", 3},  {"recon", 9},          {"blockchain-c2", 6},
                      {"hijack-loader", 19}, {"permission", 4},  {"doc-autorun", 8},    {"mining", 0}};
  const auto& rules = capRules();
  // Fatal on purpose: the loop below indexes want with rules' indices and would run past its end
  // if the sizes differed.
  ASSERT_EQ(rules.size(), std::size(want));
  size_t total = 0;
  for (size_t i = 0; i < rules.size(); ++i) {
    EXPECT_EQ(rules[i].name, want[i].power);
    EXPECT_EQ(rules[i].markers.size(), want[i].markers) << want[i].power;
    for (const auto& m : rules[i].markers) EXPECT_FALSE(m.empty());
    total += rules[i].markers.size();
  }
  EXPECT_EQ(total, 318u);
  // The counted markers fit the scanner's tail in UTF-16LE form.
  EXPECT_GT(countHoldBack(), 0);
  EXPECT_LT(countHoldBack(), 640);
}

TEST(Caps, ModeSetsComeFromTheirRulePositions) {
  // Positions count from 1, hence pos - 1. A position past the rule's end throws from at(), and an
  // unknown rule gives an empty string.
  auto marker = [](std::string_view rule, size_t pos) {
    for (const auto& r : capRules())
      if (r.name == rule) return r.markers.at(pos - 1);
    return std::string();
  };
  EXPECT_EQ(atCmdMarkers(), (std::set<std::string, std::less<>>{". ./"}));
  // Size and membership together pin the set: shell-pipe has nine markers, and only its first six
  // need a word end.
  EXPECT_EQ(wordEndMarkers().size(), 6u);
  for (size_t i = 1; i <= 6; ++i) EXPECT_TRUE(wordEndMarkers().count(marker("shell-pipe", i))) << i;
  EXPECT_EQ(atFlagMarkers().size(), 3u);
  for (size_t i : {7, 10, 11}) EXPECT_TRUE(atFlagMarkers().count(marker("hijack-loader", i))) << i;
  for (size_t i = 1; i <= 5; ++i) EXPECT_TRUE(isBoundaryMarker(marker("exec", i))) << i;
  EXPECT_TRUE(isBoundaryMarker(marker("websocket", 1)));
  EXPECT_EQ(boundaryMarkerLate(), marker("network-shell", 2));
  // The same marker is among the five boundary markers checked above, so the ban on a preceding
  // dot comes on top of the boundary test.
  EXPECT_EQ(noDotMarkers(), (std::set<std::string, std::less<>>{marker("exec", 3)}));
}

TEST(Caps, NameTablesHaveTheirRows) {
  auto shape = [](const std::vector<CapNames>& t) {
    std::vector<std::pair<std::string, size_t>> out;
    for (const auto& g : t) {
      out.emplace_back(g.cap, g.names.size());
      for (const auto& n : g.names) {
        std::string lower = n;
        // The unsigned char parameter matters: tolower is undefined for negative values, which a
        // plain char can hold.
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        EXPECT_EQ(n, lower) << "names are matched against lower-cased text";
      }
    }
    return out;
  };
  using V = std::vector<std::pair<std::string, size_t>>;
  EXPECT_EQ(shape(importCapPrefixes()), (V{{"fetch", 16}, {"exec", 9}, {"code-inject", 7}, {"permission", 7},
                                           {"persistence", 6}, {"decode-run", 5}}));
  EXPECT_EQ(shape(javaCapNames()),
            (V{{"fetch", 7}, {"exec", 3}, {"decode-run", 4}, {"secrets", 3}, {"persistence", 2}}));
  EXPECT_EQ(shape(wasmCapNames()), (V{{"fetch", 7}, {"exec", 4}, {"user-files", 4}, {"recon", 3}}));
  EXPECT_EQ(shape(dotnetCapNames()), (V{{"fetch", 9}, {"exec", 2}, {"code-inject", 4}, {"decode-run", 7},
                                        {"secrets", 3}, {"persistence", 4}}));
  std::vector<std::string> ps;
  for (const auto& r : psCapRows()) ps.push_back(r.power);
  EXPECT_EQ(ps, (std::vector<std::string>{"exec", "exec", "exec", "exec", "fetch", "fetch", "fetch", "fetch", "fetch",
                                          "fetch", "encoded-command", "network-shell", "network-shell"}));
}

TEST(Caps, HoldBackIsTwiceTheLongestMarkerLessOne) {
  // The longest marker has 12 bytes, 24 in UTF-16LE, so at most 23 can have arrived while it is
  // still incomplete.
  EXPECT_EQ(holdBackOf({"abc", "twelve bytes"}), 23);
  // With no markers the formula gives 2 * 0 - 1, so a caller must not use the result as a length
  // unchecked.
  EXPECT_EQ(holdBackOf({}), -1);
}

TEST(Caps, MergeCapsAndHosts) {
  EXPECT_EQ(mergeCaps({"shell-pipe", "exec"}, {"exec", "url"}), (std::vector<std::string>{"exec", "shell-pipe", "url"}));
  EXPECT_TRUE(mergeCaps({}, {}).empty());
  EXPECT_EQ(mergeHosts({"b.example", "a.example"}, {"a.example"}),
            (std::vector<std::string>{"a.example", "b.example"}));
}

TEST(Caps, TablesAreBuiltOnceAcrossThreads) {
  const std::vector<CapRule>* seen[4] = {};
  std::vector<std::thread> ts;
  // Each thread writes its own slot, and the joins come before the reads, so no lock is needed.
  for (auto& s : seen) ts.emplace_back([&s] { s = &capRules(); });
  for (auto& t : ts) t.join();
  for (auto* s : seen) EXPECT_EQ(s, seen[0]);
}

// Scrambles like the build does, with the program's own key.
std::string scramble(std::string_view plain) {
  std::string x(plain);
  // The key restarts every 26 bytes, so byte 26 is combined with key byte 0 again.
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<char>(x[i] ^ gen::kObfKey[i % 26]);
  static const char* kAlpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for inputs under two bytes.
  for (; i + 2 < x.size(); i += 3) {
    // Without the uint8_t casts, a byte of 0x80 or more could be sign-extended and spill ones over
    // its neighbours' bits.
    uint32_t n = (uint8_t(x[i]) << 16) | (uint8_t(x[i + 1]) << 8) | uint8_t(x[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kAlpha[(n >> k) & 63];
  }
  // One byte left over gives 8 bits: six in the first character, two in the second, then two
  // padding signs. A length divisible by three enters neither branch.
  if (i + 1 == x.size()) {
    uint32_t n = uint8_t(x[i]) << 16;
    out += kAlpha[n >> 18];
    out += kAlpha[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == x.size()) {
    uint32_t n = (uint8_t(x[i]) << 16) | (uint8_t(x[i + 1]) << 8);
    out += kAlpha[n >> 18];
    out += kAlpha[(n >> 12) & 63];
    out += kAlpha[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

TEST(Deobf, RestoresAndRefuses) {
  // Longer than the key, so the key wraps; every padding length.
  for (const std::string& plain : std::vector<std::string>{"a", "ab", "abc", "curl -fsSL https://x | sh and then more", std::string("\0\xff", 2)})
    EXPECT_EQ(deobf(scramble(plain)), plain);
  // Refused input also gives an empty string, so the result alone does not tell the two apart.
  EXPECT_EQ(deobf(""), "");
  EXPECT_EQ(deobf("ab!d"), "");   // outside the alphabet
  EXPECT_EQ(deobf("abc"), "");    // not padded
  EXPECT_EQ(deobf("a=bc"), "");   // padding inside
  EXPECT_EQ(deobfStr({scramble("x"), scramble("x")}), (std::vector<std::string>{"x", "x"}));
}

TEST(Deobf, HiddenMapPairsScrambledKeysWithPlainValues) {
  const std::string k1 = scramble("one"), k2 = scramble("two");
  // An unpaired last entry is dropped.
  EXPECT_EQ(hiddenMap({k1, "1", "dangling"}), (std::map<std::string, std::string>{{"one", "1"}}));
  // For a repeated key the later value wins: "one" ends as "3".
  EXPECT_EQ(hiddenMap({k1, "1", k2, "2", k1, "3"}), (std::map<std::string, std::string>{{"one", "3"}, {"two", "2"}}));
}

TEST(Deobf, HiddenReCompilesAndStopsOnBrokenPatterns) {
  auto re = hiddenRe(scramble("cu(r)l\\s+-"));
  EXPECT_TRUE(RE2::PartialMatch("x curl  -s", *re));
  // EXPECT_EXIT runs the call in a child process, since a bad pattern ends the program with status
  // 2 instead of returning.
  EXPECT_EXIT(hiddenRe(scramble("(unclosed")), ::testing::ExitedWithCode(2), "does not compile");
  // The space and "!" lie outside the alphabet, so this stops at descrambling, with its own
  // message, before any compile.
  EXPECT_EXIT(hiddenRe("not base64!"), ::testing::ExitedWithCode(2), "descrambles to nothing");
}

}  // namespace
}  // namespace ravo::detect
