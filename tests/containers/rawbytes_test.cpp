// Raw bytes: a compressed stream's bytes, an ar package's compressed members
// and an RPM payload are never scanned for powers; only what is decoded from
// them counts, and what is not decoded is marked unread. Containers whose
// members were read are not opaque.
#include <gtest/gtest.h>

#include <algorithm>

#include "compare/profile.h"
#include "containers/rawbytes.h"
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

// Writes the python helper gz(data, comment) into dir: a gzip stream whose
// header comment holds the marker, so the stream's bytes hold it while the
// text it decodes to does not.
void writeGzHelper(const TempDir& d) {
  d.write("gz.py", R"(import struct, sys, zlib
def gz(data, comment):
    co = zlib.compressobj(9, zlib.DEFLATED, -15)
    body = co.compress(data) + co.flush()
    return (b'\x1f\x8b\x08\x10' + struct.pack('<I', 0) + b'\x00\x03' + comment + b'\x00' + body +
            struct.pack('<II', zlib.crc32(data), len(data)))
if __name__ == '__main__':
    data = open(sys.argv[1], 'rb').read()
    open(sys.argv[2], 'wb').write(gz(data, sys.argv[3].encode()))
)");
}

// Gzips src into dst with the marker as the stream's comment.
void gzWithMarker(const TempDir& d, const std::string& src, const std::string& dst) {
  sh(d.path(), "mkdir -p \"$(dirname '" + dst + "')\" && python3 gz.py '" + src + "' '" + dst + "' '" + kMarker + "'");
}

bool holds(const Entry& e, const std::string& cap) { return std::find(e.Caps.begin(), e.Caps.end(), cap) != e.Caps.end(); }

const Entry* onDisk(const Inventory& inv, const std::string& path) { return member(inv, "", path); }

const std::string kGzipNote = "a gzip stream this run did not unpack, so nothing in it was checked";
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
      {"compress", "compress -c t", "compress"}, {"7z", "7z a -bso0 -bsp0 t.7z t && cat t.7z", "7z"},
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

// A folder with a gzip file, a package, a file that opens as gzip but whose
// header does not read, and the marker in plain text for contrast.
class RawBytesWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have("ar") || !have("xz")) GTEST_SKIP() << "ar or xz is not installed";
    writeGzHelper(d_);
    d_.write("src/hello", "hello\n");
    gzWithMarker(d_, "src/hello", "t/notes.txt.gz");
    d_.write("t/install.sh", "#!/bin/sh\n" + kMarker + "\n");
    // The gzip header's reserved flags are set: no reader takes it, and the
    // rest of the file reads as text.
    d_.write("t/broken.gz", std::string("\x1f\x8b\x08\xe0" "AAAAB\x03", 10) + kMarker + "\n");
    sh(d_.path(), "printf '' | gzip -n > t/empty.gz && xz -c src/hello > t/packed.bin");
    // A package as dpkg-deb lays it out, its control tar gzipped with the
    // marker as its comment, its data tar (xz) holding a change log gzipped
    // the same way.
    d_.write("pkg/control/control", "Package: p\nVersion: 1\nArchitecture: all\n");
    d_.write("pkg/data/usr/share/doc/p/changes", "p (1) unstable; urgency=low\n");
    gzWithMarker(d_, "pkg/data/usr/share/doc/p/changes", "pkg/data/usr/share/doc/p/changelog.gz");
    std::filesystem::remove(d_.path("pkg/data/usr/share/doc/p/changes"));
    sh(d_.path("pkg"), "printf '2.0\\n' > debian-binary && tar -C control -cf control.tar ./control && "
                       "tar -C data -cf - ./usr | xz -c > data.tar.xz");
    gzWithMarker(d_, "pkg/control.tar", "pkg/control.tar.gz");
    sh(d_.path("pkg"), "ar rc ../t/p.deb debian-binary control.tar.gz data.tar.xz");
  }

  Inventory walk(bool unpack) {
    Options o;
    o.Unpack = unpack;
    auto inv = Walk("s", d_.path("t"), o);
    EXPECT_TRUE(inv.ok()) << inv.error().what();
    return inv.ok() ? std::move(*inv) : Inventory{};
  }

  TempDir d_;
};

TEST_F(RawBytesWalk, FixturesHoldTheMarkerOnlyInTheirRawBytes) {
  for (const char* f : {"t/notes.txt.gz", "t/p.deb", "t/broken.gz", "pkg/data/usr/share/doc/p/changelog.gz"})
    EXPECT_NE(d_.read(f).find(kMarker), std::string::npos) << f;
  EXPECT_EQ(sh(d_.path("t"), "gzip -dc notes.txt.gz"), "hello\n");
  EXPECT_EQ(sh(d_.path("t"), "dpkg-deb -f p.deb Package 2>/dev/null"), "p\n");
}

TEST_F(RawBytesWalk, NoPowerFromRawBytesWithOrWithoutUnpacking) {
  for (bool unpack : {false, true}) {
    const Inventory inv = walk(unpack);
    const Entry* sh = onDisk(inv, "install.sh");
    ASSERT_NE(sh, nullptr);
    EXPECT_TRUE(holds(*sh, "shell-pipe")) << "the marker itself must give the power";
    for (const Entry& e : inv.Entries) {
      if (&e == sh) continue;
      EXPECT_TRUE(e.Caps.empty()) << "unpack " << unpack << ": " << e.Archive << " " << e.Path << " "
                                  << (e.Caps.empty() ? "" : *e.Caps.begin());
      EXPECT_TRUE(e.Dests.empty()) << e.Archive << " " << e.Path;
    }
    // The hash still covers every byte.
    EXPECT_EQ(onDisk(inv, "notes.txt.gz")->SHA256, Sha256Hex(d_.read("t/notes.txt.gz")));
  }
}

TEST_F(RawBytesWalk, WhatIsNotDecodedIsMarkedUnread) {
  const Inventory flat = walk(false);
  EXPECT_EQ(onDisk(flat, "notes.txt.gz")->Sealed, kGzipNote);
  EXPECT_EQ(onDisk(flat, "broken.gz")->Sealed, kGzipNote);
  EXPECT_EQ(onDisk(flat, "p.deb")->Sealed, kArNote);
  EXPECT_EQ(onDisk(flat, "install.sh")->Sealed, "");

  const Inventory deep = walk(true);
  // Decoded: the stream's own entry has no note, its content is a member.
  EXPECT_EQ(onDisk(deep, "notes.txt.gz")->Sealed, "");
  const Entry* hello = member(deep, "notes.txt.gz", "notes.txt");
  ASSERT_NE(hello, nullptr);
  EXPECT_EQ(hello->SHA256, Sha256Hex("hello\n"));
  EXPECT_EQ(onDisk(deep, "p.deb")->Sealed, "");
  EXPECT_NE(member(deep, "p.deb :: control.tar.gz", "./control"), nullptr);
  // A header no reader takes: nothing was decoded, though its bytes read as
  // text; an empty stream was decoded, to nothing.
  EXPECT_EQ(onDisk(deep, "broken.gz")->Sealed, kGzipNote);
  EXPECT_EQ(onDisk(deep, "empty.gz")->Sealed, "");
  // A stream's magic picks its decoder whatever its name; not unpacked, it
  // was not looked into.
  EXPECT_EQ(onDisk(deep, "packed.bin")->Sealed, "");
  const Entry* packed = member(deep, "packed.bin", "packed");
  ASSERT_NE(packed, nullptr);
  EXPECT_EQ(packed->SHA256, Sha256Hex("hello\n"));
  EXPECT_EQ(onDisk(flat, "packed.bin")->Sealed, "a xz stream this run did not unpack, so nothing in it was checked");
  // A compressed member is not unpacked inside its container.
  const Entry* log = member(deep, "p.deb :: data.tar.xz", "./usr/share/doc/p/changelog.gz");
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->Sealed, kGzipNote);
  EXPECT_EQ(log->SHA256, Sha256Hex(d_.read("pkg/data/usr/share/doc/p/changelog.gz")));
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
    Options o;
    o.Unpack = unpack;
    auto inv = Walk("s", d.path("t"), o);
    ASSERT_TRUE(inv.ok()) << inv.error().what();
    const Entry* deflated = onDisk(*inv, "deflated.zip");
    const Entry* stored = onDisk(*inv, "stored.zip");
    ASSERT_NE(deflated, nullptr);
    ASSERT_NE(stored, nullptr);
    EXPECT_TRUE(deflated->Caps.empty()) << *deflated->Caps.begin();
    EXPECT_EQ(deflated->Sealed, unpack ? "" : note);
    EXPECT_TRUE(holds(*stored, "shell-pipe"));
    EXPECT_EQ(stored->Sealed, "");
    EXPECT_EQ(deflated->SHA256, Sha256Hex(d.read("t/deflated.zip")));
    if (unpack) {
      const Entry* run = member(*inv, "deflated.zip", "run.sh");
      ASSERT_NE(run, nullptr);
      EXPECT_TRUE(holds(*run, "shell-pipe"));
    }
  }
}

// An RPM's headers are its own (its scripts live there) and are scanned; its
// payload is not.
TEST(RawBytes, AnRpmPayloadIsNotScannedItsHeadersAre) {
  if (!have("cpio")) GTEST_SKIP() << "cpio is not installed";
  TempDir d;
  writeGzHelper(d);
  d.write("src/a.txt", "hi\n");
  sh(d.path("src"), "echo a.txt | cpio --quiet -o -H newc > ../payload.cpio");
  gzWithMarker(d, "payload.cpio", "payload.gz");
  // Lead, a signature header of nothing, then a main header whose store holds
  // the given text.
  d.write("rpm.py", R"(import struct, sys
store = sys.argv[1].encode()
lead = b'\xed\xab\xee\xdb' + bytes(92)
sig = b'\x8e\xad\xe8\x01' + bytes(4) + struct.pack('>II', 0, 0)
main = b'\x8e\xad\xe8\x01' + bytes(4) + struct.pack('>II', 0, len(store)) + store
open(sys.argv[2], 'wb').write(lead + sig + main + open('payload.gz', 'rb').read())
)");
  sh(d.path(), "mkdir t && python3 rpm.py 'plain header' t/quiet.rpm && python3 rpm.py '" + kMarker +
                   "' t/script.rpm");
  for (bool unpack : {false, true}) {
    Options o;
    o.Unpack = unpack;
    auto inv = Walk("s", d.path("t"), o);
    ASSERT_TRUE(inv.ok()) << inv.error().what();
    const Entry* quiet = onDisk(*inv, "quiet.rpm");
    const Entry* script = onDisk(*inv, "script.rpm");
    ASSERT_NE(quiet, nullptr);
    ASSERT_NE(script, nullptr);
    EXPECT_TRUE(quiet->Caps.empty()) << *quiet->Caps.begin();
    EXPECT_TRUE(holds(*script, "shell-pipe"));
    EXPECT_EQ(quiet->Sealed, unpack ? "" : kRpmNote);
    if (unpack) {
      const Entry* a = member(*inv, "quiet.rpm", "a.txt");
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(a->SHA256, Sha256Hex("hi\n"));
    }
  }
}

// A gzip file and a zip whose members were read are no opaque files; a blob
// of bytes that nothing reads is.
TEST(RawBytes, ContainersWhoseMembersWereReadAreNotOpaque) {
  if (!have("zip")) GTEST_SKIP() << "zip is not installed";
  TempDir d;
  d.write("src/readme.txt", "read me\n");
  sh(d.path(), "mkdir t && gzip -nc src/readme.txt > t/readme.txt.gz && cd src && zip -q ../t/docs.zip readme.txt");
  std::string blob;
  for (int i = 0; i < 4096; ++i) blob.push_back(static_cast<char>((i * 7919 + 13) % 251));
  d.write("t/blob.bin", blob);
  Options o;
  o.Unpack = true;
  auto inv = Walk("s", d.path("t"), o);
  ASSERT_TRUE(inv.ok()) << inv.error().what();
  const Profile p = BuildProfile(*inv);
  std::vector<std::string> opaque;
  for (const Actor& a : p.Opaque) opaque.push_back(std::string(a.Archive) + "|" + std::string(a.Path));
  EXPECT_EQ(opaque, std::vector<std::string>{"|blob.bin"});
  EXPECT_TRUE(p.Unread.empty());
}

}  // namespace
}  // namespace ravo::containers
