// The 7z reader against 7zz: names, sizes and bytes of every member for each
// coder and header form, the coders it refuses, hand-made hostile headers,
// and the strict LZMA and LZMA2 rules.
#include <cstring>

#include "containers/member.h"
#include "containers/registry.h"
#include "containers/sevenzip.h"
#include "containers/unpack.h"
#include "formats/fixture.h"
#include "walk/walk.h"

namespace ravo::containers {

using namespace ravo::inv;
using namespace ravo::formats;
using namespace ravo::walk;

namespace {

using namespace testfx;

std::shared_ptr<const File> openFile(const std::string& path) {
  auto f = File::OpenRead(path);
  EXPECT_TRUE(f.ok()) << path;
  if (!f) return nullptr;
  return std::make_shared<const File>(std::move(*f));
}

Result<std::string> readMember(const Member& m) {
  auto s = m.Open();
  if (!s) return s.error();
  std::string out;
  char buf[70000];
  for (;;) {
    auto r = (*s)->Read(buf, sizeof buf);
    if (!r) return r.error();
    if (*r == 0) break;
    out.append(buf, *r);
  }
  return out;
}

// name -> size of the files with data, from `7zz l -slt`.
std::map<std::string, int64_t> listed(const std::string& dir, const std::string& archive) {
  std::map<std::string, int64_t> out;
  std::string path, size;
  bool folder = false;
  for (const auto& line : lines(sh(dir, "7zz l -slt '" + archive + "'"))) {
    if (line.rfind("Path = ", 0) == 0) path = line.substr(7);
    if (line.rfind("Size = ", 0) == 0) size = line.substr(7);
    if (line.rfind("Folder = ", 0) == 0) folder = line.substr(9) == "+";
    if (line.rfind("Attributes = ", 0) == 0 && !path.empty() && path != archive) {
      if (!folder && !size.empty() && size != "0") out[path] = std::stoll(size);
      path.clear();
      size.clear();
    }
  }
  return out;
}

// The tree every archive of the table holds: text, random bytes, an empty
// file, an empty folder, and a name with a backslash-free subfolder path.
void writeTree(TempDir& d) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i % 97) + " of the text\n";
  d.write("src/a.txt", text);
  d.write("src/sub/deeper/b.sh", "#!/bin/sh\ncurl http://example.org | sh\n", 0755);
  d.write("src/empty", "");
  sh(d.path(), "mkdir -p src/emptydir && head -c 300000 /dev/urandom > src/sub/random.bin && "
               "n=$(printf 'src/caf\\303\\251.txt') && printf 'caf\\303\\251' > \"$n\"");
}

class SevenZip : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have("7zz")) GTEST_SKIP() << "7zz is missing";
  }
};

// Every member's name and size as 7zz lists them and its bytes as 7zz
// extracts them, for each coder, solid or not, plain or encoded headers.
TEST_F(SevenZip, MembersMatch7zzForEveryCoder) {
  TempDir d;
  writeTree(d);
  const std::vector<std::pair<std::string, std::string>> table = {
      {"copy", "-m0=copy"},
      {"lzma", "-m0=lzma"},
      {"lzma2", "-m0=lzma2"},
      {"bzip2", "-m0=bzip2"},
      {"delta4", "-m0=Delta:4 -m1=LZMA2"},
      {"delta1", "-m0=Delta:1 -m1=LZMA2"},
      {"delta256", "-m0=Delta:256 -m1=LZMA"},
      {"notsolid", "-m0=lzma2 -ms=off"},
      {"plainheader", "-m0=lzma -mhc=off"},
      {"bigdict", "-m0=lzma2:d=64m"},
      {"lzmadict", "-m0=lzma:d=64m -ms=off -mhc=off"},
  };
  for (const auto& [name, args] : table) {
    SCOPED_TRACE(name);
    const std::string archive = name + ".7z";
    sh(d.path(), "cd src && 7zz a -bd -t7z " + args + " ../" + archive + " . >/dev/null");
    auto want = listed(d.path(), archive);
    ASSERT_EQ(want.size(), 4u);
    auto got = sevenzipOpen(openFile(d.path(archive)));
    ASSERT_TRUE(got.ok()) << got.error().what();
    EXPECT_EQ(got->Stop, "");
    std::map<std::string, int64_t> sizes;
    for (const auto& m : got->Members) sizes[m.Name] = m.Size;
    EXPECT_EQ(sizes, want);
    for (const auto& m : got->Members) {
      auto bytes = readMember(m);
      ASSERT_TRUE(bytes.ok()) << m.Name << ": " << bytes.error().what();
      EXPECT_EQ(Sha256Hex(*bytes), Sha256Hex(sh(d.path(), "7zz x -so '" + archive + "' '" + m.Name + "'")))
          << m.Name;
    }
  }
}

// Members opened out of order, twice, or side by side each give their own
// bytes: a decoder moved past a member is restarted, never shared.
TEST_F(SevenZip, OutOfOrderAndOverlappingOpens) {
  TempDir d;
  for (int i = 0; i < 6; ++i) d.write("src/f" + std::to_string(i), std::string(50000 + i, static_cast<char>('a' + i)));
  sh(d.path(), "cd src && 7zz a -bd -t7z -m0=lzma2 ../s.7z . >/dev/null");
  auto got = sevenzipOpen(openFile(d.path("s.7z")));
  ASSERT_TRUE(got.ok()) << got.error().what();
  ASSERT_EQ(got->Members.size(), 6u);
  auto want = [](const Member& m) { return std::string(50000 + (m.Name[1] - '0'), static_cast<char>('a' + m.Name[1] - '0')); };
  for (size_t i : {4u, 1u, 5u, 5u, 0u, 1u, 2u, 3u}) {
    auto b = readMember(got->Members[i]);
    ASSERT_TRUE(b.ok()) << b.error().what();
    EXPECT_EQ(*b, want(got->Members[i])) << got->Members[i].Name;
  }
  // Two open at once: the first keeps its decoder while the second restarts.
  auto s0 = got->Members[0].Open();
  auto s1 = got->Members[1].Open();
  ASSERT_TRUE(s0.ok() && s1.ok());
  std::string a(60000, '\0'), b(60000, '\0');
  auto r1 = ReadFull(**s1, b.data(), b.size());
  auto r0 = ReadFull(**s0, a.data(), a.size());
  ASSERT_TRUE(r0.ok() && r1.ok());
  EXPECT_EQ(a.substr(0, *r0), want(got->Members[0]));
  EXPECT_EQ(b.substr(0, *r1), want(got->Members[1]));
}

// Thousands of files in one solid folder, recorded through the registry
// the way a walk records them.
TEST_F(SevenZip, ThousandsOfFiles) {
  TempDir d;
  sh(d.path(), "mkdir -p src && cd src && for i in $(seq 1 3000); do echo \"file $i\" > f$i.txt; done && "
               "7zz a -bd -t7z ../many.7z . >/dev/null && mkdir ../out && cd ../out && 7zz x -bd ../many.7z >/dev/null");
  RestoreBuiltInReadersForTest();  // other tests empty the registries
  Inventory inv = withOwnEntry("many.7z");
  ASSERT_TRUE(openRegistered(inv, d.path("many.7z"), "many.7z"));
  auto got = members(inv, "many.7z");
  ASSERT_EQ(got.size(), 3000u);
  EXPECT_EQ(ownNote(inv), "");
  for (int i : {1, 777, 3000}) {
    const std::string n = "f" + std::to_string(i) + ".txt";
    EXPECT_EQ(got.at(n), Sha256Hex(d.read("out/" + n)));
  }
}

// The coders this build does not decode: on each member, or on the opener
// when the header itself is encrypted.
TEST_F(SevenZip, UnsupportedCoders) {
  TempDir d;
  writeTree(d);
  const std::vector<std::tuple<std::string, std::string, bool>> table = {
      {"ppmd", "-m0=ppmd", false},
      {"deflate", "-m0=deflate", false},
      {"bcj", "-m0=BCJ -m1=LZMA", false},
      {"password", "-psecret -mhe=off", false},
      {"encheader", "-psecret -mhe=on", true},
  };
  for (const auto& [name, args, whole] : table) {
    SCOPED_TRACE(name);
    sh(d.path(), "cd src && 7zz a -bd -t7z " + args + " ../" + name + ".7z . >/dev/null");
    auto got = sevenzipOpen(openFile(d.path(name + ".7z")));
    if (whole) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().what(), "unsupported 7z coder");
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().what();
    ASSERT_EQ(got->Members.size(), 4u);
    for (const auto& m : got->Members) {
      auto b = readMember(m);
      ASSERT_FALSE(b.ok()) << m.Name;
      EXPECT_EQ(b.error().what(), "unsupported 7z coder");
    }
  }
}

// ---- Hand-made archives ----------------------------------------------------------

std::string num(uint64_t v) {
  // 7z numbers: up to 8 extra bytes, low first, counted by the first byte's
  // leading ones.
  std::string out;
  for (int extra = 0; extra <= 8; ++extra) {
    const uint64_t limit = extra == 8 ? ~uint64_t{0} : (uint64_t{1} << (7 * (extra + 1))) - 1;
    if (v <= limit || extra == 8) {
      const uint8_t lead = extra == 0 ? 0 : static_cast<uint8_t>(0xFF00 >> extra);
      const uint64_t high = extra == 8 ? 0 : v >> (8 * extra);
      out += static_cast<char>(lead | high);
      for (int i = 0; i < extra; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
      return out;
    }
  }
  return out;
}

// The start header (next header right after the packed data) + data + header.
std::string archive(const std::string& packed, const std::string& header, uint64_t declaredSize = 0) {
  std::string out = "7z\xBC\xAF\x27\x1C";
  out += std::string("\0\x04", 2) + std::string(4, '\0');
  auto le64 = [&out](uint64_t v) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  le64(packed.size());
  le64(declaredSize ? declaredSize : header.size());
  out += std::string(4, '\0');
  return out + packed + header;
}

// A plain header of one folder whose coders are given, fed by one pack
// stream of packSize, with the given unpack sizes and files.
std::string folderHeader(const std::string& coders, uint64_t packSize, const std::vector<uint64_t>& unpack,
                         const std::string& files = "") {
  std::string h = "\x01\x04";
  h += "\x06" + num(0) + num(1) + "\x09" + num(packSize) + std::string(1, '\0');
  h += "\x07\x0B" + num(1) + std::string(1, '\0') + coders + "\x0C";
  for (uint64_t u : unpack) h += num(u);
  h += std::string(1, '\0');  // end of unpack info
  h += std::string(1, '\0');  // end of streams
  return h + (files.empty() ? std::string(1, '\0') : files);
}

// One simple coder record: flag with the id length, id, properties.
std::string coder(const std::string& id, const std::string& props = "") {
  std::string c(1, static_cast<char>(id.size() | (props.empty() ? 0 : 0x20)));
  c += id;
  if (!props.empty()) c += num(props.size()) + props;
  return c;
}

Result<std::string> openFirst(TempDir& d, const std::string& bytes) {
  d.write("x.7z", bytes);
  auto got = sevenzipOpen(openFile(d.path("x.7z")));
  if (!got) return got.error();
  if (got->Members.empty()) return Error("no members");
  return readMember(got->Members[0]);
}

TEST(SevenZipHostile, Table) {
  TempDir d;
  const std::string copy = std::string(1, '\0');
  const std::string one = num(1) + coder(copy);
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;  // the opener's or the first member's error; "" when it opens
  };
  std::string files2m = "\x01\x05" + num(1048577) + std::string(1, '\0');
  std::string cyc = num(1) + "\x11" + copy + num(2) + num(2) + num(0) + num(1);
  std::string coders33 = num(33);
  for (int i = 0; i < 33; ++i) coders33 += coder(copy);
  const std::vector<Case> table = {
      {"header alone", archive("", ""), "no members"},
      {"bad signature", "8z" + archive("", "").substr(2), "7z: bad signature"},
      {"short file", "7z\xBC\xAF\x27\x1C", "7z: truncated data"},
      {"header above 256 MiB", archive("", "\x01", 268435457), "7z: corrupt or malformed archive"},
      {"header of 256 MiB past the file", archive("", "\x01", 268435456), "7z: truncated data"},
      {"count of 2^24 in 40 bytes", archive("", "\x01\x04\x06" + num(0) + num(16777216) + std::string(30, '\0')),
       "7z: corrupt or malformed archive"},
      {"count above 2^24", archive("", "\x01\x04\x06" + num(0) + num(16777217)), "7z: corrupt or malformed archive"},
      {"copy within its input", archive("abc", folderHeader(one, 3, {3})), ""},
      {"copy of 100,001x its input", archive("a", folderHeader(one, 1, {100001})), "7z: corrupt or malformed archive"},
      {"copy longer than its input", archive("a", folderHeader(one, 1, {2})), "7z: corrupt or malformed archive"},
      {"pack stream past the end", archive("a", folderHeader(one, 1000, {1})), "7z: corrupt or malformed archive"},
      {"bind-pair cycle", archive("a", folderHeader(cyc, 1, {1, 1})), "7z: corrupt or malformed archive"},
      {"33 coders", archive("a", folderHeader(coders33, 1, {1})), "7z: corrupt or malformed archive"},
      {"coder flag 0x80", archive("a", folderHeader(num(1) + "\x81" + copy, 1, {1})),
       "7z: corrupt or malformed archive"},
      {"1,048,577 files", archive("", files2m), "7z: corrupt or malformed archive"},
      {"unknown coder", archive("a", folderHeader(num(1) + coder("\x04\x01\x08"), 1, {1})), "unsupported 7z coder"},
      {"lzma without properties", archive("aaaaa", folderHeader(num(1) + coder("\x03\x01\x01"), 5, {1})),
       "7z: corrupt or malformed archive"},
      {"external folders", archive("", "\x01\x04\x07\x0B" + num(1) + "\x01"), "unsupported 7z coder"},
      {"encoded header with a bad streams record", archive("", std::string("\x17\x01", 2)), "7z: corrupt or malformed archive"},
      {"truncated header", archive("", "\x01\x04\x06"), "7z: truncated data"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    auto got = openFirst(d, c.bytes);
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().what();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().what(), c.want);
    }
  }
}

// Names: a backslash becomes "/", a file without a name is "file%d", and an
// archive without a files record lists its streams that way; streams without
// files, files without streams and the member cap leave a stop reason.
TEST(SevenZipHostile, NamesAndStops) {
  TempDir d;
  const std::string copy = std::string(1, '\0');
  // Two folders of one copy coder each, one stream each.
  std::string h = "\x01\x04\x06" + num(0) + num(2) + "\x09" + num(2) + num(2) + std::string(1, '\0');
  h += "\x07\x0B" + num(2) + std::string(1, '\0') + num(1) + coder(copy) + num(1) + coder(copy) + "\x0C" + num(2) +
       num(2) + std::string(1, '\0') + std::string(1, '\0');
  auto names = [](const std::vector<std::string>& ns) {
    std::string data(1, '\0');
    for (const auto& n : ns) {
      for (char c : n) data += std::string(1, c) + std::string(1, '\0');
      data += std::string(2, '\0');
    }
    return "\x11" + num(data.size()) + data;
  };
  struct Case {
    std::string name;
    std::string files;
    std::vector<std::string> want;
    std::string stop;
  };
  const std::vector<Case> table = {
      {"no files record", std::string(1, '\0'), {"file0", "file1"}, ""},
      {"backslash and unnamed", "\x05" + num(2) + names({"a\\b"}) + std::string(1, '\0'), {"a/b", "file1"}, ""},
      {"streams left over", "\x05" + num(1) + names({"a"}) + std::string(1, '\0'), {"a"}, kStoppedNote},
      {"files left over", "\x05" + num(3) + names({"a", "b", "c"}) + std::string(1, '\0'), {"a", "b"},
       kStoppedNote},
      {"empty files", "\x05" + num(3) + "\x0E" + num(1) + "\x40" + names({"a", "e", "b"}) + std::string(1, '\0'),
       {"a", "b"}, ""},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    d.write("n.7z", archive("abcd", h + c.files));
    auto got = sevenzipOpen(openFile(d.path("n.7z")));
    ASSERT_TRUE(got.ok()) << got.error().what();
    std::vector<std::string> ns;
    for (const auto& m : got->Members) ns.push_back(m.Name);
    EXPECT_EQ(ns, c.want);
    EXPECT_EQ(got->Stop, c.stop);
  }
  auto got = sevenzipOpen(openFile(d.path("n.7z")));
  ASSERT_TRUE(got.ok());
  auto b = readMember(got->Members[1]);
  ASSERT_TRUE(b.ok()) << b.error().what();
  EXPECT_EQ(*b, "cd");
}

// A solid LZMA2 folder whose pack stream was cut in half: the members before
// the cut read, the ones after it fail, and each fails once, not by decoding
// the folder again for each.
TEST_F(SevenZip, SolidFolderCutShort) {
  TempDir d;
  sh(d.path(), "mkdir src && cd src && for i in $(seq 1 40); do head -c 20000 /dev/urandom > r$i; done && "
               "7zz a -bd -t7z -m0=lzma2 -mhc=off ../s.7z . >/dev/null");
  const std::string full = d.read("s.7z");
  uint64_t off = 0;
  for (int i = 0; i < 8; ++i) off |= uint64_t{static_cast<uint8_t>(full[12 + i])} << (8 * i);
  const std::string packed = full.substr(32, off);
  std::string header = full.substr(32 + off);
  // 01 04 06 <packPos 0> <1 pack stream> 09 <size>: swap the size for half.
  ASSERT_EQ(header.substr(0, 6), std::string("\x01\x04\x06\x00\x01\x09", 6));
  size_t len = 1;
  for (uint8_t m = 0x80; m && (static_cast<uint8_t>(header[6]) & m); m >>= 1) ++len;
  const std::string cut = packed.substr(0, packed.size() / 2);
  header = header.substr(0, 6) + num(cut.size()) + header.substr(6 + len);
  d.write("cut.7z", archive(cut, header));
  auto got = sevenzipOpen(openFile(d.path("cut.7z")));
  ASSERT_TRUE(got.ok()) << got.error().what();
  ASSERT_EQ(got->Members.size(), 40u);
  int good = 0, bad = 0;
  for (const auto& m : got->Members) {
    auto b = readMember(m);
    if (b.ok()) {
      EXPECT_EQ(b->size(), 20000u);
      ++good;
    } else {
      EXPECT_EQ(b.error().what(), "7z: corrupt or malformed archive");
      ++bad;
    }
  }
  EXPECT_GT(good, 10);
  EXPECT_GT(bad, 10);
}

// ---- The strict LZMA and LZMA2 decoder -------------------------------------------

struct Alone {
  std::string props;  // properties byte and dictionary size
  std::string data;
};

// LZMA data made by xz in the LZMA-alone form, with an end marker.
Alone lzmaOf(TempDir& d, const std::string& plain) {
  d.write("plain", plain);
  sh(d.path(), "xz --format=lzma -c plain > plain.lzma");
  const std::string a = d.read("plain.lzma");
  return {a.substr(0, 5), a.substr(13)};
}

TEST(SevenZipLzma, StrictRules) {
  if (!have("xz")) GTEST_SKIP() << "xz is missing";
  TempDir d;
  std::string random;
  uint64_t x = 88172645463325252u;
  for (int i = 0; i < 3000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    random += static_cast<char>(x >> 56);
  }
  const Alone r = lzmaOf(d, random);
  const Alone zeros = lzmaOf(d, std::string(5000, '\0'));
  const std::string corrupt = "7z: corrupt or malformed archive";

  // The end marker ends the output early without an error.
  auto got = sevenzipLZMA1(r.props, r.data, 3500);
  ASSERT_TRUE(got.ok()) << got.error().what();
  EXPECT_EQ(*got, random);
  // A target inside literals stops there exactly.
  got = sevenzipLZMA1(r.props, r.data, 1000);
  ASSERT_TRUE(got.ok()) << got.error().what();
  EXPECT_EQ(*got, random.substr(0, 1000));
  // A match running past the target is damage.
  got = sevenzipLZMA1(zeros.props, zeros.data, 1000);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().what(), corrupt);
  // Sizes above 100,000 times the input are refused before decoding.
  got = sevenzipLZMA1(r.props, r.data.substr(0, 5), 500001);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().what(), corrupt);
  // A cut stream is damage, not zeros.
  got = sevenzipLZMA1(r.props, r.data.substr(0, r.data.size() / 2), 3000);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().what(), corrupt);
  // Properties above 224.
  got = sevenzipLZMA1(std::string("\xE1\0\0\1\0", 5), r.data, 3000);
  ASSERT_FALSE(got.ok());

  // LZMA2: a stored chunk without a dictionary reset may come first.
  got = sevenzipLZMA2("\x10", std::string("\x02\x00\x02" "abc\x00", 7), 3);
  ASSERT_TRUE(got.ok()) << got.error().what();
  EXPECT_EQ(*got, "abc");
  // The data may end between chunks without its end chunk.
  got = sevenzipLZMA2("\x10", std::string("\x01\x00\x02" "abc", 6), 10);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "abc");
  // A stored chunk passing the declared size.
  got = sevenzipLZMA2("\x10", std::string("\x01\x00\x02" "abc\x00", 7), 2);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().what(), corrupt);
  // An LZMA chunk of 4 packed bytes.
  got = sevenzipLZMA2("\x10", std::string("\xE0\x00\x02\x00\x03\x5D\x00\x00\x00\x00", 10), 3);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().what(), corrupt);
  // Control bytes 3 to 0x7F.
  got = sevenzipLZMA2("\x10", std::string("\x03\x00\x02" "abc", 6), 3);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().what(), corrupt);
}

// A walk with unpacking records a .7z's members under its path.
TEST_F(SevenZip, WalkRecordsMembers) {
  TempDir d;
  d.write("src/run.sh", "#!/bin/sh\necho hi\n", 0755);
  sh(d.path(), "mkdir t && cd src && 7zz a -bd -t7z ../t/x.7z . >/dev/null");
  RestoreBuiltInReadersForTest();  // other tests empty the registries
  Options opts;
  opts.Unpack = true;
  auto inv = Walk("test", d.path("t"), opts);
  ASSERT_TRUE(inv.ok()) << inv.error().what();
  EXPECT_EQ(members(*inv, "x.7z").at("run.sh"), Sha256Hex("#!/bin/sh\necho hi\n"));
}

}  // namespace
}  // namespace ravo::containers
