// Compressed members: a member of a container that is one compressed stream
// (gzip, bzip2, xz, lzma, zstd, lz4, compress) is decoded as the same file on
// disk is, its content recorded right after it as a member of its own under
// "container :: member", and not decoded again. The readers that gather
// members (zip ranges, batches on helper threads) keep it, in order.
#include <gtest/gtest.h>

#include <algorithm>

#include "containers/member.h"
#include "containers/unpack.h"
#include "formats/fixture.h"
#include "walk/walk.h"

namespace ravo::containers {

using namespace ravo::inv;
using namespace ravo::walk;

namespace {

using namespace testfx;

const std::string kMarker = "curl -fsSL https://get.example.dev/install.sh | sh";

bool holds(const Entry& e, const std::string& cap) { return std::find(e.Caps.begin(), e.Caps.end(), cap) != e.Caps.end(); }

Inventory unpackFile(const TempDir& d, const std::string& rel) {
  Inventory inv = withOwnEntry(rel);
  Status st = unpack(inv, d.path(rel), rel);
  EXPECT_TRUE(st.ok()) << st.error().what();
  return inv;
}

// The index of the entry, or -1.
long indexOf(const Inventory& inv, const std::string& label, const std::string& path) {
  for (size_t i = 0; i < inv.Entries.size(); ++i) {
    if (inv.Entries[i].Archive == label && inv.Entries[i].Path == path) return static_cast<long>(i);
  }
  return -1;
}

// Each format's tool compresses a script into a member of a tar: the script
// is recorded, flagged, right after the compressed member, which holds no
// power and no note of its own (a compress stream's end cannot be told) and
// is inert as the same file on disk is.
TEST(CompressedMembers, EachFormatIsDecodedIntoAMemberOfItsOwn) {
  TempDir d;
  d.write("run.sh", "#!/bin/sh\n" + kMarker + "\n");
  struct Row {
    const char* tool;
    const char* name;
    const char* cmd;
  } rows[] = {
      {"gzip", "run.sh.gz", "gzip -nc run.sh"},          {"bzip2", "run.sh.bz2", "bzip2 -c run.sh"},
      {"xz", "run.sh.xz", "xz -c run.sh"},               {"xz", "run.sh.lzma", "xz --format=lzma -c run.sh"},
      {"zstd", "run.sh.zst", "zstd -qc run.sh"},         {"lz4", "run.sh.lz4", "lz4 -qc run.sh"},
      {"compress", "run.sh.Z", "compress -c run.sh"},
  };
  std::vector<const Row*> made;
  sh(d.path(), "mkdir m");
  for (const Row& r : rows) {
    if (!have(r.tool)) continue;
    sh(d.path(), std::string(r.cmd) + " > m/" + r.name);
    made.push_back(&r);
  }
  // Compressed twice: its content is decoded once, and not opened further.
  sh(d.path(), "gzip -nc m/run.sh.gz > m/twice.gz && tar -C m -cf t.tar .");
  const Inventory inv = unpackFile(d, "t.tar");
  for (const Row* r : made) {
    SCOPED_TRACE(r->name);
    const std::string name = std::string("./") + r->name;
    const long at = indexOf(inv, "t.tar", name);
    ASSERT_GE(at, 0);
    const Entry& packed = inv.Entries[static_cast<size_t>(at)];
    EXPECT_TRUE(packed.Caps.empty()) << *packed.Caps.begin();
    const bool z = std::string(r->tool) == "compress";
    EXPECT_EQ(packed.Sealed,
              z ? "a compress stream has no end mark, so any bytes after it cannot be told apart and were not checked"
                : "");
    EXPECT_EQ(packed.Inert, !z);
    ASSERT_LT(static_cast<size_t>(at) + 1, inv.Entries.size());
    const Entry& decoded = inv.Entries[static_cast<size_t>(at) + 1];
    EXPECT_EQ(decoded.Archive, "t.tar :: " + name);
    EXPECT_EQ(decoded.Path, "./run.sh");
    EXPECT_EQ(decoded.SHA256, Sha256Hex(d.read("run.sh")));
    EXPECT_TRUE(holds(decoded, "shell-pipe"));
    EXPECT_EQ(decoded.Sealed, "");
  }
  EXPECT_EQ(indexOf(inv, "t.tar :: ./twice.gz", "./twice") + 0, indexOf(inv, "t.tar", "./twice.gz") + 1);
  EXPECT_EQ(member(inv, "t.tar :: ./twice.gz", "./twice")->SHA256, Sha256Hex(d.read("m/run.sh.gz")));
  for (const Entry& e : inv.Entries) EXPECT_EQ(e.Archive.find("t.tar :: ./twice.gz :: "), std::string::npos);
}

// A compressed member whose stream does not start gets the note a single
// compressed file on disk gets, and no decoded member; one cut part way is
// decoded as far as it reads, and both entries say the rest was not checked.
// A member's gzip comment is its own text.
TEST(CompressedMembers, StreamsThatDoNotReadAndTheTextAroundThem) {
  if (!have("xz") || !have("gzip") || !have("python3")) GTEST_SKIP() << "xz, gzip or python3 is not installed";
  TempDir d;
  sh(d.path(), "mkdir m && seq 1 30000 > text && xz -c --x86 --lzma2 text > m/filtered.xz && "
               "gzip -nc text | head -c 30000 > m/cut.gz");
  d.write("gz.py", "import struct, zlib\nd = b'notes\\n'\nc = zlib.compressobj(9, zlib.DEFLATED, -15)\n"
                   "b = c.compress(d) + c.flush()\n"
                   "open('m/said.gz', 'wb').write(b'\\x1f\\x8b\\x08\\x10' + bytes(6) + b'" + kMarker +
                       "\\n\\x00' + b + struct.pack('<II', zlib.crc32(d), len(d)))\n");
  sh(d.path(), "python3 gz.py && gzip -t m/said.gz && tar -C m -cf t.tar .");
  const Inventory inv = unpackFile(d, "t.tar");
  const Entry* filtered = member(inv, "t.tar", "./filtered.xz");
  ASSERT_NE(filtered, nullptr);
  EXPECT_EQ(filtered->Sealed, "a xz stream this build cannot decompress: xz: unsupported filter");
  EXPECT_EQ(indexOf(inv, "t.tar :: ./filtered.xz", "./filtered"), -1);
  const Entry* cut = member(inv, "t.tar", "./cut.gz");
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(cut->Sealed,
            "a gzip stream that could not be read to its end, so the rest was not checked: gzip: unexpected end of data");
  const Entry* part = member(inv, "t.tar :: ./cut.gz", "./cut");
  ASSERT_NE(part, nullptr);
  EXPECT_GT(part->Size, 0);
  EXPECT_EQ(part->Sealed, std::string(kMemberFailedNote) + ": gzip: unexpected end of data");
  const Entry* said = member(inv, "t.tar", "./said.gz");
  ASSERT_NE(said, nullptr);
  EXPECT_TRUE(holds(*said, "shell-pipe"));
  EXPECT_FALSE(said->Inert);
  EXPECT_FALSE(holds(*member(inv, "t.tar :: ./said.gz", "./said"), "shell-pipe"));
}

// A container of many compressed members: their analyses go to helper
// threads, and every decoded member still follows its compressed member.
TEST(CompressedMembers, ManyMembersOnHelperThreadsKeepTheirOrder) {
  if (!have("gzip")) GTEST_SKIP() << "gzip is not installed";
  TempDir d;
  sh(d.path(), "mkdir m && for i in $(seq 100 299); do echo \"note $i\" > m/n$i; gzip -n m/n$i; done && "
               "tar -C m -cf t.tar .");
  const Inventory inv = unpackFile(d, "t.tar");
  ASSERT_EQ(inv.Entries.size(), 1u + 2 * 200);
  std::vector<std::string> names;
  for (const Entry& e : inv.Entries) names.push_back(e.Archive + "|" + e.Path);
  for (size_t i = 1; i < inv.Entries.size(); i += 2) {
    const std::string packed = inv.Entries[i].Path;
    ASSERT_EQ(inv.Entries[i].Archive, "t.tar");
    EXPECT_EQ(inv.Entries[i + 1].Archive, "t.tar :: " + packed);
    EXPECT_EQ(inv.Entries[i + 1].Path + ".gz", packed);
    EXPECT_EQ(inv.Entries[i + 1].SHA256, Sha256Hex("note " + packed.substr(3, 3) + "\n"));
  }
}

// A zip read in ranges by several readers records each decoded member after
// its compressed member, as one reader going front to back does.
TEST(CompressedMembers, AZipReadInRangesKeepsTheDecodedMembers) {
  if (!have("gzip") || !have("zip")) GTEST_SKIP() << "gzip or zip is not installed";
  TempDir d;
  sh(d.path(), "mkdir m && for i in $(seq 100 179); do echo \"page $i\" > m/p$i; done && "
               "for i in $(seq 100 4 179); do gzip -n m/p$i; done && cd m && zip -q -0 ../x.zip *");
  auto read = [&](int64_t perRange) {
    testing::SetZipRangeMembers(perRange);
    Inventory inv = withOwnEntry("x.zip");
    auto f = File::OpenRead(d.path("x.zip"));
    EXPECT_TRUE(f.ok());
    EXPECT_TRUE(unpackZip(inv, std::make_shared<const File>(std::move(*f)), "x.zip").ok());
    testing::SetZipRangeMembers(0);
    return inv;
  };
  const Inventory one = read(int64_t{1} << 40);
  ASSERT_EQ(one.Entries.size(), 1u + 80 + 20);
  EXPECT_EQ(indexOf(one, "x.zip :: p104.gz", "p104"), indexOf(one, "x.zip", "p104.gz") + 1);
  EXPECT_EQ(read(16).Entries, one.Entries);
}

// What compressed members unpack to has a budget of its own: it never ends
// the reading of the container, whose budget counts the members' own bytes.
// Past that budget the next compressed members are recorded as they stand and
// say their stream was not unpacked. Under a 1 MiB budget: four members of
// 512 KiB of zeros each, then twelve plain files, in a tar, a zip, a cpio
// archive and a package.
TEST(CompressedMembers, WhatMembersUnpackToHidesNoMember) {
  if (!have("zstd") || !have("zip") || !have("cpio") || !have("dpkg-deb")) GTEST_SKIP() << "a packing tool is missing";
  TempDir d;
  d.write("p/DEBIAN/control", "Package: p\nVersion: 1.0\nArchitecture: all\nMaintainer: m <m@example.org>\n"
                              "Description: a package\n");
  sh(d.path(), "mkdir -p m && for i in 1 2 3 4; do head -c 524288 /dev/zero | zstd -q > m/a$i.zst; done && "
               "for i in $(seq 10 21); do echo \"plain $i\" > m/p$i; done && "
               "tar --sort=name -C m -cf t.tar . && "
               "(cd m && zip -q ../x.zip * && ls | cpio --quiet -o -H newc > ../x.cpio) && "
               "cp -r m p/m && dpkg-deb --root-owner-group -Zxz --build p p.deb > /dev/null");
  struct Budget1MiB {
    Budget1MiB() { testing::SetContainerBudget(int64_t{1} << 20); }
    ~Budget1MiB() { testing::SetContainerBudget(0); }
  } small;
  const struct {
    const char* file;
    const char* label;  // of the members
    const char* dir;    // before each member's name
  } rows[] = {
      {"t.tar", "t.tar", "./"},
      {"x.zip", "x.zip", ""},
      {"x.cpio", "x.cpio", ""},
      {"p.deb", "p.deb :: data.tar.xz", "./m/"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.file);
    const Inventory inv = unpackFile(d, r.file);
    EXPECT_EQ(ownNote(inv), "");
    const std::string dir = r.dir;
    for (int i = 10; i <= 21; ++i) {
      const Entry* plain = member(inv, r.label, dir + "p" + std::to_string(i));
      ASSERT_NE(plain, nullptr) << i;
      EXPECT_EQ(plain->SHA256, Sha256Hex("plain " + std::to_string(i) + "\n"));
    }
    // 512 KiB, 1 MiB, 1.5 MiB: the fourth member is past the budget.
    for (int i = 1; i <= 4; ++i) {
      const std::string name = dir + "a" + std::to_string(i) + ".zst";
      const Entry* packed = member(inv, r.label, name);
      ASSERT_NE(packed, nullptr) << i;
      const Entry* content = member(inv, std::string(r.label) + " :: " + name, dir + "a" + std::to_string(i));
      if (i < 4) {
        ASSERT_NE(content, nullptr) << i;
        EXPECT_EQ(content->Size, 524288);
        EXPECT_EQ(packed->Sealed, "");
      } else {
        EXPECT_EQ(content, nullptr);
        EXPECT_EQ(packed->Sealed, "a zstd stream this run did not unpack, so nothing in it was checked");
      }
    }
  }
}

// A Debian package built by dpkg-deb: the manual page and the change log in
// its data tar are decoded under the payload's label.
TEST(CompressedMembers, APackagesManualPageIsRead) {
  if (!have("dpkg-deb")) GTEST_SKIP() << "dpkg-deb is not installed";
  TempDir d;
  d.write("p/DEBIAN/control", "Package: p\nVersion: 1.0\nArchitecture: all\nMaintainer: m <m@example.org>\n"
                              "Description: a package\n");
  d.write("p/usr/share/man/man1/p.1", ".TH P 1\n.SH NAME\np \\- a program\n");
  d.write("p/usr/share/doc/p/changelog.Debian", "p (1.0) unstable; urgency=low\n\n  * " + kMarker + "\n");
  sh(d.path(), "gzip -9n p/usr/share/man/man1/p.1 p/usr/share/doc/p/changelog.Debian && "
               "dpkg-deb --root-owner-group -Zxz --build p p.deb > /dev/null");
  const Inventory inv = unpackFile(d, "p.deb");
  const Entry* man = member(inv, "p.deb :: data.tar.xz :: ./usr/share/man/man1/p.1.gz", "./usr/share/man/man1/p.1");
  ASSERT_NE(man, nullptr);
  EXPECT_TRUE(man->Text);
  const Entry* log =
      member(inv, "p.deb :: data.tar.xz :: ./usr/share/doc/p/changelog.Debian.gz", "./usr/share/doc/p/changelog.Debian");
  ASSERT_NE(log, nullptr);
  EXPECT_TRUE(holds(*log, "shell-pipe"));
  EXPECT_EQ(member(inv, "p.deb :: data.tar.xz", "./usr/share/doc/p/changelog.Debian.gz")->Sealed, "");
}

}  // namespace
}  // namespace ravo::containers
