// ar packages, cpio archives and RPM payloads, made by dpkg-deb, cpio and
// rpmbuild and compared with dpkg-deb -c, cpio -t and rpm -qlp.
#include <cstring>
#include <sstream>

#include "containers/ar_deb.h"
#include "containers/cpio.h"
#include "containers/member.h"
#include "containers/registry.h"
#include "containers/unpack.h"
#include "formats/fixture.h"
#include "formats/rpm.h"
#include "formats/zstd.h"

namespace ravo::containers {

using namespace ravo::inv;
using namespace ravo::formats;

namespace {

using namespace testfx;

// Lays out pkg/ for dpkg-deb --build: DEBIAN holds the control file and an executable postinst,
// and usr holds the payload. Tests hash these source files for their expected values, so a file
// added here must be non-empty if it is to show up in the member comparisons as well as in
// dpkg-deb's listing.
void makePackageTree(const TempDir& d) {
  d.write("pkg/DEBIAN/control",
          "Package: tiny\nVersion: 1.0\nArchitecture: all\nMaintainer: T <t@example.org>\nDescription: t\n");
  d.write("pkg/DEBIAN/postinst", "#!/bin/sh\necho installed\n", 0755);
  d.write("pkg/usr/bin/tiny", "#!/bin/sh\necho tiny\n", 0755);
  d.write("pkg/usr/share/tiny/data.txt", "some data\n");
  d.write("pkg/usr/share/tiny/odd.bin", "abc");
}

// Regular data members listed by `dpkg-deb -c` (name -> sha256 of the source).
std::map<std::string, std::string> dpkgListing(const TempDir& d, const std::string& deb) {
  std::map<std::string, std::string> out;
  for (const auto& line : lines(sh(d.path(), "dpkg-deb -c " + deb))) {
    // Directories start with "d" and symlinks with "l" in this listing, so only regular files
    // pass.
    if (line[0] != '-') continue;
    std::istringstream in(line);
    std::string field, name;
    for (int i = 0; i < 5; ++i) in >> field;  // mode owner size date time
    // The first five fields are split on blanks, but the name is the whole rest of the line, so a
    // name with spaces stays in one piece.
    std::getline(in >> std::ws, name);
    // The key keeps dpkg-deb's leading "./", as the unpacked member paths do, while substr(2)
    // drops it to find the source: "./usr/bin/tiny" is read from pkg/usr/bin/tiny. Hashing the
    // source rather than the package keeps the expected value independent of the unpacker.
    out[name] = Sha256Hex(d.read("pkg/" + name.substr(2)));
  }
  return out;
}

// Returns the first name in ar's listing that starts with the prefix, or "" when none does. Asking
// ar avoids assuming which compression suffix dpkg-deb gave the control member.
std::string payloadName(const TempDir& d, const std::string& deb, const std::string& prefix) {
  for (const auto& n : lines(sh(d.path(), "ar t " + deb))) {
    if (n.rfind(prefix, 0) == 0) return n;
  }
  return "";
}

// Builds the same tree with gzip and then xz payloads, and compares each unpacked data member with
// dpkg-deb's own listing. The control member is looked up by its real name, because its entries
// are labelled with it.
TEST(ArPackages, DebPayloadsListWhatDpkgDebLists) {
  TempDir d;
  makePackageTree(d);
  sh(d.path(), "dpkg-deb --root-owner-group -Zgzip --build pkg gz.deb >/dev/null 2>&1");
  sh(d.path(), "dpkg-deb --root-owner-group -Zxz --build pkg xz.deb >/dev/null 2>&1");

  // The inventory starts with an entry for the package itself; ownNote later reads the note that
  // unpacking left there.
  Inventory inv = withOwnEntry("gz.deb");
  ASSERT_TRUE(unpack(inv, d.path("gz.deb"), "gz.deb").ok());
  const std::string data = payloadName(d, "gz.deb", "data.tar");
  ASSERT_EQ(data, "data.tar.gz");
  EXPECT_EQ(members(inv, "gz.deb :: data.tar.gz"), dpkgListing(d, "gz.deb"));
  const std::string control = payloadName(d, "gz.deb", "control.tar");
  const Entry* postinst = member(inv, "gz.deb :: " + control, "./postinst");
  ASSERT_NE(postinst, nullptr);
  // An executable script of mode 0755 is recorded as 4. The cpio test below shows the other
  // values: 04755 gives 5 and 02640 gives 2.
  EXPECT_EQ(postinst->Mode, 4u);
  EXPECT_EQ(member(inv, "gz.deb :: data.tar.gz", "./usr/bin/tiny")->Mode, 4u);
  // The version member is read as part of the package format and is not recorded as content.
  EXPECT_EQ(members(inv, "gz.deb :: debian-binary").size(), 0u);
  EXPECT_EQ(ownNote(inv), "");

  // With the xz decoder, xz payloads read as dpkg-deb lists them.
  Inventory xz = withOwnEntry("xz.deb");
  ASSERT_TRUE(unpack(xz, d.path("xz.deb"), "xz.deb").ok());
  EXPECT_EQ(payloadName(d, "xz.deb", "data.tar"), "data.tar.xz");
  EXPECT_EQ(members(xz, "xz.deb :: data.tar.xz"), dpkgListing(d, "xz.deb"));
  EXPECT_NE(member(xz, "xz.deb :: " + payloadName(d, "xz.deb", "control.tar"), "./postinst"), nullptr);
  EXPECT_EQ(ownNote(xz), "");
}

// A package cut inside its xz payload (dpkg-deb's xz blocks state their
// sizes): the members before the cut are read, as xz -dc | tar -t lists
// them, and the package says it is cut short.
TEST(ArPackages, APackageCutInsideItsPayloadKeepsTheMembersBeforeTheCut) {
  if (!have("dpkg-deb")) GTEST_SKIP() << "dpkg-deb is not installed";
  TempDir d;
  makePackageTree(d);
  // Each of the 40 files gets 3000 random bytes, which xz can hardly shrink. That makes the data
  // payload by far the largest part of the package, so a cut at half the size lands inside it,
  // after the control member. The uncut payload is also extracted, for the tools to read.
  sh(d.path(), "for i in $(seq 1 40); do seq $i 4000 | sha256sum | head -c 2000 > pkg/usr/share/tiny/f$i.txt; "
               "head -c 3000 /dev/urandom >> pkg/usr/share/tiny/f$i.txt; done && "
               "dpkg-deb --root-owner-group -Zxz --build pkg full.deb >/dev/null 2>&1 && "
               "size=$(stat -c %s full.deb) && head -c $((size / 2)) full.deb > cut.deb && "
               "ar p full.deb data.tar.xz > data.tar.xz");
  // The payload's bytes that the cut keeps, read by the tools.
  const std::string cutAt = sh(d.path(), "echo $(( $(stat -c %s full.deb) / 2 ))");
  // An ar header is 60 bytes and begins with the member's name, so the payload's data start 60
  // bytes after the place where the name is found.
  const int64_t dataAt = static_cast<int64_t>(d.read("full.deb").find("data.tar.xz")) + 60;
  // Package bytes up to the cut, less those before the payload: with a cut at 60000 and data from
  // 1200, 58800 payload bytes are kept. The check below proves that the cut really falls inside
  // the payload.
  const int64_t kept = std::stoll(cutAt) - dataAt;
  ASSERT_GT(kept, 1000);
  // Both xz and tar fail on the shortened stream, so their errors are discarded and only the names
  // they managed to print are used. Directories end in "/" and are filtered out, and the closing
  // true makes the command succeed whatever grep returns.
  const auto listed = lines(sh(d.path(), "head -c " + std::to_string(kept) +
                                             " data.tar.xz | xz -dc 2>/dev/null | tar -t 2>/dev/null | grep -v '/$'; true"));
  // The loop below leaves out the last name, so at least three are needed for it to check two
  // members or more.
  ASSERT_GT(listed.size(), 2u);
  Inventory inv = withOwnEntry("cut.deb");
  ASSERT_TRUE(unpack(inv, d.path("cut.deb"), "cut.deb").ok());
  const auto got = members(inv, "cut.deb :: data.tar.xz");
  // Every member the tools list but the last, which the cut may leave
  // part read, is read whole.
  for (size_t i = 0; i + 1 < listed.size(); ++i) {
    const Entry* e = member(inv, "cut.deb :: data.tar.xz", listed[i]);
    ASSERT_NE(e, nullptr) << listed[i];
    EXPECT_EQ(e->SHA256, Sha256Hex(d.read("pkg/" + listed[i].substr(2))));
  }
  // The unpacker may give up on the last, partly read member, but it must not report more members
  // than the tools could list.
  EXPECT_LE(got.size(), listed.size());
  EXPECT_EQ(ownNote(inv), "a data.tar.xz member that is cut short, so the rest was not checked");
}

// Builds one ar member: a 60-byte header, the data, and a newline when the data length is odd,
// since ar members start on even offsets. A non-empty declared replaces the size field, so a
// header can promise more bytes than follow. The padding goes by the real data length, not the
// declared one.
std::string arMember(const std::string& name, const std::string& data, const std::string& declared = "") {
  // The fields take 16+12+6+6+8+10 = 58 bytes and the two-byte terminator makes 60; the last byte
  // is for snprintf's NUL, which is not copied out.
  char hdr[61];
  std::snprintf(hdr, sizeof hdr, "%-16s%-12s%-6s%-6s%-8s%-10s`\n", name.c_str(), "0", "0", "0", "100644",
                declared.empty() ? std::to_string(data.size()).c_str() : declared.c_str());
  std::string out(hdr, 60);
  out += data;
  if (data.size() % 2) out += '\n';
  return out;
}

TEST(ArPackages, CraftedMembers) {
  TempDir d;
  sh(d.path(), "mkdir t && printf 'inside\\n' > t/in.txt && tar -C t -cf inner.tar in.txt");
  const std::string inner = d.read("inner.tar");
  struct Case {
    std::string name;
    std::string bytes;
    std::map<std::string, std::string> want;  // label -> member path
    // The note expected on the archive's own entry; empty means that none may be left.
    std::string note;
    std::string memberNote;  // on every member
  };
  // cut.deb keeps 700 bytes of the tar: a 512-byte header and part of the next block. The 7 bytes
  // of in.txt are there, but its padding of 512 - 7 = 505 bytes is not complete, hence the number
  // in the note. past.deb ends at 8 + 60 + 5 + 1 = 74. zst.deb holds just the zstd magic and
  // expects that no zstd decoder is registered. In bad.deb the 60 "z" bytes stand where a header
  // should be, so x is kept and reading stops. notar.deb lacks the ar magic and is passed over
  // without a note.
  const std::vector<Case> cases = {
      {"odd.deb",
       "!<arch>\n" + arMember("debian-binary", "2.0\n") + arMember("odd", "abc") + arMember("_gpgorigin", "sig"),
       {{"odd.deb :: odd", "odd"}, {"odd.deb :: _gpgorigin", "_gpgorigin"}},
       "",
       ""},
      {"plain.ipk", "!<arch>\n" + arMember("data.tar/", inner), {{"plain.ipk :: data.tar", "in.txt"}}, "", ""},
      {"cut.deb", "!<arch>\n" + arMember("data.tar", inner.substr(0, 700), std::to_string(inner.size())),
       {{"cut.deb :: data.tar", "in.txt"}},
       "a data.tar member that is cut short, so the rest was not checked",
       std::string(kMemberFailedNote) + ": Truncated input file (needed 505 bytes, only 0 available)"},
      {"past.deb", "!<arch>\n" + arMember("blob", "short", "99999"), {{"past.deb :: blob", "blob"}},
       "a blob member that is cut short, so the rest was not checked",
       std::string(kMemberFailedNote) + ": unexpected end of file at offset 74"},
      {"zst.deb", "!<arch>\n" + arMember("control.tar", inner) + arMember("data.tar.zst", "(\xb5/\xfd"),
       {{"zst.deb :: control.tar", "in.txt"}},
       "a data.tar.zst payload this build cannot decompress",
       ""},
      {"bad.deb", "!<arch>\n" + arMember("x", "1") + std::string(60, 'z'), {{"bad.deb :: x", "x"}}, kStoppedNote,
       ""},
      {"notar.deb", "!<arc>\nwhatever", {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    d.write(c.name, c.bytes);
    Inventory inv = withOwnEntry(c.name);
    ASSERT_TRUE(unpackAr(inv, d.path(c.name), c.name).ok());
    // One entry is the archive's own. The exact count also catches extra entries, such as one for
    // debian-binary in odd.deb.
    EXPECT_EQ(inv.Entries.size(), 1 + c.want.size());
    for (const auto& [label, path] : c.want) {
      const Entry* e = member(inv, label, path);
      ASSERT_NE(e, nullptr) << label << " " << path;
      EXPECT_EQ(e->Sealed, c.memberNote);
    }
    EXPECT_EQ(ownNote(inv), c.note);
  }
}

TEST(CpioArchives, NewcListsWhatCpioLists) {
  TempDir d;
  d.write("src/bin/tool", "#!/bin/sh\n", 04755);
  d.write("src/etc/conf", "key=value\n", 02640);
  d.write("src/empty", "");
  d.write("src/odd.bin", "12345");
  symlink("bin/tool", d.path("src/link").c_str());
  // Sorting puts odd.bin last, after bin/tool, etc/conf and link. The damage cases below depend on
  // that order. The archive is written outside src so that find does not pick it up.
  sh(d.path(), "cd src && find . | sort | cpio --quiet -o -H newc > ../a.cpio");
  std::map<std::string, std::string> want;
  for (const auto& n : lines(sh(d.path(), "cpio --quiet -it < a.cpio"))) {
    struct stat st;
    const std::string p = d.path("src/" + n);
    // lstat looks at the link itself rather than its target. Empty files are left out because the
    // unpacker is expected not to record them, and directories match neither branch below.
    if (lstat(p.c_str(), &st) != 0 || st.st_size == 0) continue;
    if (S_ISLNK(st.st_mode)) {
      // A cpio archive stores a symlink's target path as its data, so the hash is that of the
      // path's text.
      want[n] = Sha256Hex("bin/tool");
    } else if (S_ISREG(st.st_mode)) {
      want[n] = Sha256Hex(d.read("src/" + n));
    }
  }
  ASSERT_EQ(want.size(), 4u);
  Inventory inv = withOwnEntry("a.cpio");
  ASSERT_TRUE(unpack(inv, d.path("a.cpio"), "a.cpio").ok());
  EXPECT_EQ(members(inv, "a.cpio"), want);
  // cpio stores the names without their "./".
  ASSERT_NE(member(inv, "a.cpio", "bin/tool"), nullptr);
  EXPECT_EQ(member(inv, "a.cpio", "bin/tool")->Mode, 5u);
  EXPECT_EQ(member(inv, "a.cpio", "etc/conf")->Mode, 2u);
  EXPECT_EQ(member(inv, "a.cpio", "link")->Mode, 4u);  // lrwxrwxrwx

  // Damage ends with the members read before it, and the container says the
  // rest was not read.
  const std::string good = d.read("a.cpio");
  // Finds the name, then searches back to the nearest newc magic, which starts that member's
  // header.
  const size_t oddHeader = good.rfind("070701", good.find("odd.bin"));
  ASSERT_NE(oddHeader, std::string::npos);
  for (const char* size : {"00000000", "00010001", "zzzzzzzz"}) {
    SCOPED_TRACE(size);
    std::string bad = good;
    // In a newc header, six magic bytes and eleven 8-digit hex fields come before the name size,
    // so it starts at 6 + 11 * 8 = 94. The values tried are zero, 0x10001 = 65537, and text that
    // is not hex.
    std::memcpy(bad.data() + oddHeader + 94, size, 8);
    Inventory part = withOwnEntry("a.cpio");
    auto s = ViewStream(bad);
    unpackCpio(part, *s, "a.cpio");
    EXPECT_EQ(part.Entries.size(), 4u);  // its own, then tool, conf and link, read before the damage
    EXPECT_EQ(member(part, "a.cpio", "odd.bin"), nullptr);
    EXPECT_EQ(ownNote(part), kStoppedNote);
  }
  // A member whose data are cut short is recorded with what was there, and
  // says the rest was not read.
  std::string cut = good.substr(0, good.find("12345") + 2);
  Inventory part;
  auto s = ViewStream(cut);
  unpackCpio(part, *s, "a.cpio");
  const Entry* odd = member(part, "a.cpio", "odd.bin");
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ(odd->Size, 2);
  EXPECT_EQ(odd->Sealed, std::string(kMemberFailedNote) + ": unexpected end of the archive");
}

// Checks the walk over the lead, signature header and main header on hand-made bytes, so it needs
// no rpm tools.
TEST(RpmPackages, PayloadOffsetWalk) {
  // Makes the 16-byte start of an rpm header: three magic bytes and a version, four reserved
  // bytes, then the index count and the store size, both big-endian. The header's remainder is 16
  // bytes per index entry plus the store.
  auto intro = [](uint32_t count, uint32_t store) {
    std::string s = "\x8e\xad\xe8\x01";
    s += std::string(4, '\0');
    for (uint32_t v : {count, store}) {
      for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>(v >> (8 * i)));
    }
    return s;
  };
  // The lead is a fixed 96 bytes: the 4-byte magic and 92 more, left zero here.
  const std::string lead = "\xed\xab\xee\xdb" + std::string(92, '\0');
  struct Case {
    std::string name, bytes;
    // In the padded case the main header's remainder is 16*2 + 10 = 42 and the payload follows at
    // once, at 96 + 16 + 1008 + 16 + 42 = 1178. That is not a multiple of 8, so it would show up a
    // walk that wrongly padded the main header as it does the signature.
    int64_t offset;
    // Empty means that the walk must succeed and offset is compared; otherwise offset is ignored
    // and the message must match exactly.
    std::string err;
  };
  // Signature remainder 16*1 + 985 = 1001 bytes, padded to 1008.
  const std::vector<Case> cases = {
      {"padded", lead + intro(1, 985) + std::string(1008, '\0') + intro(2, 10) + std::string(42, '\0') + "PAYLOAD",
       96 + 16 + 1008 + 16 + 42, ""},
      {"not an rpm", "\xed\xab\xee\xdc" + std::string(200, '\0'), 0, "not an rpm"},
      {"bad header", lead + "\x8e\xad\xe9" + std::string(40, '\0'), 0, "bad rpm header"},
      {"short lead", "\xed\xab\xee\xdb", 0, "unexpected EOF"},
  };
  TempDir d;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    d.write("x.rpm", c.bytes);
    auto f = File::OpenRead(d.path("x.rpm"));
    ASSERT_TRUE(f.ok());
    auto off = rpmPayloadOffset(*f);
    if (c.err.empty()) {
      ASSERT_TRUE(off.ok()) << off.error().what();
      EXPECT_EQ(*off, c.offset);
    } else {
      ASSERT_FALSE(off.ok());
      EXPECT_EQ(off.error().what(), c.err);
    }
  }
}

TEST(RpmPackages, BuiltPackagesListWhatRpmLists) {
  if (!have("rpmbuild")) GTEST_SKIP() << "rpmbuild is not installed";
  TempDir d;
  d.write("tiny.spec",
          "Name: tiny\nVersion: 1\nRelease: 1\nSummary: t\nLicense: MIT\nBuildArch: noarch\n"
          "%description\nt\n%install\nmkdir -p %{buildroot}/usr/bin %{buildroot}/usr/share/tiny\n"
          "printf '#!/bin/sh\\necho tiny\\n' > %{buildroot}/usr/bin/tiny\nchmod 4755 %{buildroot}/usr/bin/tiny\n"
          "printf 'data\\n' > %{buildroot}/usr/share/tiny/data.txt\n"
          "%files\n/usr/bin/tiny\n/usr/share/tiny/data.txt\n");
  // The shell expands $PWD, which keeps the build tree inside the temporary folder. Turning off
  // build-id links keeps rpmbuild from adding files of its own to the package.
  const std::string build = "rpmbuild --quiet --define \"_topdir $PWD/top\" --define '_build_id_links none' ";
  // Moving the result away leaves the noarch folder empty, so the *.rpm pattern of the next build
  // matches just one file.
  sh(d.path(), build + "--define '_binary_payload w9.gzdio' -bb tiny.spec >/dev/null 2>&1 && "
                       "mv top/RPMS/noarch/*.rpm gz.rpm");
  sh(d.path(), build + "--define '_binary_payload w9.bzdio' -bb tiny.spec >/dev/null 2>&1 && "
                       "mv top/RPMS/noarch/*.rpm bz.rpm");
  sh(d.path(), build + "--define '_binary_payload w19.zstdio' -bb tiny.spec >/dev/null 2>&1 && "
                       "mv top/RPMS/noarch/*.rpm zst.rpm");
  const std::map<std::string, std::string> want = {
      {"./usr/bin/tiny", Sha256Hex("#!/bin/sh\necho tiny\n")},
      {"./usr/share/tiny/data.txt", Sha256Hex("data\n")},
  };
  for (const auto& n : lines(sh(d.path(), "rpm -qlp gz.rpm 2>/dev/null"))) {
    // rpm prints absolute paths while the payload's names start with "./", so "/usr/bin/tiny" is
    // looked up as "./usr/bin/tiny".
    EXPECT_EQ(want.count("." + n), 1u) << n;
  }
  for (const std::string name : {"gz.rpm", "bz.rpm"}) {
    SCOPED_TRACE(name);
    Inventory inv = withOwnEntry(name);
    ASSERT_TRUE(unpack(inv, d.path(name), name).ok());
    EXPECT_EQ(members(inv, name), want);
    if (have("rpm2cpio")) {
      // The payload's own listing names the same members.
      sh(d.path(), "rm -rf x && mkdir x && rpm2cpio " + name + " | (cd x && cpio --quiet -idm)");
      // A second expected map, built from what rpm2cpio and cpio extract. It holds only non-empty
      // regular files, matching what the unpacker records, and its names are used just as cpio
      // prints them.
      std::map<std::string, std::string> peer;
      for (const auto& n : lines(sh(d.path(), "rpm2cpio " + name + " | cpio --quiet -it"))) {
        struct stat st;
        if (lstat(d.path("x/" + n).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
          peer[n] = Sha256Hex(d.read("x/" + n));
        }
      }
      EXPECT_EQ(members(inv, name), peer);
    }
    // The spec sets mode 4755, so the setuid bit must survive the payload: 5 here, where a plain
    // 0755 file gives 4.
    EXPECT_EQ(member(inv, name, "./usr/bin/tiny")->Mode, 5u);
    EXPECT_EQ(ownNote(inv), "");
  }
  // A zstd payload goes through our own decoder.
  RegisterDecoder("zstd", zstdDecode);
  // The decoder must be registered before this unpack, as the payload is looked at during the
  // call.
  Inventory zst = withOwnEntry("zst.rpm");
  ASSERT_TRUE(unpack(zst, d.path("zst.rpm"), "zst.rpm").ok());
  EXPECT_EQ(members(zst, "zst.rpm"), want);
  EXPECT_EQ(ownNote(zst), "");

  // An uncompressed payload has no decoder either; an RPM whose headers do not
  // walk adds nothing and says nothing.
  auto f = File::OpenRead(d.path("gz.rpm"));
  ASSERT_TRUE(f.ok());
  auto off = rpmPayloadOffset(*f);
  ASSERT_TRUE(off.ok());
  const std::string whole = d.read("gz.rpm");
  // tail counts bytes from 1, so the payload at offset N starts at byte N + 1.
  sh(d.path(), "tail -c +" + std::to_string(*off + 1) + " gz.rpm | gzip -dc > payload.cpio");
  // Keeps the original headers and swaps the gzip payload for the plain cpio bytes, so the header
  // walk still succeeds and only the payload is unreadable.
  d.write("raw.rpm", whole.substr(0, static_cast<size_t>(*off)) + d.read("payload.cpio"));
  Inventory raw = withOwnEntry("raw.rpm");
  ASSERT_TRUE(unpack(raw, d.path("raw.rpm"), "raw.rpm").ok());
  EXPECT_EQ(ownNote(raw), kRpmPayloadNote);
  // 100 bytes hold the 96-byte lead and only 4 of the 16 bytes that start the signature header, so
  // the walk fails there. The call still returns ok, and the package keeps just its own entry.
  d.write("broken.rpm", whole.substr(0, 100));
  Inventory broken = withOwnEntry("broken.rpm");
  ASSERT_TRUE(unpack(broken, d.path("broken.rpm"), "broken.rpm").ok());
  EXPECT_EQ(broken.Entries.size(), 1u);
  EXPECT_EQ(ownNote(broken), "");
}

}  // namespace
}  // namespace ravo::containers
