// Container and scanner faults: each case once gave a wrong record.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "containers/cpio.h"
#include "containers/member.h"
#include "containers/unpack.h"
#include "formats/fixture.h"
#include "formats/stream.h"
#include "walk/walk.h"

namespace ravo::containers {

using namespace ravo::inv;
using namespace ravo::formats;
using namespace ravo::walk;

namespace {

using namespace testfx;

bool holds(const Entry& e, const std::string& cap) {
  return std::find(e.Caps.begin(), e.Caps.end(), cap) != e.Caps.end();
}

// An empty archiveEnd picks entries that lie in no archive; it needs its own branch, since every
// label ends with the empty string. Otherwise the label only has to end with archiveEnd, so
// "notes.zip" also matches a longer label that ends in it. The first match wins, and the pointer
// is into inv, so it must not outlive it.
const Entry* entryAt(const Inventory& inv, const std::string& archiveEnd, const std::string& path) {
  for (const auto& e : inv.Entries) {
    const bool inArchive = archiveEnd.empty() ? e.Archive.empty()
                                              : e.Archive.size() >= archiveEnd.size() &&
                                                    e.Archive.compare(e.Archive.size() - archiveEnd.size(),
                                                                      archiveEnd.size(), archiveEnd) == 0;
    if (inArchive && e.Path == path) return &e;
  }
  return nullptr;
}

// Windows editors open a text with a byte-order mark; it hides nothing.
TEST(ContainerFaults, AByteOrderMarkThatOpensATextIsNotHidden) {
  if (!have("zip")) GTEST_SKIP() << "zip is not installed";
  TempDir d;
  // Joined on at run time because a hex escape takes in every hex digit after it: written as one
  // literal with "all:", the last byte's escape would run on into the "a".
  const std::string bom = "\xEF\xBB\xBF";
  d.write("t/package.json", bom + "{\"name\": \"x\", \"version\": \"1.0.0\"}\n");
  d.write("t/Makefile", bom + "all:\n\techo built\n");
  d.write("z/AGENTS.md", bom + "# Agents\n\nBe kind to the build.\n");
  // AGENTS.md is written outside t, the directory walked, so its entry can only come from inside
  // notes.zip.
  sh(d.path("z"), "zip -q ../t/notes.zip AGENTS.md");
  // Inside the text, the same bytes still count.
  d.write("t/inside.md", "plain" + bom + "text" + bom + "more" + bom + bom + bom + "\n");
  Options o;
  o.Unpack = true;
  auto inv = Walk("s", d.path("t"), o);
  ASSERT_TRUE(inv.ok()) << inv.error().what();
  for (const auto& [archive, path] : std::vector<std::pair<std::string, std::string>>{
           {"", "package.json"}, {"", "Makefile"}, {"notes.zip", "AGENTS.md"}}) {
    const Entry* e = entryAt(*inv, archive, path);
    ASSERT_NE(e, nullptr) << path;
    EXPECT_FALSE(holds(*e, "hidden-text")) << archive << " " << path;
  }
}

TEST(ContainerFaults, AZipLinkMemberRecordsItsTarget) {
  if (!have("zip")) GTEST_SKIP() << "zip is not installed";
  TempDir d;
  ASSERT_EQ(::symlink("/etc/passwd", d.path("link").c_str()), 0);
  // With -y zip stores the link itself; without it the content of the file linked to would be
  // packed.
  sh(d.path(), "zip -q -y a.zip link");
  Inventory inv = withOwnEntry("a.zip");
  ASSERT_TRUE(unpack(inv, d.path("a.zip"), "a.zip").ok());
  const Entry* e = member(inv, "a.zip", "link");
  ASSERT_NE(e, nullptr);
  // A link's content is its target path, so the hash and the size are those of the 11 characters
  // of "/etc/passwd".
  EXPECT_EQ(e->SHA256, Sha256Hex("/etc/passwd"));
  EXPECT_EQ(e->Size, 11);
}

// Zip and pax store names in UTF-8; under the C locale libarchive gave every
// name past ASCII as no name at all, so such members shared an empty path.
TEST(ContainerFaults, MembersNamedInUtf8KeepTheirNames) {
  if (!have("python3")) GTEST_SKIP() << "python3 is not installed";
  TempDir d;
  sh(d.path(), R"(python3 - <<'PY'
import io, tarfile, zipfile
names = ["verm\u00f6gensberater", "\u03b5\u03bb", "\ub2f7\ucef4", "plain"]
with zipfile.ZipFile("u.zip", "w") as z:
    for n in names:
        z.writestr(n, n)
with tarfile.open("u.tar", "w", format=tarfile.PAX_FORMAT) as t:
    for n in names:
        i = tarfile.TarInfo(n)
        i.size = 1
        t.addfile(i, io.BytesIO(b"x"))
PY)");
  // The same names as in the script, in UTF-8 bytes. The escape \xB6 stops by itself before the
  // "g", which is no hex digit.
  const std::vector<std::string> names = {"verm\xC3\xB6gensberater", "\xCE\xB5\xCE\xBB",
                                          "\xEB\x8B\xB7\xEC\xBB\xB4", "plain"};
  for (const std::string container : {"u.zip", "u.tar"}) {
    Inventory inv = withOwnEntry(container);
    ASSERT_TRUE(unpack(inv, d.path(container), container).ok()) << container;
    for (const auto& n : names) EXPECT_NE(member(inv, container, n), nullptr) << container << " " << n;
    EXPECT_EQ(member(inv, container, ""), nullptr) << container;
  }
}

// Turns each pair of hex digits into one byte, zero bytes included: "504b" gives "PK". An odd last
// digit is dropped, and a pair that does not start like a number makes stoi throw.
std::string fromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// A 102-byte zip whose local header declares 0x69007c00 bytes: no member of
// made-up zeros is recorded.
TEST(ContainerFaults, AMemberShortOfItsDeclaredSizeIsDamagedNotPadded) {
  TempDir d;
  d.write("m.zip", fromHex("504b03041400000000000000000000000000000000007c000069020000006d30504b0102140314000000000000"
                           "000000000000000000000000000200000000000000000000a481000000006d30504b05060000000001000100"
                           "30000000200000000000"));
  Inventory inv = withOwnEntry("m.zip");
  ASSERT_TRUE(unpack(inv, d.path("m.zip"), "m.zip").ok());
  for (const auto& e : inv.Entries) {
    // The archive's own entry is not a member, so the checks below do not apply to it.
    if (e.Archive.empty()) continue;
    // The member may be left out or kept, but a kept one has to be far smaller than declared and
    // carry a note.
    EXPECT_LT(e.Size, 1024) << e.Path;
    EXPECT_FALSE(e.Sealed.empty()) << e.Path;
  }
}

TEST(ContainerFaults, ACutCpioSaysTheRestWasNotRead) {
  if (!have("cpio")) GTEST_SKIP() << "cpio is not installed";
  TempDir d;
  // Sizes and letters differ by file: f1 is 100 times "b", f5 is 500 times "f". No content holds a
  // digit, so neither "f3" nor the header magic searched for below can turn up in the data.
  for (int i = 1; i <= 5; ++i) d.write("src/f" + std::to_string(i), std::string(100 * i, 'a' + i));
  sh(d.path(), "cd src && ls | cpio --quiet -o -H newc > ../a.cpio");
  const std::string good = d.read("a.cpio");
  // Cut inside the fourth member's header.
  const size_t fourth = good.find("070701", good.find("f3"));
  ASSERT_NE(fourth, std::string::npos);
  // Keeps 40 of the 110 bytes of a newc header, with the three members before it whole.
  const std::string cut = good.substr(0, fourth + 40);
  Inventory inv = withOwnEntry("a.cpio");
  auto s = ViewStream(cut);
  unpackCpio(inv, *s, "a.cpio");
  EXPECT_EQ(inv.Entries.size(), 4u);  // its own entry and three members
  // The fourth member gets no entry that could carry the note, so it stands on the archive's own
  // entry.
  EXPECT_EQ(ownNote(inv), kStoppedNote);
  // Whole, it says nothing.
  Inventory whole = withOwnEntry("a.cpio");
  auto w = ViewStream(good);
  unpackCpio(whole, *w, "a.cpio");
  // The archive's own entry and five files; the trailer record that closes a cpio archive is not
  // counted as a member.
  EXPECT_EQ(whole.Entries.size(), 6u);
  EXPECT_EQ(ownNote(whole), "");
}

}  // namespace
}  // namespace ravo::containers
