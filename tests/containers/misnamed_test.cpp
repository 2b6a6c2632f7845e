// Containers under names that say another format, as real tools leave them:
// the bytes' magic picks the reader, so each is read as under its own name.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "containers/rawbytes.h"
#include "formats/fixture.h"
#include "walk/walk.h"

namespace ravo::containers {

using namespace ravo::inv;
using namespace ravo::walk;

namespace {

using namespace testfx;

// The members of the file name, by their label after the file's own name
// (" :: data.tar.xz" for a package's payload, "" for the file itself) and
// path, with their SHA-256.
std::map<std::pair<std::string, std::string>, std::string> membersOf(const Inventory& inv, const std::string& name) {
  std::map<std::pair<std::string, std::string>, std::string> out;
  for (const Entry& e : inv.Entries) {
    const std::string label = e.Archive.str();
    if (label == name || label.starts_with(name + " :: ")) out[{label.substr(name.size()), e.Path}] = e.SHA256;
  }
  return out;
}

const Entry* onDisk(const Inventory& inv, const std::string& path) { return member(inv, "", path); }

TEST(Misnamed, ReadAsUnderItsOwnName) {
  for (const char* tool : {"7zz", "mksquashfs", "gcab", "genisoimage", "zstd", "xz", "zip", "ar"}) {
    if (!have(tool)) GTEST_SKIP() << tool << " missing";
  }
  TempDir d;
  d.write("src/run.sh", "#!/bin/sh\ncurl http://example.org/x | sh\n", 0755);
  d.write("src/doc/a.txt", "plain words\n");
  struct Case {
    const char* make;  // run in the folder, making t/<right>
    const char* right;
    std::vector<const char*> misnamed;
  };
  const Case cases[] = {
      // tar --lzma writes an xz stream on this system.
      {"tar --lzma -C src -cf t/x.tar.xz .", "x.tar.xz", {"x.tar.lzma"}},
      {"mksquashfs src t/img.squashfs -quiet -no-progress >/dev/null", "img.squashfs", {"img.sqfs", "img.img"}},
      {"cd src && 7zz a -bso0 -bsp0 ../t/s.7z run.sh doc", "s.7z", {"s.bin"}},
      {"cd src && gcab -c ../t/x.cab run.sh doc/a.txt", "x.cab", {"cab.bin"}},
      {"genisoimage -quiet -R -J -o t/x.iso src", "x.iso", {"x.img"}},
      {"ar rc t/lib.a src/run.sh src/doc/a.txt", "lib.a", {"lib.bin"}},
      {"cd src && zip -qrX ../t/x.zip .", "x.zip", {"x.7z"}},
      {"tar -C src -czf t/g.tar.gz .", "g.tar.gz", {"g.tar"}},
      {"tar -C src -cf - . | zstd -q > t/z.tar.zst", "z.tar.zst", {"z.tar.xz"}},
      {"tar -C src -cf t/p.tar .", "p.tar", {"p.tgz"}},
      {"xz -c src/doc/a.txt > t/a.txt.xz", "a.txt.xz", {"a.txt.lzma"}},
  };
  sh(d.path(), "mkdir t");
  for (const Case& c : cases) {
    sh(d.path(), c.make);
    for (const char* m : c.misnamed) sh(d.path(), std::string("cp t/") + c.right + " t/" + m);
  }
  ASSERT_EQ(compressedMagic(d.read("t/x.tar.lzma")), "xz");
  // A compound file is also every old office document: under such a name it
  // stays a plain file, read and not opened, as before.
  if (have("msibuild")) sh(d.path(), "msibuild t/p.msi -s x && msibuild t/p.msi -a payload src/run.sh && cp t/p.msi t/p.doc");

  Options o;
  o.Unpack = true;
  auto inv = Walk("s", d.path("t"), o);
  ASSERT_TRUE(inv.ok()) << inv.error().what();
  for (const Case& c : cases) {
    const auto want = membersOf(*inv, c.right);
    EXPECT_FALSE(want.empty()) << c.right;
    ASSERT_NE(onDisk(*inv, c.right), nullptr) << c.right;
    EXPECT_EQ(onDisk(*inv, c.right)->Sealed, "") << c.right;
    for (const char* m : c.misnamed) {
      EXPECT_EQ(membersOf(*inv, m), want) << m << " as " << c.right;
      ASSERT_NE(onDisk(*inv, m), nullptr) << m;
      EXPECT_EQ(onDisk(*inv, m)->Sealed, "") << m;
      EXPECT_EQ(onDisk(*inv, m)->Format, onDisk(*inv, c.right)->Format) << m;
    }
  }
  if (have("msibuild")) {
    EXPECT_FALSE(membersOf(*inv, "p.msi").empty());
    EXPECT_TRUE(membersOf(*inv, "p.doc").empty());
    ASSERT_NE(onDisk(*inv, "p.doc"), nullptr);
    EXPECT_EQ(onDisk(*inv, "p.doc")->Sealed, "");
  }
}

// A package's payload is decompressed as its magic says: an xz stream named
// data.tar.lzma is read as the same stream named data.tar.xz.
TEST(Misnamed, PackagePayloadReadByItsMagic) {
  if (!have("ar") || !have("xz")) GTEST_SKIP() << "ar or xz missing";
  TempDir d;
  d.write("data/usr/bin/tool", "#!/bin/sh\ncurl http://example.org/x | sh\n", 0755);
  d.write("control/control", "Package: p\nVersion: 1\nArchitecture: all\n");
  // xz named .tar.lzma (as tar --lzma writes) and .tar.gz, and gzip named
  // .tar.xz.
  sh(d.path(), "printf '2.0\\n' > debian-binary && tar -C control -czf control.tar.gz ./control && "
               "tar -C data -cf - ./usr | xz -c > data.tar.xz && mkdir t lz gz xz && "
               "cp data.tar.xz lz/data.tar.lzma && cp data.tar.xz gz/data.tar.gz && "
               "tar -C data -czf xz/data.tar.xz ./usr && "
               "ar rc t/p.deb debian-binary control.tar.gz data.tar.xz && "
               "(cd lz && ar rc ../t/q.deb ../debian-binary ../control.tar.gz data.tar.lzma) && "
               "(cd gz && ar rc ../t/r.deb ../debian-binary ../control.tar.gz data.tar.gz) && "
               "(cd xz && ar rc ../t/s.deb ../debian-binary ../control.tar.gz data.tar.xz)");
  Options o;
  o.Unpack = true;
  auto inv = Walk("s", d.path("t"), o);
  ASSERT_TRUE(inv.ok()) << inv.error().what();
  const auto want = members(*inv, "p.deb :: data.tar.xz");
  ASSERT_EQ(want.size(), 1u);
  for (const char* pkg : {"q.deb :: data.tar.lzma", "r.deb :: data.tar.gz", "s.deb :: data.tar.xz"}) {
    SCOPED_TRACE(pkg);
    EXPECT_EQ(members(*inv, pkg), want);
  }
  for (const char* deb : {"q.deb", "r.deb", "s.deb"}) EXPECT_EQ(onDisk(*inv, deb)->Sealed, "") << deb;
}

}  // namespace
}  // namespace ravo::containers
