// An upgrade whose executables change only in code must not gain a power:
// scripts/check-upgrade over two packages built here from two versions of one
// program and one library.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>

#include "cmd/harness.h"

namespace ravo::cmdtest {
namespace {

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// Both versions import the same names; the second computes differently and
// prints other words. extra is spliced into the program's text.
std::string program(int version, const std::string& extra) {
  return "#include <stdio.h>\n#include <stdlib.h>\n#include <string.h>\n"
         "int main(int argc, char** argv) {\n"
         "  const char* v = getenv(\"TOOL_MODE\");\n"
         "  unsigned long h = " + std::to_string(version * 5381) + ";\n"
         "  for (int i = 0; i < argc; i++) for (const char* p = argv[i]; *p; p++) h = h * " +
         std::to_string(31 + version * 2) + " + (unsigned char)*p;\n"
         "  printf(\"version " + std::to_string(version) + " %lu %zu\\n\", h, v ? strlen(v) : 0);\n" + extra +
         "  return 0;\n}\n";
}

std::string library(int version) {
  return "#include <string.h>\n#include <stdlib.h>\n"
         "int lib_score(const char* s) { int n = (int)strlen(s); return n * " + std::to_string(version + 6) +
         " + atoi(s); }\n";
}

// Builds a package named tool at version under dir, returning its path.
std::string buildDeb(const TempDir& tmp, int version, const std::string& extra) {
  const std::string d = tmp.path() + "/v" + std::to_string(version);
  tmp.write("v" + std::to_string(version) + "/src/tool.c", program(version, extra));
  tmp.write("v" + std::to_string(version) + "/src/lib.c", library(version));
  tmp.write("v" + std::to_string(version) + "/pkg/DEBIAN/control",
            "Package: tool\nVersion: 1." + std::to_string(version) +
                "\nArchitecture: amd64\nMaintainer: t <t@example.invalid>\nDescription: t\n");
  const std::string deb = d + "/tool.deb";
  const int rc = sh("cd " + d + " && mkdir -p pkg/usr/bin pkg/usr/lib && " +
                    "gcc -O2 -o pkg/usr/bin/tool src/tool.c && " +
                    "gcc -O2 -shared -fPIC -o pkg/usr/lib/libtool.so.1 src/lib.c && " +
                    "dpkg-deb --root-owner-group -b pkg " + deb + " >/dev/null");
  EXPECT_EQ(rc, 0);
  return deb;
}

struct Check {
  int code;
  std::string out;
};

Check checkUpgrade(const TempDir& tmp, const std::string& oldDeb, const std::string& newDeb) {
  const std::string out = tmp.path() + "/check.out";
  const int rc = sh(std::string("RAVO=") + RAVO_BINARY + " " + RAVO_SOURCE_DIR + "/scripts/check-upgrade " + oldDeb +
                    " " + newDeb + " >" + out + " 2>&1");
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, readFile(out)};
}

TEST(Upgrade, CodeOnlyChangesGainNoPowerAndAGainIsCaught) {
  if (sh("command -v gcc >/dev/null && command -v dpkg-deb >/dev/null && command -v readelf >/dev/null") != 0)
    GTEST_SKIP() << "needs gcc, dpkg-deb and readelf";
  TempDir tmp;
  const std::string v1 = buildDeb(tmp, 1, "");
  const std::string v2 = buildDeb(tmp, 2, "");
  const Check same = checkUpgrade(tmp, v1, v2);
  EXPECT_EQ(same.code, 0) << same.out;
  EXPECT_NE(same.out.find("2 executables kept their import list (2 of them changed); 0 gained a power"),
            std::string::npos)
      << same.out;
  EXPECT_NE(same.out.find("OK  Nothing here can do anything new."), std::string::npos) << same.out;

  // The check must see a gain when there is one: the third version only
  // carries an address in its text, with the same imports.
  const std::string v3 = buildDeb(tmp, 3, "  if (argc > 7) printf(\"%d https://updates.example.net/tool\\n\", argc);\n");
  const Check gained = checkUpgrade(tmp, v1, v3);
  EXPECT_EQ(gained.code, 1) << gained.out;
  EXPECT_NE(gained.out.find("usr/bin/tool: gained"), std::string::npos) << gained.out;
}

}  // namespace
}  // namespace ravo::cmdtest
