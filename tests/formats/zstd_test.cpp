// Our Zstandard decoder against the zstd tool on inputs made at test time, its
// layers alone, and hand-made frames for the edges and the hostile cases.
#include <chrono>
#include <functional>
#include <span>
#include <vector>

#include "decoders_fixture.h"
#include "fixture.h"
#include "formats/xxhash.h"
#include "formats/zstd.h"

namespace ravo::formats {

using namespace ravo::inv;

namespace {

using namespace testfx;

std::string errorOf(const Result<std::string>& r) { return r ? std::string("(decoded)") : r.error().what(); }

// The same input through the one-call decoder, into at most cap bytes, with
// the slack both buffers need.
Result<std::string> decodeInto(const std::string& in, size_t cap) {
  std::vector<uint8_t> src(in.begin(), in.end());
  src.resize(in.size() + kZstdSlack);
  std::vector<uint8_t> out(cap + kZstdSlack);
  auto n = zstdDecodeInto(std::span(src.data(), in.size()), out.data(), cap);
  if (!n) return n.error();
  return std::string(reinterpret_cast<const char*>(out.data()), *n);
}

std::string le(uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>(v >> (8 * i));
  return s;
}

const std::string kMagic = le(0xFD2FB528, 4);

// A block header: last bit, type (0 raw, 1 RLE, 2 compressed), size.
std::string blockHeader(bool last, int type, uint32_t size) {
  return le((size << 3) | (static_cast<uint32_t>(type) << 1) | (last ? 1 : 0), 3);
}

// A frame with a single-segment header of an 8-byte content size.
std::string sizedFrame(uint64_t size, const std::string& blocks) {
  return kMagic + std::string(1, static_cast<char>(0xE0)) + le(size, 8) + blocks;
}

class ZstdTool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    dir_->write("mixed", mixedInput(600 << 10));
    dir_->write("big", mixedInput(3 << 20, 77));
    dir_->write("random", randomBytes(300 << 10));
    dir_->write("zeros", std::string(1 << 20, '\0'));
    dir_->write("empty", "");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static TempDir* dir_;
};
TempDir* ZstdTool::dir_ = nullptr;

TEST_F(ZstdTool, OutputEqualsTheTool) {
  if (!have("zstd")) GTEST_SKIP() << "zstd is not installed";
  struct Case {
    std::string name;
    std::string make;  // writes out.zst in the folder
  };
  std::vector<Case> cases;
  for (int level = 1; level <= 19; ++level) {
    cases.push_back({"level " + std::to_string(level), "zstd -q -f -" + std::to_string(level) + " mixed -o out.zst"});
  }
  const std::vector<Case> more = {
      {"ultra 22", "zstd -q -f --ultra -22 mixed -o out.zst"},
      {"long 27 from a pipe", "cat big | zstd -q --long=27 -3 > out.zst"},
      {"no check", "zstd -q -f --no-check -5 mixed -o out.zst"},
      {"no content size", "cat mixed | zstd -q --no-content-size -7 > out.zst"},
      // From a pipe the window stays at the level's 512 KiB, so the 3 MiB
      // input wraps the history ring many times.
      {"window ring wraps", "cat big | zstd -q -1 > out.zst"},
      {"window ring wraps, strong", "cat big | zstd -q -12 > out.zst"},
      {"raw blocks", "zstd -q -f -3 random -o out.zst"},
      {"RLE blocks", "zstd -q -f -3 zeros -o out.zst"},
      {"empty", "zstd -q -f empty -o out.zst"},
      {"joined frames", "zstd -q -c -3 mixed > out.zst && zstd -q -c -19 random >> out.zst && "
                        "zstd -q -c empty >> out.zst && zstd -q -c zeros >> out.zst"},
      {"skippable frames", "printf '\\120\\052\\115\\030\\005\\0\\0\\0hello' > out.zst && "
                           "zstd -q -c mixed >> out.zst && printf '\\137\\052\\115\\030\\0\\0\\0\\0' >> out.zst"},
      {"small blocks", "zstd -q -f -B1024 -4 mixed -o out.zst"},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sh(dir_->path(), "rm -f out.zst && " + c.make);
    const std::string want = sh(dir_->path(), "zstd -q -dc --long=27 out.zst");
    auto got = zstdDecodeAll(dir_->read("out.zst"));
    ASSERT_TRUE(got.ok()) << got.error().what();
    EXPECT_TRUE(*got == want) << "sizes " << got->size() << " and " << want.size();
    // In one call: the output fits exactly, and one byte less is the cap.
    auto into = decodeInto(dir_->read("out.zst"), want.size());
    ASSERT_TRUE(into.ok()) << into.error().what();
    EXPECT_TRUE(*into == want) << "sizes " << into->size() << " and " << want.size();
    if (!want.empty()) {
      EXPECT_EQ(errorOf(decodeInto(dir_->read("out.zst"), want.size() - 1)), kZstdCap);
    }
  }
}

TEST_F(ZstdTool, DictionariesAreRefusedBeforeAnyOutput) {
  if (!have("zstd")) GTEST_SKIP() << "zstd is not installed";
  sh(dir_->path(), "mkdir -p samples && split -b 4096 mixed samples/s && "
                   "zstd -q --train samples/* --maxdict=16384 -o dict >/dev/null 2>&1 && "
                   "zstd -q -f -D dict mixed -o dict.zst");
  EXPECT_EQ(errorOf(zstdDecodeAll(dir_->read("dict.zst"))), kZstdDictionary);
}

// Damage: every cut of a real file fails (none passes as whole), and flipped
// bytes end in output or an error, never a crash, in bounded time.
TEST_F(ZstdTool, CutAndFlippedFiles) {
  if (!have("zstd")) GTEST_SKIP() << "zstd is not installed";
  sh(dir_->path(), "zstd -q -f -9 mixed -o cut.zst");
  const std::string whole = dir_->read("cut.zst");
  ASSERT_TRUE(zstdDecodeAll(whole).ok());
  for (size_t cut : {size_t{1}, size_t{4}, size_t{5}, size_t{7}, whole.size() / 3, whole.size() / 2,
                     whole.size() - 5, whole.size() - 1}) {
    SCOPED_TRACE(cut);
    auto r = zstdDecodeAll(whole.substr(0, cut));
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(decodeInto(whole.substr(0, cut), 1 << 20).ok());
  }
  const auto start = std::chrono::steady_clock::now();
  uint64_t s = 99;
  for (int i = 0; i < 300; ++i) {
    std::string bad = whole;
    const size_t at = 4 + nextRand(s) % (bad.size() - 4);
    bad[at] = static_cast<char>(bad[at] ^ (1 + nextRand(s) % 255));
    auto r = zstdDecodeAll(bad);
    if (r.ok()) {
      EXPECT_LE(r->size(), zstdOutputLimit(bad.size()));
    }
    (void)decodeInto(bad, 1 << 20);  // ends in output or an error, in bounds
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(ZstdFrames, Edges) {
  const std::string skippable = le(0x184D2A53, 4) + le(3, 4) + "abc";
  const std::string raw10 = sizedFrame(10, blockHeader(true, 0, 10) + "0123456789");
  struct Case {
    std::string name;
    std::string in;
    std::string want;  // output, or the error when err is set
    bool err;
  };
  const std::vector<Case> cases = {
      {"empty input", "", "", false},
      {"lone skippable frame", skippable, "", false},
      {"skippable frame cut", skippable.substr(0, 9), kZstdTruncated, true},
      {"one trailing zero byte", raw10 + std::string(1, '\0'), kZstdTruncated, true},
      {"four trailing zero bytes", raw10 + std::string(4, '\0'), kZstdMalformed, true},
      {"raw block", raw10, "0123456789", false},
      {"RLE block", sizedFrame(5, blockHeader(true, 1, 5) + "z"), "zzzzz", false},
      {"two frames joined", raw10 + skippable + raw10, "01234567890123456789", false},
      {"dictionary id 0", kMagic + "\x21" + std::string(1, '\0') + "\x03" + blockHeader(true, 0, 3) + "abc", "abc",
       false},
      {"dictionary id 1", kMagic + "\x21\x01\x03" + blockHeader(true, 0, 3) + "abc", kZstdDictionary, true},
      {"content size mismatch", sizedFrame(10, blockHeader(true, 0, 11) + "0123456789a"),
       "zstd: frame content size mismatch: got 11 want 10", true},
      {"content size short", sizedFrame(10, blockHeader(true, 0, 9) + "012345678"),
       "zstd: frame content size mismatch: got 9 want 10", true},
      // The content checksum is the low 32 bits of XXH64 of the frame's bytes.
      {"checksum", kMagic + "\x24\x03" + blockHeader(true, 0, 3) + "abc" +
                       le(Xxh64::Of(reinterpret_cast<const uint8_t*>("abc"), 3) & 0xFFFFFFFF, 4),
       "abc", false},
      {"wrong checksum", kMagic + "\x24\x03" + blockHeader(true, 0, 3) + "abcWXYZ", kZstdChecksum, true},
      {"checksum missing", kMagic + "\x24\x03" + blockHeader(true, 0, 3) + "abc", kZstdTruncated, true},
      {"block of 131,072", sizedFrame(131072, blockHeader(true, 1, 131072) + "q"), std::string(131072, 'q'), false},
      {"block of 131,073", sizedFrame(131073, blockHeader(true, 1, 131073) + "q"), kZstdMalformed, true},
      {"block type 3", sizedFrame(1, blockHeader(true, 3, 1) + "q"), kZstdMalformed, true},
      // A compressed block of treeless literals (type 3) with no table yet.
      {"treeless first", sizedFrame(4, blockHeader(true, 2, 5) + std::string("\x03\x40\x00\x01\x00", 5)), kZstdMalformed, true},
      // Raw literals "ab", one sequence, every table in repeat mode.
      {"repeat mode first", sizedFrame(6, blockHeader(true, 2, 6) + "\x10" "ab" "\x01\xFC\x80"), kZstdMalformed,
       true},
      // 20-byte inputs: the cap is 2,000,000 bytes.
      {"declared size above the cap", sizedFrame(2000001, blockHeader(false, 0, 0) + blockHeader(true, 1, 1) + "q"),
       kZstdCap, true},
      // 2,000,000 passes the cap test, then the frame is found cut.
      {"declared size at the cap", sizedFrame(2000000, blockHeader(false, 0, 0) + blockHeader(false, 1, 1) + "q"),
       kZstdTruncated, true},
      {"legacy magic", le(0xFD2FB527, 4) + "xxxx", kZstdMalformed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stream decoder, then the one-call one (whose cap is its own).
    for (const bool into : {false, true}) {
      if (into && c.err && c.want == kZstdCap) continue;
      auto r = into ? decodeInto(c.in, size_t{4} << 20) : zstdDecodeAll(c.in);
      if (c.err) {
        EXPECT_EQ(errorOf(r), c.want) << "into " << into;
      } else {
        ASSERT_TRUE(r.ok()) << r.error().what();
        EXPECT_EQ(*r, c.want) << "into " << into;
      }
    }
  }
}

// A compressed block of raw literals and one sequence whose three tables are
// RLE tables of the given codes, with the offset's extra bits.
std::string oneSequence(const std::string& lits, int llCode, int ofCode, int mlCode, uint64_t ofExtra) {
  std::string b;
  b += static_cast<char>(lits.size() << 3);  // raw literals, 5-bit size
  b += lits;
  b += '\x01';        // one sequence
  b += '\x54';        // every table RLE
  b += static_cast<char>(llCode);
  b += static_cast<char>(ofCode);
  b += static_cast<char>(mlCode);
  // The bit stream: the start marker, then the offset's extra bits.
  const int bits = ofCode < 64 ? ofCode : 0;
  const uint64_t stream = (uint64_t{1} << bits) | (ofExtra & ((uint64_t{1} << bits) - 1));
  b += le(stream, (bits + 8) / 8);
  return blockHeader(true, 2, static_cast<uint32_t>(b.size())) + b;
}

TEST(ZstdFrames, HostileFrames) {
  // Window 1 KiB (no single segment, no size): 2 KiB of RLE, then a match.
  const std::string w1k = kMagic + std::string(1, '\0') + std::string(1, '\0') + blockHeader(false, 1, 2048) + "a";
  struct Case {
    std::string name;
    std::string in;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"offset code 64", w1k + oneSequence("ab", 2, 64, 0, 0), kZstdMalformed},
      {"offset code 32", w1k + oneSequence("ab", 2, 32, 0, 0), kZstdMalformed},
      {"match past the declared window", w1k + oneSequence("ab", 2, 10, 0, 600), kZstdMalformed},
      {"match past the output", sizedFrame(10, oneSequence("ab", 2, 4, 0, 0)), kZstdMalformed},
      // An FSE table description with accuracy log 10 for the literal lengths.
      {"accuracy log 10", sizedFrame(10, blockHeader(true, 2, 6) + "\x10" "ab" "\x01\x80\x05"), kZstdMalformed},
      {"literal length code 36", sizedFrame(10, oneSequence("ab", 36, 4, 0, 0)), kZstdMalformed},
      {"match length code 53", sizedFrame(10, oneSequence("ab", 2, 4, 53, 0)), kZstdMalformed},
      {"literals past the block's", sizedFrame(10, oneSequence("ab", 3, 4, 0, 0)), kZstdMalformed},
      {"repeat offset 1 - 1", sizedFrame(10, blockHeader(false, 0, 1) + "x" + oneSequence("", 0, 1, 0, 1)),
       kZstdMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf(zstdDecodeAll(c.in)), c.err);
    EXPECT_EQ(errorOf(decodeInto(c.in, 4096)), c.err);
  }
  // The same frame with a match inside the window decodes.
  auto ok = zstdDecodeAll(w1k + oneSequence("ab", 2, 9, 0, 0));
  ASSERT_TRUE(ok.ok()) << ok.error().what();
  EXPECT_EQ(ok->size(), 2048u + 2 + 3);
  EXPECT_EQ(ok->substr(2048), "ab" + std::string(3, 'a'));
}

// A 2 GiB window: history is kept up to 256 MiB, so a match 256 MiB + 253
// back fails with the window note after the bytes before it were given out.
TEST(ZstdFrames, WindowLargerThanKept) {
  std::string in = kMagic + std::string(1, '\0') + std::string(1, static_cast<char>(21 << 3));
  const size_t blocks = (257u << 20) / kZstdBlockMax;
  for (size_t i = 0; i < blocks; ++i) in += blockHeader(false, 1, kZstdBlockMax) + "w";
  in += oneSequence("", 0, 28, 0, 256);
  auto src = ViewStream(in);
  auto s = zstdDecode(*src);
  ASSERT_TRUE(s.ok()) << s.error().what();
  std::vector<char> buf(1 << 20);
  uint64_t got = 0;
  std::optional<Error> err;
  for (;;) {
    auto r = (*s)->Read(buf.data(), buf.size());
    if (!r) {
      err = r.error();
      break;
    }
    if (*r == 0) break;
    got += *r;
  }
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->what(), kZstdWindow);
  EXPECT_EQ(got, uint64_t{257} << 20);
}

// A 20-byte input cannot declare more than 2,000,000 bytes.
TEST(ZstdFrames, TwentyByteBomb) {
  const std::string bomb = sizedFrame(uint64_t{1} << 40, blockHeader(true, 1, 131072) + "b") + std::string(3, '\0');
  ASSERT_EQ(bomb.size(), 20u);
  EXPECT_EQ(errorOf(zstdDecodeAll(bomb)), kZstdCap);
}

TEST(ZstdTables, BuildersRefuseBadInput) {
  // The predefined literal-length distribution builds a 64-cell table whose
  // states all stay inside it.
  const int16_t ll[36] = {4, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 2, 2,
                          2, 2, 2, 2, 2, 2, 2, 3, 2, 1, 1, 1, 1, 1, -1, -1, -1, -1};
  const ZstdFSE f = mustBuildFSE(ll, 6);
  ASSERT_EQ(f.table.size(), 64u);
  for (const auto& e : f.table) EXPECT_LT(e.newState + (1u << e.nbBits) - 1, 64u);
  EXPECT_EQ(f.table[63].symbol, 32);  // the first "less than one" symbol takes the top cell

  const int16_t wrongTotal[3] = {16, 8, 7};
  EXPECT_FALSE(zstdBuildFSE(wrongTotal, 5).ok());
  const int16_t good[3] = {16, 8, 8};
  EXPECT_TRUE(zstdBuildFSE(good, 5).ok());

  EXPECT_EQ(zstdReadNCount({}, 35).error().what(), kZstdTruncated);
  const uint8_t log10[] = {0x05, 0xff};
  EXPECT_EQ(zstdReadNCount(log10, 35).error().what(), kZstdMalformed);

  struct HuffCase {
    std::vector<uint8_t> weights;
    bool ok;
    int log;
  };
  const std::vector<HuffCase> huff = {
      {{1}, true, 1},           // two symbols of one bit
      {{2, 1}, true, 2},        // 2 + 1 = 3: the last symbol has weight 1
      {{13, 1}, false, 0},      // weight above 12
      {{0, 0}, false, 0},       // nothing
      {{3, 2, 2}, true, 4},     // 4 + 2 + 2 = 8: the last symbol takes the other 8 of 16
      {{2, 2, 1}, false, 0},    // 2 + 2 + 1 = 5 leaves 3 of 8, not a power of two
      {{12, 12, 1}, false, 0},  // table log 13
  };
  for (const auto& c : huff) {
    auto h = zstdBuildHuff(c.weights);
    EXPECT_EQ(h.ok(), c.ok);
    if (h.ok()) {
      EXPECT_EQ(h->tableLog, c.log);
    }
  }
}

}  // namespace
}  // namespace ravo::formats
