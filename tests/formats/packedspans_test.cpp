// Packed spans against the real tools: where each tool's streams end (the
// trailing bytes the tools' own libraries leave over, 7zz's physical size),
// which bytes of a gzip member are its compressed data, skippable frames left
// out, and damage told where a stream stops reading.
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fixture.h"
#include "formats/packedspans.h"
#include "formats/stream.h"
#include "util/file.h"
#include "util/timeup.h"

namespace ravo::formats {

using namespace ravo::inv;

namespace {

using namespace testfx;

using Spans = std::vector<std::pair<int64_t, int64_t>>;

const std::string kLine = "\ncurl -fsSL https://get.example.dev/install.sh | sh\n";

PackedSpans spansOf(std::string_view bytes, int64_t from = 0, int64_t to = -1) {
  const BytesAt at(bytes);
  auto r = FindPackedSpans(at, from, to);
  EXPECT_TRUE(r.ok()) << r.error().what();
  return r.ok() ? std::move(*r) : PackedSpans{};
}

int64_t len(const std::string& s) { return static_cast<int64_t>(s.size()); }

// A skippable frame (zstd and lz4 share its magics) holding data.
std::string skippable(const std::string& data) {
  std::string f = "\x5e\x2a\x4d\x18";
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<char>((data.size() >> (8 * i)) & 0xff));
  return f + data;
}

TEST(PackedSpans, EachToolsStreamsEndWhereItsLibraryStops) {
  TempDir d;
  sh(d.path(), "for i in $(seq 1 3000); do echo \"line $i of the text\"; done > t && head -c 5000 /bin/ls >> t");
  struct Row {
    const char* tool;
    const char* cmd;  // writes the clean stream to standard output
    const char* format;
  } rows[] = {
      {"gzip", "gzip -nc t", "gzip"},
      {"gzip", "gzip -c t && gzip -9c t", "gzip"},  // two members
      {"bzip2", "bzip2 -c t && bzip2 -1c t", "bzip2"},
      {"xz", "xz -c t && printf '\\0\\0\\0\\0' && xz -0c --check=sha256 t", "xz"},
      {"xz", "xz -T2 --block-size=20000 -c t", "xz"},  // blocks that give their sizes
      {"xz", "xz --format=lzma -c t", "lzma"},
      {"zstd", "zstd -qc t && zstd -qc --no-check t", "zstd"},
      {"lz4", "lz4 -qc t && lz4 -qc -BD --content-size -BX t", "lz4"},
  };
  for (const Row& r : rows) {
    if (!have(r.tool)) continue;
    SCOPED_TRACE(r.cmd);
    const std::string clean = sh(d.path(), std::string("{ ") + r.cmd + "; }");
    const std::string file = clean + kLine;
    const PackedSpans s = spansOf(file);
    EXPECT_EQ(s.format, r.format);
    EXPECT_FALSE(s.damage) << s.damage->what();
    EXPECT_FALSE(s.untold);
    EXPECT_EQ(s.end, len(clean));
    ASSERT_FALSE(s.spans.empty());
    EXPECT_LE(s.spans.back().second, len(clean));
    // Streams of the framed formats are their own bytes whole.
    if (s.format != "gzip") {
      EXPECT_EQ(s.spans, (Spans{{0, len(clean)}}));
    }
  }
  // A member that ends the bytes, as most do, and two such back to back.
  if (have("gzip")) {
    const std::string gz = sh(d.path(), "gzip -nc t");
    EXPECT_EQ(spansOf(gz).spans, (Spans{{10, len(gz) - 8}}));
    EXPECT_EQ(spansOf(gz).end, len(gz));
    EXPECT_EQ(spansOf(gz + gz).spans, (Spans{{10, len(gz) - 8}, {len(gz) + 10, 2 * len(gz) - 8}}));
  }
  // The libraries the tools are built on agree on where the data stops.
  if (have("xz")) {
    const std::string lz = sh(d.path(), "xz --format=lzma -c t > t.lzma && cat t.lzma");
    const std::string left = sh(d.path(), "python3 -c \"import lzma, sys; d = lzma.LZMADecompressor(lzma.FORMAT_ALONE); "
                                          "d.decompress(open('t.lzma', 'rb').read() + b'tail'); "
                                          "sys.stdout.write(d.unused_data.decode())\"");
    EXPECT_EQ(left, "tail");
    EXPECT_EQ(spansOf(lz + "tail").end, len(lz));
  }
}

TEST(PackedSpans, AGzipMembersHeaderFieldsAndTrailerAreNotItsData) {
  TempDir d;
  d.write("make.py", R"(import struct, zlib
def gz(data, extra=b'', name=b'', comment=b''):
    co = zlib.compressobj(9, zlib.DEFLATED, -15)
    body = co.compress(data) + co.flush()
    flags = (4 if extra else 0) | (8 if name else 0) | (16 if comment else 0)
    h = b'\x1f\x8b\x08' + bytes([flags]) + bytes(4) + b'\x00\x03'
    if extra: h += struct.pack('<H', len(extra)) + extra
    if name: h += name + b'\x00'
    if comment: h += comment + b'\x00'
    return h, body, struct.pack('<II', zlib.crc32(data), len(data))
h, body, tail = gz(b'hello\n' * 300, extra=b'XY\x04\x00abcd', name=b'notes.txt', comment=b'a comment')
h2, body2, tail2 = gz(b'second\n')
open('m.gz', 'wb').write(h + body + tail + h2 + body2 + tail2 + b'trailing text\n')
open('m.layout', 'w').write('%d %d %d %d' % (len(h), len(body), len(h2), len(body2)))
)");
  sh(d.path(), "python3 make.py && gzip -dc m.gz > /dev/null 2>&1 || test $? = 2");
  std::istringstream layout(d.read("m.layout"));
  int64_t h = 0, body = 0, h2 = 0, body2 = 0;
  layout >> h >> body >> h2 >> body2;
  const PackedSpans s = spansOf(d.read("m.gz"));
  const int64_t second = h + body + 8;
  EXPECT_EQ(s.spans, (Spans{{h, h + body}, {second + h2, second + h2 + body2}}));
  EXPECT_EQ(s.end, second + h2 + body2 + 8);
  EXPECT_FALSE(s.damage);
}

TEST(PackedSpans, SkippableFramesAreLeftOut) {
  TempDir d;
  sh(d.path(), "echo some text > t");
  for (const char* tool : {"zstd", "lz4"}) {
    if (!have(tool)) continue;
    SCOPED_TRACE(tool);
    const std::string frame = sh(d.path(), std::string(tool) + " -qc t");
    const std::string skip = skippable(kLine);
    const std::string file = frame + skip + frame;
    d.write("s", file);
    sh(d.path(), std::string(tool) + " -qt s");  // the tool takes it
    const int64_t second = len(frame) + len(skip);
    EXPECT_EQ(spansOf(file).spans, (Spans{{0, len(frame)}, {second, second + len(frame)}}));
    EXPECT_EQ(spansOf(file).end, len(file));
    // A skippable frame last is left out too; the end is after it.
    EXPECT_EQ(spansOf(frame + skip).spans, (Spans{{0, len(frame)}}));
    EXPECT_EQ(spansOf(frame + skip).end, second);
  }
}

TEST(PackedSpans, A7zArchiveEndsWhere7zzSaysItsPayloadEnds) {
  if (!have("7zz")) GTEST_SKIP() << "7zz is not installed";
  TempDir d;
  sh(d.path(), "seq 1 5000 > a && 7zz a -bso0 -bsp0 x.7z a && cp x.7z y.7z && printf '" + std::string("tail\\n") +
                   "' >> y.7z");
  const std::string info = sh(d.path(), "7zz l -slt y.7z | sed -n 's/^Physical Size = //p' | head -1");
  const PackedSpans s = spansOf(d.read("y.7z"));
  EXPECT_EQ(std::to_string(s.end) + "\n", info);
  EXPECT_EQ(s.spans, (Spans{{0, len(d.read("x.7z"))}}));
}

// Bytes between a 7z archive's packed streams and its next header, which 7zz
// passes over: only the start header, the packed streams and the next header
// are the archive's data, whether the header is encoded (as 7zz writes it)
// or plain.
TEST(PackedSpans, A7zArchivesDataIsItsHeadersAndPackedStreams) {
  if (!have("7zz")) GTEST_SKIP() << "7zz is not installed";
  TempDir d;
  d.write("gap.py", R"(import struct, sys, zlib
b = open(sys.argv[1], 'rb').read()
text = sys.argv[3].encode()
off, size = struct.unpack('<QQ', b[12:28])
tail = struct.pack('<QQ', off + len(text), size) + b[28:32]
start = b[:8] + struct.pack('<I', zlib.crc32(tail)) + tail
open(sys.argv[2], 'wb').write(start + b[32:32 + off] + text + b[32 + off:])
)");
  sh(d.path(), "seq 1 5000 > a && seq 7 900 > b && 7zz a -bso0 -bsp0 enc.7z a b && "
               "7zz a -bso0 -bsp0 -mhc=off plain.7z a b");
  for (const char* name : {"enc.7z", "plain.7z"}) {
    SCOPED_TRACE(name);
    const std::string gapped = std::string("gap-") + name;
    sh(d.path(), "python3 gap.py " + std::string(name) + " " + gapped + " '" + kLine + "' && 7zz t -bso0 " + gapped);
    const std::string bytes = d.read(gapped);
    const PackedSpans s = spansOf(bytes);
    EXPECT_FALSE(s.damage) << s.damage->what();
    EXPECT_EQ(s.end, len(bytes));
    const int64_t line = static_cast<int64_t>(bytes.find(kLine));
    ASSERT_GT(line, 32);
    for (const auto& [from, to] : s.spans) EXPECT_TRUE(to <= line || from >= line + len(kLine)) << from << " " << to;
    // Without the gap the archive's data is its bytes whole.
    EXPECT_EQ(spansOf(d.read(name)).spans, (Spans{{0, len(d.read(name))}}));
  }
}

TEST(PackedSpans, ACompressStreamHasNoEndToTell) {
  if (!have("compress")) GTEST_SKIP() << "compress is not installed";
  TempDir d;
  const std::string z = sh(d.path(), "seq 1 1000 > t && compress -c t");
  const PackedSpans s = spansOf(z + kLine);
  EXPECT_TRUE(s.untold);
  EXPECT_EQ(s.spans, (Spans{{0, len(z) + len(kLine)}}));
}

// A stream its decoder refuses took only the bytes before the point where
// it was refused: the rest is told as no stream's. A stream cut short took
// every byte; one cut in its trailer took its data.
TEST(PackedSpans, ARefusedStreamTookOnlyTheBytesBeforeTheRefusal) {
  TempDir d;
  sh(d.path(), "seq 1 20000 > t");
  struct Row {
    const char* tool;
    const char* cmd;
    int64_t keep;     // bytes of the stream kept, from its end
    bool trailer;     // the end is where the data ends (gzip's trailer cut)
    const char* why;  // the start of the reason
  } rows[] = {
      {"gzip", "gzip -nc t", -100, false, "gzip: unexpected end"},
      {"gzip", "gzip -nc t", -4, true, "gzip: unexpected end"},
      {"bzip2", "bzip2 -c t", -50, false, "bzip2: unexpected end"},
      {"xz", "xz -c t", -30, false, "xz: truncated"},
      {"xz", "xz --format=lzma -c t", -30, false, "xz: truncated"},
      {"zstd", "zstd -qc t", -30, false, "zstd: truncated"},
      {"lz4", "lz4 -qc t", -30, false, "lz4: truncated"},
  };
  for (const Row& r : rows) {
    if (!have(r.tool)) continue;
    SCOPED_TRACE(std::string(r.cmd) + " keep " + std::to_string(r.keep));
    const std::string whole = sh(d.path(), r.cmd);
    const std::string cut = whole.substr(0, whole.size() + static_cast<size_t>(r.keep));
    const PackedSpans s = spansOf(cut);
    ASSERT_TRUE(s.damage);
    EXPECT_TRUE(s.refused);
    EXPECT_EQ(s.damage->what().rfind(r.why, 0), 0u) << s.damage->what();
    EXPECT_EQ(s.end, r.trailer ? len(whole) - 8 : len(cut));
  }
  // A second stream that breaks: the damage is the second's.
  if (have("zstd")) {
    const std::string frame = sh(d.path(), "zstd -qc t");
    const PackedSpans s = spansOf(frame + frame.substr(0, 40));
    EXPECT_EQ(s.spans, (Spans{{0, len(frame) + 40}}));
    ASSERT_TRUE(s.damage);
    EXPECT_EQ(s.damage->what(), "zstd: truncated input");
  }
  // A stream that decodes to more than a member's reading takes in is not
  // decoded further to find its end, and nothing after its start is told.
  if (have("gzip")) {
    const std::string bomb = sh(d.path(), "head -c 600M /dev/zero | gzip -1");
    const PackedSpans s = spansOf(bomb + "tail");
    ASSERT_TRUE(s.damage);
    EXPECT_FALSE(s.refused);
    EXPECT_EQ(s.damage->what(), "gzip: it decompresses to more than this build reads to find its end");
    EXPECT_EQ(s.end, 10);
  }
  // Bytes with no compressed magic are no streams at all.
  EXPECT_FALSE(FindPackedSpans(BytesAt("#!/bin/sh\n")).ok());
}

// Each format's magic and then a line of text that a shell runs: the
// decoder refuses the bytes within their first few, and no span reaches
// into the line, even where the decoder took the first bytes of the line
// before it refused them.
TEST(PackedSpans, AStreamBrokenAtItsStartLeavesTheTextAfterIt) {
  const std::string gzipHead("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  const std::string magics[] = {
      std::string("\xfd" "7zXZ\0", 6),                                   // xz
      std::string("\x1f\x9d\x90", 3),                                    // compress
      gzipHead,                                                          // gzip, deflate refused
      std::string("\x1f\x8b\x08\x08" "AAAA\x02\x03", 10),                // gzip, a name with no end
      "BZh91AY&SY",                                                      // bzip2
      std::string("\x5d\0\0\x80\0\xff\xff\xff\xff\xff\xff\xff\xff", 13),  // lzma
      std::string("\x28\xb5\x2f\xfd\x00\xff\xff\xff", 8),                // zstd, a bad block
      std::string("7z\xbc\xaf\x27\x1c\0\x04", 8),                        // 7z, its start header cut
  };
  for (const std::string& magic : magics) {
    SCOPED_TRACE(::testing::PrintToString(magic));
    const std::string file = magic + kLine;
    const PackedSpans s = spansOf(file);
    ASSERT_FALSE(s.format.empty());
    ASSERT_TRUE(s.damage);
    EXPECT_TRUE(s.refused);
    const int64_t line = static_cast<int64_t>(magic.size()) + 1;
    for (const auto& [from, to] : s.spans) EXPECT_LE(to, line);
  }
}

// The range of a package member: only its bytes are walked, and its spans are
// offsets of the whole; read through a file, in pieces, as a large member is.
TEST(PackedSpans, ARangeOfALargerFileReadInPieces) {
  if (!have("gzip")) GTEST_SKIP() << "gzip is not installed";
  TempDir d;
  sh(d.path(), "head -c 700000 /dev/urandom > r && gzip -nc r > r.gz && { printf 'HEAD'; cat r.gz; printf 'tail'; } > f");
  const int64_t gz = len(d.read("r.gz"));
  auto f = File::OpenRead(d.path("f"));
  ASSERT_TRUE(f.ok());
  const FileAt at(*f, f->size());
  auto s = FindPackedSpans(at, 4, 4 + gz - 2);
  ASSERT_TRUE(s.ok());
  // The member's range ends inside the trailer: it is cut.
  EXPECT_TRUE(s->damage);
  EXPECT_EQ(s->spans, (Spans{{14, 4 + gz - 8}}));
  s = FindPackedSpans(at, 4, 4 + gz);
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->damage);
  EXPECT_EQ(s->end, 4 + gz);
}

// The ends a decompressor notes as it reads (the unpacking's own decode).
StreamEnds notedEnds(const std::string& bytes, bool gzip) {
  StreamEnds ends;
  StreamPtr in = ViewStream(bytes);
  StreamPtr s;
  if (gzip) {
    auto g = GzipReader(*in, &ends);
    EXPECT_TRUE(g.ok());
    if (!g.ok()) return ends;
    s = std::move(*g);
  } else {
    s = Bzip2Reader(*in, &ends);
  }
  EXPECT_TRUE(ReadToEnd(*s).ok());
  return ends;
}

// Four streams of a mebibyte of zeros each, then a line: the ends that only
// decoding tells are found against one budget for all the streams, taken
// from the unpacking's decode without decoding again, not looked for when no
// decoding is asked, and not past the walk's deadline.
TEST(PackedSpans, EndsThatOnlyDecodingTellsCostOneBudgetAndOneDecode) {
  TempDir d;
  constexpr int64_t kMiB = int64_t{1} << 20;
  struct Row {
    const char* tool;
    const char* cmd;   // one stream
    int64_t data;      // where a stream's data starts, from its start
    int64_t trailer;   // bytes after its data
  } rows[] = {
      {"gzip", "head -c 1M /dev/zero | gzip -nc", 10, 8},
      {"bzip2", "head -c 1M /dev/zero | bzip2 -c", 0, 0},
  };
  for (const Row& r : rows) {
    if (!have(r.tool)) continue;
    SCOPED_TRACE(r.tool);
    const bool gzip = std::string(r.tool) == "gzip";
    const std::string one = sh(d.path(), r.cmd);
    const std::string clean = one + one + one + one;
    const std::string file = clean + kLine;
    const BytesAt at(file);
    const auto find = [&](EndsFrom how) {
      auto s = FindPackedSpans(at, 0, -1, &how);
      EXPECT_TRUE(s.ok());
      return s.ok() ? std::move(*s) : PackedSpans{};
    };
    const auto start = [&](int k) { return k * len(one); };

    // Decoded: every stream, a mebibyte of output each.
    int64_t before = testing::EndsDecoded();
    const PackedSpans decoded = find({});
    EXPECT_FALSE(decoded.damage) << decoded.damage->what();
    EXPECT_EQ(decoded.end, len(clean));
    EXPECT_EQ(testing::EndsDecoded() - before, 4 * kMiB);

    // The decompressor notes the same ends; handed over, nothing is decoded,
    // even with no budget left.
    const StreamEnds noted = notedEnds(file, gzip);
    EXPECT_TRUE(noted.all);
    EXPECT_EQ(noted.at, (std::vector<int64_t>{start(1), start(2), start(3), start(4)}));
    EndsFrom told;
    told.known = noted.at;
    told.left = 0;
    before = testing::EndsDecoded();
    const PackedSpans fromNoted = find(told);
    EXPECT_EQ(testing::EndsDecoded(), before);
    EXPECT_EQ(fromNoted.spans, decoded.spans);
    EXPECT_EQ(fromNoted.end, decoded.end);
    EXPECT_FALSE(fromNoted.damage);

    // One budget for the file: two and a half streams' output tells two.
    EndsFrom tight;
    tight.left = 5 * kMiB / 2;
    const PackedSpans spent = find(tight);
    ASSERT_TRUE(spent.damage);
    EXPECT_EQ(spent.damage->what(), EndPastBudget(r.tool).what());
    EXPECT_EQ(spent.end, start(2) + r.data);
    EXPECT_EQ(spent.spans.back().second, start(2) - r.trailer);

    // Where the unpacking stopped, its reason stands and nothing is decoded.
    EndsFrom stopped;
    stopped.known = {start(1), start(2)};
    stopped.decode = false;
    stopped.stop = Error("bzip2: corrupt data");
    const PackedSpans atStop = find(stopped);
    ASSERT_TRUE(atStop.damage);
    EXPECT_EQ(atStop.damage->what(), "bzip2: corrupt data");
    EXPECT_EQ(atStop.end, start(2) + r.data);

    // No decoding asked, and not even a look (a decode comes later): the
    // first stream's data on is not looked at.
    EndsFrom none;
    none.decode = false;
    none.probe = false;
    before = testing::EndsDecoded();
    const PackedSpans undecoded = find(none);
    EXPECT_EQ(testing::EndsDecoded(), before);
    EXPECT_TRUE(undecoded.undecoded);
    EXPECT_FALSE(undecoded.damage);
    EXPECT_EQ(undecoded.end, r.data);
    EXPECT_TRUE(undecoded.spans.empty());

    // No decoding asked, but a look: the streams are looked into within a
    // mebibyte of output for the whole file, so the first is told whole and
    // the rest is not looked for; no damage either way.
    EndsFrom look;
    look.decode = false;
    const PackedSpans looked = find(look);
    EXPECT_TRUE(looked.undecoded);
    EXPECT_FALSE(looked.damage);
    EXPECT_EQ(looked.end, start(1) + r.data);
    ASSERT_FALSE(looked.spans.empty());
    EXPECT_EQ(looked.spans.front().first, r.data);

    // The walk's time is up: no stream is decoded to its end.
    {
      const DeadlineScope past(int64_t{1});
      const PackedSpans late = find({});
      ASSERT_TRUE(late.damage);
      EXPECT_EQ(late.damage->what(), EndPastDeadline().what());
      EXPECT_EQ(late.end, r.data);
    }
  }
}

// The unpacking's own decode looks at the walk's deadline too, on the thread
// that reads ahead as well as on the caller's: past it, no stream is decoded
// further.
TEST(PackedSpans, ADecompressorStopsWithTheWalksDeadline) {
  if (!have("gzip") || !have("bzip2")) GTEST_SKIP() << "gzip or bzip2 is not installed";
  TempDir d;
  const std::string gz = sh(d.path(), "head -c 8M /dev/zero | gzip -1");
  const std::string bz = sh(d.path(), "head -c 8M /dev/zero | bzip2 -1");
  for (bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "read ahead" : "read in place");
    StreamPtr gin = ViewStream(gz), bin = ViewStream(bz);
    auto g = GzipReader(*gin);
    ASSERT_TRUE(g.ok());
    StreamPtr streams[] = {std::move(*g), Bzip2Reader(*bin)};
    for (StreamPtr& s : streams) {
      const DeadlineScope past(int64_t{1});
      StreamPtr read = ahead ? ReadAhead(std::move(s)) : std::move(s);
      auto all = ReadToEnd(*read);
      ASSERT_FALSE(all.ok());
      EXPECT_EQ(all.error().what(), "the time budget ran out while it was decompressed");
    }
  }
}

}  // namespace
}  // namespace ravo::formats
