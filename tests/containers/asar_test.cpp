// asar archives written by a test writer: the table of contents' edge cases
// as one table, deep nesting, the member limit and entries outside the file.
#include <fmt/format.h>

#include "containers/asar.h"
#include "containers/unpack.h"
#include "opener_fixture.h"

namespace ravo::containers {

using namespace ravo::inv;

namespace {

using namespace testfx;

// The archive layout: header (4, header size, pickle size, JSON length),
// the JSON padded to 4 bytes, then the data.
std::string asar(const std::string& json, const std::string& data, uint32_t jsonLen = 0) {
  // The stored JSON length stays that of the text without these spaces, while the header size
  // counts them.
  std::string padded = json;
  while (padded.size() % 4) padded += ' ';
  // Counts the last two header words and the padded JSON. For {"files":{}}, which is 12 bytes, it
  // is 20, and the data starts at 8 + 20 = 28.
  const auto headerSize = static_cast<uint32_t>(8 + padded.size());
  return le32(4) + le32(headerSize) + le32(headerSize - 4) + le32(jsonLen ? jsonLen : static_cast<uint32_t>(json.size())) +
         padded + data;
}

// As every call replaces x.asar, a listing is read before the next archive is opened.
Result<Listing> openBytes(const TempDir& dir, const std::string& bytes) {
  dir.write("x.asar", bytes);
  return asarOpen(openShared(dir.path("x.asar")));
}

TEST(Asar, TableOfContentsCases) {
  TempDir dir;
  // These are 34 bytes, and the cases count on the positions: "hello" at 0, "world" at 6, "this"
  // at 13 and "area" at 30.
  const std::string data = "hello world, this is the data area";
  // The want map is the full listing, so an entry stored elsewhere must be missing from it, while
  // one with a bad place must be there with its error. Size 34 - 30 = 4 from offset 30 ends
  // exactly at the end; 34 - 29 = 5 is one byte too many. In "huge" the offset is the largest
  // signed 64-bit value, so adding 9 to it would overflow.
  struct Case {
    const char* what;
    std::string files;  // the value of the root's "files"
    std::map<std::string, std::string> want;
  } cases[] = {
      {"files and folders",
       R"({"a.txt":{"offset":"0","size":5},"dir":{"files":{"b":{"offset":"6","size":5},"empty":{"files":{}}}}})",
       {{"a.txt", "hello"}, {"dir/b", "world"}}},
      {"offset as text from the data start", R"({"x":{"offset":"13","size":4}})", {{"x", "this"}}},
      {"unpacked and links are stored elsewhere",
       R"({"u":{"size":3,"unpacked":true},"l":{"link":"a.txt"},"k":{"offset":"0","size":1}})", {{"k", "h"}}},
      {"a leading slash is dropped", R"({"/x":{"offset":"0","size":5}})", {{"x", "hello"}}},
      {"the last of a repeated key counts", R"({"x":{"offset":"0","size":5},"x":{"offset":"6","size":5}})",
       {{"x", "world"}}},
      {"null fields read as absent", R"({"x":{"offset":"0","size":2,"link":null,"unpacked":null}})", {{"x", "he"}}},
      {"ends exactly at the end of the file", fmt::format(R"({{"x":{{"offset":"30","size":{}}}}})", data.size() - 30),
       {{"x", "area"}}},
      {"outside the file, beside a good one",
       fmt::format(R"({{"out":{{"offset":"30","size":{}}},"ok":{{"offset":"0","size":1}}}})", data.size() - 29),
       {{"out", "<error: asar: \"out\" lies outside the archive>"}, {"ok", "h"}}},
      {"bad offsets and sizes are listed as unreadable",
       R"({"neg":{"offset":"-3","size":1},"word":{"offset":"x","size":1},"nosize":{"offset":"0"},"negsize":{"offset":"0","size":-1},"huge":{"offset":"9223372036854775807","size":9}})",
       {{"neg", "<error: asar: \"neg\" lies outside the archive>"},
        {"word", "<error: asar: \"word\" lies outside the archive>"},
        {"nosize", "<error: asar: \"nosize\" lies outside the archive>"},
        {"negsize", "<error: asar: \"negsize\" lies outside the archive>"},
        {"huge", "<error: asar: \"huge\" lies outside the archive>"}}},
  };
  for (const auto& c : cases) {
    auto l = openBytes(dir, asar(R"({"files":)" + c.files + "}", data));
    // Faults in single entries do not fail the open; they show up when that member is read.
    ASSERT_TRUE(l) << c.what << ": " << l.error().what();
    EXPECT_EQ(contents(l->Members), c.want) << c.what;
    EXPECT_TRUE(l->Stop.empty()) << c.what;
  }
}

TEST(Asar, HeaderFaultsFailTheFile) {
  TempDir dir;
  const std::string ok = R"({"files":{}})";
  // A length of 0 cannot be asked of asar(), where 0 means the real length, so bytes 12 to 15 are
  // overwritten afterwards. 67108865 is one over 64 MiB and is refused by range, while 1000 is in
  // range and fails only when the 28-byte file runs out.
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;  // whole text, or its start when it ends in ": "
  } cases[] = {
      {"short header", le32(4) + le32(8), "asar: read header: unexpected EOF"},
      {"empty file", "", "asar: read header: EOF"},
      {"first word not 4", le32(5) + le32(8) + le32(4) + le32(2) + "{}", "asar: not an asar header"},
      {"JSON length 0", asar(ok, "", 0) .replace(12, 4, le32(0)), "asar: header length 0 out of range"},
      {"JSON length past 64 MiB", asar(ok, "", 67108865), "asar: header length 67108865 out of range"},
      {"JSON past the end", asar(ok, "", 1000), "asar: read json: unexpected EOF"},
      {"malformed JSON", asar(R"({"files":)", ""), "asar: parse header: "},
      {"numeric offset", asar(R"({"files":{"x":{"offset":12,"size":5}}})", ""), "asar: parse header: "},
      {"fractional size", asar(R"({"files":{"x":{"offset":"1","size":5.5}}})", ""), "asar: parse header: "},
      {"files not an object", asar(R"({"files":{"d":{"files":[1]}}})", ""), "asar: parse header: "},
  };
  for (const auto& c : cases) {
    auto l = openBytes(dir, c.bytes);
    ASSERT_FALSE(l) << c.what;
    // What follows "parse header: " is the JSON reader's own wording, so only the start is
    // compared there. The size test keeps size() - 2 from wrapping on a short text.
    if (c.error.size() >= 2 && c.error.compare(c.error.size() - 2, 2, ": ") == 0) {
      EXPECT_EQ(l.error().what().rfind(c.error, 0), 0u) << c.what << ": " << l.error().what();
    } else {
      EXPECT_EQ(l.error().what(), c.error) << c.what;
    }
  }
}

TEST(Asar, LargestTableIsRead) {
  TempDir dir;
  std::string json = R"({"files":{"x":{"offset":"0","size":1}}})";
  // Spaces after the closing brace are valid JSON, so the table reaches exactly kAsarMaxJson bytes
  // without any more entries.
  json += std::string(kAsarMaxJson - json.size(), ' ');
  auto l = openBytes(dir, asar(json, "z"));
  ASSERT_TRUE(l) << l.error().what();
  EXPECT_EQ(contents(l->Members), (std::map<std::string, std::string>{{"x", "z"}}));
}

TEST(Asar, DeepNestingStopsWithANote) {
  TempDir dir;
  for (int levels : {kAsarMaxDepth - 1, kAsarMaxDepth, 10000}) {
    // A file at every level: level 1 holds "f" and folder "d".
    std::string json;
    // Each round leaves two braces open, the folder's and that of its "files", which the "}}" of
    // the later loop closes.
    for (int i = 0; i < levels; ++i) json += R"({"files":{"f":{"offset":"0","size":1},"d":)";
    json += R"({"files":{}})";
    for (int i = 0; i < levels; ++i) json += "}}";
    auto l = openBytes(dir, asar(R"({"files":{"top":)" + json + "}}", "q"));
    ASSERT_TRUE(l) << levels << ": " << l.error().what();
    // Folder "top" is level 1; its files are level 2.
    const size_t listed = static_cast<size_t>(std::min(levels, kAsarMaxDepth - 1));
    EXPECT_EQ(l->Members.size(), listed) << levels;
    // Too much depth keeps the members found so far and says so in Stop; the open itself still
    // succeeds.
    EXPECT_EQ(l->Stop, levels >= kAsarMaxDepth ? std::string(kTooDeepNote) : "") << levels;
  }
}

TEST(Asar, TooManyMembers) {
  TempDir dir;
  auto table = [](size_t n) {
    std::string s = R"({"files":{)";
    // The names differ because a repeated key would count once and the total would fall short. All
    // entries share one data byte, which keeps the file small.
    for (size_t i = 0; i < n; ++i) s += fmt::format(R"({}"f{}":{{"offset":"0","size":1}})", i ? "," : "", i);
    return s + "}}";
  };
  auto at = openBytes(dir, asar(table(kAsarMaxMembers), "x"));
  ASSERT_TRUE(at) << at.error().what();
  EXPECT_EQ(at->Members.size(), kAsarMaxMembers);
  auto over = openBytes(dir, asar(table(kAsarMaxMembers + 1), "x"));
  // Unlike too much depth, one member over the limit gives an error and no partial listing.
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().what(), "asar: too many members");
}

}  // namespace
}  // namespace ravo::containers
