/*
 * Checks how an image configuration is written out as text and how two such texts are compared.
 * One `ImageConfig` gives two texts, settings and environment, with a key word and its value on
 * each line. `settingLines` takes an older and a newer text and returns one sentence for each key
 * whose value differs. `ImageSettingChanges` does this for whole inventories, pairing entries by
 * archive and path and reading the texts from their notes.
 */
#include "compare/imagechanges.h"
#include "containers/imagesettings.h"

#include <gtest/gtest.h>

namespace ravo::containers {

using namespace ravo::inv;
using namespace ravo::compare;

namespace {

// User and WorkingDir stay unset, so the settings text of this base reads "as root" and has an "in
// " line with no value.
ImageConfig baseConfig() {
  ImageConfig c;
  c.Entrypoint = {"/bin/sh", "-c"};
  c.Cmd = {"serve"};
  c.OS = "linux";
  c.Architecture = "amd64";
  return c;
}

TEST(ImageSettings, TextsHaveTheirFixedShape) {
  ImageConfig c = baseConfig();
  c.Env = {"PATH=/bin", "A=1"};
  c.ExposedPorts = {"80/tcp", "443/tcp"};
  c.Volumes = {"/data"};
  EXPECT_EQ(settingsText(c), "runs /bin/sh -c\nthen serve\nas root\nin \non linux amd64\n");
  // Lines are sorted within each kind, whatever order the configuration gives. Ports sort as text,
  // so 443/tcp comes before 80/tcp.
  EXPECT_EQ(environmentText(c), "env A=1\nenv PATH=/bin\nport 443/tcp\nport 80/tcp\nvolume /data\n");
  EXPECT_EQ(environmentText(ImageConfig{}), "");
}

TEST(ImageSettings, ChangeLinesBetweenTwoConfigurations) {
  struct Row {
    const char* name;
    // Plain function pointers suffice because none of the lambdas in the table captures anything.
    void (*before)(ImageConfig&);
    void (*after)(ImageConfig&);
    bool env;  // compare the environment texts instead of the settings texts
    std::vector<std::string> want;
  };
  const Row rows[] = {
      {"entry point", [](ImageConfig&) {}, [](ImageConfig& c) { c.Entrypoint = {"/entry.sh"}; }, false,
       {"what it runs on start-up changed from /bin/sh -c to /entry.sh"}},
      {"empty user is root", [](ImageConfig& c) { c.User = ""; }, [](ImageConfig& c) { c.User = "root"; },
       false, {}},
      {"working folder set", [](ImageConfig&) {}, [](ImageConfig& c) { c.WorkingDir = "/app"; }, false,
       {"the folder it starts in changed from nothing to /app"}},
      {"env values share one key", [](ImageConfig& c) { c.Env = {"A=1"}; },
       [](ImageConfig& c) { c.Env = {"A=1", "B=2"}; }, true,
       {"an environment value changed from A=1 to A=1, B=2"}},
      {"first env beside a port", [](ImageConfig& c) { c.ExposedPorts = {"80/tcp"}; },
       [](ImageConfig& c) {
         // `after` starts from a fresh base, not from the result of `before`, so the port has to
         // be set again. Without it the row would also report a removed port.
         c.ExposedPorts = {"80/tcp"};
         c.Env = {"PATH=/bin"};
       },
       true, {"an environment value is now PATH=/bin, and there was none before"}},
      {"last folder removed",
       [](ImageConfig& c) {
         c.Env = {"A=1"};
         c.Volumes = {"/data"};
       },
       [](ImageConfig& c) { c.Env = {"A=1"}; }, true, {"a folder it asks for was /data, and there is none now"}},
      {"several keys in order",
       [](ImageConfig& c) { c.User = "app"; },
       [](ImageConfig& c) {
         // Sentences are expected in the order of the settings text, where the "then" line
         // precedes the "as" line.
         c.Cmd = {"serve", "--debug"};
         c.User = "";
       },
       false,
       {"the arguments it runs with changed from serve to serve --debug",
        "the account it runs as changed from app to root"}},
  };
  for (const auto& r : rows) {
    ImageConfig a = baseConfig(), b = baseConfig();
    r.before(a);
    r.after(b);
    auto lines = r.env ? settingLines(environmentText(a), environmentText(b))
                       : settingLines(settingsText(a), settingsText(b));
    EXPECT_EQ(lines, r.want) << r.name;
  }
}

TEST(ImageSettings, LinesIgnoreSurroundingWhiteSpaceAndNameUnknownKeys) {
  EXPECT_TRUE(settingLines("runs a\n", "  runs a  \n\n").empty());
  // The first word is the key and the rest its value. A key without a wording of its own appears
  // in the sentence as it stands.
  EXPECT_EQ(settingLines("", "colour blue\n"),
            std::vector<std::string>{"colour is now blue, and there was none before"});
  // A key that vanishes with an empty value equals a missing one.
  EXPECT_TRUE(settingLines("flag\n", "").empty());
  EXPECT_EQ(quoteEmpty(" \t"), "nothing");
}

Entry member(const std::string& archive, const std::string& path, const std::string& note) {
  Entry e;
  e.Archive = archive;
  e.Path = path;
  e.Note = note;
  e.SHA256 = note;  // any text that differs with the note
  return e;
}

TEST(ImageSettings, ChangesKeepTwoImagesApart) {
  ImageConfig a = baseConfig(), b = baseConfig(), a2 = baseConfig();
  b.User = "web";
  a2.Entrypoint = {"/evil"};
  Inventory prev, cur;
  prev.Entries = {member("images.tar :: app", "(image)/settings", settingsText(a)),
                  member("images.tar :: web", "(image)/settings", settingsText(b))};
  // The first image changes, the second stays; a third is new.
  cur.Entries = {member("images.tar :: app", "(image)/settings", settingsText(a2)),
                 member("images.tar :: web", "(image)/settings", settingsText(b)),
                 member("images.tar :: new", "(image)/settings", settingsText(a2))};
  // The newer inventory goes first here, the reverse of `settingLines`, which takes the older text
  // first.
  auto got = ImageSettingChanges(cur, prev);
  // Only "app" is in both inventories with a different note. "web" is unchanged, and "new" has no
  // earlier entry to compare with.
  ASSERT_EQ(got.size(), 1u);
  auto it = got.find(FileKey{"images.tar :: app", "(image)/settings"});
  // Must stop the test on failure, since the next line dereferences the iterator.
  ASSERT_NE(it, got.end());
  EXPECT_EQ(it->second, std::vector<std::string>{"what it runs on start-up changed from /bin/sh -c to /evil"});
}

// The two entries share a key and differ in hash and note, yet nothing is reported. Compared as
// plain texts, they would give a sentence saying that A=1 is gone.
TEST(ImageSettings, EmptyNotesTakeNoPart) {
  Inventory prev, cur;
  prev.Entries = {member("i.tar", "(image)/environment", "env A=1\n")};
  cur.Entries = {member("i.tar", "(image)/environment", "")};
  EXPECT_TRUE(ImageSettingChanges(cur, prev).empty());
}

}  // namespace
}  // namespace ravo::containers
