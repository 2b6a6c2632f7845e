// Data files and files that cannot run: the structure tests of pictures,
// fonts, catalogs and PDFs on hand-made edge cases and on files made by the
// real tools (msgfmt, ImageMagick, woff2_compress, png2icns), each also cut
// short and followed by a stray byte; sums that would wrap 32 bits; the
// judgements readsAsData and loadsAsCode; and the quietening of declarations
// and source maps.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <filesystem>
#include <string>
#include <vector>

#include "analysis/analysis.h"
#include "analysis/cannotrun.h"
#include "detect/classify.h"
#include "detect/media.h"
#include "detect/mo.h"
#include "detect/pdf.h"
#include "inv/glob.h"
#include "testutil/tempdir.h"

namespace ravo::detect {

using namespace ravo::inv;
using namespace ravo::analysis;

namespace {

// Appends the low n bytes of v, highest first: be(out, 0x0102, 4) adds 00 00 01 02. The test i-- >
// 0 compares before it decrements, so the unsigned index stops at zero instead of wrapping. Higher
// bytes of v are dropped, and n must not exceed 8, the width of v.
void be(std::string& out, uint64_t v, size_t n) {
  for (size_t i = n; i-- > 0;) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// The same with the lowest byte first. Because v has 64 bits, le(d, 0, 8) in catalog() can shift
// by up to 56.
void le(std::string& out, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Length, type, data and four bytes where the checksum goes, so a chunk is its data plus 12 bytes.
// "CRC!" is no computed sum, and kPNG is still expected to parse: these tests rely on the
// structure being judged, not the checksum.
std::string pngChunk(const std::string& type, const std::string& data) {
  std::string c;
  be(c, data.size(), 4);
  c += type + data + "CRC!";
  return c;
}
// 59 bytes: 8 of signature, 25 of IHDR, 14 of IDAT, 12 of IEND. The edge cases count on this
// layout: cutting at 30 lands inside IHDR, which ends at 33, and dropping the last 12 bytes
// removes exactly IEND.
const std::string kPNG = std::string("\x89PNG\r\n\x1A\n", 8) + pngChunk("IHDR", std::string(13, '\0')) +
                         pngChunk("IDAT", "xx") + pngChunk("IEND", "");

// An icon directory of (size, start) images, each image's bytes filled up to
// the file's length.
std::string icon(const std::vector<std::pair<uint32_t, uint32_t>>& images, size_t length) {
  // The explicit length keeps the NUL bytes; built from the bare literal, the string would end at
  // the first one and be empty.
  std::string d("\x00\x00\x01\x00", 4);
  le(d, images.size(), 2);
  for (auto [size, start] : images) {
    // With these 8 bytes, left zero, an entry takes 16, so the directory ends at 6 + 16 * n: 22
    // for one image, 38 for two.
    d += std::string(8, '\0');
    le(d, size, 4);
    le(d, start, 4);
  }
  // Fills up to length, but would also cut a directory that is longer, so length must be at least
  // 6 + 16 * n.
  d.resize(length, 'i');
  return d;
}

// A font whose tables are (start, length); the file is length bytes.
std::string font(const std::vector<std::pair<uint32_t, uint32_t>>& tables, size_t length) {
  // The header is 12 bytes and a table record 16, so a font of one table has 28 bytes before its
  // data.
  std::string d("\x00\x01\x00\x00", 4);
  be(d, tables.size(), 2);
  d += std::string(6, '\0');
  for (auto [start, len] : tables) {
    // The four zeros fill the checksum field of the record.
    d += "tabl" + std::string(4, '\0');
    be(d, start, 4);
    be(d, len, 4);
  }
  d.resize(length, 'f');
  return d;
}

// A catalog (little-endian) of n strings, the records as given.
std::string catalog(uint32_t n, const std::vector<std::pair<uint32_t, uint32_t>>& records, size_t length) {
  // The header is 28 bytes: magic, revision, count, the starts of the two string tables, then 8
  // zero bytes for an empty hash table. The first table follows at 28 and the second at 28 + 8 *
  // n.
  std::string d("\xDE\x12\x04\x95", 4);
  le(d, 0, 4);
  le(d, n, 4);
  le(d, 28, 4);
  le(d, 28 + 8 * n, 4);
  le(d, 0, 8);
  // Records fill the first table, then the second. With n = 1 the tables end at 44, so {3, 44} and
  // {3, 47} are an original and its translation, ending at 50. The count n isn't tied to the
  // number of records, which lets a case claim 100 strings and give none.
  for (auto [len, off] : records) {
    le(d, len, 4);
    le(d, off, 4);
  }
  d.resize(length, 's');
  return d;
}

TEST(DataFiles, StructureEdgeCases) {
  const std::string gif = "GIF89a" + std::string(10, 'g') + ";";
  // The wrapping rows use sums that look harmless in 32 bits. The icon's 0xFFFFFFF0 + 0x30 becomes
  // 32 and the font's 0xFFFFFFF0 + 0x2C becomes 28, each exactly the file's length; the PNG length
  // 0xFFFFFFF8 plus 12 becomes 4. A check that adds in 32 bits would accept them. For the font
  // padding, the table ends at 100 + 901 = 1,001, so the file may end there or at the next
  // multiple of 4, 1,004, but not at 1,002.
  struct Case {
    const char* name;
    // Filled while the table is built, so every validator has run before the first comparison
    // below.
    bool got;
    bool want;
  } cases[] = {
      {"png", validMedia(kPNG), true},
      {"png with a byte after IEND", validMedia(kPNG + "x"), false},
      {"png cut inside a chunk", validMedia(kPNG.substr(0, 30)), false},
      {"png without IEND", validMedia(kPNG.substr(0, kPNG.size() - 12)), false},
      {"png chunk length wraps 32 bits",
       validMedia(std::string("\x89PNG\r\n\x1A\n", 8) + "\xFF\xFF\xFF\xF8IEND" + std::string(8, 'z')), false},
      {"jpeg", validMedia("\xFF\xD8\xFF\xE0jfif\xFF\xD9"), true},
      {"jpeg then a byte", validMedia("\xFF\xD8\xFF\xE0jfif\xFF\xD9\n"), false},
      {"gif", validMedia(gif), true},
      {"gif then a byte", validMedia(gif + "x"), false},
      {"bmp by its length", validMedia(std::string("BM\x08\x00\x00\x00xx", 8)), true},
      {"bmp length off", validMedia(std::string("BM\x09\x00\x00\x00xx", 8)), false},
      {"icon, a gap between images", validICO(icon({{10, 40}, {10, 60}}, 70)), true},
      {"icon, images overlapping", validICO(icon({{10, 38}, {10, 40}}, 50)), false},
      {"icon, image inside the directory", validICO(icon({{10, 10}}, 22)), false},
      {"icon, stray byte", validICO(icon({{10, 22}}, 33)), false},
      {"icon, start + size wraps 32 bits", validICO(icon({{0x30, 0xFFFFFFF0u}}, 32)), false},
      {"icon of no images", validICO(icon({}, 6)), false},
      {"icns", validMedia(std::string("icns\x00\x00\x00\x0Cxxxx", 12)), true},
      {"icns, stray byte", validMedia(std::string("icns\x00\x00\x00\x0Cxxxxy", 13)), false},
      {"webp", validMedia(std::string("RIFF\x04\x00\x00\x00WEBP", 12)), true},
      {"woff2", validMedia(std::string("wOF2\x00\x01\x00\x00\x00\x00\x00\x0C", 12)), true},
      {"font ending at 1,001", validSfnt(font({{100, 901}}, 1001)), true},
      {"font padded to 1,004", validSfnt(font({{100, 901}}, 1004)), true},
      {"font of 1,002", validSfnt(font({{100, 901}}, 1002)), false},
      {"font table past the end", validSfnt(font({{100, 1000}}, 1004)), false},
      {"font table wraps 32 bits", validSfnt(font({{0xFFFFFFF0u, 0x2C}}, 28)), false},
      {"gif named png is a valid picture", readsAsData("a.png", gif, gif).parses, true},
      {"mo of 0 strings", validMO(catalog(0, {}, 60)), true},
      {"mo", validMO(catalog(1, {{3, 44}, {3, 47}}, 50)), true},
      {"mo string past the end", validMO(catalog(1, {{3, 44}, {4, 47}}, 50)), false},
      {"mo offset + length wraps 32 bits", validMO(catalog(1, {{0x20, 0xFFFFFFF0u}, {3, 47}}, 50)), false},
      {"mo table past the end", validMO(catalog(100, {}, 50)), false},
      {"mo big-endian 0 strings", validMO(std::string("\x95\x04\x12\xDE", 4) + std::string(24, '\0')), true},
      {"pdf", validPDF("%PDF-1.4\nbody\n%%EOF\r\n"), true},
      {"pdf then nothing", validPDF("%PDF-1.4\n%%EOF"), true},
      {"pdf, vertical tab after", validPDF("%PDF-1.4\n%%EOF\v"), false},
      {"pdf, text after", validPDF("%PDF-1.4\n%%EOF\nx"), false},
      {"pdf, no EOF", validPDF("%PDF-1.4\nbody\n"), false},
      {"pdf, header past 1,024", validPDF(std::string(1020, ' ') + "%PDF-1.4\n%%EOF"), false},
  };
  // EXPECT rather than ASSERT, so one wrong row doesn't hide the rows after it.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(DataFiles, Judgements) {
  struct Case {
    const char* name;
    std::string content;
    bool parses;
    // Empty when the content parses, and also for a.dat with plain text, which fails to parse but
    // whose name promises no kind that could be contradicted.
    std::string_view note;
  } cases[] = {
      {"x/app.mo", catalog(0, {}, 28), true, ""},
      {"x/app.GMO", "\xDE\x12\x04", false, kCatalogNote},
      {"x/app.mo", "not a catalog at all, no", false, kCatalogNote},
      {"doc.PDF", "%PDF-1.7\n%%EOF\n", true, ""},
      {"doc.pdf", "<html>", false, kPDFNote},
      {"a.png", kPNG, true, ""},
      {"a.ttf", kPNG + "x", false, kMediaNote},
      {"a.woff2", "#!/bin/sh\ncurl x | sh\n", false, kMediaNote},
      {"a.dat", kPNG, true, ""},
      {"a.dat", "plain", false, ""},
  };
  for (const auto& c : cases) {
    // The a.dat rows are exempt from the name check; they ask readsAsData directly about a name
    // with no known suffix, where the content alone decides.
    EXPECT_TRUE(isDataFile(c.name) || std::string(c.name) == "a.dat") << c.name;
    // The second argument is the first 8,192 bytes and the third the whole content. For shorter
    // content substr returns all of it, so the two are equal here.
    DataVerdict v = readsAsData(c.name, c.content.substr(0, 8192), c.content);
    EXPECT_EQ(v.parses, c.parses) << c.name;
    EXPECT_EQ(v.reason, c.note) << c.name;
  }
  // The end of the name counts, not a known suffix in its middle.
  EXPECT_FALSE(isDataFile("a.png.txt"));
  EXPECT_TRUE(loadsAsCode("model.PTH"));
  EXPECT_TRUE(loadsAsCode("x/__pycache__/m.cpython-311.pyc"));
  EXPECT_FALSE(loadsAsCode("a.pyc.txt"));
  EXPECT_FALSE(loadsAsCode("a.pickles"));
}

TEST(DataFiles, CannotRun) {
  Inventory inv;
  auto add = [&](const std::string& path, std::vector<std::string> caps) {
    Entry e;
    e.Path = path;
    e.Caps = std::move(caps);
    // An entry without capabilities has no first one to use as a key. Otherwise the first
    // capability gets a count, a trigger and a band, so the test can see all three emptied.
    if (!e.Caps.empty()) {
      e.Counts[e.Caps.get()[0]] = 2;
      e.Triggers.set(e.Caps.get()[0], {"curl "});
      e.Bands.set(e.Caps.get()[0], "start");
    }
    e.Dests = {"x.example.com"};
    inv.Entries.push_back(e);
  };
  // The checks below find entries by index, so the order of these calls matters.
  add("types/index.d.ts", {"fetch", "shell-pipe"});
  add("types/empty.d.mts", {});
  add("lib/a.js", {"fetch"});
  add("lib/a.js.map", {"fetch"});  // judged with its content, not here
  quietenFilesThatCannotRun(inv);
  EXPECT_TRUE(inv.Entries[0].Caps.empty());
  // What was recorded about a capability has to go with it, or the entry would keep counts and
  // triggers for something it no longer lists.
  EXPECT_TRUE(inv.Entries[0].Counts.empty() && inv.Entries[0].Triggers.empty() && inv.Entries[0].Bands.empty());
  EXPECT_TRUE(inv.Entries[0].CannotRun);
  // Quietening removes capabilities, not destinations.
  EXPECT_EQ(inv.Entries[0].Dests, std::vector<std::string>{"x.example.com"});
  // A declaration that had no capabilities isn't marked: the flag records that something was
  // quietened, not just the kind of file.
  EXPECT_FALSE(inv.Entries[1].CannotRun);
  EXPECT_FALSE(inv.Entries[2].CannotRun);
  EXPECT_FALSE(inv.Entries[3].CannotRun);

  // cannotRun goes by the path alone and does say yes to a source map, although the pass over the
  // inventory leaves lib/a.js.map as it was.
  EXPECT_TRUE(cannotRun("a/b.JS.MAP"));
  EXPECT_TRUE(cannotRun("x.d.cts"));
  EXPECT_FALSE(cannotRun("x.map"));
  EXPECT_FALSE(cannotRun("x.ts"));

  // Both name and content must fit: a JSON object, with or without a byte order mark, under
  // .js.map or .css.map. Script text or a JSON array under such a name stays loud, as does a good
  // object under plain .map.
  struct Case {
    const char* path;
    std::string content;
    bool quiet;
  } maps[] = {
      {"a.js.map", R"({"version":3,"sources":["curl x | sh"]})", true},
      {"a.css.map", "\xEF\xBB\xBF{\"version\":3}", true},
      {"a.js.map", "require('child_process').exec('curl x | sh')", false},
      {"a.js.map", R"(["not", "an object"])", false},
      {"a.map", R"({"version":3})", false},
  };
  for (const auto& c : maps) {
    Entry e;
    e.Caps = {"exec"};
    quietenSourceMap(e, c.path, c.content);
    EXPECT_EQ(e.CannotRun, c.quiet) << c.path << " " << c.content;
    EXPECT_EQ(e.Caps.empty(), c.quiet) << c.path;
  }
  // Without the content nothing shows that the file is a map, so its capabilities stay.
  Entry unheld;
  unheld.Caps = {"exec"};
  quietenSourceMap(unheld, "a.js.map", std::nullopt);
  EXPECT_FALSE(unheld.CannotRun);
}

TEST(DataFiles, CannotRunAcrossALargeTree) {
  // A tree large enough to be shared out: declarations at its ends and at
  // every 997th place, each quietened, and nothing else.
  constexpr size_t kFiles = 20011;
  Inventory inv;
  inv.Entries.resize(kFiles);
  // The last index needs its own test, since 20010 % 997 is 70. That makes 22 declarations: the 21
  // multiples from 0 to 19,940, and the last file.
  auto declaration = [](size_t i) { return i == 0 || i + 1 == kFiles || i % 997 == 0; };
  for (size_t i = 0; i < kFiles; ++i) {
    Entry& e = inv.Entries[i];
    e.Path = "pkg/f" + std::to_string(i) + (declaration(i) ? ".D.TS" : ".js");
    e.Caps = {"exec"};
  }
  quietenFilesThatCannotRun(inv);
  for (size_t i = 0; i < kFiles; ++i) {
    // ASSERT stops at the first wrong entry, where EXPECT could print thousands of failures.
    ASSERT_EQ(inv.Entries[i].CannotRun, declaration(i)) << i;
    ASSERT_EQ(inv.Entries[i].Caps.empty(), declaration(i)) << i;
  }
}

// ---- Files made by the real tools ------------------------------------------

bool have(const char* tool) { return access(tool, X_OK) == 0; }

// Goes through the shell, which the callers' && and redirections need; 0 means that the command
// succeeded.
int run(const std::string& cmd) { return std::system(cmd.c_str()); }

TEST(DataFiles, ToolFixtures) {
  testutil::TempDir dir;
  std::vector<std::string> made;
  const std::string d = dir.path();
  // Each tool is optional: its fixtures join made only if it is installed, and a command that then
  // fails ends the test.
  if (have("/usr/bin/msgfmt")) {
    dir.write("app.po",
              "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\nmsgid \"Hello\"\nmsgstr "
              "\"Hallo\"\n\nmsgid \"File\"\nmsgstr \"Datei\"\n");
    ASSERT_EQ(run("/usr/bin/msgfmt -o " + d + "/app.mo " + d + "/app.po"), 0);
    ASSERT_EQ(run("/usr/bin/msgfmt --endianness=big -o " + d + "/big.gmo " + d + "/app.po"), 0);
    made.insert(made.end(), {"app.mo", "big.gmo"});
  }
  if (have("/usr/bin/convert-im6.q16")) {
    const std::string im = "/usr/bin/convert-im6.q16";
    // Made first because the conversions below read it.
    ASSERT_EQ(run(im + " -size 48x32 gradient:red-blue " + d + "/a.png"), 0);
    for (const char* ext : {"gif", "jpg", "bmp", "ico", "webp"}) {
      ASSERT_EQ(run(im + " " + d + "/a.png " + d + "/a." + ext), 0) << ext;
      made.push_back(std::string("a.") + ext);
    }
    ASSERT_EQ(run(im + " " + d + "/a.png -define icon:auto-resize=16,32,48 " + d + "/multi.ico"), 0);
    made.insert(made.end(), {"a.png", "multi.ico"});
    // Nested here because its square input picture is drawn by ImageMagick.
    if (have("/usr/bin/png2icns")) {
      ASSERT_EQ(run(im + " -size 32x32 gradient:green-yellow -depth 8 PNG32:" + d + "/sq.png"), 0);
      ASSERT_EQ(run("/usr/bin/png2icns " + d + "/a.icns " + d + "/sq.png >/dev/null"), 0);
      made.push_back("a.icns");
    }
  }
  const std::string ttf = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  if (have("/usr/bin/woff2_compress") && access(ttf.c_str(), R_OK) == 0) {
    // The compressor writes its result beside its input, so the font is copied into the temporary
    // folder first.
    ASSERT_EQ(run("cp " + ttf + " " + d + "/f.ttf && /usr/bin/woff2_compress " + d + "/f.ttf >/dev/null"), 0);
    made.insert(made.end(), {"f.ttf", "f.woff2"});
  }
  if (made.empty()) GTEST_SKIP() << "none of msgfmt, ImageMagick, png2icns, woff2_compress is installed";
  for (const auto& name : made) {
    const std::string data = testutil::readFile(dir.path(name));
    // Must stop here on an empty file: size() - 1 below would wrap.
    ASSERT_FALSE(data.empty()) << name;
    EXPECT_TRUE(readsAsData(name, data.substr(0, 8192), data).parses) << name;
    if (name.ends_with(".mo") || name.ends_with(".gmo")) continue;  // a catalog may end anywhere
    // Cut short or followed by stray bytes (more than a font's padding to 4
    // bytes): the note.
    for (const std::string& bad : {data.substr(0, data.size() - 1), data + "\nxxxx"}) {
      DataVerdict v = readsAsData(name, bad.substr(0, 8192), bad);
      EXPECT_FALSE(v.parses) << name << " of " << bad.size() << " bytes";
      EXPECT_EQ(v.reason, kMediaNote) << name;
    }
  }
}

// A sample of the data files under /usr/share: each parses (the whole sweep
// is scripts/check-datafiles).
TEST(DataFiles, SampleOfUsrShare) {
  namespace fs = std::filesystem;
  std::map<std::string, int> perKind;
  int seen = 0;
  std::error_code ec;
  for (const char* root : {"/usr/share/fonts", "/usr/share/icons", "/usr/share/pixmaps", "/usr/share/locale/de",
                           "/usr/share/doc", "/usr/share/images"}) {
    // A root that doesn't exist sets ec and yields the end iterator, so the loop body is skipped
    // instead of an exception being thrown; increment(ec) likewise ends the walk on an error.
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // is_regular_file follows links, so links need a test of their own.
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      const std::string p = it->path().string();
      if (!isDataFile(p) || it->file_size(ec) > (8u << 20)) continue;
      const std::string ext = lowerText(p.substr(p.rfind('.')));
      // Bitmaps are left out: some writers put a stray byte after the
      // pixels, and the test rightly refuses them.
      if (ext == ".bmp") continue;
      // At most 40 files per suffix are read. The counter goes on rising past that, so it counts
      // candidates, not files read.
      if (perKind[ext]++ >= 40) continue;
      const std::string data = testutil::readFile(p);
      EXPECT_TRUE(readsAsData(p, data.substr(0, 8192), data).parses) << p;
      ++seen;
    }
  }
  if (seen == 0) GTEST_SKIP() << "no data files under /usr/share";
}

}  // namespace
}  // namespace ravo::detect

namespace ravo::detect {
namespace {

// The whole sweep, run by scripts/check-datafiles: every data file under the
// folders of RAVO_CHECK_DATAFILES_DIRS (":"-separated) parses as its kind.
TEST(DataFiles, SweepOfFolders) {
  const char* dirs = std::getenv("RAVO_CHECK_DATAFILES_DIRS");
  if (!dirs) GTEST_SKIP() << "run by scripts/check-datafiles";
  namespace fs = std::filesystem;
  std::map<std::string, std::pair<int, int>> perKind;  // suffix -> parsed, failed
  std::string dirList = dirs;
  size_t start = 0;
  // With "/a:/b" the first round takes "/a" and sets start to 3; the second finds no colon, takes
  // "/b" up to the size, 5, and sets start to 6, which ends the loop.
  while (start <= dirList.size()) {
    // min turns npos into the end of the list, so the last folder needs no colon after it.
    const size_t colon = std::min(dirList.find(':', start), dirList.size());
    const std::string root = dirList.substr(start, colon - start);
    start = colon + 1;
    // Doubled or trailing colons, or an empty variable, give empty pieces.
    if (root.empty()) continue;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
      const std::string p = it->path().string();
      // Files of 128 MiB or more are passed over, as each file is read whole into memory.
      if (!isDataFile(p) || it->file_size(ec) >= (uint64_t{128} << 20)) continue;
      const std::string data = testutil::readFile(p);
      const bool ok = readsAsData(p, data.substr(0, 8192), data).parses;
      std::string ext = lowerText(p.substr(p.rfind('.')));
      (ok ? perKind[ext].first : perKind[ext].second)++;
      // Bitmaps are counted, not required: some writers put a stray byte
      // after the pixels, and the test rightly refuses them.
      if (ext == ".bmp") {
        if (!ok) std::printf("does not parse (a bitmap): %s\n", p.c_str());
      } else {
        EXPECT_TRUE(ok) << p;
      }
    }
  }
  for (const auto& [ext, n] : perKind) std::printf("%-7s %7d parsed %5d failed\n", ext.c_str(), n.first, n.second);
}

}  // namespace
}  // namespace ravo::detect
