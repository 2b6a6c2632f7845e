// The Unix compress decoder against the compress tool itself, and on streams
// made by hand that the tool never writes.
#include <string>
#include <utility>
#include <vector>

#include "fixture.h"
#include "formats/compressz.h"

namespace ravo::formats {

using namespace ravo::inv;

namespace {

using namespace testfx;

// Packs codes as compress lays them out: least significant bit first, and a
// width change drops the rest of the group of `width` bytes; a code given as
// {0, 0} ends the group without a width change (after a CLEAR).
std::string packZ(uint8_t flags, const std::vector<std::pair<uint32_t, uint32_t>>& codes) {
  std::string out = {'\x1f', '\x9d', static_cast<char>(flags)};
  uint64_t acc = 0;
  uint32_t nacc = 0;
  uint32_t width = 9;
  uint64_t run = 0;  // bits since the group sequence began
  auto flushGroup = [&] {
    const uint64_t group = width * 8;
    const uint64_t pad = (group - run % group) % group;
    for (uint64_t i = 0; i < pad; ++i) {
      if (++nacc == 8) {
        out.push_back(static_cast<char>(acc & 0xff));
        acc >>= 8;
        nacc = 0;
      }
    }
    run = 0;
  };
  for (auto [w, c] : codes) {
    if (w == 0) {
      flushGroup();
      continue;
    }
    if (w != width) {
      flushGroup();
      width = w;
    }
    acc |= static_cast<uint64_t>(c) << nacc;
    nacc += w;
    run += w;
    while (nacc >= 8) {
      out.push_back(static_cast<char>(acc & 0xff));
      acc >>= 8;
      nacc -= 8;
    }
  }
  if (nacc > 0) out.push_back(static_cast<char>(acc & 0xff));
  return out;
}

TEST(CompressZ, SameAsTheToolForEveryWidth) {
  if (!have("compress") || !have("uncompress")) GTEST_SKIP() << "no compress";
  TempDir d;
  // Text, then noise (the ratio drops and compress writes CLEAR codes), then
  // text again, and a long run that grows long strings.
  sh(d.path(), "for i in $(seq 1 3000); do echo \"line $i of the manual, with words that repeat\"; done > in && "
               "head -c 60000 /dev/urandom >> in && seq 1 20000 >> in && head -c 200000 /dev/zero >> in && "
               "printf 'x' > one && : > empty");
  for (const char* input : {"in", "one"}) {
    for (int bits = 10; bits <= 16; ++bits) {
      SCOPED_TRACE(std::string(input) + " -b" + std::to_string(bits));
      const std::string z = sh(d.path(), "compress -c -f -b" + std::to_string(bits) + " " + input);
      const std::string want = sh(d.path(), "compress -c -f -b" + std::to_string(bits) + " " + input +
                                                " | uncompress -c");
      ASSERT_EQ(want, d.read(input));
      auto got = decompressZ(z);
      ASSERT_TRUE(got.ok()) << got.error().what();
      EXPECT_TRUE(*got == want);
      if (have("gzip")) {
        EXPECT_EQ(sh(d.path(), "compress -c -f -b" + std::to_string(bits) + " " + input + " | gzip -dc"), want);
      }
      // Through the registered stream, in small reads.
      StreamPtr raw = ViewStream(z);
      auto s = dotZStream(*raw);
      ASSERT_TRUE(s.ok()) << s.error().what();
      std::string read;
      char buf[777];
      for (;;) {
        auto r = (*s)->Read(buf, sizeof buf);
        ASSERT_TRUE(r.ok()) << r.error().what();
        if (*r == 0) break;
        read.append(buf, *r);
      }
      EXPECT_TRUE(read == want);
    }
  }
}

TEST(CompressZ, CutStreamsGiveTheirWholeCodes) {
  if (!have("compress")) GTEST_SKIP() << "no compress";
  TempDir d;
  sh(d.path(), "seq 1 50000 > in");
  const std::string z = sh(d.path(), "compress -c -f -b12 in");
  const std::string whole = d.read("in");
  for (size_t cut : {size_t{4}, size_t{5}, size_t{100}, z.size() / 2 + 3, z.size() - 1}) {
    SCOPED_TRACE(cut);
    auto got = decompressZ(z.substr(0, cut));
    ASSERT_TRUE(got.ok()) << got.error().what();
    EXPECT_EQ(whole.compare(0, got->size(), *got), 0);  // a prefix of the whole
    EXPECT_LT(got->size(), whole.size());
  }
}

// Flipped bytes in a real stream: no checksum exists, so the output may be
// wrong, but every error is one of the decoder's own and the output stays
// within what the codes can make.
TEST(CompressZ, FlippedBytesStayBounded) {
  if (!have("compress")) GTEST_SKIP() << "no compress";
  TempDir d;
  sh(d.path(), "seq 1 30000 > in");
  const std::string z = sh(d.path(), "compress -c -f -b12 in");
  for (size_t at = 2; at < z.size(); at += z.size() / 23 + 1) {
    SCOPED_TRACE(at);
    std::string bad = z;
    bad[at] = static_cast<char>(bad[at] ^ 0x5a);
    auto got = decompressZ(bad);
    // compress itself refuses exactly the damage we refuse.
    d.write("bad.Z", bad);
    const bool toolTakes = system(("compress -d -c " + d.path("bad.Z") + " >/dev/null 2>&1").c_str()) == 0;
    EXPECT_EQ(got.ok(), toolTakes) << (got.ok() ? "" : got.error().what());
    if (got.ok()) {
      // A code's string is at most as long as the codes read so far.
      EXPECT_LE(got->size(), z.size() * 8 / 9 * (z.size() * 8 / 9));
      continue;
    }
    const std::string e = got.error().what();
    EXPECT_TRUE(e == "compress: corrupt input" || e == "compress: code past the end of the table" ||
                e == "compress: bad code after clear" || e == "compress: first code is not a literal" ||
                e.rfind("compress: max code width", 0) == 0)
        << e;
  }
}

TEST(CompressZ, HostileAndEdgeStreams) {
  std::vector<std::pair<uint32_t, uint32_t>> fill;  // 256 entries at maxbits 9, without block mode
  fill.push_back({9, 'a'});
  for (int i = 0; i < 256; ++i) fill.push_back({9, 'b'});
  auto past512 = fill;
  past512.push_back({10, 600});
  auto below512 = fill;
  below512.push_back({10, 300});

  // A table that loops: entry 257 points at 300, and 300 is later given 257.
  std::vector<std::pair<uint32_t, uint32_t>> cyclic = {{9, 'a'}, {9, 300}, {9, 300}};
  for (int i = 0; i < 41; ++i) cyclic.push_back({9, 'b'});  // free reaches 299
  cyclic.push_back({9, 257});
  cyclic.push_back({9, 'c'});  // entry 300 = 257 + 'c'
  cyclic.push_back({9, 300});

  struct Case {
    std::string name;
    std::string in;
    std::string want;  // output, when no error
    std::string err;
  };
  const std::vector<Case> cases = {
      {"empty", "", "", "compress: not a .Z stream"},
      {"not .Z", "\x1f\x8b\x08", "", "compress: not a .Z stream"},
      {"header alone", std::string("\x1f\x9d\x90", 3), "", ""},
      {"one data byte", std::string("\x1f\x9d\x90\x41", 4), "", ""},
      {"maxbits 8", std::string("\x1f\x9d\x08", 3), "", "compress: max code width 8 out of range"},
      {"maxbits 17", std::string("\x1f\x9d\x91", 3), "", "compress: max code width 17 out of range"},
      {"first code 256", packZ(0x90, {{9, 256}}), "", "compress: first code is not a literal"},
      {"literals", packZ(0x90, {{9, 'h'}, {9, 'i'}}), "hi", ""},
      {"kwkwk", packZ(0x90, {{9, 'a'}, {9, 257}}), "aaa", ""},
      {"clear then literal", packZ(0x90, {{9, 'a'}, {9, 256}, {0, 0}, {9, 'z'}, {9, 'y'}}), "azy", ""},
      {"clear then code", packZ(0x90, {{9, 'a'}, {9, 256}, {0, 0}, {9, 300}}), "", "compress: bad code after clear"},
      {"clear at the end", packZ(0x90, {{9, 'a'}, {9, 256}}), "a", ""},
      {"maxbits 9 past 512", packZ(0x09, past512), "", "compress: code past the end of the table"},
      {"maxbits 9 width 10 below 512", packZ(0x09, below512), "", ""},
      // compress itself refuses a code past the next free one ("corrupt
      // input"), which is also what a table that loops would need.
      {"code past the next free", packZ(0x90, {{9, 'a'}, {9, 258}}), "", "compress: corrupt input"},
      {"cyclic table", packZ(0x09, cyclic), "", "compress: corrupt input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decompressZ(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().what(), c.err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().what();
    if (!c.want.empty()) {
      EXPECT_EQ(*got, c.want);
    }
  }

  // Errors at the start fail the start; later damage is a read error after
  // the bytes decoded before it.
  StreamPtr bad = ViewStream("\x1f\x9d\x08");
  auto s = dotZStream(*bad);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().what(), "compress: max code width 8 out of range");
  const std::string late = packZ(0x09, past512);
  StreamPtr raw = ViewStream(late);
  auto t = dotZStream(*raw);
  ASSERT_TRUE(t.ok()) << t.error().what();
  std::string got;
  char buf[100000];
  for (;;) {
    auto r = (*t)->Read(buf, sizeof buf);
    if (!r) {
      EXPECT_EQ(r.error().what(), "compress: code past the end of the table");
      break;
    }
    ASSERT_NE(*r, 0u) << "the damage was not reported";
    got.append(buf, *r);
  }
  EXPECT_EQ(got, "a" + std::string(256, 'b'));
}

}  // namespace
}  // namespace ravo::formats
