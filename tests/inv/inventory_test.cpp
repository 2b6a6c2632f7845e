#include "inv/inventory.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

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
    e.SHA256 = std::string(64, static_cast<char>('a' + i % 6));
    e.Size = static_cast<int64_t>(rng() % 100000) - (i % 13 == 0 ? 100001 : 0);
    e.Text = i % 2 == 0;
    if (i % 3 == 0) e.Archive = "pkg.zip";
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
    inv.Entries.push_back(std::move(e));
  }
  inv.Dirs = {{".", 1, 0, 0755}, {"dir", -5, 9, 0}};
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
    EXPECT_EQ(text, w.str() + "\n") << n;
    auto back = Decode(text, "x");
    ASSERT_TRUE(back) << back.error().what();
    EXPECT_EQ(back->Entries, inv.Entries) << n;
    EXPECT_EQ(back->Dirs, inv.Dirs);
    EXPECT_EQ(back->JournalID, inv.JournalID);
    EXPECT_EQ(back->JournalNext, inv.JournalNext);
  }
}

}  // namespace
}  // namespace ravo::inv
