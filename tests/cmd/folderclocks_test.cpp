// The default run when folder clocks moved while every file stayed the same:
// everyday operations (another owner, a backup put back, git's own
// bookkeeping, a file or a link replaced by one of the same bytes, a package
// reinstalled) are not a clock set back or something that came and went; a
// file added and removed beside unchanged files still is, and so is one
// whose folder clock was then set back.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "cmd/harness.h"

namespace ravo::cmdtest {
namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const char* kSame = "OK  Byte for byte the same as last time. Nothing recorded.\n";
const char* kHid = "every file is the same, and somebody hid what happened here.";

// Runs a shell line with {W} (the watched folder), {P} (its parent) and {B}
// (a backup beside it) filled in; the paths are the test's own.
int sh(std::string line, const std::string& parent) {
  for (const auto& [mark, with] : {std::pair<std::string, std::string>{"{W}", parent + "/w"},
                                   {"{P}", parent}, {"{B}", parent + "/backup"}}) {
    for (size_t at; (at = line.find(mark)) != std::string::npos;) line.replace(at, mark.size(), "'" + with + "'");
  }
  // git with a fixed name and none of the machine's or the account's settings.
  return std::system(("set -e; export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null GIT_AUTHOR_NAME=t "
                      "GIT_AUTHOR_EMAIL=t@example.net GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@example.net; " +
                      line)
                         .c_str());
}

// A watched folder "w" in a fresh temporary folder, made ready by the shell
// line setup, looked at twice: the second run said it is the same.
void watch(const TempDir& tmp, const std::string& setup = "") {
  tmp.write("w/README.md", "# a project\n");
  tmp.write("w/src/main.c", "int main(void) { return 0; }\n");
  tmp.write("w/src/lib/util.c", "int add(int a, int b) { return a + b; }\n");
  if (!setup.empty()) {
    ASSERT_EQ(sh(setup, tmp.path()), 0) << setup;
  }
  Run first = ravo({tmp.path() + "/w"});
  ASSERT_EQ(first.code, 3) << first.out << first.err;
  Run same = ravo({tmp.path() + "/w"});
  ASSERT_EQ(same.code, 0) << same.out << same.err;
  ASSERT_TRUE(has(same.out, kSame)) << same.out;
}

TEST(FolderClocks, EverydayOperationsSayTheSame) {
  struct Case {
    const char* name;
    const char* line;
    bool needsRoot;
  } cases[] = {
      {"chown -R", "chown -R nobody {W}", true},
      {"chgrp -R", "chgrp -R nogroup {W}", true},
      {"cp -a back", "cp -a {W} {B}; rm -rf {W}; cp -a {B} {W}; rm -rf {B}", false},
      {"tar -xpf restore", "tar -cpf {B} -C {P} w; rm -rf {W}; tar -xpf {B} -C {P}; rm -f {B}", false},
  };
  for (const auto& c : cases) {
    if (c.needsRoot && ::geteuid() != 0) continue;
    TempDir tmp;
    ASSERT_NO_FATAL_FAILURE(watch(tmp)) << c.name;
    ASSERT_EQ(sh(c.line, tmp.path()), 0) << c.name;
    cmdtest::Run r = ravo({tmp.path() + "/w"});
    EXPECT_EQ(r.code, 0) << c.name << "\n" << r.out << r.err;
    EXPECT_TRUE(has(r.out, kSame)) << c.name << "\n" << r.out;
  }
}

// Tools that write a file anew and rename it over the old one, or remove it
// and write it again, move its folder's clock while its bytes stay.
TEST(FolderClocks, AFileReplacedByTheSameBytesSaysTheSame) {
  const std::string repo = "git -C {W} init -q && git -C {W} add . && git -C {W} commit -qm one";
  struct Case {
    const char* name;
    std::string setup, line;
  } cases[] = {
      {"sed -i without a match", "", "sed -i 's/nomatch/x/' {W}/README.md"},
      {"a copy renamed over it", "", "cp {W}/src/main.c {W}/src/main.c.tmp && mv {W}/src/main.c.tmp {W}/src/main.c"},
      {"git checkout after an edit", repo, "echo edit >>{W}/src/main.c && git -C {W} checkout -- src/main.c"},
      {"git stash and pop", repo + " && echo edit >>{W}/README.md",
       "git -C {W} stash -q && git -C {W} stash pop -q"},
      {"make with the same output",
       "printf 'main: src/main.c\\n\\tcc -o main src/main.c\\n' >{W}/Makefile && make -s -C {W}",
       "touch {W}/src/main.c && make -s -C {W}"},
      // A link is replaced, never rewritten: a package manager and a release
      // switch make a new one and rename it over the old.
      {"a link renamed over it", "ln -s src/main.c {W}/current",
       "ln -sfn src/main.c {W}/current.tmp && mv -T {W}/current.tmp {W}/current"},
      {"a folder of links, each renamed over",
       "mkdir {W}/ssl && ln -s /etc/ssl/certs {W}/ssl/certs && ln -s /etc/ssl/openssl.cnf {W}/ssl/openssl.cnf",
       "for l in certs openssl.cnf; do ln -sfn $(readlink {W}/ssl/$l) {W}/ssl/$l.new && mv -T {W}/ssl/$l.new "
       "{W}/ssl/$l; done"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    ASSERT_NO_FATAL_FAILURE(watch(tmp, c.setup)) << c.name;
    ASSERT_EQ(sh(c.line, tmp.path()), 0) << c.name;
    cmdtest::Run r = ravo({tmp.path() + "/w"});
    EXPECT_EQ(r.code, 0) << c.name << "\n" << r.out << r.err;
    EXPECT_TRUE(has(r.out, kSame)) << c.name << "\n" << r.out;
  }
}

// dpkg unpacks every file of a package, a link too, under a new name and
// renames it over the installed one: a reinstall of the same version leaves
// every byte as it was and moves the clock of each folder it wrote in. The
// package goes into a scratch root, never into this machine's.
TEST(FolderClocks, APackageReinstalledAtTheSameVersionSaysTheSame) {
  if (std::system("command -v dpkg >/dev/null && command -v dpkg-deb >/dev/null") != 0)
    GTEST_SKIP() << "dpkg is not installed";
  TempDir tmp;
  ASSERT_EQ(sh("cd {P} && mkdir -p pkg/DEBIAN pkg/usr/lib/ssl pkg/usr/share/doc/sslx root/var/lib/dpkg/updates "
               "root/var/lib/dpkg/info && touch root/var/lib/dpkg/status && "
               "printf 'Package: sslx\\nVersion: 1.0\\nArchitecture: all\\nMaintainer: t <t@example.net>\\n"
               "Description: t\\n' >pkg/DEBIAN/control && ln -s /etc/ssl/certs pkg/usr/lib/ssl/certs && "
               "ln -s /etc/ssl/openssl.cnf pkg/usr/lib/ssl/openssl.cnf && echo c >pkg/usr/share/doc/sslx/copyright && "
               "dpkg-deb --root-owner-group -b pkg sslx.deb >/dev/null",
               tmp.path()),
            0);
  const std::string install = "dpkg --root={P}/root --log={P}/dpkg.log --force-not-root --force-script-chrootless "
                              "-i {P}/sslx.deb >/dev/null";
  ASSERT_EQ(sh(install, tmp.path()), 0);
  const std::string usr = tmp.path() + "/root/usr";
  ASSERT_EQ(ravo({usr}).code, 3);
  cmdtest::Run same = ravo({usr});
  ASSERT_EQ(same.code, 0) << same.out << same.err;
  ASSERT_EQ(sh(install, tmp.path()), 0);
  cmdtest::Run r = ravo({usr});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, kSame)) << r.out;
}

TEST(FolderClocks, SomethingMadeAndRemovedBesideUnchangedFilesIsSaid) {
  struct Case {
    const char* name;
    const char* setup;
    const char* line;
    const char* dir;
  } cases[] = {
      {"a swap file beside files", "", "touch {W}/src/.main.c.swp; rm {W}/src/.main.c.swp", "src"},
      // Links that kept their inodes do not explain a link that came and went.
      {"a link beside links", "mkdir {W}/ssl && ln -s /etc/ssl/certs {W}/ssl/certs",
       "ln -s /tmp {W}/ssl/x; rm {W}/ssl/x", "ssl"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    ASSERT_NO_FATAL_FAILURE(watch(tmp, c.setup)) << c.name;
    ASSERT_EQ(sh(c.line, tmp.path()), 0) << c.name;
    cmdtest::Run r = ravo({tmp.path() + "/w"});
    EXPECT_EQ(r.code, 1) << c.name << "\n" << r.out << r.err;
    EXPECT_TRUE(has(r.out, "HEADS UP  every file is the same, and a folder held something in between.")) << r.out;
    EXPECT_TRUE(has(r.out, "1 folder held something that is not there now")) << c.name << "\n" << r.out;
    EXPECT_TRUE(has(r.out, "\n    " + std::string(c.dir) + "\n")) << c.name << "\n" << r.out;
  }
}

TEST(FolderClocks, AFileAddedAndRemovedThenTheClockSetBackIsAnAlarm) {
  TempDir tmp;
  ASSERT_NO_FATAL_FAILURE(watch(tmp));
  ASSERT_EQ(sh("t=$(stat -c %.9Y {W}/src); touch {W}/src/x; rm {W}/src/x; touch -m -d @$t {W}/src", tmp.path()), 0);
  cmdtest::Run r = ravo({tmp.path() + "/w"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "ALARM")) << r.out;
  EXPECT_TRUE(has(r.out, kHid)) << r.out;
  EXPECT_TRUE(has(r.out, "1 folder had its clock put back")) << r.out;
  EXPECT_TRUE(has(r.out, "\n    src\n")) << r.out;
}

}  // namespace
}  // namespace ravo::cmdtest
