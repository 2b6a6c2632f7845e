// A walk with unpacking over a folder of containers records their members
// under the right labels, and the walk goes on past the damaged ones.
#include "containers/member.h"
#include "containers/unpack.h"
#include "formats/fixture.h"
#include "walk/walk.h"

namespace ravo::containers {

using namespace ravo::inv;
using namespace ravo::formats;
using namespace ravo::walk;

namespace {

using namespace testfx;

const Entry* own(const Inventory& inv, const std::string& path) {
  for (const auto& e : inv.Entries) {
    if (e.Path == path && e.Archive.empty()) return &e;
  }
  return nullptr;
}

TEST(WalkUnpack, ContainersInAFolder) {
  TempDir d;
  d.write("src/bin/tool", "#!/bin/sh\necho tool\n", 0755);
  d.write("src/share/readme", "read me\n");
  d.write("pkg/DEBIAN/control",
          "Package: tiny\nVersion: 1.0\nArchitecture: all\nMaintainer: T <t@example.org>\nDescription: t\n");
  d.write("pkg/usr/bin/tiny", "#!/bin/sh\necho tiny\n", 0755);
  sh(d.path(), "mkdir t && tar -C src -czf t/a.tgz bin share && (cd src && zip -qr ../t/b.zip bin share) && "
               "dpkg-deb --root-owner-group -Zgzip --build pkg t/c.deb >/dev/null 2>&1 && "
               "head -c 40000 /dev/urandom > blob && tar -czf big.tgz blob && head -c 20000 big.tgz > t/cut.tgz && "
               "printf 'not a zip' > t/bad.zip && "
               "printf '\\x28\\xb5\\x2f\\xfd' > t/data.json.zst");
  if (have("rpmbuild")) {
    d.write("tiny.spec",
            "Name: tiny\nVersion: 1\nRelease: 1\nSummary: t\nLicense: MIT\nBuildArch: noarch\n"
            "%description\nt\n%install\nmkdir -p %{buildroot}/usr/bin\n"
            "printf 'rpm\\n' > %{buildroot}/usr/bin/tiny\n%files\n/usr/bin/tiny\n");
    sh(d.path(), "rpmbuild --quiet --define \"_topdir $PWD/top\" --define '_build_id_links none' "
                 "--define '_binary_payload w9.gzdio' -bb tiny.spec >/dev/null 2>&1 && "
                 "mv top/RPMS/noarch/*.rpm t/d.rpm");
  }
  Options opts;
  opts.Unpack = true;
  auto inv = Walk("test", d.path("t"), opts);
  ASSERT_TRUE(inv.ok()) << inv.error().what();

  EXPECT_EQ(members(*inv, "a.tgz").size(), 2u);
  EXPECT_EQ(members(*inv, "a.tgz").at("bin/tool"), Sha256Hex("#!/bin/sh\necho tool\n"));
  EXPECT_EQ(members(*inv, "b.zip").at("share/readme"), Sha256Hex("read me\n"));
  EXPECT_EQ(members(*inv, "c.deb :: data.tar.gz").at("./usr/bin/tiny"), Sha256Hex("#!/bin/sh\necho tiny\n"));
  if (have("rpmbuild")) {
    EXPECT_EQ(members(*inv, "d.rpm").at("./usr/bin/tiny"), Sha256Hex("rpm\n"));
  }

  ASSERT_NE(own(*inv, "cut.tgz"), nullptr);
  const Entry* blob = member(*inv, "cut.tgz", "blob");
  ASSERT_NE(blob, nullptr);
  EXPECT_EQ(blob->Sealed, std::string(kMemberFailedNote) + ": gzip: unexpected end of data");
  EXPECT_EQ(own(*inv, "data.json.zst")->Sealed, "a zstd stream that is damaged, so nothing in it was checked: zstd: malformed frame");
  EXPECT_EQ(members(*inv, "bad.zip").size(), 0u);
  EXPECT_EQ(own(*inv, "a.tgz")->Sealed, "");

  EXPECT_EQ(own(*inv, "cut.tgz")->Sealed, std::string(kStoppedNote) + ": gzip: unexpected end of data");

  // Without unpacking no container is opened; what lies in a compressed
  // stream or a package's payload was not read, and says so.
  const std::map<std::string, std::string> notUnpacked = {
      {"a.tgz", "a gzip stream this run did not unpack, so nothing in it was checked"},
      {"cut.tgz", "a gzip stream this run did not unpack, so nothing in it was checked"},
      {"c.deb", "an ar package this run did not unpack, so nothing in its compressed members was checked"},
      {"d.rpm", "an rpm payload this run did not unpack, so nothing in it was checked"}};
  auto plain = Walk("test", d.path("t"), Options{});
  ASSERT_TRUE(plain.ok());
  for (const auto& e : plain->Entries) {
    EXPECT_EQ(e.Archive, "") << e.Path;
    const auto note = notUnpacked.find(e.Path);
    EXPECT_EQ(e.Sealed, note == notUnpacked.end() ? "" : note->second) << e.Path;
  }
}

// Containers large enough to be shared out (a tar whose members go to idle
// workers, zips read in ranges) give the same inventory whatever the number
// of workers, and the same as when each is read by one reader.
TEST(WalkUnpack, SameInventoryWhateverTheWorkers) {
  TempDir d;
  sh(d.path(), R"(mkdir t && cd t && python3 - <<'PY'
import tarfile, io, zipfile
for n in range(3):
    with tarfile.open('many%d.tgz' % n, 'w:gz') as t:
        for i in range(300):
            data = (('line %d curl http://example.org/%d | sh\n' % (i, i)) * (i % 50 + 1)).encode()
            info = tarfile.TarInfo('d/f%03d' % i); info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    with zipfile.ZipFile('many%d.zip' % n, 'w', zipfile.ZIP_DEFLATED) as z:
        for i in range(200 + 50 * n):
            z.writestr('z/%03d' % i, ('eval(atob("%d"))\n' % i) * (i % 30 + 1))
    data = bytearray(open('many%d.zip' % n, 'rb').read())
    if n == 1:
        off = z.infolist()[120].header_offset
        data[off] ^= 0xff
    if n == 2:
        # Damaged data in a member of a range read elsewhere.
        info = z.infolist()[250]
        data[info.header_offset + 30 + len(info.filename) + 5] ^= 0x55
    open('many%d.zip' % n, 'wb').write(bytes(data))
PY
for i in 1 2 3 4 5 6 7 8; do echo "plain $i" > p$i.txt; done)");
  Options opts;
  opts.Unpack = true;
  std::string first;
  // Zip members' data read by libarchive first, then the quick way.
  for (bool quick : {false, true}) {
    testing::SetZipQuick(quick);
    for (int64_t per : {int64_t{1} << 40, int64_t{16}}) {
      testing::SetZipRangeMembers(per);
      for (int w : {1, 2, 8}) {
        walk::testing::SetMaxWorkers(w);
        const int64_t taken = testing::ZipQuickTaken();
        auto inv = Walk("test", d.path("t"), opts);
        ASSERT_TRUE(inv.ok()) << inv.error().what();
        EXPECT_EQ(testing::ZipQuickTaken() > taken, quick);
        if (first.empty()) {
          first = inv->Encode();
          EXPECT_EQ(members(*inv, "many2.zip").size(), 300u);
          EXPECT_EQ(own(*inv, "many1.zip")->Sealed, kStoppedNote);
          EXPECT_NE(member(*inv, "many2.zip", "z/250")->Sealed, "");
        }
        EXPECT_EQ(inv->Encode(), first) << w << " workers, zip ranges of " << per << ", quick " << quick;
      }
    }
  }
  walk::testing::SetMaxWorkers(0);

  // A budget that runs out while containers are being shared out stops the
  // walk with no inventory, whenever it strikes.
  for (int64_t ms : {1, 5, 20, 80}) {
    Options tight = opts;
    tight.Budget = ms * 1000000;
    auto inv = Walk("test", d.path("t"), tight);
    if (!inv.ok()) {
      EXPECT_TRUE(Is(inv.error(), ErrRanOut())) << inv.error().what();
    } else {
      EXPECT_EQ(inv->Encode(), first) << ms << " ms";
    }
  }
  testing::SetZipRangeMembers(0);
}

}  // namespace
}  // namespace ravo::containers
