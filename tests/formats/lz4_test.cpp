// Our LZ4 decoder against the lz4 tool on inputs made at test time, its block
// layer alone, and hand-made frames for the edges and the hostile cases.
#include <chrono>

#include "decoders_fixture.h"
#include "fixture.h"
#include "formats/lz4.h"
#include "formats/xxhash.h"

namespace ravo::formats {

using namespace ravo::inv;

namespace {

using namespace testfx;

// A success becomes "(decoded)", so an input that decodes when an error was expected fails as a
// readable mismatch, and error() is not called on a result that holds a value.
std::string errorOf(const Result<std::string>& r) { return r ? std::string("(decoded)") : r.error().what(); }

// Takes the low n bytes of v, lowest first: le(0x184D2204, 4) gives 04 22 4D 18. Keep n at 8 or
// less, since a shift by 64 bits is undefined.
std::string le(uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>(v >> (8 * i));
  return s;
}

// XXH32 of s, as the frame stores it.
std::string xx(const std::string& s) {
  return le(Xxh32::Of(reinterpret_cast<const uint8_t*>(s.data()), s.size()), 4);
}

// A frame header: magic, flags (version 1 and extra), 4 MiB blocks, the
// fields the flags ask for and the header checksum (the second byte of the
// descriptor's XXH32).
std::string header(uint8_t flags = 0x60, const std::string& fields = "") {
  // The hash covers the flags, the block size byte and the fields but not the magic, so the
  // descriptor is built apart from it.
  const std::string desc = std::string(1, static_cast<char>(flags)) + '\x70' + fields;
  // The hash is laid out lowest byte first, so index 1 picks its bits 8 to 15.
  return le(0x184D2204, 4) + desc + xx(desc)[1];
}
// The size word's top bit marks a stored block: "xyz" stored starts 03 00 00 80. No checksum is
// added here, so a caller that sets flag 0x10 must append xx(b) itself.
std::string block(const std::string& b, bool stored = false) {
  return le(b.size() | (stored ? 0x80000000u : 0), 4) + b;
}
// A size word of zero ends the frame. A stored block of 0 bytes has the word 0x80000000 and is no
// end mark.
const std::string kEnd = le(0, 4);

TEST(Lz4Tool, OutputEqualsTheTool) {
  // The cut and flipped inputs further down start from a frame the tool makes, so they are skipped
  // along with the comparisons.
  if (!have("lz4")) GTEST_SKIP() << "lz4 is not installed";
  TempDir d;
  // 700 KiB fills several blocks of 64 or 256 KiB but not one of 1 MiB, so the larger block sizes
  // use the 5 MiB input, which needs a second block even at 4 MiB.
  d.write("mixed", mixedInput(700 << 10));
  d.write("big", mixedInput(5 << 20, 31));
  // Random bytes do not shrink, which makes the tool store them raw.
  d.write("random", randomBytes(200 << 10));
  d.write("empty", "");
  struct Case {
    std::string name;
    std::string make;  // writes out.lz4 in the folder
  };
  // Each command must leave its result in out.lz4. In the skippable case the octal escapes spell
  // 5A 2A 4D 18, the magic 0x184D2A5A, then a length of 3 for "abc"; the closing frame has magic
  // 0x184D2A50 and length 0.
  const std::vector<Case> cases = {
      {"level 1", "lz4 -q -1 mixed out.lz4"},
      {"level 9", "lz4 -q -9 mixed out.lz4"},
      {"64 KiB blocks", "lz4 -q -B4 mixed out.lz4"},
      {"256 KiB blocks", "lz4 -q -B5 mixed out.lz4"},
      {"1 MiB blocks", "lz4 -q -B6 big out.lz4"},
      {"4 MiB blocks", "lz4 -q -B7 big out.lz4"},
      {"linked blocks", "lz4 -q -BD -B4 big out.lz4"},
      {"linked blocks, strong", "lz4 -q -BD -9 -B4 mixed out.lz4"},
      {"block checksums", "lz4 -q -BX mixed out.lz4"},
      {"content size", "lz4 -q --content-size mixed out.lz4"},
      {"no content checksum", "lz4 -q --no-frame-crc mixed out.lz4"},
      {"stored blocks", "lz4 -q random out.lz4"},
      {"empty", "lz4 -q empty out.lz4"},
      {"joined frames", "lz4 -q -c mixed > out.lz4 && lz4 -q -c -BD -B4 random >> out.lz4 && "
                        "lz4 -q -c empty >> out.lz4 && lz4 -q -c -9 big >> out.lz4"},
      {"skippable frames", "printf '\\132\\052\\115\\030\\003\\0\\0\\0abc' > out.lz4 && lz4 -q -c mixed >> out.lz4 && "
                           "printf '\\120\\052\\115\\030\\0\\0\\0\\0' >> out.lz4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the old file first keeps one case's output from blocking the next command or being
    // decoded in its place.
    sh(d.path(), "rm -f out.lz4 && " + c.make);
    // The tool's own decode is the reference, so joined and skippable frames need no expected text
    // put together by hand.
    const std::string want = sh(d.path(), "lz4 -q -dc out.lz4");
    auto got = lz4DecodeAll(d.read("out.lz4"));
    ASSERT_TRUE(got.ok()) << got.error().what();
    // Comparing inside EXPECT_TRUE keeps megabytes of binary out of a failure message; the sizes
    // are printed instead.
    EXPECT_TRUE(*got == want) << "sizes " << got->size() << " and " << want.size();
  }

  // Legacy frames are refused before any output.
  sh(d.path(), "lz4 -q -l -f mixed legacy.lz4");
  EXPECT_EQ(errorOf(lz4DecodeAll(d.read("legacy.lz4"))), "lz4: not an LZ4 frame (bad magic)");

  // Every cut fails; flipped bytes end in output or an error, in bounded time.
  sh(d.path(), "lz4 -q -f -BD -B4 mixed cut.lz4");
  const std::string whole = d.read("cut.lz4");
  // The cuts fall before the magic, inside it, before the header checksum, among the blocks, right
  // after the end mark (the last 4 bytes are the content checksum) and inside that checksum.
  for (size_t cut : {size_t{0}, size_t{3}, size_t{6}, whole.size() / 2, whole.size() - 4, whole.size() - 1}) {
    SCOPED_TRACE(cut);
    EXPECT_FALSE(lz4DecodeAll(whole.substr(0, cut)).ok());
  }
  const auto start = std::chrono::steady_clock::now();
  // A fixed seed repeats the same flips on each run. It must not be zero, because nextRand maps
  // zero to zero.
  uint64_t s = 5;
  for (int i = 0; i < 300; ++i) {
    std::string bad = whole;
    // Starting at 4 leaves the magic whole, so the damage gets past the first check.
    const size_t at = 4 + nextRand(s) % (bad.size() - 4);
    // The XOR value lies between 1 and 255, so the byte is sure to change.
    bad[at] = static_cast<char>(bad[at] ^ (1 + nextRand(s) % 255));
    auto r = lz4DecodeAll(bad);
    if (r.ok()) {
      EXPECT_LE(r->size(), 1000 * bad.size());
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(Lz4Frames, EdgesAndHostileFrames) {
  // Token 0x10: one literal, then a match of 4 from offset 1.
  const std::string repeat = std::string("\x10" "a", 2) + le(1, 2);
  struct Case {
    std::string name;
    std::string in;
    std::string want;  // output, or the error when err is set
    bool err;
  };
  // A token's high half counts literals and its low half is the match length less 4. So 0x20 "xy"
  // is two literals and no match, while 0x00 with offset 1 copies 4 bytes: after "b", linked
  // blocks give "bbbbb". Strings holding a zero byte need an explicit length, or they would end
  // there.
  const std::vector<Case> cases = {
      {"empty input", "", "lz4: reading magic: EOF", true},
      {"magic cut", le(0x184D2204, 4).substr(0, 2), "lz4: reading magic: unexpected EOF", true},
      {"version 2", le(0x184D2204, 4) + "\xa0\x70H" + kEnd, "lz4: unsupported frame version 2", true},
      {"descriptor cut", le(0x184D2204, 4) + "\x60", "lz4: reading frame descriptor: unexpected EOF", true},
      // Block (flag 0x10) and content (0x04) checksums, each verified.
      {"checksums", header(0x74) + block(repeat) + xx(repeat) + block("xyz", true) + xx("xyz") + kEnd +
                        xx("aaaaaxyz"),
       "aaaaaxyz", false},
      {"wrong block checksum", header(0x74) + block(repeat) + xx(repeat) + block("xyz", true) + "EEEE" + kEnd +
                                   xx("aaaaaxyz"),
       "lz4: block checksum mismatch", true},
      {"wrong content checksum", header(0x64) + block(repeat) + block("xyz", true) + kEnd + "FFFF",
       "lz4: content checksum mismatch", true},
      {"wrong header checksum", le(0x184D2204, 4) + "\x60\x70H" + block(repeat) + kEnd,
       "lz4: header checksum mismatch", true},
      {"content size", header(0x68, le(5, 8)) + block(repeat) + kEnd, "aaaaa", false},
      {"content size past the cap", header(0x68, le(2097152001, 8)) + block(repeat) + kEnd,
       "lz4: declared content size exceeds safety cap", true},
      {"stored block of 0 bytes", header() + le(0x80000000u, 4) + block(repeat) + kEnd, "aaaaa", false},
      {"block of 4,194,305 bytes", header() + le(4194305, 4), "lz4: block size exceeds the frame format's maximum",
       true},
      {"block cut", header() + le(10, 4) + "abc", "lz4: reading block: unexpected EOF", true},
      {"end mark missing", header() + block(repeat), "lz4: reading block size: EOF", true},
      {"offset of 1 after one literal", header() + block(repeat) + kEnd, "aaaaa", false},
      {"offset of 2 after one literal", header() + block(std::string("\x10" "a", 2) + le(2, 2)) + kEnd,
       "lz4: match offset reaches before start of output", true},
      {"zero offset", header() + block(std::string("\x10" "a", 2) + le(0, 2)) + kEnd, "lz4: zero match offset", true},
      {"offset cut", header() + block(std::string("\x10" "a", 2) + "\x01") + kEnd, "lz4: truncated match offset",
       true},
      {"length extension cut", header() + block("\xf0\xff") + kEnd, "lz4: truncated length extension", true},
      {"literals past the block", header() + block("\x50" "abc") + kEnd, "lz4: literal run past end of block", true},
      // Independent blocks (flag 0x20) reach no earlier block; linked ones do.
      {"independent blocks", header(0x60) + block("\x10" "b") + block(std::string("\x00", 1) + le(1, 2)) + kEnd,
       "lz4: match offset reaches before start of output", true},
      {"linked blocks", header(0x40) + block("\x10" "b") + block(std::string("\x00", 1) + le(1, 2)) + kEnd,
       "bbbbb", false},
      {"two frames joined", header() + block(repeat) + kEnd + header(0x40) + block("\x20" "xy") + kEnd, "aaaaaxy",
       false},
      {"a match never reaches the frame before",
       header(0x40) + block(repeat) + kEnd + header(0x40) + block(std::string("\x00", 1) + le(1, 2)) + kEnd,
       "lz4: match offset reaches before start of output", true},
      {"skippable frame", le(0x184D2A51, 4) + le(2, 4) + "zz" + header() + block(repeat) + kEnd, "aaaaa", false},
      {"trailing bytes", header() + block(repeat) + kEnd + "junk", "lz4: not an LZ4 frame (bad magic)", true},
      {"trailing byte", header() + block(repeat) + kEnd + "j", "lz4: reading magic: unexpected EOF", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = lz4DecodeAll(c.in);
    if (c.err) {
      EXPECT_EQ(errorOf(r), c.want);
    } else {
      // ASSERT rather than EXPECT, because the next line reads the value.
      ASSERT_TRUE(r.ok()) << r.error().what();
      EXPECT_EQ(*r, c.want);
    }
  }
}

// A first block of 10 bytes decodes within its cap of 10,000 bytes; each
// byte of a block makes at most about 255, so the cap holds with room.
TEST(Lz4Frames, TenByteBlock) {
  // Token, literal, offset, 6 length bytes: 1 + 15 + 255 x 5 + 254 + 4 bytes.
  const std::string ten = std::string("\x1f" "a", 2) + le(1, 2) + std::string(5, '\xff') + "\xfe";
  // Token, literal, 2 offset bytes, five of 255 and one of 254. A length byte of 255 asks for
  // another; 254 ends the run.
  ASSERT_EQ(ten.size(), 10u);
  auto ok = lz4DecodeAll(header() + block(ten) + kEnd);
  ASSERT_TRUE(ok.ok()) << ok.error().what();
  // The sum is 1549: one literal and a match of 1548 that keeps copying the byte before it.
  EXPECT_EQ(*ok, std::string(1 + 15 + 255 * 5 + 254 + 4, 'a'));
  EXPECT_LE(ok->size(), lz4OutputLimit(10));
  EXPECT_EQ(lz4OutputLimit(0), 0u);
  // The limit is 1000 bytes of output per input byte until it reaches 2,097,152,000, so one more
  // input byte on the next line adds nothing.
  EXPECT_EQ(lz4OutputLimit(2097152), 2097152000u);
  EXPECT_EQ(lz4OutputLimit(2097153), 2097152000u);
}

// A 20-byte frame decodes within its cap, quickly.
TEST(Lz4Frames, TwentyByteBomb) {
  const std::string bomb = header() + block(std::string("\x1f" "a", 2) + le(1, 2) + "\xfe") + kEnd;
  // 7 bytes of header, 4 of block size, 5 of block and 4 of end mark.
  ASSERT_EQ(bomb.size(), 20u);
  auto r = lz4DecodeAll(bomb);
  ASSERT_TRUE(r.ok()) << r.error().what();
  EXPECT_EQ(r->size(), 1u + 15 + 254 + 4);
}

TEST(Lz4Blocks, DecodeAlone) {
  // Both buffers run kLz4Slack bytes past what the call is told of: the limit passed is 1024, and
  // the span covers only the first 6 bytes of src. Keep that padding when changing the sizes.
  std::vector<uint8_t> out(1024 + kLz4Slack);
  // Token 0x32 means 3 literals and a match of 2 + 4 = 6 from offset 3. The match is longer than
  // its offset, so its second half rereads bytes it has just written.
  const std::string src = std::string("\x32" "abc", 4) + le(3, 2) + std::string(kLz4Slack, '\0');
  auto n = lz4DecodeBlock(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(src.data()), 6), out.data(), 0,
                          0, 1024, false);
  ASSERT_TRUE(n.ok()) << n.error().what();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), *n), "abcabcabc");
  // The limit: the block size error unless the cap set it.
  auto over = lz4DecodeBlock(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(src.data()), 6), out.data(),
                             0, 0, 7, false);
  // The block makes 3 + 6 = 9 bytes, two more than the limit of 7. Only the last argument differs
  // between the two calls, and it picks which error is told.
  EXPECT_EQ(over.error().what(), "lz4: block size exceeds the frame format's maximum");
  auto capped = lz4DecodeBlock(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(src.data()), 6),
                               out.data(), 0, 0, 7, true);
  EXPECT_EQ(capped.error().what(), "lz4: output exceeds safety cap");
}

}  // namespace
}  // namespace ravo::formats
