// The compound file reader against msibuild and wixl packages (oracles:
// python3-olefile and msiinfo), and against files a small writer lays out by
// hand: version 4, mini streams and the cutoff, DIFAT sectors, hidden
// storages, looping chains and sibling cycles, header damage, and the
// hostile directory and DIFAT shapes.
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>

#include "containers/cfb.h"
#include "containers/member.h"
#include "containers/registry.h"
#include "formats/fixture.h"
#include "opener_fixture.h"

namespace ravo::containers {

using namespace ravo::inv;
using namespace ravo::formats;

namespace {

using namespace testfx;

constexpr uint32_t kEnd = 0xFFFFFFFE;
constexpr uint32_t kNone = 0xFFFFFFFF;

std::string le16(uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string le64(uint64_t v) { return le32(static_cast<uint32_t>(v)) + le32(static_cast<uint32_t>(v >> 32)); }

// One 128-byte directory entry. nameLen < 0 takes the name's own length.
std::string dirEntry(const std::u16string& name, uint8_t kind, uint32_t left, uint32_t right, uint32_t child,
                     uint32_t start, uint64_t size, int nameLen = -1) {
  std::string e;
  for (char16_t c : name) e += le16(static_cast<uint16_t>(c));
  e.resize(64, '\0');
  e += le16(static_cast<uint16_t>(nameLen >= 0 ? nameLen : static_cast<int>(name.size() + 1) * 2));
  e += static_cast<char>(kind);
  e += '\1';  // black
  e += le32(left) + le32(right) + le32(child);
  e += std::string(16 + 4 + 16, '\0');  // class id, state bits, times
  e += le32(start) + le64(size);
  return e;
}

std::string unusedEntry() { return dirEntry(u"", 0, kNone, kNone, kNone, 0, 0, 0); }

// A compound file laid out by hand: stream sectors first, then the mini
// stream, the mini FAT and the directory, then the FAT and DIFAT sectors.
struct CfbWriter {
  int major = 3;
  uint16_t shift = 9;
  uint16_t miniShift = 6;
  uint32_t cutoff = 4096;
  int headerSlots = 109;   // FAT sector numbers the header holds; the rest go to DIFAT sectors
  int repeatFirstFat = 0;  // the first FAT sector listed again this many times more
  std::vector<std::string> sectors;
  std::vector<uint32_t> fat;
  std::string mini;
  std::vector<uint32_t> miniFat;
  std::vector<std::string> entries{""};  // entry 0 is the root, filled by build

  uint32_t ss() const { return uint32_t{1} << shift; }

  uint32_t chain(const std::string& data) {
    if (data.empty()) return kEnd;
    const uint32_t first = static_cast<uint32_t>(sectors.size());
    for (size_t at = 0; at < data.size(); at += ss()) {
      std::string s = data.substr(at, ss());
      s.resize(ss(), '\0');
      sectors.push_back(s);
      fat.push_back(static_cast<uint32_t>(sectors.size()));
    }
    fat.back() = kEnd;
    return first;
  }
  uint32_t miniChain(const std::string& data) {
    const size_t ms = size_t{1} << miniShift;
    const uint32_t first = static_cast<uint32_t>(mini.size() / ms);
    for (size_t at = 0; at < data.size(); at += ms) {
      std::string s = data.substr(at, ms);
      s.resize(ms, '\0');
      mini += s;
      miniFat.push_back(static_cast<uint32_t>(mini.size() / ms));
    }
    miniFat.back() = kEnd;
    return first;
  }
  // Adds a stream entry and returns its number.
  uint32_t stream(const std::u16string& name, const std::string& data, uint32_t left = kNone, uint32_t right = kNone) {
    const uint32_t start = data.empty() ? kEnd : data.size() < cutoff ? miniChain(data) : chain(data);
    entries.push_back(dirEntry(name, 2, left, right, kNone, start, data.size()));
    return static_cast<uint32_t>(entries.size() - 1);
  }
  // Overwrites bytes of entry i from offset at.
  void patch(uint32_t i, size_t at, const std::string& v) { entries[i].replace(at, v.size(), v); }
  uint32_t storage(const std::u16string& name, uint32_t child, uint32_t left = kNone, uint32_t right = kNone) {
    entries.push_back(dirEntry(name, 1, left, right, child, 0, 0));
    return static_cast<uint32_t>(entries.size() - 1);
  }

  std::string build(uint32_t rootChild) {
    const uint32_t miniStart = chain(mini);
    entries[0] = dirEntry(u"Root Entry", 5, kNone, kNone, rootChild, miniStart, mini.size());
    std::string mf;
    for (uint32_t v : miniFat) mf += le32(v);
    const uint32_t miniFatStart = chain(mf);
    std::string dir;
    for (const auto& e : entries) dir += e;
    while (dir.size() % ss() != 0) dir += unusedEntry();
    const uint32_t dirStart = chain(dir);
    // FAT and DIFAT sectors, enough to cover every sector including themselves.
    const size_t per = ss() / 4;
    size_t nFat = 1, nDifat = 0;
    for (;;) {
      const size_t listed = nFat + static_cast<size_t>(repeatFirstFat);
      nDifat = listed > static_cast<size_t>(headerSlots) ? (listed - headerSlots + per - 2) / (per - 1) : 0;
      if (nFat * per >= sectors.size() + nFat + nDifat) break;
      ++nFat;
    }
    const uint32_t fatStart = static_cast<uint32_t>(sectors.size());
    const uint32_t difatStart = fatStart + static_cast<uint32_t>(nFat);
    std::vector<uint32_t> table = fat;
    table.resize(nFat * per, kNone);
    for (size_t i = 0; i < nFat; ++i) table[fatStart + i] = 0xFFFFFFFD;
    for (size_t i = 0; i < nDifat; ++i) table[difatStart + i] = 0xFFFFFFFC;
    std::vector<uint32_t> list;
    for (size_t i = 0; i < nFat; ++i) list.push_back(fatStart + static_cast<uint32_t>(i));
    for (int i = 0; i < repeatFirstFat; ++i) list.push_back(fatStart);

    std::string h(kSig, 8);
    h += std::string(16, '\0') + le16(0x3E) + le16(static_cast<uint16_t>(major)) + le16(0xFFFE) + le16(shift) +
         le16(miniShift) + std::string(6, '\0') + le32(0) + le32(static_cast<uint32_t>(nFat)) + le32(dirStart) +
         le32(0) + le32(cutoff) + le32(miniFatStart) + le32(static_cast<uint32_t>((mf.size() + ss() - 1) / ss())) +
         le32(nDifat ? difatStart : kEnd) + le32(static_cast<uint32_t>(nDifat));
    for (int i = 0; i < 109; ++i) h += le32(i < headerSlots && static_cast<size_t>(i) < list.size() ? list[i] : kNone);
    h.resize(ss(), '\0');
    std::string out = h;
    for (const auto& s : sectors) out += s;
    for (size_t i = 0; i < nFat; ++i) {
      for (size_t j = 0; j < per; ++j) out += le32(table[i * per + j]);
    }
    size_t next = static_cast<size_t>(std::min<int>(headerSlots, static_cast<int>(list.size())));
    for (size_t i = 0; i < nDifat; ++i) {
      for (size_t j = 0; j + 1 < per; ++j) out += le32(next < list.size() ? list[next++] : kNone);
      out += le32(i + 1 < nDifat ? difatStart + static_cast<uint32_t>(i) + 1 : kEnd);
    }
    return out;
  }

  static constexpr const char* kSig = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
};

Result<Listing> openBytes(const TempDir& d, const std::string& bytes) {
  d.write("t.cfb", bytes);
  return cfbOpen(openShared(d.path("t.cfb")));
}

std::string text(size_t n, char seed) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += std::string(1, static_cast<char>(seed + i % 7)) + std::to_string(i) + ' ';
  s.resize(n);
  return s;
}

// The Windows Installer name packing, unit by unit, and UTF-16 around it.
TEST(Cfb, NameDecoding) {
  const std::vector<std::pair<std::vector<uint16_t>, std::string>> table = {
      {{0x3ACA}, "AB"},
      {{0x380A}, "A"},
      {{0x480A}, "A0"},
      {{0x484A}, "A"},
      {{0x4840}, "0"},
      {{0x47FF}, "__"},
      {{0x0041}, "A"},
      {{0x3800, 0x383F}, "0_"},
      {{0x3840}, "01"},
      {{0x0005, 'S'}, "\x05S"},
      {{0x00E9}, "\xC3\xA9"},
      {{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {{0xD83D, 'x'}, "\xEF\xBF\xBDx"},
      {{0xDE00}, "\xEF\xBF\xBD"},
  };
  for (const auto& [units, want] : table) EXPECT_EQ(cfbDecodeName(units), want) << std::hex << units[0];
}

// Every stream of real installer packages: paths (names decoded), sizes and
// bytes as olefile reads them, and the non-table streams msiinfo lists with
// the bytes msiinfo extracts.
TEST(Cfb, MsibuildAndWixlPackagesMatchOlefileAndMsiinfo) {
  if (!have("msibuild") || !have("wixl") || !have("msiinfo")) GTEST_SKIP() << "msitools or wixl is missing";
  if (std::system("/usr/bin/python3 -c 'import olefile' 2>/dev/null") != 0) GTEST_SKIP() << "python3-olefile is missing";
  TempDir d;
  d.write("big.bin", text(300000, 'a'));
  d.write("small.txt", "small stream\n");
  d.write("a.txt", text(70000, 'k'));
  sh(d.path(), "msibuild b.msi -s 'Test Package' && "
               "msibuild b.msi -q 'CREATE TABLE `Files` (`Name` CHAR(72) NOT NULL PRIMARY KEY `Name`)' && "
               "msibuild b.msi -q \"INSERT INTO \\`Files\\` (\\`Name\\`) VALUES ('hello')\" && "
               "msibuild b.msi -a big.bin big.bin && msibuild b.msi -a small small.txt");
  d.write("p.wxs", R"(<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="Test" Language="1033" Version="1.0.0" Manufacturer="Me" UpgradeCode="12345678-1234-1234-1234-123456789012">
    <Package InstallerVersion="200" Compressed="yes"/>
    <Media Id="1" Cabinet="product.cab" EmbedCab="yes"/>
    <Directory Id="TARGETDIR" Name="SourceDir"><Directory Id="ProgramFilesFolder"><Directory Id="INSTALLDIR" Name="Test">
      <Component Id="Main" Guid="12345678-1234-1234-1234-123456789013"><File Id="a" Name="a.txt" Source="a.txt"/></Component>
    </Directory></Directory></Directory>
    <Feature Id="Complete" Level="1"><ComponentRef Id="Main"/></Feature>
  </Product>
</Wix>
)");
  sh(d.path(), "wixl -o w.msi p.wxs");
  d.write("list.py", R"(import hashlib, olefile, sys
A = '0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz._'
def dec(s):
    out = ''
    for ch in s:
        u = ord(ch)
        if 0x3800 <= u <= 0x383F: out += A[u - 0x3800]
        elif 0x3840 <= u <= 0x47FF: out += A[(u - 0x3800) % 64] + A[(u - 0x3800) // 64]
        elif 0x4800 <= u <= 0x483F: out += A[u % 64] + '0'
        elif 0x4840 <= u <= 0x487F: out += A[u - 0x4840]
        else: out += ch
    return out
o = olefile.OleFileIO(sys.argv[1])
for p in o.listdir(streams=True, storages=False):
    data = o.openstream(p).read()
    print('/'.join(dec(x) for x in p).encode('utf-8').hex(), len(data), hashlib.sha256(data).hexdigest())
)");
  for (const std::string pkg : {"b.msi", "w.msi"}) {
    SCOPED_TRACE(pkg);
    std::map<std::string, std::pair<int64_t, std::string>> want;
    for (const auto& line : lines(sh(d.path(), "/usr/bin/python3 list.py " + pkg))) {
      std::istringstream in(line);
      std::string hex, sha;
      int64_t size = 0;
      in >> hex >> size >> sha;
      std::string name;
      for (size_t i = 0; i + 1 < hex.size(); i += 2) name += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      want[name] = {size, sha};
    }
    ASSERT_GE(want.size(), 5u);
    auto got = cfbOpen(openShared(d.path(pkg)));
    ASSERT_TRUE(got.ok()) << got.error().what();
    EXPECT_EQ(got->Stop, "");
    std::map<std::string, std::pair<int64_t, std::string>> have;
    for (const auto& m : got->Members) have[m.Name] = {m.Size, Sha256Hex(readMember(m))};
    EXPECT_EQ(have, want);
    // msiinfo names streams by Windows Installer's own reading of the packed
    // names, which differs from ours for a trailing odd letter ("small" is
    // "small0" here), so its streams are matched by their bytes.
    std::set<std::string> hashes;
    for (const auto& [name, sizeHash] : have) hashes.insert(sizeHash.second);
    const auto streams = lines(sh(d.path(), "msiinfo streams " + pkg));
    ASSERT_GE(streams.size(), 2u);
    for (const auto& name : streams) {
      EXPECT_TRUE(hashes.count(Sha256Hex(sh(d.path(), "msiinfo extract " + pkg + " '" + name + "'")))) << name;
    }
  }
  // Recorded through the registry, as the walk records a package.
  RestoreBuiltInReadersForTest();  // other tests empty the registries
  Inventory inv = withOwnEntry("w.msi");
  ASSERT_TRUE(openRegistered(inv, d.path("w.msi"), "w.msi"));
  EXPECT_EQ(ownNote(inv), "");
  const auto recorded = members(inv, "w.msi");
  EXPECT_GE(recorded.size(), 10u);
  const std::string cab = Sha256Hex(sh(d.path(), "msiinfo extract w.msi product.cab"));
  EXPECT_TRUE(std::any_of(recorded.begin(), recorded.end(), [&](const auto& kv) { return kv.second == cab; }));
}

// Version 4 with storages: streams below the cutoff come from the mini
// stream, the rest from sectors, and a cutoff of 0 reads every stream from
// sectors; a storage with no name hides its contents; a right sibling that
// points back lists nothing twice.
TEST(Cfb, StoragesMiniStreamsAndCutoff) {
  for (uint32_t cutoff : {4096u, 0u}) {
    SCOPED_TRACE(cutoff);
    CfbWriter w;
    w.major = 4;
    w.shift = 12;
    w.cutoff = cutoff;
    const std::string small = text(100, 's'), big = text(9000, 'b'), inner = text(5000, 'i');
    const uint32_t hiddenChild = w.stream(u"secret", "hidden");
    const uint32_t hidden = w.storage(u"", hiddenChild);
    const uint32_t deep = w.stream(u"deep", inner);
    const uint32_t sub = w.storage(u"sub", deep, kNone, hidden);
    const uint32_t a = w.stream(u"a", small);
    const uint32_t b = w.stream(u"b", big, a, sub);
    w.patch(deep, 72, le32(b));  // the last entry's right sibling points back at b
    TempDir d;
    auto got = openBytes(d, w.build(b));
    ASSERT_TRUE(got.ok()) << got.error().what();
    EXPECT_EQ(got->Stop, "");
    EXPECT_EQ(names(got->Members), (std::vector<std::string>{"a", "sub/deep", "b"}));
    EXPECT_EQ(readMember(got->Members[0]), small);
    EXPECT_EQ(readMember(got->Members[1]), inner);
    EXPECT_EQ(readMember(got->Members[2]), big);
  }
}

// More FAT sectors than the header holds: the rest come through DIFAT
// sectors; listing one FAT sector 100,000 times more changes nothing.
TEST(Cfb, DifatSectors) {
  const std::string big = text(400000, 'd');  // 782 sectors: 7 FAT sectors
  for (int repeat : {0, 100000}) {
    SCOPED_TRACE(repeat);
    CfbWriter w;
    w.headerSlots = 2;
    w.repeatFirstFat = repeat;
    const uint32_t s = w.stream(u"big", big);
    TempDir d;
    auto got = openBytes(d, w.build(s));
    ASSERT_TRUE(got.ok()) << got.error().what();
    ASSERT_EQ(got->Members.size(), 1u);
    EXPECT_EQ(readMember(got->Members[0]), big);
  }
}

// A chain that loops back to its first sector gives each sector once, and
// the stream then ends short with a read error; a version 3 size keeps only
// its low 32 bits.
TEST(Cfb, LoopsAndSizes) {
  CfbWriter w;
  w.cutoff = 1024;
  const std::string data = text(3 * 512, 'l');
  const uint32_t first = static_cast<uint32_t>(w.sectors.size());
  const uint32_t loop = w.stream(u"loop", data);
  w.fat[first + 2] = first;
  w.patch(loop, 120, le64(data.size() + 1000));  // more than its three sectors
  const uint32_t five = w.stream(u"five", "12345", loop);
  w.patch(five, 124, le32(1));  // 2^32 + 5: a version 3 file means 5
  TempDir d;
  const std::string bytes = w.build(five);
  auto got = openBytes(d, bytes);
  ASSERT_TRUE(got.ok()) << got.error().what();
  ASSERT_EQ(names(got->Members), (std::vector<std::string>{"loop", "five"}));
  EXPECT_EQ(readMember(got->Members[0]), "<error: cfb: the stream's sector chain ends after 1536 of its 2536 bytes>");
  EXPECT_EQ(got->Members[1].Size, 5);
  EXPECT_EQ(readMember(got->Members[1]), "12345");
}

// A mini stream read in order loads each sector that holds it once; a
// chain that hops to another sector at every step spends the file's load
// limit and ends with a read error, after its first bytes.
TEST(Cfb, MiniStreamLoads) {
  CfbWriter w;
  w.cutoff = 1 << 20;
  const std::string seqData = text(4096, 'q'), hopData = text(4096, 'h');
  const uint32_t seq = w.stream(u"seq", seqData);
  const uint32_t base = static_cast<uint32_t>(w.mini.size() / 64);
  std::vector<uint32_t> order;  // 0, 8, 16, ... 56, 1, 9, ...: a new sector every step
  for (uint32_t i = 0; i < 8; ++i) {
    for (uint32_t j = 0; j < 8; ++j) order.push_back(base + i + 8 * j);
  }
  w.mini.resize((base + 64) * 64, '\0');
  w.miniFat.resize(base + 64, kEnd);
  for (size_t k = 0; k < order.size(); ++k) {
    w.mini.replace(order[k] * 64, 64, hopData.substr(k * 64, 64));
    w.miniFat[order[k]] = k + 1 < order.size() ? order[k + 1] : kEnd;
  }
  w.entries.push_back(dirEntry(u"hop", 2, kNone, kNone, kNone, order[0], hopData.size()));
  w.patch(seq, 72, le32(static_cast<uint32_t>(w.entries.size() - 1)));
  TempDir d;
  d.write("t.cfb", w.build(seq));
  struct Reset {
    ~Reset() { testing::SetCfbMiniLoadLimit(0); }
  } reset;
  testing::SetCfbMiniLoadLimit(40);
  auto got = cfbOpen(openShared(d.path("t.cfb")));
  ASSERT_TRUE(got.ok()) << got.error().what();
  ASSERT_EQ(names(got->Members), (std::vector<std::string>{"hop", "seq"}));  // the right sibling first
  EXPECT_EQ(readMember(got->Members[1]), seqData);
  EXPECT_EQ(readMember(got->Members[0]), "<error: cfb: mini stream chains load more than 40 sectors in this file>");

  testing::SetCfbMiniLoadLimit(0);
  got = cfbOpen(openShared(d.path("t.cfb")));
  ASSERT_TRUE(got.ok()) << got.error().what();
  EXPECT_EQ(readMember(got->Members[0]), hopData);
}

// Header damage fails the opener, each test in its order.
TEST(Cfb, HeaderErrors) {
  CfbWriter w;
  const std::string good = w.build(w.stream(u"x", "x"));
  auto with = [&](size_t at, const std::string& v) {
    std::string b = good;
    b.replace(at, v.size(), v);
    return b;
  };
  const std::vector<std::pair<std::string, std::string>> table = {
      {good.substr(0, 511), "cfb: too small for a header"},
      {with(0, "XXXXXXXX"), "cfb: bad signature"},
      {with(28, le16(0xFEFF)), "cfb: not little-endian"},
      {with(26, le16(5)), "cfb: unsupported major version 5"},
      {with(32, le16(9)), "cfb: implausible sector shift"},
      {with(32, le16(0)), "cfb: implausible sector shift"},
      {with(30, le16(21)), "cfb: implausible sector shift"},
      {with(30, le16(12)), "cfb: sector size 4096 inconsistent with major version 3"},
      {with(26, le16(4)), "cfb: sector size 512 inconsistent with major version 4"},
      {with(48, le32(kEnd)), "cfb: missing or malformed root directory entry"},
  };
  TempDir d;
  for (const auto& [bytes, err] : table) {
    auto got = openBytes(d, bytes);
    ASSERT_FALSE(got.ok()) << err;
    EXPECT_EQ(got.error().what(), err);
  }
  d.write("big.msi", good);
  ASSERT_EQ(truncate(d.path("big.msi").c_str(), kCfbMaxFile + 1), 0);
  auto big = cfbOpen(openShared(d.path("big.msi")));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().what(), "cfb: 1073741825 byte file exceeds 1073741824 byte bound");
}

// 200,000 siblings chained through their right links: the walk reaches the
// deepest first without using the thread's stack, the directory stops at
// 200,000 entries, the listing at 100,000 streams, and the container says
// the rest was not checked.
TEST(Cfb, ChainedSiblingsStopWithANote) {
  CfbWriter w;
  w.major = 4;
  w.shift = 12;
  const uint32_t n = 200000;
  for (uint32_t i = 1; i <= n; ++i) {
    const std::u16string name = u"s" + [&] {
      std::u16string s;
      for (char c : std::to_string(i)) s += static_cast<char16_t>(c);
      return s;
    }();
    w.entries.push_back(dirEntry(name, 2, kNone, i + 1, kNone, kEnd, 0));
  }
  TempDir d;
  auto got = openBytes(d, w.build(1));
  ASSERT_TRUE(got.ok()) << got.error().what();
  EXPECT_EQ(got->Stop, kTooManyNote);
  ASSERT_EQ(got->Members.size(), static_cast<size_t>(kCfbMaxMembers));
  EXPECT_EQ(got->Members.front().Name, "s199999");  // entry 200,000 was not read
  EXPECT_EQ(got->Members.back().Name, "s100000");

  // Through the registry the note lands on the container's own entry.
  RestoreBuiltInReadersForTest();  // other tests empty the registries
  Inventory inv = withOwnEntry("t.cfb");
  ASSERT_TRUE(openRegistered(inv, d.path("t.cfb"), "t.cfb"));
  EXPECT_EQ(ownNote(inv), kTooManyNote);
}

}  // namespace
}  // namespace ravo::containers
