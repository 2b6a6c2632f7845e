#include <random>
#include <string>

#include <gtest/gtest.h>

#include "util/json.h"
#include "util/utf8.h"

namespace ravo {
namespace {

// The string rules one byte at a time, as first written: the reference the
// run-at-a-time writer must match.
std::string referenceString(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  auto u = [&](std::string& out, unsigned c) {
    out += "\\u";
    for (int shift : {12, 8, 4, 0}) out.push_back(kHex[(c >> shift) & 15]);
  };
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&': u(out, c); break;
        default:
          if (c < 0x20) u(out, c);
          else out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    size_t n = 0;
    uint32_t r = utf8::DecodeRune(s.substr(i), &n);
    if (r == utf8::kRuneError && n == 1) out += "\\ufffd";
    else if (r == 0x2028 || r == 0x2029) u(out, r);
    else out.append(s.substr(i, n));
    i += n;
  }
  return out + "\"";
}

TEST(JsonWriter, StringsMatchTheByteAtATimeRules) {
  // Pieces that sit at the edges of runs: escapes, multi-byte runes, line
  // separators, cut and overlong sequences, DEL and plain text.
  const std::vector<std::string> pieces = {
      "a", "plain text ", "\"", "\\", "\n", "\x01", "\x1f", "\x7f", "<", ">", "&", "\xc3\xa9", "\xe2\x80\xa8",
      "\xe2\x80\xa9", "\xe2\x80\xaa", "\xef\xbf\xbd", "\xf0\x9f\x98\x80", "\xff", "\xc3", "\xe2\x80", "\xc0\xaf",
      "\xed\xa0\x80", "\xf4\x90\x80\x80", std::string(1, '\0')};
  std::mt19937 rng(11);
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    const int n = static_cast<int>(rng() % 8);
    for (int k = 0; k < n; ++k) s += pieces[rng() % pieces.size()];
    std::string got = "prefix";
    json::AppendString(got, s);
    ASSERT_EQ(got, "prefix" + referenceString(s)) << round;
  }
  for (int b = 0; b < 256; ++b) {
    std::string s(1, static_cast<char>(b));
    std::string got;
    json::AppendString(got, s);
    EXPECT_EQ(got, referenceString(s)) << b;
  }
  // Plain text is passed over in blocks: each piece at every place in and
  // across the first blocks, the text around it plain.
  for (const std::string& piece : pieces) {
    for (size_t at = 0; at < 40; ++at) {
      for (size_t after : {0, 1, 15, 16, 17}) {
        const std::string s = std::string(at, 'x') + piece + std::string(after, 'y');
        std::string got;
        json::AppendString(got, s);
        ASSERT_EQ(got, referenceString(s)) << at << " " << after;
      }
    }
  }
}

TEST(JsonWriter, PartsJoinToTheWholeDocument) {
  for (int indent : {0, 2}) {
    json::Writer whole(indent);
    whole.BeginObject();
    whole.Key("list");
    whole.BeginArray();
    for (int i = 0; i < 5; ++i) {
      whole.BeginObject();
      whole.Key("n");
      whole.Int(i);
      whole.EndObject();
    }
    whole.EndArray();
    whole.Key("after");
    whole.Uint(7);
    whole.EndObject();

    // The head, then items 0-1 and 2-4 each by a writer of its own.
    json::Writer w(indent);
    w.BeginObject();
    w.Key("list");
    w.BeginArray();
    std::string joined = w.takePart();
    for (auto [begin, end] : {std::pair{0, 2}, {2, 5}}) {
      json::Writer p(indent);
      p.BeginObject();
      p.Key("list");
      p.BeginArray();
      p.takePart();
      p.Skip(static_cast<size_t>(begin));
      for (int i = begin; i < end; ++i) {
        p.BeginObject();
        p.Key("n");
        p.Int(i);
        p.EndObject();
      }
      joined += p.takePart();
    }
    w.Skip(5);
    w.EndArray();
    w.Key("after");
    w.Uint(7);
    w.EndObject();
    joined += w.take();
    EXPECT_EQ(joined, whole.str()) << indent;
  }
}

TEST(JsonWriter, FixedKeysWriteWhatTheEscaperWrites) {
  // Keys of every length from none to the longest that fits, with each kind
  // of printable byte a fixed key may hold.
  struct Case {
    json::Fixed fixed;
    std::string_view key;
  };
  const Case cases[] = {
      {json::Fixed(""), ""},
      {json::Fixed("a"), "a"},
      {json::Fixed("path"), "path"},
      {json::Fixed("cannot_run"), "cannot_run"},
      {json::Fixed(" !#$%'()*+,-./09:;"), " !#$%'()*+,-./09:;"},
      {json::Fixed("=?@AZ[]^_`az{|}~"), "=?@AZ[]^_`az{|}~"},
      {json::Fixed("twenty-nine bytes long, right"), "twenty-nine bytes long, right"},
  };
  for (int indent : {0, 2}) {
    for (const Case& c : cases) {
      // As the first member, after another and inside a nested object.
      auto write = [&](auto key) {
        json::Writer w(indent);
        w.BeginObject();
        key(w);
        w.Int(1);
        key(w);
        w.BeginObject();
        key(w);
        w.Null();
        w.EndObject();
        w.EndObject();
        return w.take();
      };
      const std::string fixed = write([&](json::Writer& w) { w.Key(c.fixed); });
      const std::string escaped = write([&](json::Writer& w) { w.Key(c.key); });
      EXPECT_EQ(fixed, escaped) << indent << " " << c.key;
    }
  }
}

TEST(JsonWriter, StringListsNeverFilledAreNull) {
  json::Writer w(0);
  w.BeginArray();
  json::WriteStringsOrNull(w, {});
  json::WriteStringsOrNull(w, {"a", "<b>"});
  w.EndArray();
  EXPECT_EQ(w.str(), R"([null,["a","\u003cb\u003e"]])");
}

}  // namespace
}  // namespace ravo
