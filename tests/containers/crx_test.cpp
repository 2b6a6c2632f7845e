// Browser extension packages: Cr24 version 2 and 3 headers written before a
// zip made by the zip tool, a plain zip under the name, a header that points
// elsewhere, and the member limit. Oracle: unzip.
#include <fmt/format.h>

#include "containers/crx.h"
#include "opener_fixture.h"

namespace ravo::containers {

using namespace ravo::inv;

namespace {

using namespace testfx;

// The two lengths sit at offsets 8 and 12, so the zip begins at 16 plus both sizes: a 294-byte key
// and a 256-byte signature put it at offset 566.
std::string crx2(const std::string& zip, const std::string& key, const std::string& sig) {
  return "Cr24" + le32(2) + le32(static_cast<uint32_t>(key.size())) + le32(static_cast<uint32_t>(sig.size())) + key +
         sig + zip;
}
// The length field takes claimed and never looks at header.size(), so a case can lie about it. The
// zip really starts at 12 + header.size(), whatever the field says.
std::string crx3(const std::string& zip, const std::string& header, uint32_t claimed) {
  return "Cr24" + le32(3) + le32(claimed) + header + zip;
}

// name -> content of every file of the zip, as unzip lists and prints them.
std::map<std::string, std::string> unzipContents(const TempDir& dir, const std::string& zip) {
  std::map<std::string, std::string> out;
  for (const auto& n : lines(sh(dir.path(), "zipinfo -1 " + zip))) {
    // Folder entries end in a slash and have no content to compare, so they stay out of the map.
    if (n.back() == '/') continue;
    // The name goes to the shell in single quotes and unzip reads it as a pattern, so this works
    // only for names without quotes or wildcard characters, as the fixture's three are.
    out[n] = sh(dir.path(), "unzip -p " + zip + " '" + n + "'");
  }
  return out;
}

class Crx : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have("zip") || !have("unzip")) GTEST_SKIP() << "zip or unzip missing";
    dir.write("ext/manifest.json", R"({"name":"x","permissions":["tabs"]})");
    // The long run of one letter makes zip deflate this member instead of storing it. Faults
    // depends on that, since it damages a byte of the deflate data.
    dir.write("ext/js/background.js", "fetch('https://example.invalid/');\n" + std::string(5000, 'a'));
    dir.write("ext/icon.bin", std::string(300, '\x01'));
    // With -r the js folder gets an entry of its own, which the listing must leave out. With -X no
    // extra fields are written, which Faults needs to work out where the member's data starts.
    sh(dir.path(), "cd ext && zip -qrX ../ext.zip manifest.json js icon.bin");
    zip = dir.read("ext.zip");
    want = unzipContents(dir, "ext.zip");
  }
  // Each call rewrites the same x.crx, so the tests finish reading one listing before they open
  // the next.
  Result<Listing> open(const std::string& bytes) {
    dir.write("x.crx", bytes);
    return crxOpen(openShared(dir.path("x.crx")));
  }
  TempDir dir;
  std::string zip;
  std::map<std::string, std::string> want;
};

TEST_F(Crx, HeadersBeforeTheZip) {
  // Guards the oracle: if the shell commands produced nothing, an empty map would match an empty
  // listing and the cases below would prove little.
  ASSERT_EQ(want.size(), 3u);
  struct Case {
    const char* what;
    // Each case hides the same zip behind other leading bytes. Where the field claims 10 for a
    // 1000-byte header, the zip is at 1012, not 22. The replace call overwrites both version 2
    // lengths at offsets 8 to 15: added in 32 bits, 16 + 0xFFFFFFFF + 0xFFFFFFFF would wrap to 14,
    // a plausible offset inside the file.
    std::string bytes;
  } cases[] = {
      {"version 2", crx2(zip, std::string(294, 'k'), std::string(256, 's'))},
      {"version 3", crx3(zip, std::string(1000, 'h'), 1000)},
      {"plain zip", zip},
      {"version 3 pointing elsewhere", crx3(zip, std::string(1000, 'h'), 10)},
      {"version 3 pointing past the end", crx3(zip, std::string(40, 'h'), 0xFFFFFFF0u)},
      {"version 2 lengths that overflow 32 bits", crx2(zip, "", "") .replace(8, 8, le32(0xFFFFFFFFu) + le32(0xFFFFFFFFu))},
      {"unknown version", "Cr24" + le32(9) + le32(0) + zip},
      // The zip's first local header straddles the search's window seam.
      {"signature across a window seam", std::string(kCrxScanWindow - 5, 'j') + zip},
  };
  for (const auto& c : cases) {
    auto l = open(c.bytes);
    ASSERT_TRUE(l) << c.what << ": " << l.error().what();
    EXPECT_EQ(contents(l->Members), want) << c.what;
  }
  auto l = open(crx3(zip, std::string(20, 'h'), 20));
  ASSERT_TRUE(l);
  // The map comparison covers only names and bytes, so the size each member announces is checked
  // separately.
  for (const auto& m : l->Members) EXPECT_EQ(m.Size, static_cast<int64_t>(want[m.Name].size())) << m.Name;
}

TEST_F(Crx, MembersReadInAnyOrder) {
  auto l = open(crx3(zip, "hdr", 3));
  ASSERT_TRUE(l);
  ASSERT_EQ(l->Members.size(), 3u);
  // Backwards, and two streams open at once.
  for (size_t i = l->Members.size(); i-- > 0;) EXPECT_EQ(readMember(l->Members[i]), want[l->Members[i].Name]);
  auto a = safeMemberOpen(l->Members[0]);
  auto b = safeMemberOpen(l->Members[1]);
  ASSERT_TRUE(a && b);
  // Larger than the longest member, just over 5,000 bytes, so a single ReadFull takes in a whole
  // member and returns its true length as the count.
  std::string got(8192, '\0');
  // The stream opened second is read first. If the two shared a file position or inflate state,
  // one of them would return the other's bytes.
  auto rb = ReadFull(**b, got.data(), got.size());
  ASSERT_TRUE(rb);
  EXPECT_EQ(got.substr(0, *rb), want[l->Members[1].Name]);
  auto ra = ReadFull(**a, got.data(), got.size());
  ASSERT_TRUE(ra);
  EXPECT_EQ(got.substr(0, *ra), want[l->Members[0].Name]);
}

TEST_F(Crx, Faults) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"no zip at all", "Cr24" + le32(3) + le32(4) + "nothing here", "crx: no zip local file header found"},
      {"empty file", "", "crx: no zip local file header found"},
      {"a local header and no directory", crx3("PK\x03\x04" + std::string(40, '\0'), "", 0), "crx: zip: "},
  };
  for (const auto& c : cases) {
    auto l = open(c.bytes);
    ASSERT_FALSE(l) << c.what;
    // rfind with position 0 can match only at the start, so this tests a prefix. The zip reader's
    // own wording after "crx: zip: " is left free.
    EXPECT_EQ(l.error().what().rfind(c.error, 0), 0u) << c.what << ": " << l.error().what();
  }
  // A member whose data is damaged fails alone.
  std::string bad = zip;
  // The first hit is the name in the local header, because the central directory comes after all
  // the data. Skipping the 16 characters of the name and 10 more bytes lands inside the compressed
  // stream.
  const size_t deflated = bad.find("js/background.js") + 16 + 10;  // no extra fields (zip -X)
  bad[deflated] = static_cast<char>(bad[deflated] ^ 0x55);
  // The directory is untouched, so opening still succeeds and the damage comes out only when the
  // member is read.
  auto l = open(crx2(bad, "k", "s"));
  ASSERT_TRUE(l) << l.error().what();
  auto got = contents(l->Members);
  EXPECT_EQ(got["manifest.json"], want["manifest.json"]);
  EXPECT_EQ(got["js/background.js"].rfind("<error: ", 0), 0u);
}

TEST_F(Crx, MemberLimitCountsFilesNotFolders) {
  // Empty stored entries written directly: local headers, directory, end.
  dir.write("many.py", R"(
import struct, sys
def write(n, path):
    names = [b'folder/'] + [b'f%d' % i for i in range(n)]
    body, central = [], []
    off = 0
    for name in names:
        local = struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, 0, 0, 0, 0, 0, 0, len(name), 0) + name
        central.append(struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, 0, 0, 0, 0, 0, 0, len(name),
                                   0, 0, 0, 0, 0o40755 << 16 if name.endswith(b'/') else 0, off) + name)
        body.append(local)
        off += len(local)
    cd = b''.join(central)
    count = len(names)
    end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, min(count, 0xffff), min(count, 0xffff), len(cd), off, 0)
    if count > 0xffff:
        z64 = struct.pack('<IQHHIIQQQQ', 0x06064b50, 44, 45, 45, 0, 0, count, count, len(cd), off)
        loc = struct.pack('<IIQI', 0x07064b50, 0, off + len(cd), 1)
        end = z64 + loc + struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 0xffff, 0xffff, 0xffffffff, 0xffffffff, 0)
    open(path, 'wb').write(b''.join(body) + cd + end)
write(int(sys.argv[1]), 'at.zip')
write(int(sys.argv[1]) + 1, 'over.zip')
)");
  // Both archives also start with one folder entry, so at.zip holds kCrxMaxMembers + 1 entries and
  // must still open. Past 65,535 entries the script adds the zip64 records, as the classic count
  // field has only 16 bits.
  sh(dir.path(), fmt::format("python3 many.py {}", kCrxMaxMembers));
  auto at = open(crx3(dir.read("at.zip"), "", 0));
  ASSERT_TRUE(at) << at.error().what();
  EXPECT_EQ(at->Members.size(), kCrxMaxMembers);
  EXPECT_EQ(readMember(at->Members.back()), "");
  auto over = open(crx3(dir.read("over.zip"), "", 0));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().what(), "crx: too many members");
}

}  // namespace
}  // namespace ravo::containers
