// RPM header blobs built by hand: the limits of parseHeader, the bounded
// readers of the store, and the rules of the file list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rpmdb/blob.h"
#include "rpmdb/header.h"
#include "rpmdb/rpmdb.h"

namespace ravo::rpmdb {
namespace {

using rpmtest::Blob;
using rpmtest::be32;

// Builds header blobs byte by byte, hands them to parseHeader and compares the answer with exact
// values or exact error text. The first tests work on the raw layout, two 32-bit counts, then
// 16-byte index entries, then a store, and show where parsing fails and where only a single entry
// is ignored. The later ones use the Blob builder and look at what files() makes of the parallel
// per-file lists: either the kept files, or a reason why the whole list cannot be used. A parsed
// header holds views into its blob, so a test keeps the blob in a variable for as long as it reads
// the header.
std::string counts(int64_t n, int64_t s) { return be32(n) + be32(s); }

TEST(RpmHeader, ParseLimits) {
  struct Case {
    std::string name;
    std::string blob;
    std::string err;  // empty: parses
  };
  // The length is given because the bytes contain NULs, which would end a plain literal early. The
  // parser takes these eight bytes off before it measures, which is why the first case reports 0
  // bytes and not 8.
  const std::string intro("\x8e\xad\xe8\x01\0\0\0\0", 8);
  // The size needed is 8 + 16 * entries + store. For 1048576 entries that is 16777224, and for one
  // entry with a 4 byte store it is 28, one more than the 8 + 19 given. The two limits themselves
  // pass the count check and fail only for lack of bytes; one above either limit is refused as a
  // claim. Extra bytes after the store are accepted.
  const std::vector<Case> cases = {
      {"intro only", intro, "a header is 0 bytes, too short to hold its own counts"},
      {"seven bytes", std::string(7, '\0'), "a header is 7 bytes, too short to hold its own counts"},
      {"negative count", counts(-1, 0), "a header claims -1 entries and a 0 byte store"},
      {"negative store", counts(0, -5), "a header claims 0 entries and a -5 byte store"},
      {"too many entries", counts(1048577, 0), "a header claims 1048577 entries and a 0 byte store"},
      {"store too big", counts(0, 536870913), "a header claims 0 entries and a 536870913 byte store"},
      {"most entries, no bytes", counts(1048576, 0), "a header needs 16777224 bytes and holds 8"},
      {"largest store, no bytes", counts(0, 536870912), "a header needs 536870920 bytes and holds 8"},
      {"one byte short", counts(1, 4) + std::string(16 + 3, '\0'), "a header needs 28 bytes and holds 27"},
      {"empty", counts(0, 0), ""},
      {"bytes past the store", counts(0, 0) + "junk", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = parseHeader(c.blob);
    if (c.err.empty()) {
      // This has to be fatal, since the lines below dereference h.
      ASSERT_TRUE(h.ok()) << h.error().what();
      // A header without entries gives no files and also no reason: a package that lists nothing
      // is not one that could not be read.
      auto [files, reason] = h->files();
      EXPECT_TRUE(files.empty());
      EXPECT_EQ(reason, "");
      EXPECT_EQ(h->str(kTagName), "");
    } else {
      ASSERT_FALSE(h.ok());
      EXPECT_EQ(h.error().what(), c.err);
    }
  }
}

TEST(RpmHeader, StoreReadsStayInside) {
  // A store of 9 bytes: "ab\0cd\0" then 3 bytes with no NUL.
  std::string store = std::string("ab\0cd\0xyz", 9);
  std::string index;
  // Appends one index entry of four 32-bit numbers, 16 bytes in all. Nothing is checked here, so
  // the calls below can describe entries that do not fit the store.
  auto entry = [&](int32_t tag, int32_t type, int32_t off, int32_t count) {
    index += be32(tag) + be32(type) + be32(off) + be32(count);
  };
  entry(1000, 6, 0, 1);             // NAME "ab"
  entry(1000, 8, 3, 1);             // a later NAME replaces it: "cd"
  entry(1117, 8, 0, 1000000);       // a count far past what the store holds
  entry(1118, 8, 6, 1);             // runs to the end without a NUL
  entry(1001, 6, 9, 1);             // offset == size: kept, no strings
  entry(1002, 6, 10, 1);            // offset past the store: dropped
  // Two 32-bit numbers from offset 4 would end at 12 in a store of 9. The first alone would fit,
  // yet none is returned: a number list is read whole or not at all.
  entry(1028, 4, 4, 2);             // numbers past the store: none
  entry(1030, 3, 9, 0);             // count 0 at the end: no numbers, no fault
  entry(5011, 4, -4, 1);            // negative offset: dropped
  // There are nine entries above, and the count must follow when one is added or removed. That the
  // store is also 9 bytes long is a coincidence.
  const std::string blob = be32(9) + be32(static_cast<int64_t>(store.size())) + index + store;
  auto h = parseHeader(blob);
  ASSERT_TRUE(h.ok()) << h.error().what();
  EXPECT_EQ(h->str(kTagName), "cd");
  // The claimed million strings shrink to the two that end in a NUL; the trailing "xyz" is left
  // out because nothing ends it.
  EXPECT_EQ(h->strings(kTagBaseNames), (std::vector<std::string_view>{"ab", "cd"}));
  EXPECT_TRUE(h->strings(kTagDirNames).empty());
  EXPECT_EQ(h->str(kTagVersion), "");
  EXPECT_EQ(h->str(kTagRelease), "");
  EXPECT_TRUE(h->ints(kTagFileSizes).empty());
  EXPECT_TRUE(h->ints(kTagFileModes).empty());
  // The only 5011 entry was dropped for its negative offset, so the fallback passed as second
  // argument comes back.
  EXPECT_EQ(h->one(kTagFileDigestAlgo, 1), 1);
  EXPECT_TRUE(h->ints(kTagName).empty());  // strings are not numbers
}

TEST(RpmHeader, NumbersKeepTheirWidthAndSign) {
  // 0x81a4 has its top bit set, so reading it as signed 16-bit would give -31324 in place of
  // 33188. The 32-bit values do keep their sign: -1 must not turn into 4294967295.
  const std::string blob = Blob().i16(1030, {0x81a4, 0xa1ff}).i32(1028, {-1, 7}).str();
  auto h = parseHeader(blob);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->ints(1030), (std::vector<int64_t>{0x81a4, 0xa1ff}));
  EXPECT_EQ(h->ints(1028), (std::vector<int64_t>{-1, 7}));
}

// The file list of a header with two folders and the given per-file lists.
struct FileCase {
  std::string name;
  Blob blob;
  std::vector<std::string> paths;  // kept files
  // Empty when the list could be used, even if single files were dropped from it.
  std::string reason;
};

// Three files whose folder numbers 0, 1, 0 give /usr/bin/a, /etc/b and /usr/bin/c. Digests are
// left out on purpose: without them the list is refused, so a case adds its own.
Blob base3() {
  return Blob()
      .strs(1117, {"a", "b", "c"})
      .strs(1118, {"/usr/bin/", "/etc/"})
      .i32(1116, {0, 1, 0});
}

TEST(RpmHeader, FileListRules) {
  // Folder numbers and digests must match the file count exactly, or the whole list is refused
  // with a reason. Flags, modes and states may be short: a file past their end is kept. With
  // states 1 and 0 for three files, the first is dropped, the second is normal and the third has
  // no state, so two remain. Folder numbers are checked before files are dropped, so a bad one
  // counts even on a file with an empty digest.
  const std::vector<FileCase> cases = {
      {"no files", Blob().strs(1000, {"empty"}), {}, ""},
      {"plain", base3().strs(1035, {"AA", "bb", "Cc"}), {"/usr/bin/a", "/etc/b", "/usr/bin/c"}, ""},
      {"folder numbers short", Blob().strs(1117, {"a", "b"}).strs(1118, {"/"}).i32(1116, {0}).strs(1035, {"1", "2"}),
       {}, "it lists 2 files and 1 folder numbers"},
      {"no digests", base3(), {}, "it records no hashes for its files"},
      {"digests short", base3().strs(1035, {"1", "2"}), {}, "it lists 3 files and 2 hashes"},
      {"folder out of range, even on a dropped file",
       Blob().strs(1117, {"a", "b\n"}).strs(1118, {"/"}).i32(1116, {0, 1}).strs(1035, {"1", ""}), {},
       "file \"b\\n\" points at folder 1, and it lists 1 folders"},
      {"negative folder", Blob().strs(1117, {"a"}).strs(1118, {"/"}).i32(1116, {-1}).strs(1035, {"1"}), {},
       "file \"a\" points at folder -1, and it lists 1 folders"},
      {"empty digest dropped", base3().strs(1035, {"1", "", "3"}), {"/usr/bin/a", "/usr/bin/c"}, ""},
      {"ghost dropped, short flags list lets the rest through",
       base3().strs(1035, {"1", "2", "3"}).i32(1037, {0x40 | 0x1, 0x1}), {"/etc/b", "/usr/bin/c"}, ""},
      {"links and folders dropped; INT16 modes", base3().strs(1035, {"1", "2", "3"}).i16(1030, {0xa1ff, 0x41ed, 0x81a4}),
       {"/usr/bin/c"}, ""},
      {"short modes list lets the rest through", base3().strs(1035, {"1", "2", "3"}).i32(1030, {0x41ed}),
       {"/etc/b", "/usr/bin/c"}, ""},
      {"only normal or unrecorded states", base3().strs(1035, {"1", "2", "3"}).chars(1029, std::string("\x01\x00", 2)),
       {"/etc/b", "/usr/bin/c"}, ""},
      {"not installed and wrong colour dropped; missing data stays",
       base3().strs(1035, {"1", "2", "3"}).chars(1029, "\x02\x04\xff"), {"/usr/bin/c"}, ""},
      {"states list past the store is no list", base3().strs(1035, {"1", "2", "3"}).raw(1029, 1, 0, 1 << 20),
       {"/usr/bin/a", "/etc/b", "/usr/bin/c"}, ""},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string blob = c.blob.str();  // the header's views point into it
    auto h = parseHeader(blob);
    ASSERT_TRUE(h.ok()) << h.error().what();
    auto [files, reason] = h->files();
    std::vector<std::string> paths;
    for (const auto& f : files) paths.push_back(f.Path);
    EXPECT_EQ(paths, c.paths);
    EXPECT_EQ(reason, c.reason);
  }
}

TEST(RpmHeader, FileFieldsAndAlgorithm) {
  // Only two sizes are recorded for three files, so the last one falls back to 0, while the single
  // algorithm number 3 applies to the three of them. The number is carried along even though it
  // has no name in AlgorithmNames below.
  const std::string blob =
      base3().strs(1035, {"AbCdEF01", "\xC3\x89Z", "x"}).i32(1028, {10, 20}).i32(5011, {3}).str(false);
  auto h = parseHeader(blob);
  ASSERT_TRUE(h.ok());
  auto [files, reason] = h->files();
  ASSERT_EQ(reason, "");
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0], (PackageFile{"/usr/bin/a", "abcdef01", 3, 10}));
  EXPECT_EQ(files[1], (PackageFile{"/etc/b", "\xC3\x89z", 3, 20}));  // only ASCII letters are lowered
  EXPECT_EQ(files[2], (PackageFile{"/usr/bin/c", "x", 3, 0}));        // no size recorded
  const std::string plainBlob = base3().strs(1035, {"1", "2", "3"}).str();
  auto plain = parseHeader(plainBlob);
  // With no 5011 entry the algorithm is 1, which is MD5.
  EXPECT_EQ(plain->files().first[0].Algo, 1);
}

TEST(RpmHeader, AlgorithmNames) {
  // A number without a known name still gives readable text, so callers can put the result
  // straight into a message.
  const std::pair<int64_t, const char*> names[] = {{1, "md5"},     {2, "sha1"},    {8, "sha256"},
                                                   {9, "sha384"},  {10, "sha512"}, {11, "sha224"},
                                                   {3, "hash algorithm 3"}, {-1, "hash algorithm -1"}};
  for (auto [n, want] : names) EXPECT_EQ(AlgoName(n), want);
}

}  // namespace
}  // namespace ravo::rpmdb
