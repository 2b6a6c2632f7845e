// ravo sbom: manifests read as SPDX or CycloneDX, and a folder checked
// against CycloneDX 1.5 and SPDX 2.3 documents written here.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd/harness.h"
#include "cmd/packages/sbom.h"
#include "util/hash.h"
#include "util/jsonparse.h"

namespace ravo::cmd::packages {
namespace {

namespace fs = std::filesystem;
using cmdtest::ravo;
using cmdtest::ravoUnder;
using cmdtest::TempDir;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string sha(const std::string& s) { return Sha256Hex(s); }

// Turns a parse result into plain strings, so one EXPECT_EQ covers both outcomes: a failure
// becomes a single row starting with "error: ", and an entry without a hash ends at the equals
// sign, as in "lib/y=".
std::vector<std::string> rows(const Result<std::vector<sbomEntry>>& r) {
  std::vector<std::string> out;
  if (!r) return {"error: " + r.error().what()};
  for (const auto& e : *r) out.push_back(e.Path + "=" + e.Hash);
  return out;
}

TEST(Sbom, ReadsBothFormsOfManifest) {
  // Manifests are given the upper-case H while the wanted rows hold h, so a hash that is not
  // lowered by the parser fails the comparison. The first case also puts a space on each side of
  // H, which must be trimmed.
  const std::string H = "ABCDEF", h = "abcdef";
  struct Case {
    std::string name, doc;
    std::vector<std::string> want;
  };
  // Broken JSON, a value of the wrong type and a document of neither form all end in this one
  // message.
  const std::string notOne = "error: this is not an SPDX or CycloneDX manifest";
  // Rows are wanted in the order the parser returns them. In the CycloneDX case "files" stands
  // after "components" in the text, yet f comes before c. A blank fileName is not dropped: it is
  // trimmed to an empty path and gives the row "=".
  const std::vector<Case> cases = {
      {"spdx: prefixes go, the last sha256 wins over sha1 and earlier ones, no checksum keeps the file",
       R"({"spdxVersion":"SPDX-2.3","files":[
            {"fileName":"./bin/tool","checksums":[{"algorithm":"SHA1","checksumValue":"11"},
                                                  {"algorithm":"sha256","checksumValue":" )" + H + R"( "}]},
            {"fileName":"/etc/x","checksums":[{"algorithm":"SHA256","checksumValue":"aa"},
                                              {"algorithm":"SHA256","checksumValue":"bb"}]},
            {"fileName":".//lib/y"},
            {"fileName":"  "}]})",
       {"bin/tool=" + h, "etc/x=bb", "lib/y=", "="}},
      {"spdx: keys in any letter case, the Kelvin sign and long s among them",
       "{\"SPDXVERSION\":\"2.3\",\"Files\":[{\"FILENAME\":\"a\",\"checkſums\":[{\"ALGORITHM\":\"Sha256\","
       "\"checksumvalue\":\"" + h + "\"}]},{\"fileName\":\"b\",\"checkSums\":null}]}",
       {"a=" + h, "b="}},
      {"cyclonedx: files, then top-level file components; libraries and nested components are not read",
       R"({"bomFormat":"CycloneDX","specVersion":"1.5","components":[
            {"type":"library","name":"left-pad","hashes":[{"alg":"SHA-256","content":"00"}],
             "components":[{"type":"file","name":"nested"}]},
            {"type":"file","name":"./c","hashes":[{"alg":"SHA256","content":"cc"},{"alg":"SHA-512","content":"ff"}]}],
          "files":[{"name":"f","hashes":[{"alg":"sha-256","content":")" + H + R"("}]}]})",
       {"f=" + h, "c=cc"}},
      {"an empty spdxVersion falls to CycloneDX",
       R"({"spdxVersion":"","bomFormat":"CycloneDX","components":[{"type":"file","name":"x"}]})", {"x="}},
      {"a SPDX file list of the wrong shape falls to CycloneDX",
       R"({"spdxVersion":"2.3","bomFormat":"CycloneDX","files":[{"name":"n","checksums":7}]})", {"n="}},
      {"bomFormat in lower case", R"({"bomFormat":"cyclonedx","components":[]})", {notOne}},
      {"a string where a list belongs", R"({"bomFormat":"CycloneDX","components":"x"})", {notOne}},
      {"a number where a name belongs", R"({"bomFormat":"CycloneDX","files":[{"name":5}]})", {notOne}},
      {"a component type is matched exactly", R"({"bomFormat":"CycloneDX","components":[{"type":"File","name":"x"}]})",
       {}},
      {"not JSON", "{\"spdxVersion\":", {notOne}},
      {"neither form", "[1,2]", {notOne}},
      {"numbers of any size are still JSON", R"({"spdxVersion":"2.3","size":1e99999,"files":[{"fileName":"z"}]})",
       {"z="}},
  };
  for (const auto& c : cases) EXPECT_EQ(rows(parseManifest(c.doc)), c.want) << c.name;

  // Outer spaces go first, then one "./", then one "/". Each prefix is taken once and in that
  // order, so ".//bin/tool" loses both while "././bin" keeps its second "./" and "//bin" its
  // second slash. Backslashes are left alone.
  EXPECT_EQ(sbomPath(" ./bin/tool "), "bin/tool");
  EXPECT_EQ(sbomPath("/bin/tool"), "bin/tool");
  EXPECT_EQ(sbomPath(".//bin/tool"), "bin/tool");
  EXPECT_EQ(sbomPath("././bin"), "./bin");
  EXPECT_EQ(sbomPath("//bin"), "/bin");
  EXPECT_EQ(sbomPath("a\\b"), "a\\b");
}

// The folder both manifests describe, and what they say of it.
struct Project {
  TempDir d;
  // Built from d, so d has to be declared above it: members are initialised in order of
  // declaration.
  std::string dir = d.path() + "/app";
  struct Listed {
    std::string name, hash;
  };
  std::vector<Listed> listed;

  // The temporary folder is opened to other accounts first, because a test running as root starts
  // ravo under uid 65534, which must be able to pass through it.
  Project() {
    ::chmod(d.path().c_str(), 0755);
    d.write("app/a.txt", "alpha");
    d.write("app/changed.txt", "now");
    d.write("app/extra.txt", "extra");
    d.write("app/nohash.txt", "no hash given");
    // Written with no permission bits, so that ravo finds the file but cannot hash it.
    d.write("app/secret.txt", "secret", 0);
    d.write("app/locked/inner.txt", "inner");
    fs::create_symlink("a.txt", dir + "/link");
    // One entry for each outcome: a match, a changed file, a missing one, one with no hash to
    // compare, an unreadable file, a link and a file in a locked folder. The "./" and "/" prefixes
    // check that names are normalised before they are compared with the disk. extra.txt is left
    // out on purpose.
    listed = {{"./a.txt", sha("alpha")},
              {"changed.txt", sha("before")},
              {"/gone.txt", sha("gone")},
              {"nohash.txt", ""},
              {"secret.txt", sha("secret")},
              {"link", sha("alpha")},  // a link is hashed by its target text, so this differs
              {"locked/inner.txt", sha("inner")}};
  }

  // Names extra.txt only as a component nested in a library. Nested components are not read, so
  // the file must still be reported as missing from the manifest.
  std::string cyclonedx() const {
    std::string doc = R"({"bomFormat":"CycloneDX","specVersion":"1.5","version":1,
      "serialNumber":"urn:uuid:3e671687-395b-41f5-a30f-a58921a69b79",
      "metadata":{"component":{"type":"application","name":"app","version":"1.0.0"}},
      "components":[{"type":"library","name":"left-pad","version":"1.3.0","purl":"pkg:npm/left-pad@1.3.0",
        "components":[{"type":"file","name":"extra.txt"}]})";
    // Each entry can begin with a comma because the left-pad component always stands before it.
    for (const auto& l : listed) {
      doc += R"(,{"type":"file","name":")" + l.name + "\"";
      // The SHA-1 value matches no file; it would cause false mismatches if it were taken for the
      // SHA-256. An entry with an empty hash gets no "hashes" key at all.
      if (!l.hash.empty()) doc += R"(,"hashes":[{"alg":"SHA-1","content":"00"},{"alg":"SHA-256","content":")" + l.hash + "\"}]";
      doc += "}";
    }
    return doc + "]}\n";
  }

  // Describes the same files as cyclonedx(), so both documents must lead to the same findings.
  std::string spdx() const {
    std::string doc = R"({"spdxVersion":"SPDX-2.3","dataLicense":"CC0-1.0","SPDXID":"SPDXRef-DOCUMENT","name":"app",
      "documentNamespace":"https://example.org/app-1.0.0",
      "creationInfo":{"created":"2026-01-01T00:00:00Z","creators":["Tool: test"]},
      "packages":[{"name":"left-pad","SPDXID":"SPDXRef-Package-1","downloadLocation":"NOASSERTION"}],
      "files":[)";
    for (size_t i = 0; i < listed.size(); ++i) {
      // Nothing precedes the first file in this list, so the comma starts with the second one.
      if (i) doc += ",";
      doc += R"({"fileName":")" + listed[i].name + R"(","SPDXID":"SPDXRef-File-)" + std::to_string(i) +
             R"(","checksums":[{"algorithm":"SHA1","checksumValue":"00"})";
      // Here nohash.txt still has a checksums list, holding SHA1 alone. Together with the
      // CycloneDX form, which has no list, this covers both ways a file can lack a usable hash.
      if (!listed[i].hash.empty()) doc += R"(,{"algorithm":"SHA256","checksumValue":")" + listed[i].hash + "\"}";
      doc += "]}";
    }
    return doc + "]}\n";
  }
};

// The locked folder loses its permission bits only after Project has written inner.txt into it,
// and gets them back once both runs are done.
TEST(Sbom, ChecksAFolderAgainstCycloneDXAndSPDX) {
  Project p;
  ::chmod((p.dir + "/locked").c_str(), 0);
  // As root, permission bits bind only another account.
  std::vector<std::string> starter;
  // Root could read the locked files whatever their mode, and the two unread findings would
  // vanish. setpriv therefore starts ravo as an ordinary account with no extra groups. For other
  // users starter stays empty and ravo runs directly.
  if (::geteuid() == 0) starter = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  const std::string unread = "it could not be read, so it was not compared with the manifest";
  // The order counts: findings about manifest entries come first, sorted by path, and files found
  // only on disk follow. a.txt and nohash.txt are absent because a match and an entry without a
  // hash are not findings.
  const std::vector<std::string> want = {
      "changed.txt | its hash does not match the manifest",
      "gone.txt | in the manifest, not on disk",
      "link | its hash does not match the manifest",
      "locked/inner.txt | " + unread,
      "secret.txt | " + unread,
      "extra.txt | on disk, not in the manifest",
  };
  for (const auto& [name, doc] : {std::pair{"cyclonedx", p.cyclonedx()}, std::pair{"spdx", p.spdx()}}) {
    // The manifest lies inside the folder and is not taken for an extra file.
    const std::string manifest = p.d.write(std::string("app/") + name + ".json", doc);
    auto r = ravoUnder(starter, {"sbom", "--manifest", manifest, "--dir", p.dir, "--json"});
    ::unlink(manifest.c_str());
    ASSERT_EQ(r.code, 1) << name << ": " << r.err;
    auto v = json::Parse(r.out);
    ASSERT_TRUE(v.ok()) << r.out;
    std::vector<std::string> got;
    // Path and reason are joined into one string, so the comparison with want covers both fields
    // and their order.
    for (const auto& f : v->get("findings")->items()) got.push_back(f.get("path")->str() + " | " + f.get("reason")->str());
    EXPECT_EQ(got, want) << name;
    int64_t m = 0, disk = 0;
    EXPECT_TRUE(v->get("manifest_files")->toInt64(&m) && v->get("disk_files")->toInt64(&disk));
    // All seven listed entries count, gone.txt among them; the library and its nested extra.txt do
    // not.
    EXPECT_EQ(m, 7) << name;
    EXPECT_EQ(disk, 7) << name;  // five files, the link and the folder it could not list
    EXPECT_EQ(v->get("format")->str(), "ravo-sbom");
    EXPECT_EQ(v->get("target")->str(), p.dir);
    // Saved beside app and not inside it, or the next pass would report it as an extra file. jq
    // then confirms with a second parser that the output is valid JSON.
    const std::string saved = p.d.write("out.json", r.out);
    EXPECT_EQ(std::system(("jq -e . " + saved + " >/dev/null").c_str()), 0);
  }
  ::chmod((p.dir + "/locked").c_str(), 0755);
}

TEST(Sbom, ScreenAndCleanRun) {
  TempDir d;
  d.write("app/bin/tool", "tool");
  // The manifest lies outside the checked folder here, and its single entry matches the single
  // file there.
  const std::string manifest = d.write(
      "m.json", R"({"bomFormat":"CycloneDX","components":[{"type":"file","name":"./bin/tool","hashes":[{"alg":"SHA-256","content":")" +
                    sha("tool") + "\"}]}]}");
  auto r = ravo({"sbom", "--manifest", manifest, "--dir", d.path() + "/app"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(has(r.out, "1 file in the manifest, 1 on disk\n")) << r.out;
  EXPECT_TRUE(has(r.out, "OK  every file matches the manifest.\n\n")) << r.out;
  r = ravo({"sbom", "--manifest", manifest, "--dir", d.path() + "/app", "--json"});
  // With nothing to report the list is written as null, not as an empty array, so readers of the
  // JSON must accept both types.
  EXPECT_TRUE(has(r.out, "\"findings\": null")) << r.out;
  EXPECT_TRUE(has(r.out, "\"verdict\": \"OK\"")) << r.out;

  // The manifest stays as it was, so the unlisted file alone moves the exit code from 0 to 1.
  d.write("app/new", "x");
  r = ravo({"sbom", "--manifest", manifest, "--dir", d.path() + "/app"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(has(r.out, "HEADS UP  1 file do not match the manifest.\n")) << r.out;
  EXPECT_TRUE(has(r.out, "new\n           on disk, not in the manifest\n")) << r.out;
}

// Failures that prevent a verdict exit with 2, which keeps them apart from the 1 of a folder that
// differs from its manifest.
TEST(Sbom, CommandFailures) {
  TempDir d;
  // Without components or files this is still a valid manifest with no entries, so the cases using
  // it get past parsing and fail at a later step.
  const std::string good = d.write("m.json", R"({"bomFormat":"CycloneDX"})");
  const std::string bad = d.write("bad.json", R"({"bomFormat":"cyclonedx"})");
  d.write("app/f", "f");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Together the cases stop at successive steps: missing flags, reading the manifest, finding the
  // folder and walking it. A budget of one nanosecond is spent before the walk can finish, and no
  // partial result is given.
  const std::vector<Case> cases = {
      {{"sbom", "--dir", d.path()}, "ravo: sbom needs --manifest and --dir\n"},
      {{"sbom", "--manifest", good}, "ravo: sbom needs --manifest and --dir\n"},
      {{"sbom", "--manifest", bad, "--dir", d.path() + "/app"}, "ravo: this is not an SPDX or CycloneDX manifest\n"},
      {{"sbom", "--manifest", d.path() + "/none.json", "--dir", d.path() + "/app"},
       "ravo: open " + d.path() + "/none.json: no such file or directory\n"},
      {{"sbom", "--manifest", good, "--dir", d.path() + "/nowhere"},
       "ravo: stat " + d.path() + "/nowhere: no such file or directory\n"},
      {{"--budget", "1ns", "sbom", "--manifest", good, "--dir", d.path() + "/app"},
       "ravo: the walk ran out of time before reading everything; this run gives no verdict\n"},
  };
  for (const auto& c : cases) {
    auto r = ravo(c.args);
    EXPECT_EQ(r.code, 2) << c.args.back();
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Sbom, ReadsWhatNpmWrites) {
  if (::access("/usr/bin/npm", X_OK) != 0) GTEST_SKIP() << "npm is not installed";
  TempDir d;
  // The dependency is a local folder, so npm can install it offline without a registry.
  d.write("app/package.json", R"({"name":"app","version":"1.0.0","dependencies":{"dep":"file:./dep"}})");
  d.write("app/dep/package.json", R"({"name":"dep","version":"2.0.0"})");
  // HOME points into the temporary folder, which keeps the user's own npm settings and cache out
  // of the test.
  const std::string npm = "cd " + d.path() + "/app && HOME=" + d.path() +
                          " npm install --offline --no-audit --no-fund --ignore-scripts >/dev/null 2>&1";
  if (std::system(npm.c_str()) != 0) GTEST_SKIP() << "npm could not lay out the project offline";
  for (const std::string form : {"cyclonedx", "spdx"}) {
    // Written outside app, so the manifest itself does not appear among the files on disk.
    const std::string out = d.path() + "/" + form + ".json";
    const std::string cmd = "cd " + d.path() + "/app && HOME=" + d.path() + " npm sbom --sbom-format " + form +
                            " >" + out + " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << form;
    auto r = ravo({"sbom", "--manifest", out, "--dir", d.path() + "/app", "--json"});
    // Packages only: no file is named, so every file on disk is reported.
    EXPECT_EQ(r.code, 1) << form << ": " << r.err;
    EXPECT_TRUE(has(r.out, "\"manifest_files\": 0")) << r.out;
    EXPECT_TRUE(has(r.out, "\"path\": \"package.json\"")) << r.out;
  }
}

}  // namespace
}  // namespace ravo::cmd::packages
