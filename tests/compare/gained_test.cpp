/*
 * Checks how a file's list of powers is compared with its earlier version and turned into
 * findings. GainedCaps pairs watched files by path across two inventories, takes what is new,
 * drops what means little for that kind of file, and gives each finding its powers and a reason.
 * Some list items are tokens that carry a value, such as a toolchain pin or a trust anchor; they
 * are split and resolved into a plain power, and the helpers for that are tested directly too. The
 * last test removes gains that another inventory already accounts for.
 */
#include "compare/gained.h"

#include <optional>

#include <gtest/gtest.h>

namespace ravo::compare {

using namespace ravo::inv;

namespace {

using Caps = std::vector<std::string>;

// The default hash is the same for both versions of a file, so a finding here comes from the lists
// of powers and not from changed content. Text is on, so a test about binaries has to switch it
// off.
Entry entry(std::string path, Caps caps, std::string sha = "h") {
  Entry e;
  e.Path = std::move(path);
  e.Caps = std::move(caps);
  e.SHA256 = std::move(sha);
  e.Text = true;
  return e;
}

Inventory inv(std::vector<Entry> entries) {
  Inventory i;
  i.Entries = std::move(entries);
  return i;
}

// The pattern matches every path, so a case that yields no finding was dropped for its powers. The
// object is static, which keeps the returned reference valid.
const Watch& everything() {
  static const Watch w = NewWatch({"**"});
  return w;
}

// Each row is one file before and now. A missing before means a new path, while Caps{} means a
// known file without powers; the reason then begins with "new file, carries" or "gained". Tokens
// are compared by value: a pin going from 1022 to 1021 is a downgrade, from 1021 to 1022 nothing.
// Powers made from tokens may come last: with the pin between fetch and exec, the result is fetch,
// exec, toolchain-downgrade. Prose needs more than exec alone, such as an earlier fetch or a
// louder power beside it.
TEST(Gained, Findings) {
  struct Case {
    const char* name;
    const char* path;
    std::optional<Caps> before;  // nothing: the path is new
    Caps now;
    Caps want;  // empty: no finding
    const char* reason;
    bool sections = false;
  } cases[] = {
      {"fetch on code", "src/net.py", Caps{"exec"}, {"exec", "fetch"}, {"fetch"}, "gained fetch"},
      {"build script exec", "Makefile", Caps{"url"}, {"url", "exec"}, {}, ""},
      {"build script exec and fetch", "Makefile", Caps{"url"}, {"url", "exec", "fetch"}, {"exec", "fetch"},
       "gained exec, fetch"},
      {"only url", "src/a.py", Caps{"exec"}, {"exec", "url"}, {}, ""},
      {"raised pin", "go.mod", Caps{"toolchain-pin:go.mod/1021"}, {"toolchain-pin:go.mod/1022"}, {}, ""},
      {"lowered pin", "go.mod", Caps{"toolchain-pin:go.mod/1022"}, {"toolchain-pin:go.mod/1021"},
       {"toolchain-downgrade"}, "gained toolchain-downgrade"},
      {"resolved powers last", "go.mod", Caps{"toolchain-pin:go.mod/2"},
       {"fetch", "toolchain-pin:go.mod/1", "exec"}, {"fetch", "exec", "toolchain-downgrade"},
       "gained fetch, exec, toolchain-downgrade"},
      {"new pin file", "go.mod", std::nullopt, {"toolchain-pin:go.mod/1021", "fetch"}, {"fetch"},
       "new file, carries fetch"},
      {"new pin file, nothing else", "go.mod", std::nullopt, {"toolchain-pin:go.mod/1021"}, {}, ""},
      {"anchors changed", "src/tls.py", Caps{"trust-anchor:pem/a=1111", "trust-anchor:pin=2222"},
       {"trust-anchor:pem/a=3333", "trust-anchor:pin=4444"}, {"trust-changed"}, "gained trust-changed"},
      {"new anchor kind", "src/tls.py", Caps{"trust-anchor:pem/a=1"},
       {"trust-anchor:pem/a=1", "trust-anchor:pem/b=2"}, {}, ""},
      {"anchors of a new file", "src/tls.py", std::nullopt, {"trust-anchor:pem/a=1"}, {}, ""},
      {"prose gained exec", "README.md", Caps{"url"}, {"url", "exec"}, {}, ""},
      {"prose gained exec, decodes", "README.md", Caps{"decode-run"}, {"decode-run", "exec"}, {"exec"},
       "gained exec"},
      {"prose gained exec, reaches out", "README.md", Caps{"fetch"}, {"fetch", "exec"}, {"exec"}, "gained exec"},
      {"prose gained a loud power", "README.md", Caps{}, {"exec", "secrets"}, {"exec", "secrets"},
       "gained exec, secrets"},
      {"docs gained fetch", "docs/guide.md", Caps{}, {"fetch"}, {}, ""},
      {"code gained exec", "src/run.py", Caps{}, {"exec"}, {"exec"}, "gained exec"},
      {"entry point gained run-script", "Dockerfile", Caps{}, {"run-script"}, {"run-script"},
       "gained run-script"},
      {"compiled code", "docs/lib.so", Caps{}, {"permission"}, {"permission"}, "gained permission", true},
      {"new file keeps url", "src/tool.js", std::nullopt, {"url", "fetch"}, {"url", "fetch"},
       "new file, carries url, fetch"},
      {"nothing new", "src/a.py", Caps{"exec", "fetch"}, {"fetch", "exec"}, {}, ""},
      // git's hooks taken from another folder: set, changed, kept, dropped.
      {"hooks path set", ".git/config", Caps{}, {"hijack-loader", "hooks-path:/elsewhere"}, {"hijack-loader"},
       "gained hijack-loader"},
      {"hooks path changed", ".git/config", Caps{"hijack-loader", "hooks-path:/srv/hooks"},
       {"hijack-loader", "hooks-path:/elsewhere"}, {"hijack-loader"}, "gained hijack-loader"},
      {"hooks path changed beside a new power", ".git/config", Caps{"hijack-loader", "hooks-path:/a"},
       {"fetch", "hijack-loader", "hooks-path:/b"}, {"fetch", "hijack-loader"}, "gained fetch, hijack-loader"},
      {"hooks path kept", ".git/config", Caps{"hijack-loader", "hooks-path:/srv/hooks"},
       {"hijack-loader", "hooks-path:/srv/hooks"}, {}, ""},
      {"hooks path dropped", ".git/config", Caps{"hijack-loader", "hooks-path:/srv/hooks"}, {}, {}, ""},
      {"new config with a hooks path", "sub/.git/config", std::nullopt, {"hijack-loader", "hooks-path:/x"},
       {"hijack-loader"}, "new file, carries hijack-loader"},
      // A file included now may set it.
      {"include added beside a hooks path", ".git/config", Caps{"hijack-loader", "hooks-path:/a"},
       {"git-include:/tmp/x.cfg", "hijack-loader", "hooks-path:/a"}, {"hijack-loader"}, "gained hijack-loader"},
      {"include kept", ".git/config", Caps{"git-include:../shared", "hijack-loader"},
       {"git-include:../shared", "hijack-loader"}, {}, ""},
  };
  for (const auto& c : cases) {
    Entry now = entry(c.path, c.now);
    // One section is enough to make the file compiled code, so docs/lib.so isn't judged as prose
    // in spite of its folder.
    if (c.sections) now.Sections.mut().push_back(Section{".text", "s", 1});
    // The file named other is in both inventories without powers. It never gives a finding, and a
    // new path is thus new beside a file already known.
    Inventory prev = c.before ? inv({entry(c.path, *c.before), entry("other", {})}) : inv({entry("other", {})});
    auto got = GainedCaps(everything(), inv({now, entry("other", {})}), prev);
    // An empty want stands for no finding at all, so the checks on got[0] must be skipped.
    if (c.want.empty()) {
      EXPECT_TRUE(got.empty()) << c.name << ": " << (got.empty() ? "" : got[0].Reason);
      continue;
    }
    // Exactly one finding is required before got[0] is read; a failure here ends the whole table,
    // not just the row.
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].Gained, c.want) << c.name;
    EXPECT_EQ(got[0].Reason, c.reason) << c.name;
    EXPECT_EQ(got[0].New, !c.before) << c.name;
    EXPECT_EQ(got[0].Entry.Path, c.path) << c.name;
  }
}

// The watch decides which files are looked at, and findings come sorted by path whatever the order
// of the inventory.
TEST(Gained, WatchContainersAndOrder) {
  Entry box = entry("app.zip", {"exec"});
  box.Container = true;
  // The entries are out of order on purpose, and README.md matches neither of the two patterns
  // used below.
  auto cur = inv({entry("z.py", {"exec"}), box, entry("a.py", {"exec"}), entry("README.md", {"exec"})});
  // The container's own powers are a file's (its bytes outside its members).
  auto got = GainedCaps(NewWatch({"*.py", "*.zip"}), cur, Inventory{});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Entry.Path, "a.py");
  EXPECT_EQ(got[1].Entry.Path, "app.zip");
  EXPECT_EQ(got[2].Entry.Path, "z.py");
}

TEST(Gained, PathKeysAcrossVersions) {
  // pkg-1.1/bin/x meets pkg-1.0/bin/x, so only the new power counts.
  auto prev = inv({entry("pkg-1.0/bin/x", {"exec"})});
  // Unpaired, this path would be new and report exec as well. Paired with pkg-1.0/bin/x, it leaves
  // only fetch.
  auto cur = inv({entry("pkg-1.1/bin/x", {"exec", "fetch"})});
  auto got = GainedCaps(everything(), cur, prev);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].New);
  EXPECT_EQ(got[0].Gained, Caps{"fetch"});
}

// The resolvers take the gained items first and the earlier list second, remove the tokens, keep
// plain powers in order and add at most one resolved power at the end.
TEST(Gained, ResolveTokens) {
  // Pin 5 is below the earlier 7 of the same name, hence the downgrade. The pin named other
  // doesn't take part, and go.mod/x has no number and is passed over.
  EXPECT_EQ(resolveToolchainPins({"a", "toolchain-pin:go.mod/5", "b"},
                                 {"toolchain-pin:go.mod/7", "toolchain-pin:other/9", "toolchain-pin:go.mod/x"}),
            (Caps{"a", "b", "toolchain-downgrade"}));
  // A pin without a version can't be compared; it vanishes without a result.
  EXPECT_EQ(resolveToolchainPins({"toolchain-pin:go.mod"}, {"toolchain-pin:go.mod/1"}), Caps{});
  // Both anchors changed their value, yet trust-changed is added once.
  EXPECT_EQ(resolveTrustAnchors({"trust-anchor:k=1", "x", "trust-anchor:j=2"},
                                {"trust-anchor:k=0", "trust-anchor:j=0"}, false),
            (Caps{"x", "trust-changed"}));
  // The same kind of change as above, but with the last argument true it gives nothing.
  EXPECT_EQ(resolveTrustAnchors({"trust-anchor:k=1"}, {"trust-anchor:k=0"}, true), Caps{});
  // Value 1 was already among the earlier values of k, so the other value 0 doesn't make it a
  // change.
  EXPECT_EQ(resolveTrustAnchors({"trust-anchor:k=1"}, {"trust-anchor:k=0", "trust-anchor:k=1"}, false), Caps{});
  // An anchor without "=" has no value to compare and is dropped.
  EXPECT_EQ(resolveTrustAnchors({"trust-anchor:bad"}, {"trust-anchor:bad"}, false), Caps{});
  // Two hook paths add a single hijack-loader, and the next check shows that one already in the
  // list isn't repeated.
  EXPECT_EQ(resolveHooksPaths({"hooks-path:/a", "x", "hooks-path:/b"}, false), (Caps{"x", "hijack-loader"}));
  EXPECT_EQ(resolveHooksPaths({"hijack-loader", "hooks-path:/a"}, false), Caps{"hijack-loader"});
  // With the flag true the token is still removed, but no power takes its place.
  EXPECT_EQ(resolveHooksPaths({"x", "hooks-path:/a"}, true), Caps{"x"});
}

// A pin is split at its last slash, so a/b/-3 gives the name a/b and the version -3. The version
// must be a whole signed 64-bit number: a plus sign is accepted, while an empty text, 1.2 or
// twenty nines give no value.
TEST(Gained, SplitTokens) {
  struct Case {
    const char* in;
    bool ok;
    const char* name;
    int64_t version;
  } cases[] = {
      {"toolchain-pin:go.mod/1022", true, "go.mod", 1022},
      {"toolchain-pin:a/b/-3", true, "a/b", -3},
      {"toolchain-pin:x/+4", true, "x", 4},
      {"toolchain-pin:x/", false, "", 0},
      {"toolchain-pin:x/1.2", false, "", 0},
      {"toolchain-pin:x/99999999999999999999", false, "", 0},
      {"toolchain-pin:x", false, "", 0},
      {"trust-anchor:x/1", false, "", 0},
  };
  for (const auto& c : cases) {
    auto got = splitPin(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    // Rejected tokens have no pair to look into, so name and version are checked only where a
    // value came back.
    if (got) {
      EXPECT_EQ(got->first, c.name);
      EXPECT_EQ(got->second, c.version);
    }
  }
  // Anchors are split at the last "=", which lets the name hold one itself: const/K=V=1 is
  // const/K=V with the value 1.
  auto a = splitAnchor("trust-anchor:const/K=V=1");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->first, "const/K=V");
  EXPECT_EQ(a->second, "1");
  EXPECT_FALSE(splitAnchor("trust-anchor:novalue"));
}

// CanAct holds for code that is compiled, for content that can't be read as text, and for certain
// powers; url, exec and decode-run are not among those.
TEST(Gained, CanAct) {
  Entry text = entry("a.txt", {"url", "exec"});
  Entry binary = entry("a.out", {});
  // Bytes that aren't text count even without a single power, as long as there are some: the copy
  // below with size 0 doesn't.
  binary.Text = false;
  binary.Size = 10;
  Entry emptyBinary = binary;
  emptyBinary.Size = 0;
  // The helper marked this entry as text and it has no powers, so the Sealed reason alone decides.
  // The compiled entry tests its sections in the same way.
  Entry sealed = entry("x.7z", {});
  sealed.Sealed = "a format this build cannot open";
  Entry compiled = entry("lib.so", {});
  compiled.Sections.mut().push_back(Section{".text", "s", 1});
  EXPECT_FALSE(CanAct(text));
  EXPECT_TRUE(CanAct(binary));
  EXPECT_FALSE(CanAct(emptyBinary));
  EXPECT_TRUE(CanAct(sealed));
  EXPECT_TRUE(CanAct(compiled));
  EXPECT_TRUE(CanAct(entry("a.sh", {"persistence"})));
  EXPECT_TRUE(CanAct(entry("a.sh", {"websocket"})));
  EXPECT_FALSE(CanAct(entry("a.sh", {"exec", "decode-run"})));
}

TEST(Gained, Explained) {
  auto prev = inv({entry("app/src/a.py", {}), entry("app/src/b.py", {}), entry("app/src/c.py", {}),
                   entry("app/go.mod", {"toolchain-pin:go.mod/2"})});
  auto cur = inv({entry("app/src/a.py", {"exec", "fetch"}, "ha"), entry("app/src/b.py", {"exec"}, "hb"),
                  entry("app/src/c.py", {"exec", "fetch"}, "hc"),
                  entry("app/go.mod", {"toolchain-pin:go.mod/1"}, "hg")});
  // Each side loses its own key root: app/src/a.py and up-1.0/src/a.py meet.
  auto cause = inv({entry("up-1.0/src/a.py", {"fetch", "exec"}, "x"), entry("up-1.0/src/c.py", {"fetch"}, "y"),
                    entry("up-1.0/go.mod", {"toolchain-pin:go.mod/1"}, "z"), entry("up-1.0/other", {}, "hb")});
  // For a.py the cause carries both gained powers, so the finding goes away. For c.py it carries
  // only fetch, so exec is left. For b.py no path matches, but up-1.0/other has the same hash
  // "hb", and equal content explains it even with no powers listed.
  auto got = GainedCapsExplained(everything(), cur, prev, std::vector<Inventory>{cause});
  ASSERT_EQ(got.size(), 2u);
  // The cause holds the very same lowered pin, from 2 to 1 against prev, and the finding still
  // stays.
  EXPECT_EQ(got[0].Entry.Path, "app/go.mod");  // resolved powers are never explained
  EXPECT_EQ(got[0].Gained, Caps{"toolchain-downgrade"});
  EXPECT_EQ(got[1].Entry.Path, "app/src/c.py");
  EXPECT_EQ(got[1].Gained, Caps{"exec"});
  // With no causes nothing is taken away: a.py, b.py, c.py and go.mod each give a finding. This
  // call passes pointers to inventories where the one above passed the inventories themselves.
  EXPECT_EQ(GainedCapsExplained(everything(), cur, prev, std::vector<const Inventory*>{}).size(), 4u);
}

}  // namespace
}  // namespace ravo::compare
