// The compact forms an entry holds its digests and section names in read
// back as the texts they came from, compare and order as those texts do.
#include <algorithm>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "inv/flatmaps.h"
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

// A text of 64 characters is held as bytes only when every one is a
// lower-case hex digit: each byte value in each place decides alike, and
// what is held reads back as the text.
TEST(HexDigest, EveryByteInEveryPlace) {
  std::string base;
  for (size_t i = 0; i < 64; ++i) base += "0123456789abcdef"[i * 7 % 16];
  for (size_t at = 0; at < 64; ++at) {
    for (int v = 1; v < 256; ++v) {
      std::string t = base;
      t[at] = static_cast<char>(v);
      const bool hex = (v >= '0' && v <= '9') || (v >= 'a' && v <= 'f');
      const HexDigest d(t);
      ASSERT_EQ(d.str(), t) << at << " " << v;
      // A text held as bytes hashes as its first bytes do; any other as its text.
      EXPECT_EQ(d.hash() == std::hash<std::string_view>{}(t), !hex) << at << " " << v;
    }
  }
}

// A digest made from a hasher's bytes is the one its text makes.
TEST(HexDigest, FromBytesIsTheDigestOfItsText) {
  const unsigned char bytes[32] = {0x00, 0xff, 0x10, 0xa9, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee,
                                   0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee,
                                   0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee};
  const HexDigest d = HexDigest::OfBytes(bytes);
  EXPECT_EQ(d, HexDigest(kHex));
  EXPECT_EQ(d.str(), kHex);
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

// Texts keep their copy's address, and read back whole, while the table
// grows many times over under them: short ones held inside the copy and long
// ones held apart, asked for again after every later text went in.
TEST(Interned, CopiesStayPutWhileTheTableGrows) {
  constexpr int kTexts = 200000;
  auto text = [](int i) {
    std::string t = ".t" + std::to_string(i);
    if (i % 3 == 0) t += std::string(40, static_cast<char>('a' + i % 26));  // past the inline size
    return t;
  };
  std::vector<const std::string*> first(kTexts);
  for (int i = 0; i < kTexts; ++i) first[i] = &Interned(text(i)).str();
  for (int i = 0; i < kTexts; ++i) {
    const Interned again(text(i));
    ASSERT_EQ(&again.str(), first[i]) << i;
    ASSERT_EQ(*first[i], text(i)) << i;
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

// The flat trigger and band maps answer as the std::map they stand for
// through a run of changes: order (bytes above 0x7f, a key that prefixes
// another), keys with no texts, the empty text, replacing and erasing.
TEST(FlatMaps, AnswerAsTheMapTheyStandFor) {
  const std::vector<std::string> keys = {"exec", "exe", "\xc3\xa9x", "", "fetch", "a|b"};
  const std::vector<std::string> texts = {"curl ", "", "system(", "\xff", "popen("};
  std::mt19937 rng(7);
  TriggerMap t;
  TriggerMap::Map wantT;
  BandMap b;
  BandMap::Map wantB;
  auto check = [&](int step) {
    ASSERT_EQ(t.size(), wantT.size()) << step;
    EXPECT_EQ(t.empty(), wantT.empty()) << step;
    EXPECT_EQ(t, wantT) << step;
    EXPECT_EQ(t.toMap(), wantT) << step;
    auto w = wantT.begin();
    for (const auto& [k, v] : t) {
      EXPECT_EQ(k.str(), w->first) << step;
      EXPECT_EQ(v, w->second) << step;
      ++w;
    }
    for (const auto& k : keys) {
      EXPECT_EQ(t.count(k), wantT.count(k)) << step;
      if (wantT.count(k)) EXPECT_EQ(t.at(k), wantT.at(k)) << step;
      else EXPECT_THROW(t.at(k), std::out_of_range);
      EXPECT_EQ(b.count(k), wantB.count(k)) << step;
      if (wantB.count(k)) EXPECT_EQ(b.at(k).str(), wantB.at(k)) << step;
      else EXPECT_THROW(b.at(k), std::out_of_range);
    }
    EXPECT_EQ(b.size(), wantB.size()) << step;
    EXPECT_EQ(b, wantB) << step;
    auto x = wantB.begin();
    for (const auto& [k, v] : b) {
      EXPECT_EQ(k.str(), x->first) << step;
      EXPECT_EQ(v.str(), x->second) << step;
      ++x;
    }
    // Copies are equal and their own.
    TriggerMap tc = t;
    BandMap bc = b;
    EXPECT_EQ(tc, t);
    EXPECT_EQ(bc, b);
    tc.set("copy", {"c"});
    bc.set("copy", "c");
    EXPECT_EQ(t, wantT);
    EXPECT_EQ(b, wantB);
    EXPECT_FALSE(tc == t);
    EXPECT_FALSE(bc == b);
  };
  for (int step = 0; step < 300; ++step) {
    const std::string& k = keys[rng() % keys.size()];
    switch (rng() % 6) {
      case 0:
      case 1: {
        std::vector<std::string> v;
        for (size_t n = rng() % 4; n > 0; --n) v.push_back(texts[rng() % texts.size()]);
        t.set(k, v);
        wantT[k] = v;
        const std::string& band = texts[rng() % texts.size()];
        b.set(k, band);
        wantB[k] = band;
        break;
      }
      case 2:
        EXPECT_EQ(t.erase(k), wantT.erase(k));
        EXPECT_EQ(b.erase(k), wantB.erase(k));
        break;
      case 3:
        if (rng() % 4 == 0) {
          t.clear();
          wantT.clear();
          b.clear();
          wantB.clear();
        }
        break;
      default: {
        TriggerMap::Map m;
        BandMap::Map n;
        for (size_t c = rng() % 3; c > 0; --c) {
          m[keys[rng() % keys.size()]] = {texts[rng() % texts.size()]};
          n[keys[rng() % keys.size()]] = texts[rng() % texts.size()];
        }
        t = m;
        wantT = m;
        b = n;
        wantB = n;
      }
    }
    check(step);
  }
}

// Counts against the std::map they stand for, through every way of writing
// them, and read back from a record where a key repeats (the last one counts).
TEST(FlatMaps, CountsAnswerAsTheMapTheyStandFor) {
  const std::vector<std::string> keys = {"exec", "exe", "\xc3\xa9x", "", "fetch", "a|b", "z"};
  std::mt19937 rng(11);
  CountMap c;
  CountMap::Map want;
  for (int step = 0; step < 400; ++step) {
    const std::string& k = keys[rng() % keys.size()];
    const auto n = static_cast<int64_t>(rng() % 7) - 3;
    switch (rng() % 5) {
      case 0:
      case 1:
        c[k] = n;
        want[k] = n;
        break;
      case 2:
        if (rng() % 4 == 0) {
          c.clear();
          want.clear();
        }
        break;
      case 3: {
        std::vector<std::pair<std::string_view, int64_t>> items;
        CountMap::Map m;
        for (size_t i = rng() % 5; i > 0; --i) {
          const std::string& key = keys[rng() % keys.size()];
          items.emplace_back(key, static_cast<int64_t>(i));
          m[key] = static_cast<int64_t>(i);
        }
        c = CountMap::fromItems(items);
        want = m;
        break;
      }
      default: {
        CountMap::Map m;
        for (size_t i = rng() % 3; i > 0; --i) m[keys[rng() % keys.size()]] = n;
        c = m;
        want = m;
      }
    }
    ASSERT_EQ(c.size(), want.size()) << step;
    EXPECT_EQ(c.empty(), want.empty()) << step;
    EXPECT_EQ(c, want) << step;
    auto w = want.begin();
    for (const auto& [key, count] : c) {
      EXPECT_EQ(key.str(), w->first) << step;
      EXPECT_EQ(count, w->second) << step;
      ++w;
    }
    for (const auto& key : keys) {
      EXPECT_EQ(c.count(key), want.count(key)) << step;
      if (want.count(key)) EXPECT_EQ(c.at(key), want.at(key)) << step;
      else EXPECT_THROW(c.at(key), std::out_of_range);
    }
    CountMap copy = c;
    EXPECT_EQ(copy, c);
    copy["copy"] += 1;
    EXPECT_FALSE(copy == c);
    EXPECT_EQ(c, want) << step;
  }

  auto back = Decode(R"({"step": "s", "root": "/r", "entries": [{"path": "a", "sha256": "", "size": 0,
      "text": true, "counts": {"fetch": 1, "exec": 2, "fetch": 3}}]})",
                     "x");
  ASSERT_TRUE(back) << back.error().what();
  EXPECT_EQ(back->Entries[0].Counts, (CountMap::Map{{"exec", 2}, {"fetch", 3}}));
  EXPECT_NE(back->Encode().find(R"("counts": {
        "exec": 2,
        "fetch": 3
      })"),
            std::string::npos);
}

}  // namespace
}  // namespace ravo::inv
