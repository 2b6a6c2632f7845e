// The text rules' substring search against memmem.
#include "detect/bytesearch.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace ravo::detect {

namespace {

constexpr size_t npos = std::string_view::npos;

TEST(FindBytes, Cases) {
  struct Case {
    std::string hay, needle;
    size_t from, want;
  };
  const std::string longHay = std::string(100, 'a') + "://" + std::string(100, 'b');
  const Case cases[] = {
      {"", "", 0, 0},
      {"abc", "", 3, 3},
      {"abc", "", 4, npos},
      {"abc", "abcd", 0, npos},
      {"abc", "c", 1, 2},
      {"abc", "abc", 0, 0},
      {"abc", "abc", 1, npos},
      {longHay, "://", 0, 100},
      {longHay, "://", 101, npos},
      {longHay, "a:", 0, 99},
      {longHay, "bb", 200, 200},
      {longHay, "bb", 202, npos},
      // The needle's last byte is the text's last byte, past the vector steps.
      {std::string(70, 'x') + "concat", "concat", 0, 70},
      // First and last bytes agree at many places; the middle only at one.
      {std::string(200, 'h') + "hex" + std::string(50, 'h'), "hex", 0, 200},
      {std::string(300, 'h'), "hxh", 0, npos},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(findBytes(c.hay, c.needle, c.from), c.want) << c.hay.size() << " " << c.needle << " " << c.from;
  }
}

// Random texts over a small alphabet (so partial matches abound) and hostile
// ones where the first and last bytes agree everywhere but the middle never
// does: the same answer as memmem from every start.
TEST(FindBytes, EqualsMemmem) {
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    const size_t n = rng() % 300;
    const int alpha = 2 + static_cast<int>(rng() % 4);
    std::string hay(n, 'a');
    for (auto& c : hay) c = static_cast<char>('a' + rng() % alpha);
    std::string needle(1 + rng() % 8, 'a');
    for (auto& c : needle) c = static_cast<char>('a' + rng() % alpha);
    for (size_t from = 0; from <= n + 1; from += 1 + rng() % 17)
      ASSERT_EQ(findBytes(hay, needle, from), bytesearch_testing::plainFind(hay, needle, from))
          << hay << " / " << needle << " from " << from;
  }
  const std::string needle = "a" + std::string(40, 'b') + "a";
  std::string hostile;
  for (int i = 0; i < 20000; ++i) hostile += "a" + std::string(40, i % 7 == 0 ? 'c' : 'b').substr(0, 39) + "ca";
  hostile += needle;
  EXPECT_EQ(findBytes(hostile, needle), bytesearch_testing::plainFind(hostile, needle, 0));
  EXPECT_EQ(findBytes(std::string(1 << 20, 'a'), "aba"), npos);
}

// Asked from growing, repeated and earlier places, with and without the
// vector masks: every answer is the next place memchr finds.
TEST(ByteSteps, EqualsMemchr) {
  std::mt19937 rng(11);
  for (bool noVector : {false, true}) {
    bytesearch_testing::SetNoVector(noVector);
    for (int round = 0; round < 2000; ++round) {
      const size_t n = rng() % 700;
      std::string t(n, 'a');
      // Dense to sparse: stretches without the byte longer than a mask too.
      const unsigned every = 1 + rng() % (round % 2 ? 90 : 300);
      for (auto& c : t) c = rng() % every == 0 ? '.' : 'a';
      ByteSteps steps(t, '.');
      size_t from = 0;
      for (int ask = 0; ask < 40; ++ask) {
        const size_t want = t.find('.', from);
        ASSERT_EQ(steps.Next(from), want) << t << " from " << from;
        const unsigned how = rng() % 4;
        from = how == 0 ? from : how == 1 && from > 0 ? rng() % from : (want == std::string::npos ? n : want) + 1 + rng() % 70;
        if (from > n + 2) from = n + 2;
      }
    }
    bytesearch_testing::SetNoVector(false);
  }
}

// Any of three bytes (or two), against a byte-by-byte look: each byte alone,
// several, none, at every place of texts that cross the vector steps' edges,
// from every start, with and without the vectors.
TEST(FindAnyByte, EveryPlace) {
  auto slow = [](std::string_view hay, std::string_view any, size_t from) {
    for (size_t i = from; i < hay.size(); ++i)
      if (any.find(hay[i]) != std::string_view::npos) return i;
    return npos;
  };
  for (bool noVector : {false, true}) {
    bytesearch_testing::SetNoVector(noVector);
    for (size_t len : {0, 1, 31, 32, 33, 63, 64, 65, 97})
      for (size_t at = 0; at <= len; ++at)
        for (const char* put : {"\"", "\\", "\n", "\"\\", "\\\"", "\n\\\"", "x"}) {
          std::string hay(len, 'x');
          for (size_t k = 0; put[k] != 'x' && put[k] != 0 && at + k < len; ++k) hay[at + k] = put[k];
          for (size_t from = 0; from <= len + 1; ++from) {
            ASSERT_EQ(findEitherByte(hay, '"', '\\', from), slow(hay, "\"\\", from))
                << len << " " << at << " " << put << " from " << from;
            ASSERT_EQ(findAnyByte(hay, '"', '\\', '\n', from), slow(hay, "\"\\\n", from))
                << len << " " << at << " " << put << " from " << from;
          }
        }
  }
  bytesearch_testing::SetNoVector(false);
}

// The pair search against a byte-by-byte look, with the pair at every place
// of texts that cross the vector steps' edges, with and without the vectors.
TEST(HoldsPairOf, EveryPlace) {
  auto slow = [](std::string_view hay, char first, std::string_view seconds) {
    for (size_t i = 0; i + 1 < hay.size(); ++i)
      if (hay[i] == first && seconds.find(hay[i + 1]) != std::string_view::npos) return true;
    return false;
  };
  for (bool noVector : {false, true}) {
    bytesearch_testing::SetNoVector(noVector);
    for (size_t len : {0, 1, 2, 31, 32, 33, 34, 63, 64, 65, 66, 97, 130})
      for (size_t at = 0; at <= len; ++at)
        for (const char* pair : {"\\x", "\\u", "\\q", "x\\"}) {
          std::string hay(len, 'x');
          if (at < len) hay[at] = pair[0];
          if (at + 1 < len) hay[at + 1] = pair[1];
          ASSERT_EQ(holdsPairOf(hay, '\\', "xu"), slow(hay, '\\', "xu")) << len << " " << at << " " << pair;
        }
  }
  bytesearch_testing::SetNoVector(false);
  EXPECT_TRUE(holdsPairOf("ab", 'a', "cdeb"));
  EXPECT_FALSE(holdsPairOf("ab", 'a', ""));
}

}  // namespace
}  // namespace ravo::detect
