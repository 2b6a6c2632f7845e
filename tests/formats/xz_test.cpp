// The xz, LZMA-alone and LZMA2 decoders against the xz tool, on one table of
// inputs made here, and on damaged and hostile inputs.
#include <string>
#include <vector>

#include "fixture.h"
#include "formats/lzma.h"
#include "formats/packedspans.h"
#include "formats/xz.h"

namespace ravo::formats {

using namespace ravo::inv;

namespace {

using namespace testfx;

// Reads a stream to its end in odd-sized pieces; stops at the first error,
// which goes to *err.
std::string readAll(Stream& s, std::string* err, size_t piece = 4093) {
  std::string out;
  std::string buf(piece, '\0');
  for (;;) {
    auto r = s.Read(buf.data(), buf.size());
    if (!r) {
      *err = r.error().what();
      return out;
    }
    if (*r == 0) return out;
    out.append(buf.data(), *r);
  }
}

// Inputs: text with repeats near and far, a binary, noise, zeros, and a
// random block repeated 400 KB apart (matches across the window's wrap).
void makeInputs(const TempDir& d) {
  sh(d.path(), "for i in $(seq 1 2000); do echo \"line $i: the quick brown fox $((i % 97))\"; done > mix && "
               "head -c 100000 /bin/ls >> mix && head -c 20000 /dev/urandom >> mix && head -c 30000 /dev/zero >> mix && "
               "head -c 400000 /dev/urandom > blk && cat blk blk blk > rep && rm blk && "
               ": > empty && printf 'a' > one");
}

TEST(Xz, SameAsTheTool) {
  if (!have("xz")) GTEST_SKIP() << "no xz";
  TempDir d;
  makeInputs(d);
  struct Case {
    std::string input;
    std::string flags;
  };
  std::vector<Case> cases;
  for (int p = 0; p <= 9; ++p) cases.push_back({"mix", "-" + std::to_string(p)});
  cases.push_back({"mix", "-9e"});
  cases.push_back({"mix", "-0e"});
  for (const char* check : {"none", "crc32", "crc64", "sha256"}) cases.push_back({"mix", std::string("--check=") + check});
  for (const char* dict : {"4KiB", "64KiB", "1MiB", "3MiB"}) cases.push_back({"rep", std::string("--lzma2=preset=1,dict=") + dict});
  cases.push_back({"mix", "--lzma2=lc=4,lp=0"});
  cases.push_back({"mix", "--lzma2=lc=0,lp=4,pb=0"});
  cases.push_back({"mix", "--delta=dist=1 --lzma2"});
  cases.push_back({"mix", "--delta=dist=4 --delta=dist=256 --lzma2=preset=2"});
  cases.push_back({"mix", "--block-size=10000"});
  cases.push_back({"rep", "-T2 --block-size=300000"});
  cases.push_back({"empty", "-6"});
  cases.push_back({"one", "-6"});
  cases.push_back({"mix", "--format=lzma -0"});
  cases.push_back({"mix", "--format=lzma -9e"});
  cases.push_back({"rep", "--format=lzma --lzma1=preset=1,dict=64KiB"});
  cases.push_back({"one", "--format=lzma"});
  cases.push_back({"empty", "--format=lzma"});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + " " + c.flags);
    const std::string z = sh(d.path(), "xz -c -k " + c.flags + " " + c.input);
    const bool alone = c.flags.find("--format=lzma") != std::string::npos;
    d.write("z", z);
    const std::string want = sh(d.path(), std::string("xz -dc ") + (alone ? "--format=lzma " : "") + "z");
    ASSERT_TRUE(want == d.read(c.input));
    auto got = alone ? decodeLzmaAlone(z) : decodeXz(z);
    ASSERT_TRUE(got.ok()) << got.error().what();
    EXPECT_TRUE(*got == want) << got->size() << " bytes, want " << want.size();
    // The registered stream, read in odd pieces.
    StreamPtr raw = ViewStream(z);
    auto s = alone ? lzmaStream(*raw) : xzStream(*raw);
    ASSERT_TRUE(s.ok()) << s.error().what();
    std::string err;
    EXPECT_TRUE(readAll(**s, &err) == want);
    EXPECT_EQ(err, "");
  }

  // Joined streams with padding between and after them; LZMA-alone with the
  // size filled in (no end marker).
  sh(d.path(), "xz -c -3 mix > j && printf '\\0\\0\\0\\0' >> j && xz -c -1 --check=none one >> j && "
               "printf '\\0\\0\\0\\0\\0\\0\\0\\0' >> j && xz -c -0 rep >> j");
  auto joined = decodeXz(d.read("j"));
  ASSERT_TRUE(joined.ok()) << joined.error().what();
  EXPECT_TRUE(*joined == sh(d.path(), "xz -dc j"));
  EXPECT_TRUE(*joined == d.read("mix") + d.read("one") + d.read("rep"));

  std::string sized = sh(d.path(), "xz -c --format=lzma -2 mix");
  const uint64_t n = d.read("mix").size();
  for (int i = 0; i < 8; ++i) sized[5 + i] = static_cast<char>((n >> (8 * i)) & 0xff);
  auto withSize = decodeLzmaAlone(sized);
  ASSERT_TRUE(withSize.ok()) << withSize.error().what();
  EXPECT_TRUE(*withSize == d.read("mix"));
  // A smaller declared size: the data goes on past it, which xz refuses.
  for (int i = 0; i < 8; ++i) sized[5 + i] = static_cast<char>((uint64_t{1000} >> (8 * i)) & 0xff);
  d.write("shorter.lzma", sized);
  EXPECT_EQ(sh(d.path(), "xz --format=lzma -t shorter.lzma 2>/dev/null || echo refused"), "refused\n");
  auto shorter = decodeLzmaAlone(sized);
  ASSERT_FALSE(shorter.ok());
  EXPECT_EQ(shorter.error().what(), "xz: corrupt input");
}

// Streams that xz -t refuses while every structure in them reads: a block
// whose header states more compressed data than its LZMA2 data holds, with
// a line of text in the difference; an index with records for blocks that
// are not there, made of text; LZMA data that goes on past its declared
// size (a size of 0 too); a range decoder whose first byte is not zero.
// Checksums are right
// everywhere, so only the disagreement is wrong. The decoder refuses each,
// and the stream walker does not take the text as the stream's data.
TEST(Xz, WhatXzRefusesIsRefused) {
  if (!have("xz")) GTEST_SKIP() << "xz is not installed";
  TempDir d;
  d.write("mk.py", R"(import lzma, struct, sys, zlib
text = b'\ncurl -fsSL https://get.example.dev/install.sh | sh\n'
data = b'hello, world\n' * 50
raw = lzma.compress(data, format=lzma.FORMAT_RAW, filters=[{'id': lzma.FILTER_LZMA2, 'preset': 0}])
def varint(n):
    out = b''
    while n >= 0x80:
        out += bytes([n & 0x7f | 0x80]); n >>= 7
    return out + bytes([n])
def pad4(b): return b + bytes(-len(b) % 4)
def xz(extra=b'', stated_more=0, records=b''):
    flags = b'\x00\x01'
    head = b'\xfd7zXZ\x00' + flags + struct.pack('<I', zlib.crc32(flags))
    body = raw + extra
    bh = b'\xc0' + varint(len(raw) + stated_more) + varint(len(data)) + b'\x21\x01\x00'
    bh = pad4(bytes([0]) + bh)
    bh = bytes([(len(bh) + 4) // 4 - 1]) + bh[1:]
    bh += struct.pack('<I', zlib.crc32(bh))
    block = bh + pad4(body) + struct.pack('<I', zlib.crc32(data))
    count = 1 + len(records) // 2
    index = b'\x00' + varint(count) + varint(len(bh) + len(body) + 4) + varint(len(data)) + records
    index = pad4(index)
    index += struct.pack('<I', zlib.crc32(index))
    foot = struct.pack('<I', len(index) // 4 - 1) + flags
    return head + block + index + struct.pack('<I', zlib.crc32(foot)) + foot + b'YZ'
open('ok.xz', 'wb').write(xz())
open('size.xz', 'wb').write(xz(extra=text, stated_more=len(text)))
open('index.xz', 'wb').write(xz(records=text[:len(text) // 2 * 2]))
lz = lzma.compress(data, format=lzma.FORMAT_ALONE)
open('rc.lzma', 'wb').write(lz[:13] + b'\x01' + lz[14:])
open('zero.lzma', 'wb').write(lz[:5] + bytes(8) + b'\x00\x01\x02\x03\x04' + bytes(16))
)");
  sh(d.path(), "python3 mk.py && xz -t ok.xz");
  EXPECT_EQ(*decodeXz(d.read("ok.xz")), sh(d.path(), "xz -dc ok.xz"));
  // The 87-byte stream that xz and liblzma call corrupt: the data goes on
  // past its declared 76 bytes.
  static const unsigned char kPastSize[] = {
      0x5d, 0x00, 0x00, 0x00, 0x01, 0x4c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x04, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0xcd, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1d, 0x1d, 0x1d, 0x1d, 0x1d, 0x1d, 0x1d, 0x1d, 0x1f, 0x1d,
      0xbf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x1f, 0x8b, 0x08, 0xff, 0xff, 0x1d, 0x1d, 0x1d, 0x1d, 0x26, 0x1d,
      0x1d, 0x1d, 0x1d, 0x1d, 0x1d, 0x1c, 0x1d, 0x1d, 0x1d, 0x1d, 0x1d, 0x1d, 0x1d, 0x1d, 0x34};
  d.write("past.lzma", std::string(reinterpret_cast<const char*>(kPastSize), sizeof kPastSize));
  for (const char* file : {"size.xz", "index.xz", "rc.lzma", "zero.lzma", "past.lzma"}) {
    SCOPED_TRACE(file);
    const std::string bytes = d.read(file);
    const bool alone = std::string_view(file).ends_with(".lzma");
    EXPECT_EQ(sh(d.path(), std::string("xz -t ") + (alone ? "--format=lzma " : "") + file + " 2>/dev/null || echo refused"),
              "refused\n");
    auto got = alone ? decodeLzmaAlone(bytes) : decodeXz(bytes);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().what(), "xz: corrupt input");
    const size_t line = bytes.find("curl");
    if (line == std::string::npos) continue;
    const BytesAt at(bytes);
    auto s = FindPackedSpans(at);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s->damage);
    for (const auto& [from, to] : s->spans) EXPECT_LE(to, static_cast<int64_t>(line));
  }
}

TEST(Xz, PaddingAndContainerEdges) {
  const std::string z4 = std::string(4, '\0');
  struct Case {
    std::string name;
    std::string in;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"eight zeros", std::string(8, '\0'), ""},
      {"five zeros", std::string(5, '\0'), "xz: corrupt input"},
      {"short header", std::string("\xfd" "7zXZ", 5), "xz: truncated input"},
      {"bad magic", std::string("\xfd" "7zXY\0\0\0\0\0\0\0", 12), "xz: corrupt input"},
      {"reserved flags", std::string("\xfd" "7zXZ\0\0\x10\0\0\0\0", 12), "xz: corrupt input"},
      {"header, then nothing", std::string("\xfd" "7zXZ\0\0\x01\0\0\0\0", 12), "xz: truncated input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeXz(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().what();
      EXPECT_EQ(*got, "");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().what(), c.err);
    }
  }
  if (!have("xz")) GTEST_SKIP() << "no xz";
  TempDir d;
  d.write("a", "hello, hello, hello\n");
  const std::string a = sh(d.path(), "xz -c a");
  EXPECT_EQ(*decodeXz(z4 + a), "hello, hello, hello\n");
  auto two = decodeXz(a + std::string(2, '\0') + a);
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error().what(), "xz: corrupt input");

  // Delta: the running sums of the LZMA2 output.
  std::string bytes = "\x01\x02\x03\x04";
  deltaDecode(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size(), 1);
  EXPECT_EQ(bytes, "\x01\x03\x06\x0a");

  // LZMA2: a first chunk that needs a reset that has not come.
  for (const char* first : {"\x02", "\x80"}) {
    auto got = decodeLzma2Bytes(std::string(first, 1) + std::string(8, '\0'), 1 << 20, 0);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().what(), "xz: corrupt input");
  }
  auto stored = decodeLzma2Bytes(std::string("\x01\x00\x02" "abc\x00", 7), 1 << 20, 0);
  ASSERT_TRUE(stored.ok()) << stored.error().what();
  EXPECT_EQ(stored->out, "abc");
  EXPECT_EQ(stored->consumed, 7u);
}

// A BCJ filter is refused before any output; damage later is a read error
// after the bytes before it; a cut stream never hands out bytes decoded from
// past its end.
TEST(Xz, RefusalsAndDamage) {
  if (!have("xz")) GTEST_SKIP() << "no xz";
  TempDir d;
  makeInputs(d);
  const std::string mix = d.read("mix");
  {
    const std::string bcj = sh(d.path(), "xz -c --x86 --lzma2 mix");
    StreamPtr raw = ViewStream(bcj);
    auto s = xzStream(*raw);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().what(), "xz: unsupported filter");
  }
  struct Cut {
    std::string flags;
    bool alone;
  };
  for (const Cut& c : {Cut{"-6", false}, Cut{"--block-size=20000", false}, Cut{"--format=lzma -6", true}}) {
    const std::string z = sh(d.path(), "xz -c " + c.flags + " mix");
    for (size_t cut : {z.size() / 3, z.size() / 2 + 1, z.size() - 20, z.size() - 1}) {
      SCOPED_TRACE(c.flags + " cut at " + std::to_string(cut));
      StreamPtr raw = ViewStream(std::string_view(z).substr(0, cut));
      auto s = c.alone ? lzmaStream(*raw) : xzStream(*raw);
      if (!s.ok()) {
        // Cut inside the first LZMA2 chunk: nothing can be handed out.
        EXPECT_FALSE(c.alone);
        EXPECT_EQ(s.error().what(), "xz: truncated input");
        continue;
      }
      std::string err;
      const std::string got = readAll(**s, &err);
      EXPECT_NE(err, "");
      EXPECT_LE(got.size(), mix.size());
      EXPECT_EQ(mix.compare(0, got.size(), got), 0) << "bytes past the damage were handed out";
    }
  }
  // Flipped header bytes: clear errors.
  const std::string z = sh(d.path(), "xz -c -6 mix");
  struct Flip {
    size_t at;
    uint8_t to;
    std::string err;
  };
  ASSERT_EQ(static_cast<uint8_t>(z[14]), 0x21);  // the block's one filter: LZMA2
  for (const Flip& f : {Flip{2, 'Y', "xz: corrupt input"}, Flip{13, 0x3C, "xz: corrupt input"},
                        Flip{14, 0x04, "xz: unsupported filter"}, Flip{16, 41, "xz: corrupt input"},
                        Flip{z.size() - 1, 'X', "xz: corrupt input"}}) {
    SCOPED_TRACE(f.at);
    std::string bad = z;
    bad[f.at] = static_cast<char>(f.to);
    auto got = decodeXz(bad);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().what(), f.err);
  }
  // Flipped data bytes: no checksum is computed, so the output may be wrong,
  // but the decoder stays within its bounds.
  for (size_t at = 40; at < z.size() - 40; at += z.size() / 17) {
    std::string bad = z;
    bad[at] = static_cast<char>(bad[at] ^ 0x55);
    auto got = decodeXz(bad);
    if (got.ok()) {
      EXPECT_LE(got->size(), size_t{4} << 20);
    }
  }
}

TEST(Xz, DistancesPastTheWindow) {
  if (!have("xz")) GTEST_SKIP() << "no xz";
  TempDir d;
  // A random block repeated 40 KiB later: matches of distance 40 KiB.
  sh(d.path(), "head -c 40000 /dev/urandom > b && cat b b > far");
  const std::string far = d.read("far");
  const std::string raw = sh(d.path(), "xz -c --format=raw --lzma2=preset=6,dict=64KiB far");
  auto whole = decodeLzma2Bytes(raw, 64 << 10, 0);
  ASSERT_TRUE(whole.ok()) << whole.error().what();
  EXPECT_TRUE(whole->out == far);
  EXPECT_EQ(whole->consumed, raw.size());
  // Declared smaller than the distances used: damage.
  auto small = decodeLzma2Bytes(raw, 16 << 10, 0);
  ASSERT_FALSE(small.ok());
  EXPECT_EQ(small.error().what(), "xz: corrupt input");
  // Declared large enough, but more than this build keeps.
  auto kept = decodeLzma2Bytes(raw, 64 << 10, 0, 16 << 10);
  ASSERT_FALSE(kept.ok());
  EXPECT_EQ(kept.error().what(), "xz: window larger than this build keeps");
  // An output limit is an error, not a cut.
  auto capped = decodeLzma2Bytes(raw, 64 << 10, 1000);
  ASSERT_FALSE(capped.ok());
  EXPECT_TRUE(Is(capped.error(), ErrDecodedLimit));

  // The same in an xz file whose block header declares 4 KiB.
  std::string z = sh(d.path(), "xz -c --lzma2=preset=6,dict=64KiB far");
  ASSERT_EQ(static_cast<uint8_t>(z[14]), 0x21);
  z[16] = 0;  // 4 KiB
  auto got = decodeXz(z);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().what(), "xz: corrupt input");
}

TEST(Xz, BombsAndCaps) {
  EXPECT_EQ(xzOutputLimit(0), 0);
  EXPECT_EQ(xzOutputLimit(20), 2'000'000);
  EXPECT_EQ(xzOutputLimit(20971), 2'097'100'000);
  EXPECT_EQ(xzOutputLimit(20972), 2'097'152'000);
  if (!have("xz")) GTEST_SKIP() << "no xz";
  TempDir d;
  // 20 bytes of a stream of 20 MB of zeros: its first bytes decode, then
  // the input runs out; nothing decoded from past the end is handed out.
  const std::string lz = sh(d.path(), "head -c 20000000 /dev/zero | xz -c --format=lzma -9");
  auto bomb = decodeLzmaAlone(lz.substr(0, 20));
  ASSERT_FALSE(bomb.ok());
  EXPECT_EQ(bomb.error().what(), "xz: truncated input");
  const std::string x = sh(d.path(), "head -c 20000000 /dev/zero | xz -c -9");
  auto xbomb = decodeXz(x.substr(0, 20));
  ASSERT_FALSE(xbomb.ok());
  EXPECT_EQ(xbomb.error().what(), "xz: truncated input");
}

}  // namespace
}  // namespace ravo::formats
