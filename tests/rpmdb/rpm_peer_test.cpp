// The rpm database reader and `ravo rpm` against rpm itself: packages built
// with rpmbuild (every digest algorithm rpm records, %ghost, %config, %doc,
// links, a pair sharing a path) installed into a private root; our package
// list equals `rpm -qa --qf` and, after edits, our findings name the files
// of the digest and missing lines of `rpm -Va`.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "rpmdb/peer.h"
#include "rpmdb/rpmdb.h"
#include "testutil/run.h"
#include "testutil/tempdir.h"
#include "util/jsonparse.h"

namespace ravo::rpmdb {
namespace {

using rpmtest::lines;
using rpmtest::q;
using rpmtest::sh;
namespace fs = std::filesystem;

// ravo rpm with args, in this test's own environment as the peer runs.
testutil::ChildOutput ravoRpm(const std::vector<std::string>& args) {
  // The command name is put in front, so callers give only the options.
  std::vector<std::string> all = {"rpm"};
  all.insert(all.end(), args.begin(), args.end());
  testutil::RunOptions o;
  o.inheritEnv = true;
  return testutil::RunRavo(all, o);
}

std::string spec(const std::string& name, const std::string& extraInstall = "", const std::string& extraFiles = "") {
  // Doubled braces leave %{{buildroot}} as rpm's own macro after formatting. The files cover the
  // kinds that are treated differently: plain, config and doc files are compared, while the link,
  // the empty folder and the ghost must not appear in our list. The two extra texts add install
  // commands and file entries.
  return fmt::format(R"(Name: {0}
Version: 1.0
Release: 1
Summary: test package
License: MIT
BuildArch: noarch
%description
test package
%install
d=%{{buildroot}}/opt/{0}
mkdir -p $d/bin $d/etc $d/doc $d/share $d/empty
printf '{0} tool\n' > $d/bin/tool
printf '{0} conf\n' > $d/etc/conf
printf '{0} readme\n' > $d/doc/README
printf '{0} data\n' > $d/share/data
ln -s tool $d/bin/link
touch $d/ghost.log
{1}
%files
%attr(0755,root,root) /opt/{0}/bin/tool
/opt/{0}/bin/link
%config /opt/{0}/etc/conf
%doc /opt/{0}/doc/README
/opt/{0}/share/data
%dir /opt/{0}/empty
%ghost /opt/{0}/ghost.log
{2}
)",
                     name, extraInstall, extraFiles);
}

class RpmPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test needs both tools: rpmbuild to make the packages, rpm to install and to judge them.
    if (!rpmtest::have("/usr/bin/rpmbuild") || !rpmtest::have("/usr/bin/rpm")) GTEST_SKIP() << "rpm is not installed";
    root_ = t_.path("R");
    fs::create_directories(root_);
    // A HOME of their own keeps the tools away from the macros in the account's ~/.rpmmacros,
    // which could change paths or the digest algorithm.
    fs::create_directories(t_.path("home"));
    // name, digest algorithm
    const std::vector<std::pair<std::string, int>> pkgs = {{"alg-md5", 1},     {"alg-sha1", 2},    {"alg-sha256", 8},
                                                           {"alg-sha384", 9},  {"alg-sha512", 10}, {"alg-sha224", 11},
                                                           {"pair-a", 8},      {"pair-b", 8}};
    std::string script = "set -e\n";
    for (const auto& [name, algo] : pkgs) {
      std::string extraI, extraF;
      // Both pair packages claim /opt/shared/same, each with its own name as content, so
      // installing the second one causes a real conflict.
      if (name.rfind("pair-", 0) == 0) {
        extraI = fmt::format("mkdir -p %{{buildroot}}/opt/shared && printf '{}\\n' > %{{buildroot}}/opt/shared/same", name);
        extraF = "/opt/shared/same";
      }
      t_.write(name + ".spec", spec(name, extraI, extraF));
      // Builds run side by side, each with its own _topdir so that they do not share work folders.
      // The digest algorithm is set per package, and emptying __os_install_post turns off the
      // steps that would process the installed files after %install.
      script += fmt::format(
          "HOME={0} rpmbuild -bb --quiet --define '_topdir {1}' --define '_binary_filedigest_algorithm {2}' "
          "--define '__os_install_post %{{nil}}' --define '_build_id_links none' {3} >/dev/null 2>&1 &\n",
          q(t_.path("home")), t_.path("top-" + name), algo, q(t_.path(name + ".spec")));
    }
    // Without this the script would end while builds are still running. A plain wait returns 0
    // whatever the builds returned, so the check for the package file in install is what notices a
    // failed one.
    script += "wait\n";
    t_.write("build.sh", script);
    ASSERT_EQ(sh("sh " + q(t_.path("build.sh"))).code, 0);
    // The path given with --dbpath lies inside --root, so the database ends up in R/var/lib/rpm.
    // The new root holds no other packages, hence --nodeps. --replacefiles or --excludedocs comes
    // in through extra.
    auto install = [&](const std::string& name, const std::string& extra) {
      const std::string rpmFile = t_.path(fmt::format("top-{0}/RPMS/noarch/{0}-1.0-1.noarch.rpm", name));
      ASSERT_TRUE(fs::exists(rpmFile)) << name;
      ASSERT_EQ(sh(fmt::format("HOME={} /usr/bin/rpm --root {} --dbpath /var/lib/rpm -i --nodeps --noscripts {} {} "
                               "2>/dev/null",
                               q(t_.path("home")), q(root_), extra, q(rpmFile)))
                    .code,
                0)
          << name;
    };
    // The pair-b package is held back so that it is installed last, over the file of pair-a.
    // Leaving the documents out of alg-sha384 makes rpm record its README as not installed.
    for (const auto& [name, algo] : pkgs) {
      if (name == "pair-b") continue;
      install(name, name == "alg-sha384" ? "--excludedocs" : "");
    }
    install("pair-b", "--replacefiles");
  }

  // Returns the output and drops the exit code, because rpm -Va ends with a failure code as soon
  // as it reports a difference, which the test expects.
  std::string rpm(const std::string& args) {
    return sh(fmt::format("HOME={} /usr/bin/rpm --root {} --dbpath /var/lib/rpm {} 2>/dev/null", q(t_.path("home")),
                          q(root_), args))
        .out;
  }

  testutil::TempDir t_;
  std::string root_;
};

using FileKey = std::tuple<std::string, std::string, std::string, int64_t>;  // package, path, digest, algo

TEST_F(RpmPeer, ListAndFindingsAgreeWithRpm) {
  // rpm's own view of every file: what rpm -V would check by digest.
  std::set<FileKey> want;
  std::set<std::string> names;
  // The "=" in %{=NAME} repeats the single value on each line, while the tags without it step
  // through the per-file lists together. That gives one line for each file.
  for (const auto& line : lines(rpm("-qa --qf '[%{=NAME} %{=FILEDIGESTALGO} %{FILENAMES} %{FILEDIGESTS} "
                                    "%{FILESTATES} %{FILEFLAGS} %{FILEMODES}\\n]'"))) {
    if (line.empty()) continue;
    std::istringstream in(line);
    std::string name, algo, path, digest, state, flags, mode;
    in >> name >> algo >> path;
    // An empty digest leaves two spaces: read the rest by position.
    std::vector<std::string> rest;
    // Four words are left when there is a digest and three when there is none. State, flags and
    // mode are therefore taken from the end, and the first word counts as a digest only if there
    // are four.
    for (std::string w; in >> w;) rest.push_back(w);
    ASSERT_GE(rest.size(), 3u) << line;
    digest = rest.size() == 4 ? rest[0] : "";
    state = rest[rest.size() - 3];
    flags = rest[rest.size() - 2];
    mode = rest[rest.size() - 1];
    names.insert(name);
    // The top four bits of the mode hold the file type; 0x8000 is a regular file. For 0x81a4 the
    // mask leaves 0x8000, for a link such as 0xa1ff it leaves 0xa000.
    const bool regular = (std::stoll(mode) & 0xF000) == 0x8000;
    const bool ghost = std::stoll(flags) & 0x40;
    const bool normal = state == "0";
    if (!digest.empty() && regular && !ghost && normal) {
      // rpm prints "(none)" when the package has no algorithm tag, and that stands for MD5, number
      // 1. Our reader makes the same choice, so the two sets can be equal.
      want.insert({name, path, digest, algo == "(none)" ? 1 : std::stoll(algo)});
    }
  }
  // Guards the comparison below: if the query failed, want would be empty and would say nothing
  // about the reader.
  ASSERT_EQ(names.size(), 8u);

  auto db = Open(root_ + "/var/lib/rpm");
  ASSERT_TRUE(db.ok()) << db.error().what();
  auto [packages, err] = db->Packages();
  ASSERT_FALSE(err) << err->what();
  std::set<FileKey> got;
  std::set<int64_t> algos;
  for (const auto& p : packages) {
    // Checked for each package, because one that could not be read has no files and would
    // otherwise show only as a gap in the sets.
    EXPECT_EQ(p.Unreadable, "") << p.Name;
    EXPECT_EQ(p.Version, "1.0");
    for (const auto& f : p.Files) {
      got.insert({p.Name, f.Path, f.Digest, f.Algo});
      algos.insert(f.Algo);
    }
  }
  EXPECT_EQ(got, want);
  // Proves that the builds really used the six algorithms and did not fall back to a common
  // default.
  EXPECT_EQ(algos, (std::set<int64_t>{1, 2, 8, 9, 10, 11}));
  // Not installed (--excludedocs) and replaced (--replacefiles) are left out;
  // the package that owns the shared path now keeps it.
  auto has = [&](const std::string& pkg, const std::string& path) {
    // Looks only at package and path, so a file counts as listed whatever its digest.
    for (const auto& k : got) {
      if (std::get<0>(k) == pkg && std::get<1>(k) == path) return true;
    }
    return false;
  };
  EXPECT_FALSE(has("alg-sha384", "/opt/alg-sha384/doc/README"));
  EXPECT_TRUE(has("alg-sha512", "/opt/alg-sha512/doc/README"));
  EXPECT_FALSE(has("pair-a", "/opt/shared/same"));
  EXPECT_TRUE(has("pair-b", "/opt/shared/same"));
  EXPECT_FALSE(has("alg-md5", "/opt/alg-md5/ghost.log"));
  EXPECT_FALSE(has("alg-md5", "/opt/alg-md5/bin/link"));
  // Our own handle is closed before ravo and rpm open the same database below.
  db->Close();

  // Untouched, both agree there is nothing to say.
  auto clean = ravoRpm({"--db", root_ + "/var/lib/rpm", "--root", root_, "--json"});
  // The replaced, left out and ghost files must not turn into findings here, though the database
  // still lists them.
  EXPECT_EQ(clean.code, 0) << clean.out;

  // Edits, a deletion and a file made a link.
  std::ofstream(root_ + "/opt/alg-md5/bin/tool", std::ios::app) << "changed\n";
  std::ofstream(root_ + "/opt/alg-sha1/etc/conf") << "same size..\n";
  // Only pair-b still owns this path, so the edit must give one finding and not two.
  std::ofstream(root_ + "/opt/shared/same") << "c\n";
  fs::remove(root_ + "/opt/alg-sha256/share/data");
  fs::remove(root_ + "/opt/alg-sha224/bin/tool");
  fs::remove(root_ + "/opt/alg-sha512/share/data");
  fs::create_symlink("../bin/tool", root_ + "/opt/alg-sha512/share/data");

  std::set<std::string> rpmSays;
  for (const auto& line : lines(rpm("-Va"))) {
    std::istringstream in(line);
    std::string attrs;
    in >> attrs;
    // The path starts at the first slash; between the attributes and the path there may be a
    // letter such as "c" for a config file. rpm prints paths relative to its root, so root_ is put
    // in front to match ours.
    std::string path = line.substr(line.find('/'));
    // In a line such as "S.5....T." the third character is 5 when the digest differs. Lines that
    // differ only in other ways, such as time or mode, are passed over, since ravo compares
    // content only.
    if (attrs == "missing" || (attrs.size() > 2 && attrs[2] == '5')) rpmSays.insert(root_ + path);
  }
  // Three edited files and two deleted ones. The file that became a link is not among them.
  EXPECT_EQ(rpmSays.size(), 5u);

  auto run = ravoRpm({"--db", root_ + "/var/lib/rpm", "--root", root_, "--json"});
  EXPECT_EQ(run.code, 1);
  auto doc = json::Parse(run.out);
  ASSERT_TRUE(doc.ok()) << run.out;
  std::set<std::string> ours;
  std::map<std::string, std::string> reasons;
  for (const auto& f : doc->get("findings")->items()) {
    reasons[f.get("path")->str()] = f.get("reason")->str();
    // A file that could not be read is no statement about its digest, so it is left out of the
    // comparison with rpm. Its reason stays in the map and is checked below.
    if (f.get("reason")->str().rfind("it could not be read: ", 0) != 0) ours.insert(f.get("path")->str());
  }
  EXPECT_EQ(ours, rpmSays);
  const std::string link = root_ + "/opt/alg-sha512/share/data";
  EXPECT_EQ(reasons[link], "it could not be read: " + link + " is not a plain file");
  // The five paths rpm names and the link. The map is keyed by path, so this also shows that
  // nothing else was reported.
  EXPECT_EQ(reasons.size(), 6u);
}

}  // namespace
}  // namespace ravo::rpmdb
