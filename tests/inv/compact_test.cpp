// The compact forms an entry holds its digests and section names in read
// back as the texts they came from, compare and order as those texts do.
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "inv/hexdigest.h"
#include "inv/interned.h"
#include "inv/inventory.h"

namespace ravo::inv {
namespace {

const std::string kHex = "00ff10a9" + std::string(56, 'e');

// Texts a record may hold where a digest goes: a digest, and what an edited
// record holds instead (upper case, one digit short or long, not hex).
const std::vector<std::string> kTexts = {
    "", kHex, std::string(64, '0'), std::string(64, 'f'), "00FF10A9" + std::string(56, 'E'), kHex.substr(1),
    kHex + "0", std::string(63, 'a') + "g", "x", std::string(64, '9'), std::string(64, 'a'),
};

TEST(HexDigest, ReadsBackComparesAndOrdersAsItsText) {
  for (const auto& t : kTexts) {
    const HexDigest d(t);
    EXPECT_EQ(d.str(), t);
    EXPECT_EQ(d.size(), t.size());
    EXPECT_EQ(d.empty(), t.empty());
    HexDigest copy = d, moved = HexDigest(t);
    EXPECT_EQ(copy, d);
    EXPECT_EQ(moved.str(), t);
    copy = HexDigest("y");
    EXPECT_EQ(d.str(), t);  // a copy owns its own text
    for (const auto& u : kTexts) {
      const HexDigest e(u);
      EXPECT_EQ(d == e, t == u) << t << " " << u;
      EXPECT_EQ(d < e, t < u) << t << " " << u;
      EXPECT_EQ(d == u, t == u) << t << " " << u;
      if (t == u) {
        EXPECT_EQ(std::hash<HexDigest>{}(d), std::hash<HexDigest>{}(e));
      }
    }
  }
}

TEST(Interned, EqualTextsShareOneCopy) {
  const Interned a(std::string(".text")), b(".text"), c(".data"), none;
  EXPECT_EQ(&a.str(), &b.str());
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_LT(c, a);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none, Interned(""));
  EXPECT_EQ(a, ".text");
}

// Texts asked for again and again, from several threads at once and more of
// them than a thread keeps at hand, are still one copy each, and each reads
// back as its own text.
TEST(Interned, OneCopyAcrossThreadsAndManyTexts) {
  constexpr int kTexts = 2000, kThreads = 4;
  std::vector<std::vector<const std::string*>> seen(kThreads, std::vector<const std::string*>(kTexts));
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w)
    threads.emplace_back([&seen, w] {
      for (int round = 0; round < 3; ++round)
        for (int i = 0; i < kTexts; ++i) {
          const Interned s(".sec" + std::to_string((i * 7 + w) % kTexts));
          const std::string* p = &s.str();
          const int k = (i * 7 + w) % kTexts;
          if (round > 0 && seen[w][k] != p) ADD_FAILURE() << "two copies of " << *p;
          seen[w][k] = p;
        }
    });
  for (auto& t : threads) t.join();
  for (int k = 0; k < kTexts; ++k) {
    EXPECT_EQ(*seen[0][k], ".sec" + std::to_string(k));
    for (int w = 1; w < kThreads; ++w) EXPECT_EQ(seen[w][k], seen[0][k]) << k;
  }
}

// Any text where a digest goes, in an entry or a section, is written back as
// it was read.
TEST(InventoryDecode, DigestTextsOfAnyShapeReadBackExactly) {
  Inventory inv;
  inv.Step = "s";
  inv.Root = "/r";
  for (size_t i = 0; i < kTexts.size(); ++i) {
    Entry e;
    e.Path = "f" + std::to_string(i);
    e.SHA256 = kTexts[i];
    e.Sections.mut().push_back(Section{"", kTexts[i], 1});
    e.Sections.mut().push_back(Section{".text" + std::to_string(i), kTexts[kTexts.size() - 1 - i], 2});
    inv.Entries.push_back(e);
  }
  const std::string text = inv.Encode();
  auto back = Decode(text, "x");
  ASSERT_TRUE(back) << back.error().what();
  EXPECT_EQ(back->Entries, inv.Entries);
  EXPECT_EQ(back->Encode(), text);
  for (size_t i = 0; i < kTexts.size(); ++i) EXPECT_EQ(back->Entries[i].SHA256.str(), kTexts[i]);
}

}  // namespace
}  // namespace ravo::inv
