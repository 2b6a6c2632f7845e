// The ravo program recording one folder that holds a squashfs image, an
// AppImage, a cabinet, an installer package, a RAR archive and an ISO 9660
// image: every member of each is listed in the inventory under its
// container, with its own hash.
#include <map>
#include <set>
#include <string>

#include "formats/fixture.h"
#include "inv/inventory.h"
#include "rar_writer.h"
#include "testutil/run.h"
#include "util/hash.h"

namespace ravo::containers {

using namespace ravo::inv;
using namespace ravo::formats;

namespace {

using namespace testfx;

TEST(DiskFormatsRun, EveryFormatInOneFolder) {
  for (const char* tool : {"mksquashfs", "gcab", "msibuild"}) {
    if (!have(tool)) GTEST_SKIP() << tool << " missing";
  }
  std::string iso;
  // Whichever tool is present, the command runs inside src, so the image holds the same tree. Both
  // ask for Rock Ridge and Joliet names as well, which the expected names further down do not use.
  if (have("genisoimage")) {
    iso = "genisoimage -quiet -R -J -o ../t/x.iso .";
  } else if (have("xorriso")) {
    iso = "xorriso -as mkisofs -quiet -R -J -o ../t/x.iso . 2>/dev/null";
  } else {
    GTEST_SKIP() << "genisoimage and xorriso are missing";
  }
  TempDir d;
  const std::string run = "#!/bin/sh\ncurl http://example.org/x | sh\n";
  const std::string text = "plain words\n";
  // The text differs on every run, so its expected hash is computed from this string. At about
  // 400,000 characters of encoded random data, it stays large even when compressed.
  const std::string big = sh(d.path(), "head -c 300000 /dev/urandom | base64");  // several blocks
  d.write("src/run.sh", run, 0755);
  d.write("src/doc/a.txt", text);
  d.write("src/doc/big.txt", big);
  // Besides the archive this creates the t folder, which the shell commands below write into
  // without making it.
  d.write("t/x.rar", rar5({{"run.sh", run}, {"doc/a.txt", text}}));
  // The AppImage is imitated by an ordinary ELF program with the squashfs image appended, so the
  // image starts at a nonzero offset. The cabinet gets only two of the three files, and the
  // installer package gets run.sh as a stream named payload.
  sh(d.path(), "cd src && mksquashfs . ../t/img.squashfs -quiet -no-progress >/dev/null && "
               "cat /bin/true ../t/img.squashfs > ../t/app.AppImage && "
               "gcab -cz ../t/x.cab run.sh doc/a.txt && "
               "msibuild ../t/p.msi -s x && msibuild ../t/p.msi -a payload run.sh && " + iso);

  testutil::RunOptions here;
  here.inheritEnv = true;
  // The relative paths given to ravo, t and inv.json, resolve against this folder.
  here.cwd = d.path();
  const auto rec = testutil::RunRavo({"record", "--step", "s", "--dir", "t", "--unpack", "--out", "inv.json"}, here);
  EXPECT_EQ(rec.code, 0) << rec.err;
  auto inv = Load(d.path("inv.json"));
  ASSERT_TRUE(inv.ok()) << inv.error().what();

  // The hashes come from the strings in memory and not from files on disk, so they do not depend
  // on the tools that packed the data.
  const std::map<std::string, std::string> tree = {
      {"run.sh", Sha256Hex(run)}, {"doc/a.txt", Sha256Hex(text)}, {"doc/big.txt", Sha256Hex(big)}};
  EXPECT_EQ(members(*inv, "img.squashfs"), tree);
  EXPECT_EQ(members(*inv, "app.AppImage"), tree);
  EXPECT_EQ(members(*inv, "x.cab"), (std::map<std::string, std::string>{{"run.sh", Sha256Hex(run)},
                                                                        {"doc/a.txt", Sha256Hex(text)}}));
  EXPECT_EQ(members(*inv, "x.rar"), (std::map<std::string, std::string>{{"run.sh", Sha256Hex(run)},
                                                                        {"doc/a.txt", Sha256Hex(text)}}));
  // ISO 9660 names are the primary volume's, as isoinfo -l lists them.
  EXPECT_EQ(members(*inv, "x.iso"), (std::map<std::string, std::string>{{"RUN.SH", Sha256Hex(run)},
                                                                        {"DOC/A.TXT", Sha256Hex(text)},
                                                                        {"DOC/BIG.TXT", Sha256Hex(big)}}));
  // The package also carries streams of its own database, so neither the names nor the full set
  // are compared; it is enough that one member has the script's hash.
  const auto pkg = members(*inv, "p.msi");
  std::set<std::string> hashes;
  for (const auto& [name, sum] : pkg) hashes.insert(sum);
  EXPECT_TRUE(hashes.count(Sha256Hex(run))) << "the package's payload stream";
  // A member that could not be read leaves a note in Sealed, so an empty field on every entry
  // means nothing failed, including the package streams not compared above.
  for (const auto& e : inv->Entries) {
    EXPECT_EQ(e.Sealed, "") << e.Archive << " :: " << e.Path;
  }
}

}  // namespace
}  // namespace ravo::containers
