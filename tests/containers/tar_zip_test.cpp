// Tar and zip archives made by the real tools, read by the built-in unpacking
// and compared with the tools' own listings.
#include <cstring>
#include <sstream>
#include <tuple>

#include "containers/member.h"
#include "containers/registry.h"
#include "containers/unpack.h"
#include "formats/fixture.h"
#include "util/hash.h"

namespace ravo::containers {

using namespace ravo::inv;
using namespace ravo::formats;

namespace {

using namespace testfx;

// A small tree with the cases that matter to a reader: a setuid script, an
// empty file, a name with a space, binary data, a link and a long path.
void makeTree(const TempDir& d, bool longName) {
  d.write("src/bin/run.sh", "#!/bin/sh\necho hi\n", 04755);
  d.write("src/docs/readme.txt", "hello\n");
  d.write("src/docs/empty", "");
  d.write("src/name with space.txt", "spaced\n");
  std::string bin;
  for (int i = 0; i < 300000; ++i) bin.push_back(static_cast<char>((static_cast<unsigned>(i) * 7919u) ^ static_cast<unsigned>(i >> 5)));
  d.write("src/data.bin", bin);
  symlink("docs/readme.txt", d.path("src/link").c_str());
  if (longName) {
    d.write("src/" + std::string(60, 'a') + "/" + std::string(70, 'b') + ".txt", "deep\n");
  }
}

// Regular members listed by `bsdtar -tv` (name -> sha256 of the source file).
std::map<std::string, std::string> bsdtarListing(const TempDir& d, const std::string& archive) {
  std::map<std::string, std::string> out;
  for (const auto& line : lines(sh(d.path(), "bsdtar -tvf '" + archive + "'"))) {
    if (line.empty() || line[0] != '-') continue;
    std::istringstream in(line);
    std::string field;
    for (int i = 0; i < 8; ++i) in >> field;  // mode links owner group size month day time
    std::string name;
    std::getline(in >> std::ws, name);
    out[name] = Sha256Hex(d.read("src/" + name));
  }
  return out;
}

TEST(TarFormats, EveryFormAndCompressionListsWhatBsdtarLists) {
  TempDir d;
  makeTree(d, true);
  struct Case {
    std::string file, make;
    bool longName;
  };
  const std::vector<Case> cases = {
      {"ustar.tar", "tar --format=ustar -C src -cf ustar.tar .", true},
      {"pax.tar", "tar --format=pax -C src -cf pax.tar .", true},
      {"gnu.tar", "tar --format=gnu -C src -cf gnu.tar .", true},
      {"v7.tar", "tar --format=v7 -C src -cf v7.tar bin docs 'name with space.txt' data.bin link", false},
      {"x.tgz", "tar --format=gnu -C src -czf x.tgz .", true},
      {"x.tar.gz", "tar --format=pax -C src -cf - . | gzip -9 > x.tar.gz", true},
      {"x.tar.bz2", "tar --format=gnu -C src -cjf x.tar.bz2 .", true},
      {"multi.tgz", "tar --format=gnu -C src -cf - . > m.tar && head -c 5000 m.tar | gzip > multi.tgz && "
                    "tail -c +5001 m.tar | gzip >> multi.tgz",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    sh(d.path(), c.make);
    auto want = bsdtarListing(d, c.file);
    ASSERT_GE(want.size(), 5u);
    Inventory inv = withOwnEntry(c.file);
    ASSERT_TRUE(unpack(inv, d.path(c.file), c.file).ok());
    EXPECT_EQ(members(inv, c.file), want);
    EXPECT_EQ(ownNote(inv), "");
    const Entry* run = member(inv, c.file, want.count("./bin/run.sh") ? "./bin/run.sh" : "bin/run.sh");
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->Mode, 5u);  // setuid + execute
  }
}

TEST(TarFormats, DamageAndHostileHeaders) {
  TempDir d;
  makeTree(d, false);
  sh(d.path(), "tar --format=gnu -C src -cf t.tar bin docs data.bin && gzip -c t.tar > t.tgz");
  // A truncated gzip stream: the members before the cut stay, the entry says
  // the rest was not read.
  sh(d.path(), "head -c $(( $(stat -c %s t.tgz) / 2 )) t.tgz > cut.tgz");
  {
    Inventory inv = withOwnEntry("cut.tgz");
    ASSERT_TRUE(unpack(inv, d.path("cut.tgz"), "cut.tgz").ok());
    EXPECT_EQ(ownNote(inv), std::string(kStoppedNote) + ": gzip: unexpected end of data");
    EXPECT_NE(member(inv, "cut.tgz", "bin/run.sh"), nullptr);
    // The member whose data broke off is not reported as read whole, and
    // says why.
    const Entry* broken = member(inv, "cut.tgz", "data.bin");
    if (broken) {
      EXPECT_EQ(broken->Sealed, std::string(kMemberFailedNote) + ": gzip: unexpected end of data");
    }
  }
  // A header that declares 8 GiB of data the file does not hold.
  {
    std::string hdr(512, '\0');
    std::memcpy(hdr.data(), "huge.bin", 8);
    std::memcpy(hdr.data() + 100, "0000644", 7);
    std::memcpy(hdr.data() + 124, "77777777777", 11);
    std::memcpy(hdr.data() + 136, "00000000000", 11);
    hdr[156] = '0';
    std::memcpy(hdr.data() + 257, "ustar\00000", 8);
    std::memset(hdr.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : hdr) sum += c;
    char chk[8];
    std::snprintf(chk, sizeof chk, "%06o", sum);
    std::memcpy(hdr.data() + 148, chk, 7);
    d.write("huge.tar", hdr + std::string(4096, 'x'));
    Inventory inv = withOwnEntry("huge.tar");
    ASSERT_TRUE(unpack(inv, d.path("huge.tar"), "huge.tar").ok());
    EXPECT_EQ(ownNote(inv), kStoppedNote);
    const Entry* huge = member(inv, "huge.tar", "huge.bin");
    ASSERT_NE(huge, nullptr);
    EXPECT_EQ(huge->Size, 4096);
    EXPECT_EQ(huge->Sealed, std::string(kMemberFailedNote) + ": Truncated tar archive");
    EXPECT_EQ(inv.Cov.PartialFailures.at("member:read-error"), 1);
  }
  // Compressed text, not a tar (a manual page, a change log): one member named
  // as a single compressed file's, and no note. A file that is no gzip at all;
  // an empty tar.
  {
    d.write("notes.txt", std::string(20000, 'n'));
    d.write("man1/ls.1", ".TH LS 1\n.SH NAME\nls \\- list directory contents\n");
    sh(d.path(), "gzip -c notes.txt > backup.bin && printf 'plain' > plain.tgz && tar -cf empty.tar -T /dev/null && "
                 "gzip -9n -c man1/ls.1 > man1/ls.1.gz && cp backup.bin notes.tgz && bzip2 -c notes.txt > notes.tar.bz2 && "
                 // Two gzip members: the size in the file's last bytes is the
                 // second one's alone.
                 "cp backup.bin two.gz && printf 'tail' | gzip >> two.gz");
    const std::string notes = Sha256Hex(d.read("notes.txt"));
    const std::vector<std::tuple<std::string, std::string, std::string, std::string>> single = {
        {"backup.bin", "GZIP", "backup", notes},
        {"man1/ls.1.gz", "GZIP", "man1/ls.1", Sha256Hex(d.read("man1/ls.1"))},
        {"notes.tgz", "", "notes", notes},
        {"notes.tar.bz2", "", "notes.tar", notes},
        {"two.gz", "GZIP", "two", Sha256Hex(d.read("notes.txt") + "tail")},
    };
    for (const auto& [file, format, member, hash] : single) {
      SCOPED_TRACE(file);
      Inventory inv = withOwnEntry(file, format);
      ASSERT_TRUE(unpack(inv, d.path(file), file).ok());
      EXPECT_EQ(ownNote(inv), "");
      EXPECT_EQ(members(inv, file), (std::map<std::string, std::string>{{member, hash}}));
      EXPECT_EQ(inv.Entries.back().Sealed, "");
    }
    // Damage before the first header: the one member says it was not read whole.
    sh(d.path(), "head -c 30 backup.bin > cutnotes.tgz");
    Inventory cut = withOwnEntry("cutnotes.tgz");
    ASSERT_TRUE(unpack(cut, d.path("cutnotes.tgz"), "cutnotes.tgz").ok());
    EXPECT_EQ(ownNote(cut), "");
    ASSERT_EQ(cut.Entries.size(), 2u);
    EXPECT_EQ(cut.Entries[1].Path, "cutnotes");
    EXPECT_EQ(cut.Entries[1].Sealed, std::string(kMemberFailedNote) + ": gzip: unexpected end of data");

    Inventory plain = withOwnEntry("plain.tgz");
    ASSERT_TRUE(unpack(plain, d.path("plain.tgz"), "plain.tgz").ok());
    EXPECT_EQ(ownNote(plain), "");
    EXPECT_EQ(plain.Entries.size(), 1u);

    Inventory empty = withOwnEntry("empty.tar");
    ASSERT_TRUE(unpack(empty, d.path("empty.tar"), "empty.tar").ok());
    EXPECT_EQ(ownNote(empty), "");
    EXPECT_EQ(empty.Entries.size(), 1u);
  }
  // A file that cannot be opened is the one error unpack returns.
  Inventory inv;
  EXPECT_FALSE(unpack(inv, d.path("missing.tgz"), "missing.tgz").ok());
}

// Members in central-directory order from `zipinfo -1`, folders left out.
std::vector<std::string> zipOrder(const TempDir& d, const std::string& zip) {
  std::vector<std::string> out;
  for (const auto& n : lines(sh(d.path(), "zipinfo -1 '" + zip + "'"))) {
    if (n.back() != '/') out.push_back(n);
  }
  return out;
}

std::vector<std::string> orderOf(const Inventory& inv, const std::string& label) {
  std::vector<std::string> out;
  for (const auto& e : inv.Entries) {
    if (e.Archive == label) out.push_back(e.Path);
  }
  return out;
}

TEST(ZipFormats, MembersInDirectoryOrderWithModes) {
  TempDir d;
  makeTree(d, true);
  chmod(d.path("src/bin/run.sh").c_str(), 0755);
  sh(d.path(), "cd src && zip -qr ../a.zip docs bin data.bin 'name with space.txt' && zip -q ../a.zip -X link");
  Inventory inv = withOwnEntry("a.zip");
  ASSERT_TRUE(unpack(inv, d.path("a.zip"), "a.zip").ok());
  EXPECT_EQ(orderOf(inv, "a.zip"), zipOrder(d, "a.zip"));
  EXPECT_EQ(member(inv, "a.zip", "bin/run.sh")->Mode, 4u);
  EXPECT_EQ(member(inv, "a.zip", "docs/readme.txt")->Mode, 0u);
  EXPECT_EQ(member(inv, "a.zip", "data.bin")->SHA256, Sha256Hex(d.read("src/data.bin")));
  EXPECT_EQ(member(inv, "a.zip", "docs/empty")->SHA256, Sha256Hex(""));
  EXPECT_EQ(ownNote(inv), "");
}

TEST(ZipFormats, MethodsDuplicatesAndUnreadableMembers) {
  TempDir d;
  // Python's zipfile for methods the zip tool does not write, a duplicated
  // name, and a member in a method no reader here knows (it must be listed,
  // counted unopened, and its declared size counted as skipped).
  sh(d.path(), R"(python3 - <<'PY'
import zipfile, struct
with zipfile.ZipFile('m.zip', 'w') as z:
    z.writestr(zipfile.ZipInfo('stored.txt'), b'stored\n' * 100, compress_type=zipfile.ZIP_STORED)
    z.writestr('deflated.txt', b'deflated\n' * 100, compress_type=zipfile.ZIP_DEFLATED)
    z.writestr('bzip2.txt', b'bzip2\n' * 100, compress_type=zipfile.ZIP_BZIP2)
    z.writestr('lzma.txt', b'lzma\n' * 100, compress_type=zipfile.ZIP_LZMA)
    z.writestr('dup.txt', b'first\n')
    z.writestr('dup.txt', b'second\n')
    i = zipfile.ZipInfo('tool.sh'); i.external_attr = (0o100755 << 16); i.create_system = 3
    z.writestr(i, b'#!/bin/sh\n')
    z.writestr('odd.bin', b'x' * 1000, compress_type=zipfile.ZIP_STORED)
    z.writestr('badcrc.txt', b'checked\n' * 50, compress_type=zipfile.ZIP_DEFLATED)
data = bytearray(open('m.zip', 'rb').read())
# Give badcrc.txt a checksum its data do not have.
for sig, crc_off, nlen_off, hdr in ((b'PK\x03\x04', 14, 26, 30), (b'PK\x01\x02', 16, 28, 46)):
    pos = data.find(sig + b'', 0)
    while pos >= 0:
        nlen = struct.unpack_from('<H', data, pos + nlen_off)[0]
        if data[pos + hdr:pos + hdr + nlen] == b'badcrc.txt':
            struct.pack_into('<I', data, pos + crc_off, 0x12345678)
        pos = data.find(sig, pos + 4)
# Rewrite odd.bin's method (local and central headers) to 6, implode.
name = b'odd.bin'
for sig in (b'PK\x03\x04', b'PK\x01\x02'):
    pos = 0
    while True:
        pos = data.find(sig, pos)
        if pos < 0: break
        off = 8 if sig == b'PK\x03\x04' else 10
        nlen_off = 26 if sig == b'PK\x03\x04' else 28
        hdr = 30 if sig == b'PK\x03\x04' else 46
        nlen = struct.unpack_from('<H', data, pos + nlen_off)[0]
        if data[pos + hdr:pos + hdr + nlen] == name:
            struct.pack_into('<H', data, pos + off, 6)
        pos += 4
open('m.zip', 'wb').write(data)
PY)");
  Inventory inv = withOwnEntry("m.zip");
  ASSERT_TRUE(unpack(inv, d.path("m.zip"), "m.zip").ok());
  auto rep = [](const std::string& line) {
    std::string s;
    for (int i = 0; i < 100; ++i) s += line;
    return s;
  };
  EXPECT_EQ(member(inv, "m.zip", "stored.txt")->SHA256, Sha256Hex(rep("stored\n")));
  EXPECT_EQ(member(inv, "m.zip", "deflated.txt")->SHA256, Sha256Hex(rep("deflated\n")));
  EXPECT_EQ(member(inv, "m.zip", "lzma.txt")->SHA256, Sha256Hex(rep("lzma\n")));
  EXPECT_NE(member(inv, "m.zip", "bzip2.txt"), nullptr);
  // Each duplicate is hashed from its own bytes.
  std::vector<std::string> dups;
  for (const auto& e : inv.Entries) {
    if (e.Path == "dup.txt") dups.push_back(e.SHA256);
  }
  EXPECT_EQ(dups, (std::vector<std::string>{Sha256Hex("first\n"), Sha256Hex("second\n")}));
  EXPECT_EQ(member(inv, "m.zip", "tool.sh")->Mode, 4u);
  // A member whose checksum does not match is hashed but not reported as sound.
  const Entry* bad = member(inv, "m.zip", "badcrc.txt");
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->Sealed, std::string(kMemberFailedNote) + ": ZIP bad CRC: 0xa6ced964 should be 0x12345678");
  EXPECT_EQ(member(inv, "m.zip", "deflated.txt")->Sealed, "");
  const Entry* odd = member(inv, "m.zip", "odd.bin");
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ(odd->SHA256, "");
  EXPECT_EQ(odd->Size, 0);
  EXPECT_EQ(odd->Sealed.rfind(kUnopenedNote, 0), 0u) << odd->Sealed;
  EXPECT_EQ(inv.Cov.MembersUnopened, 1);
  EXPECT_EQ(inv.Cov.BytesSkipped, 1000);
}

TEST(ZipFormats, RefusedBeforeReading) {
  TempDir d;
  // Not a zip: nothing added, no note. A zip64 end that declares more entries
  // than this build lists: refused with the stop note before any is read.
  d.write("fake.zip", "PK\x03\x04 this is not really a zip");
  sh(d.path(), R"(python3 - <<'PY'
import struct
rec = struct.pack('<IQHHIIQQQQ', 0x06064b50, 44, 45, 45, 0, 0, 1 << 21, 1 << 21, 46 << 21, 0)
loc = struct.pack('<IIQI', 0x07064b50, 0, 0, 1)
end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 0xffff, 0xffff, 0xffffffff, 0xffffffff, 0)
open('many.zip', 'wb').write(rec + loc + end)
PY)");
  Inventory fake = withOwnEntry("fake.zip");
  ASSERT_TRUE(unpack(fake, d.path("fake.zip"), "fake.zip").ok());
  EXPECT_EQ(fake.Entries.size(), 1u);
  EXPECT_EQ(ownNote(fake), "");
  Inventory many = withOwnEntry("many.zip");
  ASSERT_TRUE(unpack(many, d.path("many.zip"), "many.zip").ok());
  EXPECT_EQ(many.Entries.size(), 1u);
  EXPECT_EQ(ownNote(many), kTooManyNote);
}

// A zip bomb: members of 600 MiB of zeros, each deflated to under a
// megabyte. Each member stops at the member read limit, and the container
// stops once more than 4 GiB were read.
TEST(ZipFormats, BombStopsAtTheBudget) {
  TempDir d;
  writeZipBomb(d.path(), 12);
  Inventory inv = withOwnEntry("bomb.zip");
  ASSERT_TRUE(unpack(inv, d.path("bomb.zip"), "bomb.zip").ok());
  // Reading stops before the first member after the total passed 4 GiB.
  std::vector<int64_t> sizes;
  for (const auto& e : inv.Entries) {
    if (e.Archive == "bomb.zip") sizes.push_back(e.Size);
  }
  ASSERT_GE(sizes.size(), 8u);
  ASSERT_LT(sizes.size(), 12u);
  int64_t total = 0;
  for (int64_t s : sizes) {
    EXPECT_GE(s, kMemberReadLimit);
    total += s;
  }
  EXPECT_GT(total, kContainerBudget);
  EXPECT_LE(total - sizes.back(), kContainerBudget);
  EXPECT_EQ(ownNote(inv), kBudgetNote);
  EXPECT_EQ(member(inv, "bomb.zip", "z00")->Sealed, kCutNote);
  EXPECT_EQ(inv.Cov.PartialFailures.at("member:truncated"), static_cast<int64_t>(sizes.size()));
}

}  // namespace
}  // namespace ravo::containers
