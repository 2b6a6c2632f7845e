// The machine fingerprint's sources, in order, and the ioreg step.
#include <sys/stat.h>

#include "fleet/machine.h"
#include "fleettest.h"
#include "util/hash.h"

namespace ravo::fleet::machine {
namespace {

// The expected value is the first 32 hex digits of the source text's SHA-256, so a case names the
// text that should have won, not a digest.
std::string fp(const std::string& source) { return Sha256Hex(source).substr(0, 32); }

TEST(Machine, SourcesInOrder) {
  testutil::TempDir d;
  d.write("etc-id", "  \n\t");
  d.write("dbus-id", " 0123abcd \n");
  auto host = [] { return std::string("box"); };
  auto noHost = [] { return std::string(); };
  // The first file holds nothing but blanks and counts as empty, so the second one, trimmed to
  // 0123abcd, is hashed.
  Sources s{{d.path("etc-id"), d.path("dbus-id")}, "", nullptr, host};
  EXPECT_EQ(FingerprintFrom(s), fp("0123abcd"));
  // One file is missing and one blank, which leaves the host name, hashed behind the prefix
  // "host:".
  s.idFiles = {d.path("missing"), d.path("etc-id")};
  EXPECT_EQ(FingerprintFrom(s), fp("host:box"));
  s.hostname = noHost;
  EXPECT_EQ(FingerprintFrom(s), fp("host:"));
  EXPECT_EQ(Fingerprint().size(), 32u);
}

TEST(Machine, IoregStepThroughAStandInProgram) {
  testutil::TempDir d;
  d.write("ioreg", "#!/bin/sh\n[ \"$1 $2 $3\" = \"-rd1 -c IOPlatformExpertDevice\" ] || exit 3\n"
                   "echo '  \"IOPlatformUUID\" = \"\"'\n"
                   "echo '  \"IOPlatformUUID\" =  \"ABCD-1234\" '\n"
                   "echo 'noise' >&2\n");
  ::chmod(d.path("ioreg").c_str(), 0755);
  Sources s{{d.path("none")}, d.path("ioreg"),
            [](const std::string& p, const std::vector<std::string>& a) { return RunCaptured(p, a, 3000); },
            [] { return std::string("box"); }};
  EXPECT_EQ(FingerprintFrom(s), fp("ABCD-1234"));
  // The output would parse, but exit status 1 discards it and the host name is used.
  d.write("ioreg", "#!/bin/sh\necho '\"IOPlatformUUID\" = \"X\"'\nexit 1\n");
  EXPECT_EQ(FingerprintFrom(s), fp("host:box")) << "a failing run gives nothing";
  d.write("ioreg", "#!/bin/sh\nsleep 5\n");
  EXPECT_FALSE(RunCaptured(d.path("ioreg"), {}, 200).has_value()) << "the time limit";
  // The first two lines lack the name or the equals sign. On the third, the whole run of quotes
  // around U is stripped.
  EXPECT_EQ(platformUUID("a = b\nIOPlatformUUID\n\"IOPlatformUUID\" = \"\"\"U\"\"\n"), "U");
}

}  // namespace
}  // namespace ravo::fleet::machine
