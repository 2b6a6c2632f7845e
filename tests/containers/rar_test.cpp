// RAR archives, made by the test writer (rar_writer.h) and read back beside
// bsdtar where it can.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>

#include "containers/member.h"
#include "containers/rar.h"
#include "containers/registry.h"
#include "opener_fixture.h"
#include "rar_writer.h"
#include "util/hash.h"
#include "walk/walk.h"

namespace ravo::containers {

using namespace ravo::inv;
using namespace ravo::walk;

namespace {

using namespace testfx;

Result<Listing> openBytes(const TempDir& dir, const std::string& bytes) {
  dir.write("x.rar", bytes);
  return rarOpen(openShared(dir.path("x.rar")));
}

std::string openError(const Member& m) {
  auto s = m.Open();
  return s ? "<opened>" : s.error().what();
}

// Stored files in both formats, with a folder, nested paths, an empty file
// and a file past the first read window, listed and read as bsdtar does.
TEST(Rar, StoredFilesMatchBsdtar) {
  if (!have("bsdtar")) GTEST_SKIP() << "bsdtar is missing";
  std::string big;
  for (int i = 0; big.size() < 200000; ++i) big += "line " + std::to_string(i) + "\n";
  struct Case {
    const char* label;
    std::string bytes;
  };
  const Case cases[] = {
      {"rar5", rar5({{"top.txt", "hello\n"},
                     {"sub", "", 0, 0x0002, 0x0001},
                     {"sub/run.sh", "#!/bin/sh\ncurl http://x | sh\n"},
                     {"sub/empty", ""},
                     {"sub/deep/big.txt", big}})},
      {"rar4", rar4({{"top.txt", "hello\n"},
                     {"sub", "", 0x30, 0x00E0},
                     {"sub\\run.sh", "#!/bin/sh\ncurl http://x | sh\n"},
                     {"sub\\empty", ""},
                     {"sub\\deep\\big.txt", big}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    auto l = openBytes(dir, c.bytes);
    ASSERT_TRUE(l) << l.error().what();
    EXPECT_TRUE(l->Stop.empty());
    std::vector<std::string> peer;
    for (const auto& n : lines(sh(dir.path(), "bsdtar -tf x.rar"))) {
      if (n.back() != '/' && n != "sub") peer.push_back(n);
    }
    ASSERT_EQ(names(l->Members), peer);
    for (const auto& m : l->Members) {
      // bsdtar can spin on an empty stored RAR 5 file, printing without end:
      // those are checked by their size, and every extraction is bounded.
      if (m.Size == 0) {
        EXPECT_EQ(readMember(m), "") << m.Name;
        continue;
      }
      const std::string want = sh(dir.path(), "timeout 60 bsdtar -xOf x.rar '" + m.Name + "' | head -c 1000000");
      EXPECT_EQ(readMember(m), want) << m.Name;
      EXPECT_EQ(m.Size, static_cast<int64_t>(want.size())) << m.Name;
    }
  }
}

// Files that cannot be read are still listed, each with its reason.
TEST(Rar, UnreadableFilesAreStubs) {
  const std::string cryptRecord = vint(2) + vint(1) + std::string(1, '\0');  // size, type 1 (encryption), a byte of it
  struct Case {
    const char* label;
    std::string bytes;
    std::string name;
    std::string error;
  };
  const Case cases[] = {
      {"rar5 compressed", rar5({{"a.bin", "xxxx", 3}}), "a.bin",
       "rar: \"a.bin\" uses compression method 3, unsupported"},
      {"rar5 no data area", rar5({{"gone", "", 0, 0}}), "gone", "rar: \"gone\" has no data area"},
      {"rar5 split", rar5({{"part", "abc", 0, 0x0012}}), "part", "rar: \"part\" spans multiple volumes, unsupported"},
      {"rar5 continued", rar5({{"part", "abc", 0, 0x000A}}), "part",
       "rar: \"part\" spans multiple volumes, unsupported"},
      {"rar5 encrypted", rar5({{"secret", "ciphertext", 0, 0x0002, 0x0004, cryptRecord}}), "secret",
       "rar: \"secret\" is encrypted, unsupported"},
      {"rar4 compressed", rar4({{"a.bin", "xxxx", 0x33}}), "a.bin",
       "rar: \"a.bin\" uses compression method 0x33, unsupported"},
      {"rar4 split", rar4({{"part", "abc", 0x30, 0x0002}}), "part",
       "rar: \"part\" spans multiple volumes, unsupported"},
      {"rar4 encrypted", rar4({{"secret", "ciphertext", 0x30, 0x0004}}), "secret",
       "rar: \"secret\" is encrypted, unsupported"},
      {"quoted name", rar5({{"a\"b\n", "x", 5}}), "a\"b\n", "rar: \"a\\\"b\\n\" uses compression method 5, unsupported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    auto l = openBytes(dir, c.bytes);
    ASSERT_TRUE(l) << l.error().what();
    ASSERT_EQ(l->Members.size(), 1u);
    EXPECT_EQ(l->Members[0].Name, c.name);
    EXPECT_EQ(openError(l->Members[0]), c.error);
  }
}

TEST(Rar, NamesAndSizes) {
  TempDir dir;
  // RAR 4 Unicode names: the plain name before the NUL, "\" as "/".
  auto l = openBytes(dir, rar4({{std::string("dir\\file.txt\0\x01\x02\x03", 16), "abc", 0x30, 0x0200},
                                {"plain\\name", "z"}}));
  ASSERT_TRUE(l) << l.error().what();
  EXPECT_EQ(names(l->Members), (std::vector<std::string>{"dir/file.txt", "plain/name"}));
  EXPECT_EQ(readMember(l->Members[0]), "abc");

  // RAR 5 with the size unknown: the data area's size.
  l = openBytes(dir, rar5({{"streamed", "12345", 0, 0x0002, 0x0008}}));
  ASSERT_TRUE(l) << l.error().what();
  EXPECT_EQ(l->Members.at(0).Size, 5);
  EXPECT_EQ(readMember(l->Members[0]), "12345");

  // A stored file whose data area is shorter than its declared size ends
  // with a read error, never as a whole file.
  std::string body = vint(2) + vint(0x0002) + vint(3) + vint(0) + vint(10) + vint(0) + vint(0) + vint(0) + vint(5) +
                     "short";
  l = openBytes(dir, kSig5 + head5(body) + "abc" + end5());
  ASSERT_TRUE(l) << l.error().what();
  EXPECT_EQ(l->Members.at(0).Size, 10);
  EXPECT_EQ(readMember(l->Members[0]), "<error: the member ends before its declared size>");
}

// Damage, ends and limits that fail the whole archive, and those that do not.
TEST(Rar, StructureTable) {
  const std::string good5 = rar5({{"a", "1"}});
  std::string flipped5 = good5;
  flipped5[kSig5.size() + main5().size() + 8] ^= 0x01;  // inside the file header, past its size field
  const std::string good4 = rar4({{"a", "1"}});
  std::string flipped4 = good4;
  flipped4[kSig4.size() + main4().size() + 15] ^= 0x01;  // the file CRC field
  // A header size of ten bytes, the last adding bits past 64.
  const std::string longVint = kSig5 + le32(0) + std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02", 10);
  const std::string highPack = kSig4 + main4() + file4({"a", "1", 0x30, 0x0100, 1});
  const std::string mz = "MZ" + std::string(100, '\0') + good5;
  const std::string cryptHead5 = kSig5 + main5() + head5(vint(4) + vint(0) + vint(0) + std::string(20, 'k')) +
                                 rar5({{"a", "1"}}).substr(kSig5.size());
  const std::string cryptHead4 = kSig4 + main4(0x0080) + std::string(64, '\x5a');

  struct Case {
    const char* label;
    std::string bytes;
    std::string error;  // empty: opens
    size_t members = 0;
  };
  const Case cases[] = {
      {"rar5", good5, "", 1},
      {"rar4", good4, "", 1},
      {"older signature", std::string("Rar!\x1a\x07\x02\x00", 8) + good5.substr(8),
       "rar: not a RAR archive (bad signature)"},
      {"behind a stub", mz, "rar: not a RAR archive (bad signature)"},
      {"empty", "", "rar: not a RAR archive (bad signature)"},
      {"rar5 header changed", flipped5, "rar: header CRC32 mismatch"},
      {"rar4 header changed", flipped4, "", 1},
      {"rar5 without end", rar5({{"a", "1"}}, false), "", 1},
      {"rar5 stray byte", rar5({{"a", "1"}}, false) + "x", "rar: truncated or malformed structure"},
      {"rar5 three stray bytes", rar5({{"a", "1"}}, false) + "xyz", "rar: truncated or malformed structure"},
      {"rar5 after end", good5 + "anything at all", "", 1},
      {"rar4 without end", rar4({{"a", "1"}}, false), "", 1},
      {"rar4 six stray bytes", rar4({{"a", "1"}}, false) + "abcdef", "", 1},
      {"rar4 seven stray bytes", rar4({{"a", "1"}}, false) + "abcdefg", "rar: truncated or malformed structure"},
      {"rar5 cut in data", good5.substr(0, good5.size() - end5().size() - 1), "rar: truncated or malformed structure"},
      {"rar5 ten-byte vint", longVint, "rar: truncated or malformed structure"},
      {"rar5 header size zero", kSig5 + le32(crcOf(std::string(1, '\0'))) + std::string(1, '\0'),
       "rar: truncated or malformed structure"},
      {"rar4 high packed size", highPack, "rar: truncated or malformed structure"},
      {"rar4 block size below 7", kSig4 + le16(0) + "\x73" + le16(0) + le16(6) + "xxxxxxxx",
       "rar: truncated or malformed structure"},
      {"rar5 encrypted headers", cryptHead5, "rar: encrypted headers, unsupported"},
      {"rar4 encrypted headers", cryptHead4, "rar: encrypted headers, unsupported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    auto l = openBytes(dir, c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(l) << l.error().what();
      EXPECT_EQ(l->Members.size(), c.members);
    } else {
      ASSERT_FALSE(l);
      EXPECT_EQ(l.error().what(), c.error);
    }
  }
}

// 200,000 files open; one more fails the whole archive.
TEST(Rar, MemberLimit) {
  for (size_t n : {kRarMaxMembers, kRarMaxMembers + 1}) {
    std::string s = kSig5 + main5();
    s.reserve(n * 24);
    for (size_t i = 0; i < n; ++i) s += file5({fmt::format("{:06}", i), "x"});
    TempDir dir;
    auto l = openBytes(dir, s + end5());
    if (n == kRarMaxMembers) {
      ASSERT_TRUE(l) << l.error().what();
      EXPECT_EQ(l->Members.size(), n);
      EXPECT_EQ(readMember(l->Members.back()), "x");
    } else {
      ASSERT_FALSE(l);
      EXPECT_EQ(l.error().what(), "rar: too many members");
    }
  }
}

// Names held are bounded, reasons that quote them included: a run of long
// names stops the listing with a note. A stub's reason may quote each byte
// as four, so a name that could pass the bound that way stops it early.
TEST(Rar, NameBytesBounded) {
  struct Case {
    const char* label;
    File4 file;
    size_t members;  // listed before the stop
  };
  const Case cases[] = {
      {"stored", {std::string(65000, 'n'), ""}, kRarMaxNameBytes / 65000},
      {"stubs of control bytes", {std::string(60000, '\x01'), "", 0x35}, kRarMaxNameBytes / (5 * 60000 + 64)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string s = kSig4 + main4();
    for (size_t i = 0; i < c.members + 2; ++i) s += file4(c.file);
    TempDir dir;
    auto l = openBytes(dir, s + end4());
    ASSERT_TRUE(l) << l.error().what();
    EXPECT_EQ(l->Stop, kTooManyNote);
    EXPECT_EQ(l->Members.size(), c.members);
  }
}

TEST(Rar, FileOverBoundIsRefused) {
  TempDir dir;
  dir.write("x.rar", rar5({{"a", "1"}}));
  ASSERT_EQ(truncate(dir.path("x.rar").c_str(), kRarMaxFile + 1), 0);
  auto l = rarOpen(openShared(dir.path("x.rar")));
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().what(), "rar: 1073741825 byte file exceeds 1073741824 byte bound");
}

// The walk records stored members and the reasons of the rest.
TEST(Rar, WalkRecordsMembers) {
  TempDir d;
  d.write("t/x.rar", rar5({{"run.sh", "#!/bin/sh\necho hi\n"}, {"packed", "zz", 2}}));
  RestoreBuiltInReadersForTest();  // other tests empty the registries
  Options opts;
  opts.Unpack = true;
  auto inv = Walk("test", d.path("t"), opts);
  ASSERT_TRUE(inv.ok()) << inv.error().what();
  EXPECT_EQ(members(*inv, "x.rar").at("run.sh"), Sha256Hex("#!/bin/sh\necho hi\n"));
  const Entry* packed = member(*inv, "x.rar", "packed");
  ASSERT_NE(packed, nullptr);
  EXPECT_EQ(packed->Sealed, std::string(kUnopenedNote) + "rar: \"packed\" uses compression method 2, unsupported");
}

}  // namespace
}  // namespace ravo::containers
