/*
 * Checks the signature table and the code that uses it to name a file's format. Small helpers
 * build tables in the stored binary form and samples from hex, so a test can feed exact bytes to
 * the decoder or the identifier. The table tests pin counts, order and chosen rows; the
 * identification tests then rely on that order, because longest magic first and stored order among
 * equals decide which row wins. Later tests combine the matched row with the file name and with
 * the registered readers to get the "sealed" note, and the last one follows both through a whole
 * walk. The reader registries are shared by the process, so tests that clear them put the built-in
 * readers back.
 */
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "containers/identify.h"
#include "containers/registry.h"
#include "testutil/tempdir.h"
#include "walk/walk.h"

namespace ravo::containers {

using namespace ravo::inv;
using namespace ravo::walk;
using namespace ravo::formats;

namespace {

namespace fs = std::filesystem;

// Turns pairs of hex digits into raw bytes, so "1f8b" becomes the two bytes 1F 8B. A digit left
// over at the end is ignored, and std::stoi throws if a pair does not start with a hex digit, so
// the input must be plain hex without spaces.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Compresses data in one call to deflate. That works because the output buffer is sized for the
// worst case beforehand, so Z_FINISH can reach the end of the stream without a loop.
std::string gzipOf(std::string_view data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // zlib wrapper.
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound needs an initialised stream, so the buffer can only be sized after deflateInit2.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // The buffer was sized for the worst case; without this cut, zero bytes would follow the gzip
  // trailer and count as part of the block.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// One serialised row in the stored form.
std::string row(std::string_view magic, int64_t off, std::string_view type, std::string_view desc,
                std::string_view cat) {
  // The fields have no separators, so the reader depends on the lengths: a 2-byte length before
  // the magic, the type and the description, 8 bytes of offset, a 1-byte length before the
  // category, and a final count of suffixes.
  std::string r;
  // Writes the low byte first, so a 4-byte magic gets the length 04 00. Only 16 bits are kept, so
  // no field written this way may be longer than 65535 bytes.
  auto u16 = [&](size_t v) { r.push_back(static_cast<char>(v & 0xff)); r.push_back(static_cast<char>(v >> 8)); };
  u16(magic.size());
  r += magic;
  // The offset goes out as 8 bytes, lowest first: 65600 is 0x10040 and becomes 40 00 01 00 00 00
  // 00 00. The cast to unsigned keeps the shifts well defined for a negative offset too.
  for (int i = 0; i < 8; ++i) r.push_back(static_cast<char>((static_cast<uint64_t>(off) >> (8 * i)) & 0xff));
  u16(type.size());
  r += type;
  u16(desc.size());
  r += desc;
  // The category length has a single byte, unlike the three 2-byte lengths before it, so a
  // category can be at most 255 bytes long.
  r.push_back(static_cast<char>(cat.size()));
  r += cat;
  r.push_back('\0');  // no suffixes
  return r;
}

// Puts the header before the rows: the four letters, a byte of value 1, and the row count in 4
// bytes, lowest first, so two rows give 02 00 00 00. The count is taken from the vector and
// therefore always agrees with the rows passed in.
std::string tableOf(const std::vector<std::string>& rows) {
  std::string t = "RSIG";
  t.push_back('\1');
  const uint32_t n = static_cast<uint32_t>(rows.size());
  for (int i = 0; i < 4; ++i) t.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  for (const auto& r : rows) t += r;
  return t;
}

using testutil::TempDir;

// Gives a miss its own text, so that a null result can be compared and printed like a type. An
// empty string would not do, since the table has rows whose type is empty.
std::string typeOf(const Signature* s) { return s ? s->Type : "(none)"; }

// ---- the table ----

TEST(SignatureTable, KeepsTheStoredRowsExceptTheTwoDropped) {
  // The source table holds every stored row; decoding drops two of them.
  std::ifstream in(std::string(RAVO_SOURCE_DIR) + "/data/signatures.tsv");
  std::string line;
  int stored = 0;
  // If the source table cannot be opened, the loop ends at once, the count stays 0 and the check
  // against 445 fails, so a wrong path does not pass unnoticed.
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != '#') ++stored;
  }
  EXPECT_EQ(stored, 445);
  const auto& rows = Signatures();
  // 445 stored rows minus the two that decoding drops. A row added to the source table moves both
  // numbers, and also the tallies in the tests below.
  EXPECT_EQ(rows.size(), 443u);
  for (const auto& s : rows) {
    // The search finds nothing both for an empty magic and for one made only of zero bytes, so
    // this one check covers both. Such a magic would match either everything or any run of zeros.
    EXPECT_NE(s.Magic.find_first_not_of('\0'), std::string::npos) << s.Type << " " << s.Desc;
    EXPECT_FALSE(s.Type == "COFF" && s.Desc.find("VxWorks") != std::string::npos);
  }
}

// Tallies the decoded rows in one pass and compares whole maps, so a new length or category fails
// as surely as a changed count. The counts in each of the two maps add up to 443.
TEST(SignatureTable, CountsAndOrder) {
  const auto& rows = Signatures();
  std::map<size_t, int> lengths;
  std::map<std::string, int> cats;
  int holders = 0, elsewhere = 0;
  int64_t maxOffset = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& s = rows[i];
    ++lengths[s.Magic.size()];
    ++cats[s.Cat];
    // HoldsFiles and the offset comparison below are added as 0 or 1, which makes these sums row
    // counts.
    holders += s.HoldsFiles();
    elsewhere += s.Offset != 0;
    maxOffset = std::max(maxOffset, s.Offset);
    if (i > 0) {
      // Lengths may stay equal from one row to the next but never grow. A scan from the top
      // therefore meets the longest match first, which the identification tests expect.
      EXPECT_LE(s.Magic.size(), rows[i - 1].Magic.size()) << "row " << i << " " << s.Type;
    }
  }
  EXPECT_EQ(lengths, (std::map<size_t, int>{
                         {4, 183}, {8, 63}, {2, 53}, {5, 31}, {3, 18}, {6, 17}, {9, 15}, {16, 11}, {7, 10},
                         {10, 9}, {12, 5}, {11, 5}, {21, 3}, {15, 3}, {1, 3}, {13, 2}, {159, 1}, {121, 1},
                         {80, 1}, {74, 1}, {65, 1}, {40, 1}, {37, 1}, {36, 1}, {31, 1}, {27, 1}, {26, 1}, {23, 1}}));
  EXPECT_EQ(cats, (std::map<std::string, int>{
                      {"firmware", 101}, {"datafile", 75}, {"binary", 58}, {"filesystem", 48}, {"archive", 45},
                      {"image", 24}, {"text", 21}, {"compressed", 21}, {"config", 14}, {"crypto", 7},
                      {"installer", 7}, {"video", 6}, {"script", 4}, {"database", 2}, {"project", 2},
                      {"package", 2}, {"executable", 2}, {"audio", 2}, {"link", 1}, {"portableExecutable", 1}}));
  EXPECT_EQ(holders, 177);
  EXPECT_EQ(elsewhere, 91);
  // This is the offset of the BTRFS row in kFixedRows. It lies beyond the first 64 KiB, so the
  // table may hold rows that identification cannot reach.
  EXPECT_EQ(maxOffset, 65600);
}

// Types by first appearance in stored order, with their row counts; and the
// same for the rows that hold files.
TEST(SignatureTable, TypesInStoredOrder) {
  // A pair's place is where its type first occurs, and its number counts the rows of that type
  // anywhere in the table. Moving a later row of a type that has already appeared changes nothing
  // here, while moving its first row can reorder the list.
  const std::vector<std::pair<std::string, int>> wantTypes = {
    {"DAT", 10}, {"PLT", 1}, {"INI", 5}, {"TBL", 1}, {"VMSG", 1}, {"SLN", 1}, {"PGP", 1}, {"BIN", 82},
    {"PEM", 1}, {"CERT", 2}, {"IPS/PKG", 1}, {"LNK", 1}, {"PKCS7 Certificate", 1}, {"ASF", 1}, {"CONF", 3},
    {"DB", 2}, {"Java Manifest Format", 1}, {"MSInfo", 1}, {"PDB", 1}, {"PS1", 1}, {"SRC", 1}, {"SYM", 1},
    {"IMG", 15}, {"RAR", 3}, {"INF", 6}, {"DEB", 1}, {"VDI", 2}, {"JFIF", 2}, {"LINUX OS", 2}, {"JSON", 2},
    {"Visual Studio Template", 1}, {"NAR", 1}, {"NIB", 1}, {"PPD", 1}, {"XPS", 1}, {"YAFFS2", 5},
    {"COFFAR", 1}, {"LCF", 1}, {"LZO", 1}, {"MIB", 1}, {"PJL", 1}, {"RAK", 1}, {"ZIP", 5}, {"", 2},
    {"CAR", 1}, {"CSR", 2}, {"DOS SZDD", 1}, {"HTML", 2}, {"ISS", 4}, {"LIB", 1}, {"MDB", 1}, {"MS SDI", 1},
    {"MSI", 2}, {"Microsoft Quantum", 1}, {"NVS", 2}, {"ODM", 1}, {"OLE/SPSS", 1}, {"OLECF", 1}, {"PAK", 1},
    {"PNG", 1}, {"SFW", 2}, {"VHD", 1}, {"VHDX", 1}, {"WIM", 2}, {"WLT", 1}, {"Windows Repository", 1},
    {"Windows Update", 1}, {"XML", 5}, {"ipkg", 1}, {"EXFAT", 1}, {"NTFS", 1}, {"MOV", 1}, {"MP4", 3},
    {"LFS", 3}, {"FAT16", 2}, {"FAT12", 1}, {"IOSXE", 1}, {"FAT32", 1}, {"TAR", 6}, {"GPT", 1}, {"BTRFS", 1},
    {"DIAG", 1}, {"H", 1}, {"PHF", 2}, {"Registry", 2}, {"XZ", 1}, {"7-ZIP", 1}, {"DCM/PKG", 1},
    {"GIF87a", 1}, {"GIF89a", 1}, {"MAT", 1}, {"RTF", 1}, {"TXT", 1}, {"VSREG7", 1}, {"WinZip", 2},
    {"ASCII STL", 1}, {"CPIO", 1}, {"CSYS", 2}, {"DLL", 1}, {"HLP", 2}, {"LZMA", 9}, {"MFL", 1},
    {"MySQL", 1}, {"PDF", 1}, {"TTF", 2}, {"plist", 1}, {"ISO9660", 3}, {"UDF/ISO", 1},
    {"32bit Mach-O Binary", 1}, {"64bit Mach-O Binary", 1}, {"ACL", 1}, {"ADM", 1}, {"ASX", 1}, {"BDL", 1},
    {"CAB", 2}, {"CHM", 1}, {"CRX", 1}, {"DEX", 1}, {"DOS", 1}, {"DTB", 1}, {"DWZ", 1},
    {"Dynamics NAV Extension", 1}, {"ELF", 1}, {"EPS", 1}, {"EXIF", 2}, {"FLB", 1}, {"FWL", 1}, {"ICO", 1},
    {"IDP", 7}, {"IMG0", 1}, {"IPKG", 1}, {"JAR", 1}, {"JFM", 1}, {"JPEG", 2},
    {"Java Class/Mach-O FAT Binary", 1}, {"Kindle Update", 1}, {"LZIP", 1}, {"MAR", 1}, {"MZIP", 1},
    {"MZP", 1}, {"NLT", 1}, {"NPK", 1}, {"NT Registry Hive", 1}, {"OGG", 1}, {"P7X", 1}, {"PCAP", 3},
    {"PKG", 1}, {"PRI", 1}, {"PSD", 1}, {"QCOW", 1}, {"QED", 1}, {"RDB", 1}, {"REG", 1}, {"RIFF", 1},
    {"RNC", 1}, {"RPM", 1}, {"RTL", 1}, {"STL", 1}, {"SVG", 1}, {"SquashFS", 5}, {"TIB", 2}, {"TIFF", 2},
    {"TRX", 2}, {"UBI", 1}, {"UBIFS", 1}, {"UTF-32", 2}, {"VMDK", 1}, {"WASM", 1}, {"WDP", 1}, {"WMF", 1},
    {"XAR", 2}, {"ZIM", 1}, {"ZSTD", 8}, {"_P", 1}, {"AOT", 1}, {"LINUX KERNEL", 8}, {"PA30", 1}, {"RES", 1},
    {"RESB", 1}, {"RESD", 1}, {"RESO", 1}, {"RESQ", 1}, {"REST", 1}, {"RESW", 1}, {"RESY", 1}, {"RESZ", 1},
    {"EMF", 1}, {"BZIP2", 1}, {"KBD", 1}, {"LZG", 1}, {"MP3", 1}, {"SWF", 3}, {"UTF-8 Encoded", 1},
    {"XBF", 1}, {"XNB", 1}, {"ZPAQ", 1}, {"ARJ", 1}, {"BMP", 1}, {"CAT", 1}, {"COFF", 2}, {"CPIO/BIN", 1},
    {"DER", 1}, {"GZIP", 1}, {"JEPG", 1}, {"JFFS2", 4}, {"MO", 1}, {"MZDOS", 2}, {"QNX", 2}, {"SREC", 10},
    {"Script", 1}, {"UTF-16", 2}, {"ZLIB", 3}, {"MBR", 1}, {"NILFS2", 1}, {"EXT", 1}, {"DFS", 1},
    {"IHEX", 1}, {"OBJ", 1},
  };
  // The numbers add up to the 177 holders counted above. A type can shrink or vanish compared with
  // the full list: BIN falls from 82 to 50 and TAR from 6 to 4, while GZIP and BZIP2 are gone.
  const std::vector<std::pair<std::string, int>> wantHolders = {
    {"BIN", 50}, {"IMG", 13}, {"RAR", 3}, {"DEB", 1}, {"VDI", 2}, {"NAR", 1}, {"YAFFS2", 5}, {"COFFAR", 1},
    {"LZO", 1}, {"PJL", 1}, {"ZIP", 5}, {"", 1}, {"CSR", 2}, {"DOS SZDD", 1}, {"ISS", 4},
    {"Microsoft Quantum", 1}, {"SFW", 2}, {"VHD", 1}, {"VHDX", 1}, {"WIM", 2}, {"Windows Update", 1},
    {"ipkg", 1}, {"EXFAT", 1}, {"NTFS", 1}, {"LFS", 3}, {"FAT16", 2}, {"FAT12", 1}, {"IOSXE", 1},
    {"FAT32", 1}, {"TAR", 4}, {"GPT", 1}, {"BTRFS", 1}, {"XZ", 1}, {"7-ZIP", 1}, {"WinZip", 2}, {"CPIO", 1},
    {"CSYS", 2}, {"LZMA", 9}, {"ISO9660", 3}, {"UDF/ISO", 1}, {"BDL", 1}, {"CAB", 2}, {"DWZ", 1},
    {"Dynamics NAV Extension", 1}, {"FLB", 1}, {"FWL", 1}, {"IMG0", 1}, {"IPKG", 1}, {"JAR", 1}, {"LZIP", 1},
    {"MZIP", 1}, {"MZP", 1}, {"NPK", 1}, {"PKG", 1}, {"QCOW", 1}, {"QED", 1}, {"RNC", 1}, {"RPM", 1},
    {"SquashFS", 5}, {"TIB", 2}, {"TRX", 2}, {"UBI", 1}, {"UBIFS", 1}, {"VMDK", 1}, {"XAR", 2}, {"ZSTD", 8},
  };
  // Builds the list in one pass, using a map from type to its index in the output so that repeated
  // types find their pair again.
  auto byFirstAppearance = [](bool holdersOnly) {
    std::vector<std::pair<std::string, int>> out;
    std::map<std::string, size_t> at;
    for (const auto& s : Signatures()) {
      // Rows are skipped before they are numbered, so the holders get an order of their own, by
      // the first row of a type that holds files.
      if (holdersOnly && !s.HoldsFiles()) continue;
      // The size before the append is the index the new pair will have: the first type gets 0, the
      // second 1. For a type already seen, emplace leaves the old index in place and reports that
      // nothing was added.
      auto [it, fresh] = at.emplace(s.Type, out.size());
      if (fresh) out.emplace_back(s.Type, 0);
      ++out[it->second].second;
    }
    return out;
  };
  EXPECT_EQ(byFirstAppearance(false), wantTypes);
  EXPECT_EQ(byFirstAppearance(true), wantHolders);
}

// One expected row, written as plain literals. The magic is kept in hex because many contain zero
// or unprintable bytes; the tests turn it into bytes with unhex.
struct Fixed {
  const char* type;
  const char* desc;
  const char* cat;
  int64_t offset;
  const char* magic;
};
// The entries must follow the stored order, since the next test only searches forward. They also
// serve as samples for the identification test, where two pairs matter: 72656766 and fffe each
// occur twice under different types, and the earlier one wins.
const Fixed kFixedRows[] = {
    {"DEB", "Debian Package", "installer", 8, "64656269616e2d62696e617279"},
    {"ZIP", "", "archive", 30, "4d4554412d494e462f"},
    {"IMG", "ReiserFS 3.6.x", "filesystem", 65588, "526549734572324673"},
    {"WIM", "Windows Imaging Format", "archive", 0, "4d5357494d000000"},
    {"WIM", "Windows Imaging Format", "archive", 0, "574c50574d000000"},
    {"TAR", "", "archive", 257, "7573746172003030"},
    {"TAR", "", "archive", 257, "7573746172202000"},
    {"TAR", "UStar with Preamble", "archive", 385, "7573746172202000"},
    {"IMG", "ReiserFS 3.5.x", "filesystem", 65588, "5265497345724673"},
    {"BTRFS", "", "filesystem", 65600, "5f42485266535f4d"},
    {"Registry", "", "text", 0, "52454745444954"},
    {"XZ", "", "archive", 0, "fd377a585a0000"},
    {"IMG", "Reiser4", "filesystem", 65536, "52654973457234"},
    {"CPIO", "", "archive", 0, "3037303730"},
    {"CAB", "Microsoft Cabinet", "archive", 0, "4d534346"},
    {"CAB", "InstallShield Cabinet", "installer", 0, "49536328"},
    {"JAR", "", "archive", 0, "5f27a889"},
    {"NT Registry Hive", "", "datafile", 0, "72656766"},
    {"REG", "Windows Registry File", "datafile", 0, "72656766"},
    {"RPM", "Red Hat Package", "installer", 0, "edabeedb"},
    {"TAR", "Proprietary QNX/TARX", "archive", 0, "54615278"},
    {"UTF-32", "Unicode (BE)", "text", 0, "feff0000"},
    {"UTF-32", "Unicode (LE)", "text", 0, "fffe0000"},
    {"ZIP", "", "archive", 0, "504b0304"},
    {"ZIP", "", "archive", 0, "504b0506"},
    {"ZIP", "", "archive", 0, "504b0708"},
    {"ZIP", "Dahua Custom Archive Header (Manipulated ZIP Signature)", "archive", 0, "44480304"},
    {"ZSTD", "Zstandard Compressed v0.1", "compressed", 0, "1eb52ffd"},
    {"ZSTD", "Zstandard Compressed v0.2", "compressed", 0, "22b52ffd"},
    {"ZSTD", "Zstandard Compressed v0.3", "compressed", 0, "23b52ffd"},
    {"ZSTD", "Zstandard Compressed v0.4", "compressed", 0, "24b52ffd"},
    {"ZSTD", "Zstandard Compressed v0.5", "compressed", 0, "25b52ffd"},
    {"ZSTD", "Zstandard Compressed v0.6", "compressed", 0, "26b52ffd"},
    {"ZSTD", "Zstandard Compressed v0.7", "compressed", 0, "27b52ffd"},
    {"ZSTD", "Zstandard Compressed v0.8", "compressed", 0, "28b52ffd"},
    {"BZIP2", "", "archive", 0, "425a68"},
    {"GZIP", "", "archive", 0, "1f8b"},
    {"MZDOS", "Executable", "executable", 0, "5a4d"},
    {"MZDOS", "Executable/Self-Extracting", "portableExecutable", 0, "4d5a"},
    {"Registry", "", "datafile", 0, "fffe"},
    {"TAR", "LZW", "archive", 0, "1f9d"},
    {"TAR", "LZH", "archive", 0, "1fa0"},
    {"UTF-16", "Unicode (LE)", "text", 0, "fffe"},
    {"UTF-16", "Unicode (BE)", "text", 0, "feff"},
};

// Walks the table once with a cursor, so the listed rows must all exist and in this order, while
// any number of other rows may stand between them.
TEST(SignatureTable, FixedRowsStandAsGivenInStoredOrder) {
  const auto& rows = Signatures();
  size_t from = 0;
  for (const auto& f : kFixedRows) {
    size_t at = from;
    // All five fields must agree, because a type alone is not unique: ZSTD has eight rows here
    // that differ only in description and magic.
    while (at < rows.size() && !(rows[at].Type == f.type && rows[at].Desc == f.desc && rows[at].Cat == f.cat &&
                                 rows[at].Offset == f.offset && rows[at].Magic == unhex(f.magic))) {
      ++at;
    }
    // The test stops here on a miss, since the cursor would be past the end and the following
    // entries would fail for the same reason.
    ASSERT_LT(at, rows.size()) << "missing or out of order: " << f.type << " " << f.desc << " " << f.magic;
    // Going one past the match keeps a single table row from satisfying two entries.
    from = at + 1;
  }
}

// Feeds the decoder a hand-made table with rows to drop and rows to keep, then one good table
// damaged in different ways.
TEST(SignatureTable, DecodeDropsRowsAndReportsDamage) {
  auto ok = DecodeSignatureBlock(gzipOf(tableOf({
      row(std::string(4, '\0'), 0, "TAR", "all zero", "archive"),
      row("", 0, "X", "empty", "datafile"),
      row("ABCD", 0, "COFF", "VxWorks COFF module", "binary"),
      row("ABCD", 0, "COFF", "plain", "binary"),
      row(std::string("\0\1", 2), 8, "Y", "", "firmware"),
  })));
  ASSERT_TRUE(ok) << ok.error().what();
  // Five rows go in and two come out. The all-zero magic, the empty magic and the COFF row with
  // VxWorks in its description are dropped; the plain COFF row stays although its magic is the
  // same, and so does the magic 00 01, since one of its bytes is not zero.
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].Desc, "plain");
  EXPECT_EQ((*ok)[1].Type, "Y");
  EXPECT_EQ((*ok)[1].Offset, 8);
  EXPECT_FALSE((*ok)[1].HoldsFiles());  // 2-byte magic

  // The prefix tells which layer failed: "unreadable" when the gzip data cannot be unpacked,
  // "decode failed" when it unpacks but the table inside is wrong.
  struct Case {
    const char* name;
    std::string block;
    const char* prefix;
  };
  const std::string good = tableOf({row("ABCD", 0, "Z", "", "archive")});
  // The cut at 12 bytes leaves the 10-byte gzip header and two bytes of data. The short row loses
  // its suffix count and the last two letters of its category. The trailing byte comes after the
  // single row that the header announces, so leftovers count as damage too.
  const Case cases[] = {
      {"not gzip", "plain bytes", "inv: signature table unreadable: "},
      {"cut gzip", gzipOf(good).substr(0, 12), "inv: signature table unreadable: "},
      {"wrong header", gzipOf("XSIG" + good.substr(4)), "inv: signature table decode failed: "},
      {"short row", gzipOf(good.substr(0, good.size() - 3)), "inv: signature table decode failed: "},
      {"trailing bytes", gzipOf(good + "x"), "inv: signature table decode failed: "},
  };
  for (const auto& c : cases) {
    auto r = DecodeSignatureBlock(c.block);
    ASSERT_FALSE(r) << c.name;
    // Searching backwards from position 0 can only match at the start, so this asks whether the
    // message begins with the prefix; the detail after it may vary.
    EXPECT_EQ(r.error().what().rfind(c.prefix, 0), 0u) << c.name << ": " << r.error().what();
  }
}

// ---- identification ----

// Every fixed row identifies a sample holding its magic at its offset (the
// rest filled with 'A'), except where a row stored before it with the same
// magic wins, and the rows that lie past the 64 KiB window.
TEST(Identify, EveryFixedRowIdentifiesItsSample) {
  // Keyed by type and description, because the magic is the same in both rows. A sample of a
  // shadowed row must come back as the row named here, the one stored earlier.
  const std::map<std::string, std::string> shadowedBy = {
      {"REG|Windows Registry File", "NT Registry Hive"},
      {"UTF-16|Unicode (LE)", "Registry"},
  };
  for (const auto& f : kFixedRows) {
    const std::string magic = unhex(f.magic);
    // Leaves 16 filler bytes after the magic. A TAR row at offset 257 with 8 bytes of magic gives
    // a sample of 257 + 8 + 16 = 281 bytes.
    std::string sample(static_cast<size_t>(f.offset) + magic.size() + 16, 'A');
    sample.replace(static_cast<size_t>(f.offset), magic.size(), magic);
    const Signature* got = IdentifyBytes(sample);
    const std::string key = std::string(f.type) + "|" + f.desc;
    // The end of the magic counts, not its start. ReiserFS 3.6.x begins at 65588 and ends at
    // 65597, past the window, so the answer is null although the sample does contain the bytes.
    if (f.offset + static_cast<int64_t>(magic.size()) > static_cast<int64_t>(kIdentifyWindow)) {
      EXPECT_EQ(got, nullptr) << key;
    } else if (auto it = shadowedBy.find(key); it != shadowedBy.end()) {
      EXPECT_EQ(typeOf(got), it->second) << key;
    } else {
      // Compares description and magic as well as type, since a neighbouring row of the same type,
      // such as another ZIP or ZSTD row, would otherwise pass.
      ASSERT_NE(got, nullptr) << key;
      EXPECT_EQ(got->Type, f.type) << key;
      EXPECT_EQ(got->Desc, f.desc) << key;
      EXPECT_EQ(got->Magic, magic) << key;
    }
  }
}

// Samples that match more than one row. The expected magic length shows which row won where the
// type alone would not, as with the two ZIP cases.
TEST(Identify, LongestMatchThenFirstStored) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* type;
    size_t magicLen;
  };
  // A zip member's header has 30 fixed bytes: the 4-byte signature and 26 more. The name therefore
  // starts at offset 30, exactly where the 9-byte row for "META-INF/" looks, and that row beats
  // the 4-byte one at offset 0.
  std::string metaInf = unhex("504b0304") + std::string(26, '\x01') + "META-INF/MANIFEST.MF";
  std::string plainZip = unhex("504b0304") + std::string(26, '\x01') + "docs/readme.txt";
  const Case cases[] = {
      {"bzip2 magic alone", "BZh", "BZIP2", 3},
      {"FF FE then text: the first of two 2-byte rows", unhex("fffe4100"), "Registry", 2},
      {"FF FE 00 00: the longer UTF-32 row", unhex("fffe0000"), "UTF-32", 4},
      {"regf: the first of two 4-byte rows", "regf", "NT Registry Hive", 4},
      {"zip with META-INF first: the 9-byte row", metaInf, "ZIP", 9},
      {"zip with another first member", plainZip, "ZIP", 4},
      {"gzip header", unhex("1f8b0800000000000003"), "GZIP", 2},
  };
  for (const auto& c : cases) {
    const Signature* s = IdentifyBytes(c.bytes);
    ASSERT_NE(s, nullptr) << c.name;
    EXPECT_EQ(s->Type, c.type) << c.name;
    EXPECT_EQ(s->Magic.size(), c.magicLen) << c.name;
  }
  EXPECT_EQ(IdentifyBytes(""), nullptr);
  // One byte short of the 3-byte magic: a magic that is only partly there is no match.
  EXPECT_EQ(IdentifyBytes("BZ"), nullptr);
}

TEST(Identify, WindowIsTheFirst64KiB) {
  // ISO 9660 at 32769: found when the bytes reach it, not when one is missing.
  std::string iso(32774, '\0');
  // The five bytes fill 32769 to 32773, the very end of the buffer, so dropping a single byte
  // below is enough to break the match.
  iso.replace(32769, 5, "CD001");
  EXPECT_EQ(typeOf(IdentifyBytes(iso)), "ISO9660");
  EXPECT_EQ(IdentifyBytes(std::string_view(iso).substr(0, 32773)), nullptr);
  // Reiser4 at 65536 lies past the window even when the bytes are there.
  std::string reiser(70000, 'A');
  // The sample is 70000 bytes long, so the 7-byte magic fits completely and only the window can
  // cause the null result.
  reiser.replace(65536, 7, unhex("52654973457234"));
  EXPECT_EQ(IdentifyBytes(reiser), nullptr);
}

// Files made by the real tools, read through the file and by path.
TEST(Identify, FilesMadeByRealTools) {
  TempDir d;
  // Doubles as the input for the tools and, further down, as a file that no row matches.
  const std::string text = d.write("plain.txt", std::string(4000, 'x') + "\n");
  struct Tool {
    const char* cmd;
    const char* out;
    const char* type;
  };
  const Tool tools[] = {
      {"gzip -c", "plain.gz", "GZIP"},  {"bzip2 -c", "plain.bz2", "BZIP2"}, {"xz -c", "plain.xz", "XZ"},
      {"zstd -q -c", "plain.zst", "ZSTD"},
  };
  for (const auto& t : tools) {
    const std::string out = d.path(t.out);
    // The paths are put in single quotes for the shell, so they must not contain a single quote
    // themselves.
    const std::string cmd = std::string(t.cmd) + " '" + text + "' > '" + out + "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) {
      // A missing compressor counts as a failure here and the loop goes on with the next tool,
      // whereas the zip and sqlite3 checks below are simply left out when their command fails.
      ADD_FAILURE() << "could not run " << t.cmd;
      continue;
    }
    // The same file is identified by path and through an open File, and both ways have to agree.
    EXPECT_EQ(typeOf(Identify(out)), t.type) << t.cmd;
    auto f = File::OpenRead(out);
    ASSERT_TRUE(f);
    EXPECT_EQ(typeOf(IdentifyFile(*f)), t.type) << t.cmd;
  }
  if (std::system(("cd '" + d.path(".") + "' && zip -q plain.zip plain.txt").c_str()) == 0) {
    EXPECT_EQ(typeOf(Identify(d.path("plain.zip"))), "ZIP");
  }
  // Creating a table makes sqlite3 write the database header to disk; without any statement that
  // writes, there would be no content to identify.
  if (std::system(("sqlite3 '" + d.path("t.db") + "' 'create table t(x)'").c_str()) == 0) {
    EXPECT_EQ(typeOf(Identify(d.path("t.db"))), "DB");
  }
  EXPECT_EQ(typeOf(Identify("/proc/self/exe")), "(none)");  // a link: not followed
  // With the link resolved by hand, the same program is found as the regular file it is.
  EXPECT_EQ(typeOf(Identify(fs::read_symlink("/proc/self/exe").string())), "ELF");
  // A file that cannot be read, one without a known magic and an empty one all give null; callers
  // cannot tell these cases apart from the result.
  EXPECT_EQ(Identify(d.path("missing")), nullptr);
  EXPECT_EQ(Identify(text), nullptr);
  EXPECT_EQ(Identify(d.write("empty", "")), nullptr);
}

// ---- what holds files, what opens, and the notes ----

class Notes : public ::testing::Test {
 protected:
  // Leaves a known minimum: no decoders, and a single opener for ".cab" that returns an empty
  // listing. Clearing has to come first, or it would remove the opener again.
  void SetUp() override {
    ResetRegistriesForTest();
    RegisterContainer(".cab", [](std::shared_ptr<const File>) -> Result<Listing> {
      return Listing{};
    });
  }
  // The registries outlive the fixture, so the built-in readers are restored for the tests that
  // run afterwards.
  void TearDown() override { RestoreBuiltInReadersForTest(); }
  // The decoder only has to be registered. If it were ever called it would fail, which shows that
  // the note depends on its presence and not on decoding.
  static void registerXz() {
    RegisterDecoder("xz", [](Stream&) -> Result<StreamPtr> { return Error("not in this test"); });
  }
  // Fetches a real table row by identifying a sample of the magic and 64 filler bytes. It returns
  // null if nothing matches, so the tests check the type through typeOf before they use the
  // pointer.
  static const Signature* rowOf(const std::string& hexMagic) {
    return IdentifyBytes(unhex(hexMagic) + std::string(64, 'A'));
  }
};

TEST_F(Notes, ByContentAndName) {
  const Signature* cab = rowOf("4d534346");
  const Signature* wim = rowOf("4d5357494d000000");
  const Signature* pe = rowOf("4d5a90000300");
  const Signature* xz = rowOf("fd377a585a0000");
  ASSERT_EQ(typeOf(cab), "CAB");
  ASSERT_EQ(typeOf(wim), "WIM");
  ASSERT_EQ(typeOf(pe), "MZDOS");
  ASSERT_EQ(typeOf(xz), "XZ");
  EXPECT_TRUE(cab->HoldsFiles());
  EXPECT_FALSE(pe->HoldsFiles());

  // A null signature stands for content that was not identified, which leaves the file name alone
  // to decide. No value in note means that no note is given.
  struct Case {
    const char* name;
    const Signature* sig;
    const char* file;
    std::optional<std::string> note;
  };
  // The note joins type and description, as in "the CAB, Microsoft Cabinet format", and leaves out
  // the comma when the description is empty, as in "the XZ format". A name with a registered
  // opener, in either case, silences the note even when the content is a cabinet.
  const Case cases[] = {
      {"cabinet under another name", cab, "setup.bin", "the CAB, Microsoft Cabinet format"},
      {"cabinet with its opener", cab, "setup.cab", std::nullopt},
      {"cabinet, upper-case suffix", cab, "SETUP.CAB", std::nullopt},
      {"imaging file", wim, "image.bin", "the WIM, Windows Imaging Format format"},
      {"imaging file named .wim: content first", wim, "image.wim", "the WIM, Windows Imaging Format format"},
      {"executable", pe, "tool.exe", "an installer executable"},
      {"executable, upper case", pe, "SETUP.EXE", "an installer executable"},
      {"unidentified .dmg", nullptr, "disk.dmg", "the DMG disk image format"},
      {"unidentified .wim", nullptr, "x.WIM", "the Windows imaging format"},
      {"unidentified other", nullptr, "notes.txt", std::nullopt},
      {"xz without a decoder", xz, "data.bin", "the XZ format"},
      {"openable suffix wins over a content row that cannot open", cab, "bundle.zip", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SealedByContent(c.sig, c.file), c.note) << c.name;

  // Must follow the table above, whose xz row expects a note. Once a decoder is registered, the
  // same row and name give none.
  registerXz();
  EXPECT_EQ(SealedByContent(xz, "data.bin"), std::nullopt);
  EXPECT_TRUE(canOpen("data.bin", *xz));
}

// Rules that look at the name alone. Each name goes through both functions, because a name can be
// not openable and still get no note, as "x.gz" shows.
TEST_F(Notes, NameRules) {
  struct Case {
    const char* name;
    bool openable;
    std::optional<std::string> note;
  };
  // The last suffix decides, so "tool.exe.zip" is openable and gets no installer note, and "zip"
  // without a dot is no suffix at all. "setup.cab" is not openable by this rule although the
  // fixture registered an opener for ".cab".
  const Case cases[] = {
      {"Archive.ZIP", true, std::nullopt},
      {"x.tar.gz", true, std::nullopt},
      {"x.TBZ2", true, std::nullopt},
      {"app.msixbundle", true, std::nullopt},
      {"pkg.rpm", true, std::nullopt},
      {"x.tar.xz", false, std::nullopt},  // no decoder yet: no note either
      {"x.gz", false, std::nullopt},
      {"setup.cab", false, std::nullopt},
      {"SETUP.EXE", false, "an installer executable"},
      {"tool.exe.zip", true, std::nullopt},
      {"zip", false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hasOpenableSuffix(c.name), c.openable) << c.name;
    EXPECT_EQ(Sealed(c.name), c.note) << c.name;
  }
  // A name whose compression has a registered decoder gets no note.
  EXPECT_EQ(Sealed("disk.dmg"), "the DMG disk image format");
  RegisterDecoder("xz", [](Stream&) -> Result<StreamPtr> { return Error("unused"); });
  EXPECT_EQ(Sealed("x.tar.xz"), std::nullopt);
  EXPECT_FALSE(hasOpenableSuffix("x.tar.xz"));
  // The suffix ".xz" hides the one before it: "disk.dmg" alone has a note, but not when compressed
  // by something that can be decoded.
  EXPECT_EQ(Sealed("disk.dmg.xz"), std::nullopt);
}

TEST_F(Notes, CanOpenAndHoldsFiles) {
  // A hand-made row whose magic and category stay fixed while the loop changes its type, so
  // differences in the results come only from the type and the name.
  Signature s;
  s.Magic = "ABCD";
  s.Cat = "archive";
  struct Case {
    const char* type;
    const char* name;
    bool can;
  };
  // Types are compared with their case, so "zip" does not open while "ZIP" does. 7-ZIP cannot be
  // opened by type, but the names "a.7z.cab" and "a.jar" make it openable. The XZ, ZSTD and ZST
  // rows are false because the fixture leaves no decoder registered.
  const Case cases[] = {
      {"GZ", "a.bin", true},   {"GZIP", "a.bin", true}, {"ZIP", "a.bin", true},  {"JAR", "a.bin", true},
      {"TAR", "a.bin", true},  {"RPM", "a.bin", true},  {"DEB", "a.bin", true},  {"BZ2", "a.bin", true},
      {"BZIP2", "a.bin", true}, {"CPIO", "a.bin", true}, {"zip", "a.bin", false}, {"XZ", "a.bin", false},
      {"ZSTD", "a.bin", false}, {"ZST", "a.bin", false}, {"7-ZIP", "a.bin", false}, {"7-ZIP", "a.7z.cab", true},
      {"7-ZIP", "a.jar", true},
  };
  for (const auto& c : cases) {
    s.Type = c.type;
    EXPECT_EQ(canOpen(c.name, s), c.can) << c.type << " " << c.name;
  }
  // The same ZST type that was false in the table becomes openable as soon as a decoder named
  // "zstd" exists.
  RegisterDecoder("zstd", [](Stream&) -> Result<StreamPtr> { return Error("unused"); });
  s.Type = "ZST";
  EXPECT_TRUE(canOpen("a.bin", s));

  // holdsFiles: the name first, then the content.
  TempDir d;
  const std::string cab = d.write("c.bin", unhex("4d534346") + std::string(100, '\0'));
  const std::string bz = d.write("b.bin", "BZh91AY&SY");
  const std::string text = d.write("t.bin", "hello");
  EXPECT_TRUE(holdsFiles(cab, "c.bin"));
  EXPECT_FALSE(holdsFiles(bz, "b.bin"));  // a 3-byte magic never holds files
  EXPECT_FALSE(holdsFiles(text, "t.bin"));
  EXPECT_TRUE(holdsFiles(text, "t.WHL"));
  EXPECT_TRUE(holdsFiles(text, "t.cab"));
  // The name is enough here, so the missing file does not matter. On the next line the name says
  // nothing and the content cannot be read, so the answer is no.
  EXPECT_TRUE(holdsFiles(d.path("missing"), "m.tgz"));
  EXPECT_FALSE(holdsFiles(d.path("missing"), "m.bin"));
  EXPECT_EQ(SealedByContent(cab, "c.bin"), "the CAB, Microsoft Cabinet format");
  EXPECT_EQ(SealedByContent(cab, "c.cab"), std::nullopt);
  // With no content to identify, the note falls back to the rule for ".exe" names.
  EXPECT_EQ(SealedByContent(d.path("missing"), "x.exe"), "an installer executable");
}

// ---- the place in the per-file analysis ----

const Entry* entryNamed(const Inventory& inv, const std::string& name) {
  for (const auto& e : inv.Entries) {
    // The length check comes first so that the subtraction below cannot wrap around. Comparing
    // with a slash in front keeps "page.png" from matching "homepage.png"; for "a/fw.bin" the
    // comparison starts at index 1 with "/fw.bin".
    const bool under = e.Path.size() > name.size() &&
                       e.Path.compare(e.Path.size() - name.size() - 1, std::string::npos, "/" + name) == 0;
    // Entries with an Archive label are members found inside a container, so only files on disk
    // can match.
    if (e.Archive.empty() && (e.Path == name || under)) {
      return &e;
    }
  }
  return nullptr;
}

TEST(IdentifyInWalk, FormatNoteAndUnreadCount) {
  ResetRegistriesForTest();
  // A guard object, because a failing ASSERT returns from the test early; its destructor restores
  // the readers on that path as well.
  struct Restore {
    ~Restore() { RestoreBuiltInReadersForTest(); }
  } restore;
  TempDir d;
  // The length is given explicitly, since the first byte is zero and would otherwise end the
  // string at once.
  const std::string binary("\x00\x01\x02\x03\xfe\xff", 6);
  d.write("setup.bin", unhex("4d534346") + std::string(200, '\0'));
  d.write("fw.bin", "ANDROID!" + std::string(200, '\0'));
  d.write("tool.exe", unhex("4d5a9000") + std::string(200, '\0'));
  // Begins with the two letters of the executable magic but is plain text, to show that a format
  // can be recorded without a note.
  d.write("readme.exe", "MZ is where this text starts, and it is text\n");
  d.write("disk.dmg", binary + binary);
  // Two 512-byte blocks of zeros are the end mark of a tar, so this is a valid archive with no
  // members.
  d.write("empty.tar", std::string(1024, '\0'));
  // Complete pictures (a chunk, then the closing IEND chunk), so that the
  // data-file check gives them no note of its own.
  const std::string iend = unhex("0000000049454e44ae426082");
  // The length 0x58 is the 88 bytes of data that follow the chunk name. In the large picture
  // below, 0x00800000 is likewise the 8 MiB it carries.
  d.write("page.png", unhex("89504e470d0a1a0a") + unhex("00000058") + "IDAT" + std::string(88, '\0') + "crc!" + iend);
  // Too large to be held whole: identified through one read of the open file.
  d.write("big.png", unhex("89504e470d0a1a0a") + unhex("00800000") + "IDAT" + std::string(8 << 20, '\0') + "crc!" + iend);

  Options o;
  o.Unpack = true;
  auto inv = Walk("step", d.path("."), o);
  ASSERT_TRUE(inv) << inv.error().what();
  // An empty format means that nothing was identified, and an empty note that the file is not
  // reported as unread.
  struct Want {
    const char* name;
    const char* format;
    const char* note;
  };
  const Want wants[] = {
      {"setup.bin", "CAB", "the CAB, Microsoft Cabinet format"},
      {"fw.bin", "BIN", "the BIN, Android boot image format"},
      {"tool.exe", "MZDOS", "an installer executable"},
      {"readme.exe", "MZDOS", ""},  // text: no note
      {"disk.dmg", "", "the DMG disk image format"},
      {"empty.tar", "", "this build read it as a container and found nothing inside"},
      {"page.png", "PNG", ""},
      {"big.png", "PNG", ""},
  };
  for (const auto& w : wants) {
    const Entry* e = entryNamed(*inv, w.name);
    ASSERT_NE(e, nullptr) << w.name;
    EXPECT_EQ(e->Format, w.format) << w.name;
    EXPECT_EQ(e->Sealed, w.note) << w.name;
  }
  // One count for each entry with a note, under its format: fw.bin, setup.bin and tool.exe under
  // theirs, disk.dmg and empty.tar as "unknown". readme.exe has the format MZDOS but no note, so
  // MZDOS stays at 1.
  EXPECT_EQ(inv->Cov.UnreadFormats,
            (std::map<std::string, int64_t>{{"BIN", 1}, {"CAB", 1}, {"MZDOS", 1}, {"unknown", 2}}));

  // Without unpacking, the formats are recorded as before, but no notes and no unread counts
  // appear: these report on an attempt to look inside that is not made here.
  o.Unpack = false;
  auto plain = Walk("step", d.path("."), o);
  ASSERT_TRUE(plain) << plain.error().what();
  EXPECT_TRUE(plain->Cov.UnreadFormats.empty());
  for (const auto& w : wants) {
    const Entry* e = entryNamed(*plain, w.name);
    ASSERT_NE(e, nullptr) << w.name;
    EXPECT_EQ(e->Format, w.format) << w.name;
    EXPECT_EQ(e->Sealed, "") << w.name;
  }
}

}  // namespace
}  // namespace ravo::containers
