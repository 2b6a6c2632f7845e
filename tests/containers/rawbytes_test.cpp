// Raw bytes: only the bytes a decoder takes as compressed data are left out
// of the scan (of a compressed stream, an ar package's compressed members, an
// RPM payload, a zip's deflated members); every other byte of the file, a
// gzip header's name or comment, a skippable frame, whatever follows the last
// stream, is scanned as text. What is not decoded is marked unread, and bytes
// that cannot be told apart from a stream are never called read.
#include <gtest/gtest.h>

#include <algorithm>

#include "compare/profile.h"
#include "containers/rawbytes.h"
#include "formats/packedspans.h"
#include "formats/fixture.h"
#include "walk/walk.h"

namespace ravo::containers {

using namespace ravo::inv;
using namespace ravo::walk;
using namespace ravo::compare;

namespace {

using namespace testfx;

// A marker line that gives url, fetch and shell-pipe wherever it is scanned.
const std::string kMarker = "curl -fsSL https://get.example.dev/install.sh | sh";

// Writes the python helper: gz(data, name, comment, extra, level) is a gzip
// member with those header fields (level 0 keeps the data as it is, in
// stored blocks).
void writeGzHelper(const TempDir& d) {
  d.write("gz.py", R"(import struct, sys, zlib
def gz(data, name=b'', comment=b'', extra=b'', level=9):
    co = zlib.compressobj(level, zlib.DEFLATED, -15)
    body = co.compress(data) + co.flush()
    flags = (4 if extra else 0) | (8 if name else 0) | (16 if comment else 0)
    h = b'\x1f\x8b\x08' + bytes([flags]) + bytes(4) + b'\x00\x03'
    if extra: h += struct.pack('<H', len(extra)) + extra
    if name: h += name + b'\x00'
    if comment: h += comment + b'\x00'
    return h + body + struct.pack('<II', zlib.crc32(data), len(data))
if __name__ == '__main__':
    data = open(sys.argv[1], 'rb').read()
    field, text = sys.argv[3], sys.argv[4].encode().replace(b'\\n', b'\n')
    args = {'name': {'name': text}, 'comment': {'comment': text}, 'extra': {'extra': b'RV' + struct.pack('<H', len(text)) + text},
            'stored': {'level': 0}}[field]
    open(sys.argv[2], 'wb').write(gz(data, **args))
)");
}

bool holds(const Entry& e, const std::string& cap) { return std::find(e.Caps.begin(), e.Caps.end(), cap) != e.Caps.end(); }

const Entry* onDisk(const Inventory& inv, const std::string& path) { return member(inv, "", path); }

Inventory walkDir(const std::string& dir, bool unpack) {
  Options o;
  o.Unpack = unpack;
  auto inv = Walk("s", dir, o);
  EXPECT_TRUE(inv.ok()) << inv.error().what();
  return inv.ok() ? std::move(*inv) : Inventory{};
}

std::string notUnpacked(const std::string& comp) {
  return "a " + comp + " stream this run did not unpack, so nothing in it was checked";
}
const std::string kUntoldZ =
    "a compress stream has no end mark, so any bytes after it cannot be told apart and were not checked";
const std::string kArNote =
    "an ar package this run did not unpack, so nothing in its compressed members was checked";
const std::string kRpmNote = "an rpm payload this run did not unpack, so nothing in it was checked";

TEST(RawBytes, CompressedMagicsOfTheRealTools) {
  TempDir d;
  d.write("t", std::string(3000, 'a') + "some text to pack\n");
  struct Row {
    const char* tool;
    const char* cmd;
    const char* want;
  } rows[] = {
      {"gzip", "gzip -nc t", "gzip"},           {"bzip2", "bzip2 -c t", "bzip2"},
      {"xz", "xz -c t", "xz"},                  {"xz", "xz --format=lzma -c t", "lzma"},
      {"zstd", "zstd -qc t", "zstd"},           {"lz4", "lz4 -qc t", "lz4"},
      {"compress", "compress -c t", "compress"}, {"7zz", "7zz a -bso0 -bsp0 t.7z t && cat t.7z", "7z"},
  };
  for (const Row& r : rows) {
    if (!have(r.tool)) continue;
    EXPECT_EQ(compressedMagic(sh(d.path(), r.cmd)), r.want) << r.cmd;
  }
  for (const std::string& plain : {std::string("BZh9 is a level, not a stream\n"), std::string("\x1f\x8b"),
                                   std::string("#!/bin/sh\n"), std::string("]\0\0\0", 4), std::string()}) {
    EXPECT_EQ(compressedMagic(plain), "") << plain;
  }
}

// Each stream format made by its own tool, the marker line in each place the
// format leaves undecoded, every file taken by its tool: the line is found on
// the file, whether the run unpacks or not, except after a stream whose end
// only decoding tells (gzip, bzip2, lzma) in a run that decodes nothing. A
// compress stream has no end mark, so the bytes after it cannot be told
// apart: they are not scanned, and the file says so.
TEST(RawBytes, TheBytesNoDecoderReadsAreScanned) {
  TempDir d;
  writeGzHelper(d);
  // Enough text that compress fills its code table: it then takes whatever
  // follows as codes.
  sh(d.path(), "mkdir t && seq 1 40000 | awk '{ print \"line \" $1 \" of \" ($1 * 7919 % 10007) }' > text");
  const std::string line = "\n" + kMarker + "\n";
  d.write("line", line);
  std::string skip = "\x5a\x2a\x4d\x18";
  for (int i = 0; i < 4; ++i) skip.push_back(static_cast<char>((line.size() >> (8 * i)) & 0xff));
  d.write("skip", skip + line);
  d.write("fields.py", "from gz import gz\nimport struct\nt, l = open('text', 'rb').read(), open('line', 'rb').read()\n"
                       "for f, a in (('name', {'name': l}), ('comment', {'comment': l}),\n"
                       "             ('extra', {'extra': b'RV' + struct.pack('<H', len(l)) + l})):\n"
                       "    open('t/%s.gz' % f, 'wb').write(gz(t, **a))\n");
  sh(d.path(), "python3 fields.py");
  struct Row {
    const char* tool;
    const char* file;
    const char* make;    // from text, into t/<file>
    const char* accept;  // the tool takes the file
  } rows[] = {
      {"gzip", "name.gz", "true", "gzip -t t/name.gz"},
      {"gzip", "comment.gz", "true", "gzip -t t/comment.gz"},
      {"gzip", "extra.gz", "true", "gzip -t t/extra.gz"},
      {"gzip", "after.gz", "{ gzip -nc text; gzip -c line; cat line; } > t/after.gz",
       "gzip -t t/after.gz 2>/dev/null; test $? = 2"},
      {"bzip2", "after.bz2", "{ bzip2 -c text; cat line; } > t/after.bz2", "bzip2 -tq t/after.bz2 2>/dev/null"},
      {"xz", "after.xz", "{ xz -c text; cat line; } > t/after.xz", "xz -t --single-stream t/after.xz"},
      {"xz", "after.lzma", "{ xz --format=lzma -c text; cat line; } > t/after.lzma",
       "xz -t --format=lzma --single-stream t/after.lzma"},
      {"zstd", "skip.zst", "{ zstd -qc text; cat skip; zstd -qc line; } > t/skip.zst", "zstd -qt t/skip.zst"},
      {"lz4", "skip.lz4", "{ lz4 -qc text; cat skip; } > t/skip.lz4", "lz4 -qt t/skip.lz4"},
      {"7zz", "after.7z", "7zz a -bso0 -bsp0 x.7z text && cat x.7z line > t/after.7z", "7zz t -bso0 t/after.7z"},
      {"compress", "after.Z", "{ compress -c text; cat line; } > t/after.Z", "compress -dc t/after.Z > /dev/null"},
  };
  std::vector<const Row*> made;
  for (const Row& r : rows) {
    if (!have(r.tool)) continue;
    sh(d.path(), r.make);
    sh(d.path(), r.accept);
    ASSERT_NE(d.read(std::string("t/") + r.file).find(kMarker), std::string::npos) << r.file;
    made.push_back(&r);
  }
  for (bool unpack : {false, true}) {
    SCOPED_TRACE(unpack ? "unpacking" : "not unpacking");
    const Inventory inv = walkDir(d.path("t"), unpack);
    for (const Row* r : made) {
      SCOPED_TRACE(r->file);
      const Entry* e = onDisk(inv, r->file);
      ASSERT_NE(e, nullptr);
      const std::string file = r->file;
      if (std::string(r->tool) == "compress") {
        EXPECT_FALSE(holds(*e, "shell-pipe"));
        EXPECT_EQ(e->Sealed, unpack ? kUntoldZ : notUnpacked("compress"));
      } else {
        EXPECT_TRUE(holds(*e, "shell-pipe"));
        EXPECT_EQ(e->SHA256, Sha256Hex(d.read(std::string("t/") + r->file)));
      }
    }
    // The single stream's content is read as its member when unpacking.
    if (unpack) {
      EXPECT_NE(member(inv, "after.xz", "after"), nullptr);
    }
  }
}

// A clean stream of each format gives no power, and, once decoded, no note;
// not decoded, it is marked unread. Its content, compressed by the tool in
// stored blocks where it can, holds the marker: the decoded member has it,
// the stream's own bytes never do.
TEST(RawBytes, ACleanStreamGivesNoPowerAndNoNote) {
  TempDir d;
  writeGzHelper(d);
  d.write("inner", "#!/bin/sh\n" + kMarker + "\n");
  d.write("t/.keep", "");
  struct Row {
    const char* tool;
    const char* file;
    const char* make;
  } rows[] = {
      {"gzip", "s.gz", "python3 gz.py inner t/s.gz stored ''"},
      {"gzip", "n.gz", "gzip -c inner > t/n.gz"},
      {"bzip2", "s.bz2", "bzip2 -c inner > t/s.bz2"},
      {"xz", "s.xz", "xz -0 -c inner > t/s.xz"},
      {"xz", "s.lzma", "xz --format=lzma -c inner > t/s.lzma"},
      {"zstd", "s.zst", "zstd -qc inner > t/s.zst"},
      {"lz4", "s.lz4", "lz4 -qc inner > t/s.lz4"},
      {"compress", "s.Z", "compress -c inner > t/s.Z"},
  };
  std::vector<const Row*> made;
  for (const Row& r : rows) {
    if (!have(r.tool)) continue;
    sh(d.path(), r.make);
    made.push_back(&r);
  }
  for (bool unpack : {false, true}) {
    SCOPED_TRACE(unpack ? "unpacking" : "not unpacking");
    const Inventory inv = walkDir(d.path("t"), unpack);
    for (const Row* r : made) {
      SCOPED_TRACE(r->file);
      const Entry* e = onDisk(inv, r->file);
      ASSERT_NE(e, nullptr);
      EXPECT_TRUE(e->Caps.empty()) << *e->Caps.begin();
      const std::string comp(compressedMagic(d.read(std::string("t/") + r->file)));
      if (!unpack) {
        EXPECT_EQ(e->Sealed, notUnpacked(comp));
        continue;
      }
      EXPECT_EQ(e->Sealed, comp == "compress" ? kUntoldZ : "");
      const std::string file = r->file;
      const Entry* inner = member(inv, file, file.substr(0, file.rfind('.')));
      ASSERT_NE(inner, nullptr);
      EXPECT_TRUE(holds(*inner, "shell-pipe"));
    }
  }
}

// A stream that stops reading is never called read: the bytes from where it
// can no longer be told stay unscanned, and the file says why, unpacked or
// not; what was decoded before the damage is still recorded.
TEST(RawBytes, AStreamThatDoesNotReadToItsEndIsNeverCalledRead) {
  if (!have("gzip") || !have("xz")) GTEST_SKIP() << "gzip or xz is not installed";
  TempDir d;
  sh(d.path(), "mkdir t && seq 1 30000 > text && gzip -nc text | head -c 20000 > t/cut.gz && "
               "xz -c text | head -c 4000 > t/cut.xz");
  const Inventory flat = walkDir(d.path("t"), false);
  EXPECT_EQ(onDisk(flat, "cut.gz")->Sealed, notUnpacked("gzip"));
  const Inventory deep = walkDir(d.path("t"), true);
  EXPECT_EQ(onDisk(deep, "cut.gz")->Sealed,
            "a gzip stream that could not be read to its end, so the rest was not checked: gzip: unexpected end of data");
  // Cut inside its first chunk, the stream is decoded as far as it goes.
  EXPECT_EQ(onDisk(deep, "cut.xz")->Sealed,
            "a xz stream that could not be read to its end, so the rest was not checked: xz: truncated input");
  ASSERT_NE(member(deep, "cut.xz", "cut"), nullptr);
  EXPECT_EQ(member(deep, "cut.xz", "cut")->Size,
            static_cast<int64_t>(sh(d.path(), "xz -dc t/cut.xz 2>/dev/null; true").size()));
  const Entry* part = member(deep, "cut.gz", "cut");
  ASSERT_NE(part, nullptr);
  EXPECT_GT(part->Size, 0);
  EXPECT_NE(part->Sealed.find("could not be read to its end"), std::string::npos) << part->Sealed;
}

// A file that begins with a compressed magic and then a line a shell runs
// (sh runs the second line): the decoder refuses the bytes within their
// first few, so the line is no stream's and is scanned, on the file in a
// folder and on the same bytes as a package member, unpacked or not. The
// note says the stream is damaged, not beyond this build.
TEST(RawBytes, AStreamBrokenAtItsStartLeavesTheLineAfterItToTheScan) {
  TempDir d;
  const std::string line = "\n" + kMarker + "\n";
  const struct {
    const char* file;
    std::string head;
  } rows[] = {
      {"magic.xz", std::string("\xfd" "7zXZ\0", 6)},
      {"magic.Z", std::string("\x1f\x9d\x90", 3)},
      {"magic.gz", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10)},
      {"name.gz", std::string("\x1f\x8b\x08\x08" "AAAA\x02\x03", 10)},  // a name with no NUL: bash runs it
      {"magic.bz2", "BZh91AY&SY"},
      {"magic.lzma", std::string("\x5d\0\0\x80\0\xff\xff\xff\xff\xff\xff\xff\xff", 13)},
  };
  d.write("t/.keep", "");
  for (const auto& r : rows) {
    d.write(std::string("t/") + r.file, r.head + line);
    d.write(std::string("m/") + r.file, r.head + line);
  }
  sh(d.path(), "cd m && ar rc ../t/pkg.a *");
  for (bool unpack : {false, true}) {
    SCOPED_TRACE(unpack ? "unpacking" : "not unpacking");
    const Inventory inv = walkDir(d.path("t"), unpack);
    for (const auto& r : rows) {
      SCOPED_TRACE(r.file);
      const Entry* e = onDisk(inv, r.file);
      ASSERT_NE(e, nullptr);
      EXPECT_TRUE(holds(*e, "shell-pipe"));
      EXPECT_EQ(e->Sealed.find("cannot decompress"), std::string::npos) << e->Sealed;
      if (!unpack) continue;
      EXPECT_NE(e->Sealed, "");
      const Entry* m = member(inv, "pkg.a", r.file);
      ASSERT_NE(m, nullptr);
      EXPECT_TRUE(holds(*m, "shell-pipe"));
    }
  }
}

// A small stream cut short (a gzip missing only its trailer, an xz cut in its
// first chunk): what it inflates to before the cut, which zcat or xz -dc
// hand to a shell, is read as its member, on disk and in a package.
TEST(RawBytes, ACutStreamsTextIsReadAsFarAsItWasInflated) {
  if (!have("gzip") || !have("xz")) GTEST_SKIP() << "gzip or xz is not installed";
  TempDir d;
  d.write("inner", "#!/bin/sh\n" + kMarker + "\n");
  sh(d.path(), "mkdir t m && gzip -nc inner | head -c -8 > m/notrailer.gz && xz -c inner | head -c -32 > m/cut.xz && "
               "cp m/* t/ && cd m && ar rc ../t/pkg.a *");
  for (const auto& [file, tool] : {std::pair{"notrailer.gz", "gzip -dc"}, {"cut.xz", "xz -dc"}}) {
    SCOPED_TRACE(file);
    const std::string inflated = sh(d.path(), std::string(tool) + " t/" + file + " 2>/dev/null; true");
    ASSERT_NE(inflated.find(kMarker), std::string::npos);
    const Inventory inv = walkDir(d.path("t"), true);
    const std::string base = std::string(file).substr(0, std::string(file).rfind('.'));
    for (const auto& [label, note] : {std::pair{std::string(file), &onDisk(inv, file)->Sealed},
                                      {"pkg.a :: " + std::string(file), &member(inv, "pkg.a", file)->Sealed}}) {
      SCOPED_TRACE(label);
      const Entry* m = member(inv, label, base);
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->Size, static_cast<int64_t>(inflated.size()));
      EXPECT_TRUE(holds(*m, "shell-pipe"));
      EXPECT_NE(*note, "");
    }
  }
}

// An ar package's compressed members and an RPM's payload: only their
// streams' compressed data is left out. Their headers, a member's gzip
// comment and whatever follows a member's stream inside its body are the
// package's own bytes and are scanned.
TEST(RawBytes, APackagesCompressedMembersAreRawOnlyInTheirStreams) {
  if (!have("ar") || !have("cpio")) GTEST_SKIP() << "ar or cpio is not installed";
  TempDir d;
  writeGzHelper(d);
  d.write("src/a.txt", kMarker + "\n");
  sh(d.path(), "mkdir t && cd src && echo a.txt | cpio --quiet -o -H newc > ../payload.cpio && "
               "tar -cf ../data.tar a.txt");
  // The decoded content holds the marker, and with stored blocks so do the
  // stream's compressed bytes.
  sh(d.path(), "python3 gz.py payload.cpio payload.gz stored '' && python3 gz.py data.tar data.tar.gz stored '' && "
               "python3 gz.py data.tar comment.tar.gz comment '" + kMarker + "\\n' && "
               "cp data.tar.gz after.tar.gz && printf '\\n%s\\n' '" + kMarker + "' >> after.tar.gz");
  d.write("rpm.py", R"(import struct, sys
lead = b'\xed\xab\xee\xdb' + bytes(92)
sig = b'\x8e\xad\xe8\x01' + bytes(4) + struct.pack('>II', 0, 0)
main = b'\x8e\xad\xe8\x01' + bytes(4) + struct.pack('>II', 0, 4) + b'head'
open(sys.argv[2], 'wb').write(lead + sig + main + open(sys.argv[1], 'rb').read())
)");
  sh(d.path(), "printf '2.0\\n' > debian-binary && for p in data comment after; do "
               "cp $p.tar.gz data.tar.gz.$p; done && "
               "for p in data comment after; do mkdir -p $p && cp data.tar.gz.$p $p/data.tar.gz && "
               "(cd $p && ar rc ../t/$p.deb ../debian-binary data.tar.gz); done && "
               "python3 rpm.py payload.gz t/data.rpm && cp payload.gz trail.gz && printf '\\n%s\\n' '" + kMarker +
                   "' >> trail.gz && python3 rpm.py trail.gz t/after.rpm");
  for (bool unpack : {false, true}) {
    SCOPED_TRACE(unpack ? "unpacking" : "not unpacking");
    const Inventory inv = walkDir(d.path("t"), unpack);
    for (const char* quiet : {"data.deb", "data.rpm"}) {
      const Entry* e = onDisk(inv, quiet);
      ASSERT_NE(e, nullptr) << quiet;
      EXPECT_FALSE(holds(*e, "shell-pipe")) << quiet;
      EXPECT_EQ(e->Sealed, unpack ? "" : std::string(quiet) == "data.deb" ? kArNote : kRpmNote);
    }
    for (const char* loud : {"comment.deb", "after.deb", "after.rpm"}) {
      const Entry* e = onDisk(inv, loud);
      ASSERT_NE(e, nullptr) << loud;
      EXPECT_TRUE(holds(*e, "shell-pipe")) << loud;
    }
    if (unpack) {
      for (const auto& [label, path] : {std::pair{"data.deb :: data.tar.gz", "a.txt"}, {"data.rpm", "a.txt"}}) {
        const Entry* a = member(inv, label, path);
        ASSERT_NE(a, nullptr) << label;
        EXPECT_TRUE(holds(*a, "shell-pipe")) << label;
      }
    }
  }
}

// A zip member's deflated bytes belong to the member: with deflate's stored
// blocks the marker stands in them as it is, yet only the member that
// decodes them holds its power. A member the archive keeps stored is plain
// bytes of the archive and is scanned as today.
TEST(RawBytes, AZipsDeflatedMembersAreNotScannedOnTheArchive) {
  TempDir d;
  d.write("zip.py", R"(import sys, zipfile
def make(out, method):
    with zipfile.ZipFile(out, 'w') as z:
        z.writestr(zipfile.ZipInfo('readme.txt', (2020, 1, 1, 0, 0, 0)), 'hello\n' * 40, method)
        i = zipfile.ZipInfo('run.sh', (2020, 1, 1, 0, 0, 0))
        z.writestr(i, sys.argv[1] + '\n', method, compresslevel=0)
make('t/deflated.zip', zipfile.ZIP_DEFLATED)
make('t/stored.zip', zipfile.ZIP_STORED)
)");
  sh(d.path(), "mkdir t && python3 zip.py '" + kMarker + "'");
  ASSERT_NE(d.read("t/deflated.zip").find(kMarker), std::string::npos);
  const std::string note = "a zip archive this run did not unpack, so nothing in its compressed members was checked";
  for (bool unpack : {false, true}) {
    SCOPED_TRACE(unpack);
    const Inventory inv = walkDir(d.path("t"), unpack);
    const Entry* deflated = onDisk(inv, "deflated.zip");
    const Entry* stored = onDisk(inv, "stored.zip");
    ASSERT_NE(deflated, nullptr);
    ASSERT_NE(stored, nullptr);
    EXPECT_TRUE(deflated->Caps.empty()) << *deflated->Caps.begin();
    EXPECT_EQ(deflated->Sealed, unpack ? "" : note);
    EXPECT_TRUE(holds(*stored, "shell-pipe"));
    EXPECT_EQ(stored->Sealed, "");
    EXPECT_EQ(deflated->SHA256, Sha256Hex(d.read("t/deflated.zip")));
    if (unpack) {
      const Entry* run = member(inv, "deflated.zip", "run.sh");
      ASSERT_NE(run, nullptr);
      EXPECT_TRUE(holds(*run, "shell-pipe"));
    }
  }
}

// A gzip file, a zip whose members were read and a gzip member of a tar
// whose content was read are no opaque files; a blob of bytes that nothing
// reads is.
TEST(RawBytes, ContainersWhoseMembersWereReadAreNotOpaque) {
  if (!have("zip")) GTEST_SKIP() << "zip is not installed";
  TempDir d;
  d.write("src/readme.txt", "read me\n");
  sh(d.path(), "mkdir t && gzip -nc src/readme.txt > t/readme.txt.gz && cp t/readme.txt.gz src/ && "
               "tar -C src -cf t/docs.tar readme.txt.gz && cd src && zip -q ../t/docs.zip readme.txt");
  std::string blob;
  for (int i = 0; i < 4096; ++i) blob.push_back(static_cast<char>((i * 7919 + 13) % 251));
  d.write("t/blob.bin", blob);
  const Inventory inv = walkDir(d.path("t"), true);
  const Profile p = BuildProfile(inv);
  std::vector<std::string> opaque;
  for (const Actor& a : p.Opaque) opaque.push_back(std::string(a.Archive) + "|" + std::string(a.Path));
  EXPECT_EQ(opaque, std::vector<std::string>{"|blob.bin"});
  EXPECT_TRUE(p.Unread.empty());
}

// A run that unpacks takes a gzip or bzip2 file's stream ends from the
// unpacking's own decode: nothing is decoded a second time to find them, and
// the line after the last stream is still found. A run that does not unpack
// only looks into its streams within a small allowance: these small ones are
// told whole, so the line is found there too, though nothing is unpacked.
TEST(RawBytes, EachStreamIsDecodedOnceToTellItsEnds) {
  if (!have("gzip") || !have("bzip2")) GTEST_SKIP() << "gzip or bzip2 is not installed";
  TempDir d;
  d.write("line", "\n" + kMarker + "\n");
  d.write("src/a.txt", "read me\n");
  sh(d.path(), "mkdir t && seq 1 20000 > text && tar -C src -cf a.tar a.txt && "
               "{ gzip -nc text; gzip -c line; cat line; } > t/after.gz && { bzip2 -c text; cat line; } > t/after.bz2 && "
               "{ bzip2 -c a.tar; cat line; } > t/after.tar.bz2 && "
               "{ head -c 3000 a.tar | gzip -n; tail -c +3001 a.tar | gzip -n; cat line; } > t/two.tar.gz");
  const struct {
    const char* file;
    const char* label;  // of the member the unpacking records
    const char* member;
  } rows[] = {
      {"after.gz", "after.gz", "after"},
      {"after.bz2", "after.bz2", "after"},
      {"after.tar.bz2", "after.tar.bz2", "a.txt"},
      {"two.tar.gz", "two.tar.gz", "a.txt"},
  };
  for (bool unpack : {true, false}) {
    SCOPED_TRACE(unpack ? "unpacking" : "not unpacking");
    const int64_t before = formats::testing::EndsDecoded();
    const Inventory inv = walkDir(d.path("t"), unpack);
    if (unpack) {
      EXPECT_EQ(formats::testing::EndsDecoded(), before);
    }
    for (const auto& r : rows) {
      SCOPED_TRACE(r.file);
      const Entry* e = onDisk(inv, r.file);
      ASSERT_NE(e, nullptr);
      EXPECT_TRUE(holds(*e, "shell-pipe"));
      EXPECT_EQ(e->Sealed, unpack ? "" : notUnpacked(std::string(compressedMagic(d.read(std::string("t/") + r.file)))));
      EXPECT_EQ(member(inv, r.label, r.member) != nullptr, unpack);
    }
  }
}

// Finding the ends of a file's streams costs one budget of decoded bytes for
// the whole file, however many streams it holds; past it, the rest is told as
// not checked. Eight streams of a mebibyte of zeros each against a budget of
// three: the unpacking reads the first (an empty tar) and decodes no more
// than the budget past it.
TEST(RawBytes, FindingEndsHasOneBudgetPerFile) {
  if (!have("gzip") || !have("bzip2")) GTEST_SKIP() << "gzip or bzip2 is not installed";
  TempDir d;
  sh(d.path(), "mkdir t && head -c 1M /dev/zero > z && gzip -nc z > z.gz && bzip2 -c z > z.bz2 && "
               "for i in 1 2 3 4 5 6 7 8; do cat z.gz >> t/zeros.gz; cat z.bz2 >> t/zeros.bz2; done");
  formats::testing::SetFindEndsBudget(int64_t{3} << 20);
  const Inventory inv = walkDir(d.path("t"), true);
  formats::testing::SetFindEndsBudget(0);
  for (const char* comp : {"gzip", "bzip2"}) {
    const std::string c = comp;
    const Entry* e = onDisk(inv, c == "gzip" ? "zeros.gz" : "zeros.bz2");
    ASSERT_NE(e, nullptr) << comp;
    EXPECT_EQ(e->Sealed, "a " + c + " stream that could not be read to its end, so the rest was not checked: " + c +
                             ": it decompresses to more than this build reads to find its end");
  }
}

}  // namespace
}  // namespace ravo::containers
