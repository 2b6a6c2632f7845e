#include "inv/inventory.h"
#include "inv/loadopen.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "testutil/tempdir.h"
#include "util/file.h"
#include "util/json.h"
#include "util/jsonparse.h"

namespace ravo::inv {
namespace {

// Writes a parsed value back with the one writer, member order kept: for a
// document of valid UTF-8 this gives the bytes a single writer would have
// written, whatever the encoder did to get there.
void rewrite(json::Writer& w, const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::Null: w.Null(); break;
    case json::Value::Kind::Bool: w.Bool(v.boolean()); break;
    case json::Value::Kind::Int: {
      int64_t i = 0;
      v.toInt64(&i);
      w.Int(i);
      break;
    }
    case json::Value::Kind::Uint: {
      uint64_t u = 0;
      v.toUint64(&u);
      w.Uint(u);
      break;
    }
    case json::Value::Kind::Double: FAIL() << "no fractions in an inventory"; break;
    case json::Value::Kind::String: w.String(v.str()); break;
    case json::Value::Kind::Array:
      w.BeginArray();
      for (const auto& x : v.items()) rewrite(w, x);
      w.EndArray();
      break;
    case json::Value::Kind::Object:
      w.BeginObject();
      for (const auto& [k, x] : v.members()) {
        w.Key(k);
        rewrite(w, x);
      }
      w.EndObject();
      break;
  }
}

// Entries of every shape the encoder writes, many enough to be encoded in
// several parts.
Inventory bigInventory(size_t n) {
  std::mt19937 rng(3);
  Inventory inv;
  inv.Step = "ravo";
  inv.Root = "/r<&>";
  for (size_t i = 0; i < n; ++i) {
    Entry e;
    e.Path = "dir/" + std::to_string(i) + (i % 7 == 0 ? "/\xc3\xa9\"\\\n\x01" : "");
    if (i % 5 == 1) e.Path += i % 2 ? "\xff" : "\xe2\x80";  // not UTF-8: written as hex beside
    e.SHA256 = std::string(64, static_cast<char>('a' + i % 6));
    e.Size = static_cast<int64_t>(rng() % 100000) - (i % 13 == 0 ? 100001 : 0);
    e.Text = i % 2 == 0;
    if (i % 3 == 0) e.Archive = i % 9 == 3 ? "p\xfekg.zip" : "pkg.zip";
    if (i % 4 == 0) e.Caps = {"exec", "fetch"};
    e.CannotRun = i % 5 == 0;
    if (i % 6 == 0) e.Dests = {"a.example"};
    if (i % 7 == 0) e.Counts = {{"exec", 3}, {"fetch", -1}};
    if (i % 8 == 0) e.Triggers = {{"exec", {"system(", "popen("}}, {"net", {}}};
    if (i % 9 == 0) e.Bands = {{"exec", "high"}};
    if (i % 10 == 0) e.Sections = {{".text", std::string(64, 'f'), 4096}, {"\xe2\x80\xa8", "", 0}};
    if (i % 11 == 0) e.Partial = {"stage"};
    if (i % 12 == 0) e.Format = "elf";
    if (i % 13 == 0) e.Sealed = "encrypted";
    e.Container = i % 14 == 0;
    e.Mode = static_cast<uint32_t>(i % 8);
    if (i % 15 == 0) e.Link = "../x";
    e.Signed = i % 16 == 0;
    e.Minified = i % 17 == 0;
    e.Inert = i % 18 == 0;
    if (i % 19 == 0) e.Note = "note";
    if (i % 20 == 1) e.Ino = i % 40 == 1 ? 18446744073709551615u : i;
    if (i % 20 == 1 && i % 60 != 1) e.Born = i % 3 ? -3 : 1797555868123456789;
    inv.Entries.push_back(std::move(e));
  }
  inv.Dirs = {{".", 1, 0, 0755}, {"dir", -5, 9, 0}, {"dir/x", 2, 3, 0700, 18446744073709551615u, 0, 4294967295u, -7},
              {"dir\xff", 2, 0, 0}};
  inv.JournalID = 18446744073709551615u;
  inv.JournalNext = 4;
  return inv;
}

TEST(InventoryEncode, PartsJoinAsOneWriterWouldWrite) {
  for (size_t n : {size_t{1}, size_t{2}, size_t{20000}}) {
    Inventory inv = bigInventory(n);
    std::string text = inv.Encode();
    ASSERT_EQ(text.back(), '\n');
    auto tree = json::Parse(text);
    ASSERT_TRUE(tree) << tree.error().what();
    json::Writer w(2);
    rewrite(w, *tree);
    // A byte that is not UTF-8 is written as the escape of U+FFFD, which
    // reads back as that character.
    std::string read = text;
    for (size_t at = 0; (at = read.find("\\ufffd", at)) != std::string::npos;) read.replace(at, 6, "\xef\xbf\xbd");
    EXPECT_EQ(read, w.str() + "\n") << n;
    // A stamp without its folder's identity writes what stamps always wrote;
    // one with it writes the owner even when it is 0.
    EXPECT_NE(text.find("\"path\": \"dir\",\n      \"when\": -5,\n      \"changed\": 9\n    }"), std::string::npos);
    EXPECT_NE(text.find("\"mode\": 448,\n      \"ino\": 18446744073709551615,\n      \"uid\": 0,\n"
                        "      \"gid\": 4294967295,\n      \"born\": -7\n    }"),
              std::string::npos);
    // Which file an entry is, last and only when known: a file on a file
    // system without birth times writes its inode number alone.
    if (n == 20000) {
      EXPECT_NE(text.find("\"mode\": 1,\n      \"ino\": 18446744073709551615,\n      \"born\": -3\n    }"),
                std::string::npos);
      EXPECT_NE(text.find("\"mode\": 5,\n      \"ino\": 61\n    }"), std::string::npos);
      EXPECT_NE(text.find("\"mode\": 5,\n      \"ino\": 21,\n      \"born\": 1797555868123456789\n    }"),
                std::string::npos);
    }
    testutil::TempDir d;
    ASSERT_TRUE(inv.Write(d.path("inv.json")));
    auto written = ReadFileNoFollow(d.path("inv.json"), -1);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, text) << n;
    // A write that fails part way stops the encoding and says why.
    if (access("/dev/full", W_OK) == 0) {
      Status full = inv.Write("/dev/full");
      ASSERT_FALSE(full) << n;
      EXPECT_NE(full.error().what().find("/dev/full"), std::string::npos) << full.error().what();
    }
    EXPECT_FALSE(inv.Write(d.path("missing/inv.json")));
    auto back = Decode(text, "x");
    ASSERT_TRUE(back) << back.error().what();
    EXPECT_EQ(back->Entries, inv.Entries) << n;
    EXPECT_EQ(back->Dirs, inv.Dirs);
    EXPECT_EQ(back->JournalID, inv.JournalID);
    EXPECT_EQ(back->JournalNext, inv.JournalNext);
    // Read back from the file in pieces (the largest spans several reads and
    // batches): the same inventory.
    auto loaded = Load(d.path("inv.json"));
    ASSERT_TRUE(loaded) << loaded.error().what();
    EXPECT_EQ(loaded->Step, inv.Step);
    EXPECT_EQ(loaded->Root, inv.Root);
    EXPECT_EQ(loaded->Entries, inv.Entries) << n;
    EXPECT_EQ(loaded->Dirs, inv.Dirs);
    EXPECT_EQ(loaded->JournalID, inv.JournalID);
    EXPECT_EQ(loaded->JournalNext, inv.JournalNext);
    // Read brief: every entry but its detail, which is filled in, batch by
    // batch, from the same file.
    auto f = File::OpenRead(d.path("inv.json"));
    ASSERT_TRUE(f);
    Brief brief;
    auto lean = LoadOpen(*f, "inv.json", -1, &brief);
    ASSERT_TRUE(lean) << lean.error().what();
    std::vector<Entry> want = inv.Entries;
    for (Entry& e : want) {
      e.Triggers.clear();
      e.Bands.clear();
      e.Sections.clear();
      e.Partial.clear();
    }
    EXPECT_EQ(lean->Entries, want) << n;
    EXPECT_EQ(lean->Dirs, inv.Dirs);
    EXPECT_EQ(brief.batches.size() > 1, n == 20000) << n;
    ASSERT_TRUE(FillDetail(*f, "inv.json", brief, &*lean));
    EXPECT_EQ(lean->Entries, inv.Entries) << n;
    // A file cut short since it was read brief is refused.
    lean = LoadOpen(*f, "inv.json", -1, &brief);
    ASSERT_TRUE(lean);
    ASSERT_EQ(::truncate(d.path("inv.json").c_str(), static_cast<off_t>(text.size() / 2)), 0);
    Status cut = FillDetail(*f, "inv.json", brief, &*lean);
    ASSERT_FALSE(cut) << n;
    EXPECT_EQ(cut.error().what(), "inv.json: the record changed while it was read");
  }
}

// A record that grew after it was opened is read to its end, past the size
// it had then: blanks after it change nothing, a byte that is not JSON fails
// as the whole text fails.
TEST(InventoryDecode, ARecordThatGrewIsReadToItsEnd) {
  testutil::TempDir d;
  Inventory inv;
  inv.Step = "walk";
  Entry e;
  e.Path = "a";
  e.SHA256 = std::string(64, 'a');
  inv.Entries.push_back(e);
  const std::string path = d.path("inv.json");
  ASSERT_TRUE(inv.Write(path));
  auto grow = [&](const std::string& more) {
    FILE* out = std::fopen(path.c_str(), "ab");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(std::fwrite(more.data(), 1, more.size(), out), more.size());
    ASSERT_EQ(std::fclose(out), 0);
  };
  auto f = File::OpenRead(path);
  ASSERT_TRUE(f);
  grow(std::string(size_t{5} << 20, ' ') + "\n");  // more than one read of the loader
  auto loaded = LoadOpen(*f, "inv.json", -1);
  ASSERT_TRUE(loaded) << loaded.error().what();
  EXPECT_EQ(loaded->Entries, inv.Entries);
  grow("x");
  auto bad = LoadOpen(*f, "inv.json", -1);
  ASSERT_FALSE(bad);
  auto whole = Decode(ReadFileFollow(path, int64_t{64} << 20).value(), "inv.json");
  ASSERT_FALSE(whole);
  EXPECT_EQ(bad.error().what(), whole.error().what());
}

// Entries whose texts are mostly escapes and brackets, at every offset, read
// back the same in pieces and brief; the file is larger than one read of the
// reader (4 MiB), and roots of a few lengths put the read's end once on a
// backslash and once on the byte it escapes.
TEST(InventoryDecode, EscapesAndBracketsAcrossReads) {
  const std::string marks[] = {"\"", "\\", "]", "}", "[{", "\"\\]", "\n", "\x01x", "\t{"};
  Inventory inv;
  for (size_t i = 0; inv.Entries.size() < 30000; ++i) {
    Entry e;
    std::string path;
    for (size_t k = 0; k < 8 + i % 37; ++k) path += marks[(i + k * 5) % std::size(marks)];
    e.Path = std::move(path);
    e.SHA256 = std::string(64, 'c');
    if (i % 5 == 0) e.Sections = {{"}{", std::string(64, 'f'), 1}};
    if (i % 7 == 0) e.Triggers = {{"exec", {"a[\"", "]"}}};
    inv.Entries.push_back(std::move(e));
  }
  std::vector<Entry> brief = inv.Entries;
  for (Entry& e : brief) {
    e.Triggers.clear();
    e.Sections.clear();
  }
  testutil::TempDir d;
  const size_t block = size_t{4} << 20;
  // How many backslashes run back from text[at].
  auto run = [](const std::string& text, size_t at) {
    size_t n = 0;
    while (text[at - n] == '\\') ++n;
    return n;
  };
  // Each byte more of the root moves the rest of the file one place on.
  inv.Root = "/";
  const std::string first = inv.Encode();
  size_t onEscape = 0, onEscaped = 0;  // bytes added to the root for each case
  for (size_t add = 1; add < 400 && (!onEscape || !onEscaped); ++add) {
    if (!onEscape && run(first, block - 1 - add) % 2 == 1) onEscape = add;
    if (!onEscaped && run(first, block - 2 - add) % 2 == 1) onEscaped = add;
  }
  ASSERT_TRUE(onEscape && onEscaped) << "no root placed the read's end on both bytes of an escape";
  for (size_t add : {onEscape, onEscaped}) {
    const std::string root = "/" + std::string(add, 'r');
    inv.Root = root;
    const std::string text = inv.Encode();
    ASSERT_GT(text.size(), block + 1);
    ASSERT_EQ(run(text, block - 1) % 2 == 1, add == onEscape);
    ASSERT_TRUE(WriteFileAtomic(d.path("inv.json"), text, WriteOptions{}));
    auto loaded = Load(d.path("inv.json"));
    ASSERT_TRUE(loaded) << loaded.error().what();
    EXPECT_EQ(loaded->Root, root);
    EXPECT_EQ(loaded->Entries, inv.Entries) << root;
    auto f = File::OpenRead(d.path("inv.json"));
    ASSERT_TRUE(f);
    Brief b;
    auto lean = LoadOpen(*f, "inv.json", -1, &b);
    ASSERT_TRUE(lean) << lean.error().what();
    EXPECT_GT(b.batches.size(), 1u);
    EXPECT_EQ(lean->Entries, brief) << root;
    ASSERT_TRUE(FillDetail(*f, "inv.json", b, &*lean));
    EXPECT_EQ(lean->Entries, inv.Entries) << root;
  }
}

// Executables with many sections make parts far larger than the bytes the
// encoders may hold ahead of the writer: the file still comes out whole and
// in order.
TEST(InventoryEncode, LargePartsWaitForTheWriter) {
  Inventory inv = bigInventory(6000);
  for (size_t i = 0; i < inv.Entries.size(); i += 2) {
    std::vector<Section> secs;
    for (int k = 0; k < 80; ++k) secs.push_back({".s" + std::to_string(k), std::string(64, 'c'), k});
    inv.Entries[i].Sections = std::move(secs);
  }
  // One entry alone larger than all the encoders may hold ahead: the
  // workers wait for the writer to take it, and go on.
  std::vector<Section> many(110000, Section{".text.f", std::string(64, 'e'), 7});
  inv.Entries[3001].Sections = std::move(many);
  testutil::TempDir d;
  ASSERT_TRUE(inv.Write(d.path("inv.json")));
  auto written = ReadFileNoFollow(d.path("inv.json"), -1);
  ASSERT_TRUE(written);
  ASSERT_GT(written->size(), size_t{48} << 20);
  EXPECT_EQ(*written, inv.Encode());
  auto loaded = Load(d.path("inv.json"));
  ASSERT_TRUE(loaded) << loaded.error().what();
  EXPECT_EQ(loaded->Entries, inv.Entries);
}


std::string nested(int arrays, bool scalar) {
  return std::string(static_cast<size_t>(arrays), '[') + (scalar ? "1" : "") + std::string(static_cast<size_t>(arrays), ']');
}

std::string objects(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "{\"a\": ";
  return out;
}

TEST(InventoryDecode, ErrorsAndTheirOrder) {
  struct Case {
    std::string name, doc, want;  // want "": decodes; "parse": the parser's own error
  };
  auto entry = [](const std::string& fields) { return "{\"entries\": [{" + fields + "}]}"; };
  const Case cases[] = {
      {"not an object", "[]", "json: an inventory is not an object"},
      {"step", R"({"step": 1})", "json: field \"step\" is not a string"},
      {"entries kind", R"({"entries": 3})", "json: field \"entries\" is not a list"},
      {"entry kind", R"({"entries": [{}, 1]})", "json: an entry is not an object"},
      {"path", entry(R"("path": 5)"), "json: field \"path\" is not a string"},
      {"size text", entry(R"("size": "1")"), "json: field \"size\" is not a whole number"},
      {"size fraction", entry(R"("size": 1.5)"), "json: field \"size\" is not a whole number"},
      {"size too large", entry(R"("size": 9223372036854775808)"), "json: field \"size\" is not a whole number"},
      {"text", entry(R"("text": "yes")"), "json: field \"text\" is not true or false"},
      {"caps kind", entry(R"("caps": "exec")"), "json: field \"caps\" is not a list"},
      {"caps items", entry(R"("caps": ["exec", 1])"), "json: field \"caps\" is not a list of strings"},
      {"counts kind", entry(R"("counts": [])"), "json: field \"counts\" is not an object"},
      {"count", entry(R"("counts": {"exec": "2"})"), "json: a count is not a whole number"},
      {"triggers kind", entry(R"("triggers": [])"), "json: field \"triggers\" is not an object"},
      {"trigger list", entry(R"("triggers": {"exec": 3})"), "json: a trigger list is not a list"},
      {"trigger", entry(R"("triggers": {"exec": [3]})"), "json: a trigger is not a string"},
      {"bands kind", entry(R"("bands": 3)"), "json: field \"bands\" is not an object"},
      {"band", entry(R"("bands": {"exec": 1})"), "json: a band is not a string"},
      {"sections kind", entry(R"("sections": {})"), "json: field \"sections\" is not a list"},
      {"section kind", entry(R"("sections": [1])"), "json: a section is not an object"},
      {"section name", entry(R"("sections": [{"name": 1}])"), "json: field \"name\" is not a string"},
      {"section size", entry(R"("sections": [{"size": -1.0}])"), "json: field \"size\" is not a whole number"},
      {"mode negative", entry(R"("mode": -1)"), "json: field \"mode\" is not a whole number"},
      {"mode range", entry(R"("mode": 4294967296)"), "json: field \"mode\" is out of range"},
      {"note", entry(R"("note": false)"), "json: field \"note\" is not a string"},
      {"ino negative", entry(R"("ino": -1)"), "json: field \"ino\" is not a whole number"},
      {"born fraction", entry(R"("born": 0.5)"), "json: field \"born\" is not a whole number"},
      {"dirs kind", R"({"dirs": {}})", "json: field \"dirs\" is not a list"},
      {"dir kind", R"({"dirs": [[]]})", "json: a folder stamp is not an object"},
      {"dir when", R"({"dirs": [{"when": "x"}]})", "json: field \"when\" is not a whole number"},
      {"dir mode", R"({"dirs": [{"mode": 4294967296}]})", "json: field \"mode\" is out of range"},
      {"dir owner", R"({"dirs": [{"ino": 1, "uid": 4294967296}]})", "json: field \"uid\" is out of range"},
      {"dir born", R"({"dirs": [{"born": 1.5}]})", "json: field \"born\" is not a whole number"},
      {"path bytes kind", entry(R"("path_hex": 1)"), "json: field \"path_hex\" is not a string"},
      {"path bytes odd", entry(R"("path_hex": "78f")"), "json: field \"path_hex\" is not hex"},
      {"path bytes digits", entry(R"("path_hex": "7g")"), "json: field \"path_hex\" is not hex"},
      {"path bytes upper case", entry(R"("path_hex": "78FF")"), ""},
      {"archive bytes", entry(R"("archive_hex": "x")"), "json: field \"archive_hex\" is not hex"},
      {"dir bytes", R"({"dirs": [{"path_hex": "-1"}]})", "json: field \"path_hex\" is not hex"},
      {"journal", R"({"journalId": -1})", "json: field \"journalId\" is not a whole number"},
      // Fields are checked in their fixed order, not the document's.
      {"order", entry(R"("note": 1, "sha256": 2, "path": 3)"), "json: field \"path\" is not a string"},
      {"entries before dirs", R"({"dirs": 1, "entries": 1, "root": 1})", "json: field \"root\" is not a string"},
      // The last of repeated keys counts, at every level.
      {"repeat wins", entry(R"("path": 1, "path": "ok")"), ""},
      {"repeat loses", entry(R"("path": "ok", "path": 1)"), "json: field \"path\" is not a string"},
      {"top repeat", R"({"entries": 1, "entries": null})", ""},
      {"nulls", entry(R"("path": null, "caps": null, "counts": null, "triggers": {"x": null}, "mode": null)"), ""},
      {"unknown", entry(R"("later": {"a": [1, {"b": null}]})") , ""},
      {"syntax", R"({"entries": [)", "parse"},
      {"empty", "", "parse"},
      {"bad utf-8", "{\"step\": \"\xff\"}", "parse"},
      // Nesting: an element below depth 512 is refused, wherever it is and
      // before any other fault; simdjson's own limit speaks first past it.
      {"deep scalar at the limit", "{\"x\": " + nested(511, true) + "}", ""},
      {"deep scalar past it", "{\"x\": " + nested(512, true) + "}", "json: nesting too deep"},
      {"deep empty at the limit", "{\"x\": " + nested(512, false) + "}", ""},
      {"deep empty past it", "{\"x\": " + nested(513, false) + "}", "json: nesting too deep"},
      {"deep objects at the limit", objects(512) + "1" + std::string(512, '}'), ""},
      {"deep objects past it", objects(513) + "1" + std::string(513, '}'), "json: nesting too deep"},
      {"deep beats a bad entry", "{\"entries\": [1], \"x\": " + nested(600, false) + "}", "json: nesting too deep"},
      {"deep then bad syntax", "{\"x\": " + nested(600, false) + ", ]", "parse"},
      {"too deep for the parser", "{\"x\": " + nested(1100, false) + "}", "parse"},
      // What reading a file in pieces must see through: it gives the same
      // inventory or the same error as the whole text.
      {"escaped key", R"({"entries": [{"path": "a"}], "entr\u0069es": [{"path": 1}]})",
       "json: field \"path\" is not a string"},
      {"escaped key wins", R"({"entries": [{"path": 1}], "entr\u0069es": null})", ""},
      {"list twice", R"({"entries": [{"path": 1}], "entries": [{"path": "b"}]})", ""},
      {"braces in strings", R"({"step": "entries", "entries": [{"path": "}]\"{[,", "note": "]"}, {}]})", ""},
      {"trailing comma", R"({"entries": [{}, ]})", "parse"},
      {"leading comma", R"({"entries": [, {}]})", "parse"},
      {"missing comma", R"({"entries": [{} {}]})", "parse"},
      {"entries not a list", R"({"entries": {"path": 1}})", "json: field \"entries\" is not a list"},
      {"empty list", R"({"entries": [], "step": "s"})", ""},
      {"cut in an entry", R"({"entries": [{"path": "a)", "parse"},
      {"after the end", R"({"entries": [{}]} {})", "parse"},
      {"deep in an entry", "{\"entries\": [{\"later\": " + nested(300, false) + "}]}", ""},
      {"too deep in an entry", "{\"entries\": [{\"later\": " + nested(600, false) + "}]}", "json: nesting too deep"},
      {"bad utf-8 in an entry", "{\"entries\": [{\"path\": \"\xff\"}]}", "parse"},
      // Entries laid out as the writer lays them out are cut at the line that
      // closes them; these look like that and are not.
      {"brace at an entry's indent", "{\"entries\": [{\n      \"x\": {\n    }, \"path\": \"a\"\n    }]}", ""},
      {"two entries in one layout", "{\"entries\": [{\n      \"path\": \"a\"}, {\"path\": \"b\"\n    }]}", ""},
      {"new line in a string", "{\"entries\": [{\n      \"path\": \"a\n    }\n    }]}", "parse"},
      {"deep in a laid-out entry", "{\"entries\": [{\n      \"later\": " + nested(100, false) + "\n    }]}", ""},
  };
  testutil::TempDir d;
  for (const Case& c : cases) {
    // A record file read in pieces says what the whole text says.
    {
      const std::string file = d.path("case.json");
      ASSERT_TRUE(WriteFileAtomic(file, c.doc, WriteOptions{}));
      auto whole = Decode(c.doc, file);
      auto pieces = Load(file);
      ASSERT_EQ(static_cast<bool>(pieces), static_cast<bool>(whole)) << c.name;
      // Read brief, it is refused the same way, or gives the same entries
      // once their detail is filled in.
      auto f = File::OpenRead(file);
      ASSERT_TRUE(f);
      Brief brief;
      auto lean = LoadOpen(*f, file, -1, &brief);
      ASSERT_EQ(static_cast<bool>(lean), static_cast<bool>(whole)) << c.name;
      if (whole) {
        EXPECT_EQ(pieces->Step, whole->Step) << c.name;
        EXPECT_EQ(pieces->Entries, whole->Entries) << c.name;
        EXPECT_EQ(pieces->Dirs, whole->Dirs) << c.name;
        EXPECT_EQ(pieces->JournalID, whole->JournalID) << c.name;
        ASSERT_TRUE(FillDetail(*f, file, brief, &*lean)) << c.name;
        EXPECT_EQ(lean->Entries, whole->Entries) << c.name;
      } else {
        EXPECT_EQ(pieces.error().what(), whole.error().what()) << c.name;
        EXPECT_EQ(lean.error().what(), whole.error().what()) << c.name;
      }
    }
    auto got = Decode(c.doc, "x");
    std::string want = c.want;
    if (want == "parse") {
      auto p = json::Parse(c.doc);
      ASSERT_FALSE(p) << c.name;
      want = p.error().what();
    }
    if (want.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().what();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().what(), "x: " + want) << c.name;
    }
  }
}

TEST(InventoryDecode, RepeatedKeysAndNullsKeepTheLastValue) {
  auto inv = Decode(R"({"step": "a", "step": "b", "entries": [{"path": "p", "path": "q", "caps": ["x"], "caps": null,
    "counts": {"exec": 1, "exec": 2}, "triggers": {"exec": ["a"], "exec": ["b"], "net": null},
    "bands": {"exec": "low", "exec": "high"}, "sections": [{"name": "n", "name": "m", "size": 3}],
    "size": 9223372036854775807, "mode": 4294967295}], "dirs": [{"path": "d", "when": -3, "changed": 4, "mode": 7}],
    "journalId": 18446744073709551615, "journalNext": null})",
                    "x");
  ASSERT_TRUE(inv) << inv.error().what();
  EXPECT_EQ(inv->Step, "b");
  ASSERT_EQ(inv->Entries.size(), 1u);
  const Entry& e = inv->Entries[0];
  EXPECT_EQ(e.Path, "q");
  EXPECT_TRUE(e.Caps.empty());
  EXPECT_EQ(e.Counts, (std::map<std::string, int64_t>{{"exec", 2}}));
  EXPECT_EQ(e.Triggers, (std::map<std::string, std::vector<std::string>>{{"exec", {"b"}}, {"net", {}}}));
  EXPECT_EQ(e.Bands, (std::map<std::string, std::string>{{"exec", "high"}}));
  ASSERT_EQ(e.Sections.size(), 1u);
  EXPECT_EQ(e.Sections.get()[0], (Section{"m", "", 3}));
  EXPECT_EQ(e.Size, INT64_MAX);
  EXPECT_EQ(e.Mode, UINT32_MAX);
  EXPECT_EQ(inv->Dirs, (std::vector<DirStamp>{{"d", -3, 4, 7}}));
  EXPECT_EQ(inv->JournalID, UINT64_MAX);
  EXPECT_EQ(inv->JournalNext, 0u);
}

// Names that differ only in bytes that are not UTF-8 are written with
// U+FFFD alike, and stay two entries once read back: the written text has
// the name's bytes beside it (the root's too). A record written before holds
// the U+FFFD text alone, and reads as it always did.
TEST(InventoryDecode, NamesThatAreNotUTF8KeepTheirBytes) {
  Inventory inv;
  inv.Root = "/srv/donn\xe9" "es";
  for (const char* path : {"x\377.sh", "x\376.sh", "x\xef\xbf\xbd.sh"}) {
    Entry e;
    e.Path = path;
    e.Size = 1;
    inv.Entries.push_back(std::move(e));
  }
  inv.Entries[1].Archive = "a\377.zip";
  inv.Dirs = {{"d\376", 5, 0, 0}};
  const std::string text = inv.Encode();
  EXPECT_NE(text.find("\"path\": \"x\\ufffd.sh\",\n      \"path_hex\": \"78ff2e7368\",\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"path\": \"x\\ufffd.sh\",\n      \"path_hex\": \"78fe2e7368\",\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"archive\": \"a\\ufffd.zip\",\n      \"archive_hex\": \"61ff2e7a6970\""), std::string::npos);
  EXPECT_NE(text.find("\"path\": \"d\\ufffd\",\n      \"path_hex\": \"64fe\",\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"root\": \"/srv/donn\\ufffdes\",\n  \"root_hex\": \"2f7372762f646f6e6ee96573\",\n"),
            std::string::npos)
      << text;
  // A name of valid UTF-8 (U+FFFD itself among them) needs nothing beside.
  EXPECT_EQ(text.find("\"path_hex\": \"78efbfbd"), std::string::npos) << text;
  auto back = Decode(text, "x");
  ASSERT_TRUE(back) << back.error().what();
  EXPECT_EQ(back->Root, inv.Root);
  EXPECT_EQ(back->Entries, inv.Entries);
  EXPECT_EQ(back->Dirs, inv.Dirs);

  auto old = Decode(R"({"root": "/srv/donn\ufffdes", "entries": [{"path": "x\ufffd.sh", "archive": "a\ufffd.zip"}],
    "dirs": [{"path": "d\ufffd", "when": 5}]})", "x");
  ASSERT_TRUE(old) << old.error().what();
  EXPECT_EQ(old->Root, "/srv/donn\xef\xbf\xbd" "es");
  ASSERT_EQ(old->Entries.size(), 1u);
  EXPECT_EQ(old->Entries[0].Path, "x\xef\xbf\xbd.sh");
  EXPECT_EQ(old->Entries[0].Archive, "a\xef\xbf\xbd.zip");
  EXPECT_EQ(old->Dirs, (std::vector<DirStamp>{{"d\xef\xbf\xbd", 5, 0, 0}}));
}

TEST(InventorySort, StableByPathThenArchive) {
  // Many equal keys (told apart by their size, the position they came in),
  // and cycles of every length when the order is applied in place.
  std::mt19937 rng(9);
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{50000}, size_t{50001}, size_t{50003}}) {
    Inventory inv;
    for (size_t i = 0; i < n; ++i) {
      Entry e;
      e.Path = std::string(1, static_cast<char>('a' + rng() % 5)) + (rng() % 2 ? "\xff" : "/x");
      if (n % 2 == 1) {
        // Out of place only within blocks, as a walk lists a folder: many
        // short cycles, shared out among threads.
        char block[32];
        std::snprintf(block, sizeof block, "%08zu", i / 50 * 50 + rng() % 50);
        e.Path = block;
      }
      if (n == 50003) {
        // Each one place late: a single cycle through every range.
        char place[32];
        std::snprintf(place, sizeof place, "%08zu", (i + 1) % n);
        e.Path = place;
      }
      if (rng() % 3 == 0) e.Archive = rng() % 2 ? "p.zip" : "q.tar";
      e.Size = static_cast<int64_t>(i);
      if (i % 7 == 0) e.Caps = {"exec"};
      if (i % 5 == 0) e.Counts = {{"exec", static_cast<int64_t>(i)}};
      inv.Entries.push_back(std::move(e));
    }
    std::vector<Entry> want = inv.Entries;
    std::stable_sort(want.begin(), want.end(), [](const Entry& a, const Entry& b) {
      if (a.Path != b.Path) return a.Path < b.Path;
      return a.Archive < b.Archive;
    });
    inv.sort();
    EXPECT_EQ(inv.Entries, want) << n;
  }
}

}  // namespace
}  // namespace ravo::inv
