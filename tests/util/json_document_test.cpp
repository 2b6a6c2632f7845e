/*
 * Checks two ways of reading JSON against the Value tree that json::Parse builds: a Document that
 * owns its text, and a BatchParser reused over many texts. Both tests walk the results through
 * expectSame, which descends both trees in step and carries a path such as root.a[2] for the
 * failure message. The tree is the yardstick, so a mistake shared by both readers would pass.
 */
#include <string>

#include <gtest/gtest.h>

#include "util/jsonparse.h"

namespace ravo {
namespace {

// A Document's nodes must read as the Value tree of the same text reads.
void expectSame(const json::Node& n, const json::Value& v, const std::string& where) {
  // ASSERT leaves only this call; the caller goes on with its next child.
  ASSERT_EQ(n.kind(), v.kind()) << where;
  // Both conversions run on every kind, so a refusal must agree as well. The zeros give the
  // outputs a defined value when a conversion fails.
  int64_t ni = 0, vi = 0;
  uint64_t nu = 0, vu = 0;
  EXPECT_EQ(n.toInt64(&ni), v.toInt64(&vi)) << where;
  EXPECT_EQ(ni, vi) << where;
  EXPECT_EQ(n.toUint64(&nu), v.toUint64(&vu)) << where;
  EXPECT_EQ(nu, vu) << where;
  EXPECT_EQ(n.boolean(), v.boolean()) << where;
  EXPECT_EQ(n.str(), v.str()) << where;
  if (v.isArray()) {
    // The callback indexes the tree's items by its own count, so the sizes must agree before the
    // walk.
    ASSERT_EQ(n.size(), v.items().size()) << where;
    size_t i = 0;
    (void)n.eachItem([&](const json::Node& x) {
      expectSame(x, v.items()[i], where + "[" + std::to_string(i) + "]");
      ++i;
      return Status();
    });
    EXPECT_EQ(i, v.items().size());
  }
  if (v.isObject()) {
    ASSERT_EQ(n.size(), v.members().size()) << where;
    size_t i = 0;
    (void)n.eachMember([&](std::string_view k, const json::Node& x) {
      // Members are compared by position, not looked up by name, so order and repeated keys count
      // too.
      EXPECT_EQ(k, v.members()[i].first) << where;
      expectSame(x, v.members()[i].second, where + "." + std::string(k));
      ++i;
      return Status();
    });
    EXPECT_EQ(i, v.members().size());
  }
}

TEST(JsonDocument, ReadsAsTheValueTree) {
  // The numbers sit on the edges: 18446744073709551615 is the largest uint64 and too big for
  // int64, the other two are the int64 limits. The keys "a" and "k" each come twice.
  const std::string text = R"({"a": [1, -2, "x\u003c\n", 1.5, true, false, null, {}, []],
    "big": 18446744073709551615, "edge": 9223372036854775807, "neg": -9223372036854775808,
    "a": {"nested": {"k": "v", "k": "w"}}, "e\u0301": "\ud83d\ude00"})";
  auto v = json::Parse(text);
  ASSERT_TRUE(v) << v.error().what();
  auto d = json::Document::ParseOwned(text);
  ASSERT_TRUE(d) << d.error().what();
  expectSame(d->root(), *v, "root");

  json::Node absent;
  EXPECT_TRUE(absent.isNull());
  EXPECT_EQ(absent.size(), 0u);
  int calls = 0;
  (void)absent.eachItem([&](const json::Node&) {
    ++calls;
    return Status();
  });
  EXPECT_EQ(calls, 0);

  // Stopping early returns the callback's own error.
  Status stopped = d->root().eachMember([](std::string_view k, const json::Node&) -> Status {
    if (k == "big") return Error("stop at big");
    return Ok();
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().what(), "stop at big");
}

// One parser used for document after document says what a fresh parse of
// each says, whatever came before: a larger document, a refused one, one
// too deep.
TEST(JsonDocument, BatchParserReadsEachDocumentAsAlone) {
  const std::string big = "[" + std::string(100000, ' ') + "{\"k\": [1, \"" + std::string(70000, 'x') + "\"]}]";
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  // The order is the test: small texts and refused ones follow the big one, and big returns last,
  // so state left from an earlier parse would show.
  const std::string texts[] = {"[1, 2]", big, "[1,", "{\"a\": \"b\"}", deep, "[{\"x\": null}]", "", "7", big};
  json::BatchParser parser;
  for (const std::string& text : texts) {
    std::string kept = text;
    auto got = parser.parse(kept);
    EXPECT_EQ(kept, text) << "the text is handed back as it was";
    auto want = json::Document::ParseOwned(text);
    ASSERT_EQ(static_cast<bool>(got), static_cast<bool>(want)) << text.substr(0, 40);
    if (!want) {
      EXPECT_EQ(got.error().what(), want.error().what()) << text.substr(0, 40);
      // A refused text has no tree to compare; the equal message was the whole check.
      continue;
    }
    auto v = json::Parse(text);
    ASSERT_TRUE(v);
    expectSame(*got, *v, text.substr(0, 40));
  }
}

}  // namespace
}  // namespace ravo
