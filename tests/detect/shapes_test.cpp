// Power combinations: which entries show which shape, entry points and the
// settings member of an image, prose and declarations, and the order of
// ShapesIn.
#include "detect/shapes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ravo::detect {

using namespace ravo::inv;

namespace {

Entry entry(const std::string& path, std::vector<std::string> caps, const std::string& archive = "") {
  Entry e;
  e.Path = path;
  e.Caps = std::move(caps);
  e.Archive = archive;
  return e;
}

std::vector<std::string> names(const std::vector<Shape>& shapes) {
  std::vector<std::string> out;
  for (const auto& s : shapes) out.push_back(s.Name);
  return out;
}

const std::string kInstall = "runs at install time and reaches out";
const std::string kCreds = "reads credentials and reaches out";

TEST(Shapes, Of) {
  struct Case {
    Entry e;
    std::vector<std::string> want;
  } cases[] = {
      {entry("package.json", {"fetch"}), {kInstall}},
      {entry("src/util.js", {"fetch"}), {}},
      {entry("src/util.js", {"fetch", "secrets"}), {kCreds}},
      {entry("src/util.js", {"network-shell", "secrets"}), {kCreds}},
      {entry("package.json", {"blockchain-c2"}), {kInstall}},
      {entry("postinstall.js", {"fetch", "secrets"}), {kInstall, kCreds}},
      {entry("README.md", {"fetch", "secrets"}), {}},
      {entry("types/index.d.ts", {"fetch", "secrets"}), {}},
      {entry("include/api.h", {"fetch", "secrets"}), {}},
      {entry("stubs/x.PYI", {"fetch", "secrets"}), {}},
      {entry("(image)/settings", {"fetch"}), {kInstall}},
      {entry("(image)/environment", {"fetch"}), {}},
      {entry("package.json", {}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(ShapesOf(c.e)), c.want) << c.e.Path;
  EXPECT_EQ(shapeTable()[0].InHonest, "no file in 6,294");
  EXPECT_EQ(shapeTable()[1].InAttacks, "22 of the 109");
}

TEST(Shapes, In) {
  EXPECT_TRUE(ShapesIn(nullptr).empty());
  Inventory inv;
  inv.Entries = {entry("z/util.js", {"fetch", "secrets"}), entry("postinstall.js", {"fetch", "secrets"}),
                 entry("a/util.js", {"secrets", "fetch"}), entry("lib/x.js", {"secrets"}),
                 entry("setup.py", {"fetch"}, "b.tgz"), entry("setup.py", {"fetch"}, "a.tgz")};
  auto found = ShapesIn(&inv);
  std::vector<std::string> got;
  for (const auto& f : found) got.push_back(f.Entry.Archive + ":" + f.Entry.Path + ":" + f.Shape.Name);
  EXPECT_EQ(got, (std::vector<std::string>{":postinstall.js:" + kInstall, "b.tgz:setup.py:" + kInstall,
                                           "a.tgz:setup.py:" + kInstall, ":a/util.js:" + kCreds,
                                           ":z/util.js:" + kCreds}));
}

}  // namespace
}  // namespace ravo::detect
