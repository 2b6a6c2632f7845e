#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "testutil/tempdir.h"
#include "util/error.h"
#include "util/file.h"
#include "util/hash.h"
#include "util/json.h"
#include "util/jsonparse.h"
#include "util/result.h"
#include "util/timefmt.h"
#include "util/utf8.h"

namespace ravo {
namespace {

TEST(Error, WrapKeepsNamedErrorsAndErrno) {
  static const Error kNamed = Error::Named("the walk ran out of time");
  Error e = Error::Wrap("cannot read x", Error::Wrap("inner", kNamed));
  EXPECT_EQ(e.what(), "cannot read x: inner: the walk ran out of time");
  EXPECT_TRUE(Is(e, kNamed));
  EXPECT_FALSE(Is(Error("the walk ran out of time"), kNamed));  // same text, other identity

  Error missing = Error::Sys(ENOENT, "open", "/nope");
  EXPECT_EQ(missing.what(), "open /nope: no such file or directory");
  EXPECT_TRUE(IsNotExist(Error::Wrap("cannot read /nope", missing)));
  EXPECT_TRUE(IsPermissionDirect(Error::Sys(EACCES, "open", "/x")));
  EXPECT_FALSE(IsPermissionDirect(Error::Wrap("more text", Error::Sys(EACCES, "open", "/x"))));
}

TEST(Result, ValueOrError) {
  Result<int> ok = 3;
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 3);
  Result<int> bad = Error("no");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().what(), "no");
  Status s;
  EXPECT_TRUE(s.ok());
}

TEST(Json, WriterByteRules) {
  json::Writer w(2);
  w.BeginObject();
  w.Key("a");
  w.String("<b>&\xe2\x80\xa8\x01\"\\\n");
  w.Key("bad");
  w.String(std::string("x\xff", 2));
  w.Key("empty");
  w.BeginArray();
  w.EndArray();
  w.Key("obj");
  w.BeginObject();
  w.EndObject();
  w.Key("list");
  w.BeginArray();
  w.Int(-1);
  w.Uint(2);
  w.Null();
  w.Bool(true);
  w.EndArray();
  w.EndObject();
  EXPECT_EQ(w.str(),
            "{\n  \"a\": \"\\u003cb\\u003e\\u0026\\u2028\\u0001\\\"\\\\\\n\",\n  \"bad\": \"x\\ufffd\",\n"
            "  \"empty\": [],\n  \"obj\": {},\n  \"list\": [\n    -1,\n    2,\n    null,\n    true\n  ]\n}");
  json::Writer c(0);
  c.BeginObject();
  c.Key("k");
  c.BeginArray();
  c.String("v");
  c.Int(1);
  c.EndArray();
  c.EndObject();
  EXPECT_EQ(c.str(), "{\"k\":[\"v\",1]}");
}

TEST(Json, ParseRoundTrip) {
  auto v = json::Parse(R"({"a": [1, -2, "x"], "b": {"c": true}, "a2": null, "big": 18446744073709551615})");
  ASSERT_TRUE(v) << v.error().what();
  ASSERT_TRUE(v->get("a")->isArray());
  int64_t n;
  EXPECT_TRUE(v->get("a")->items()[1].toInt64(&n));
  EXPECT_EQ(n, -2);
  EXPECT_TRUE(v->get("b")->get("c")->boolean());
  uint64_t u;
  EXPECT_TRUE(v->get("big")->toUint64(&u));
  EXPECT_EQ(u, UINT64_MAX);
  EXPECT_FALSE(json::Parse("{\"a\": ").ok());
  EXPECT_FALSE(json::Parse("\"\xff\"").ok());
}

TEST(Utf8, SanitizeEachBadByte) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate: three bad bytes
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},                  // cut short
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::Sanitize(c.in), c.out) << c.in;
}

TEST(Time, Rfc3339) {
  struct Case {
    Time t;
    std::string text;
  } cases[] = {
      {Time{}, "0001-01-01T00:00:00Z"},
      {Time{0, 0, 0}, "1970-01-01T00:00:00Z"},
      {Time{1765720000, 120000000, 0}, "2025-12-14T13:46:40.12Z"},
      {Time{1765720000, 1, 3600}, "2025-12-14T14:46:40.000000001+01:00"},
      {Time{-1, 0, -5400}, "1969-12-31T22:29:59-01:30"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.text);
    auto back = ParseRFC3339(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(back->sec, c.t.sec);
    EXPECT_EQ(back->nsec, c.t.nsec);
    EXPECT_EQ(back->offset, c.t.offset);
  }
  EXPECT_FALSE(ParseRFC3339("2025-02-30T00:00:00Z").ok());
  EXPECT_FALSE(ParseRFC3339("2025-01-01 00:00:00Z").ok());
}

TEST(Hash, KnownDigests) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Hasher h(HashAlgo::MD5);
  h.Update("abc");
  EXPECT_EQ(h.HexFinal(), "900150983cd24fb0d6963f7d28e17f72");
}

// Digest contexts are kept and reused per thread: one left unfinished, or of
// another digest, must not colour the next.
// The pair's two digests against Sha256Hex: stretches of many lengths at
// many places relative to the first digest's 64-byte blocks, handed over in
// pieces of several sizes, the second digest begun again after each, and
// the first over all of it.
TEST(Hash, PairGivesThePlainDigests) {
  std::string data(3 << 20, '\0');
  uint64_t x = 88172645463325252ULL;
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  const std::string_view all(data);
  struct Stretch {
    size_t gap, len, piece;
  };
  std::vector<std::vector<Stretch>> runs;
  for (size_t gap : {0, 1, 31, 55, 56, 63, 64, 65, 200})
    for (size_t len : {0, 1, 55, 56, 63, 64, 65, 127, 128, 129, 1000, 4113})
      for (size_t piece : {1, 7, 64, 100000}) runs.push_back({{gap, len, piece}, {len % 61, gap + 70, piece}});
  runs.push_back({{13, size_t{1} << 20, size_t{1} << 20}, {5, 999999, 65536}, {0, 777777, 3}});
  for (const auto& run : runs) {
    Sha256Pair pair;
    size_t at = 0;
    for (const Stretch& s : run) {
      SCOPED_TRACE(::testing::Message() << "at " << at << ", gap " << s.gap << ", length " << s.len << ", pieces of "
                                        << s.piece);
      pair.First(all.data() + at, s.gap);
      at += s.gap;
      for (size_t k = 0; k < s.len; k += s.piece) pair.Both(all.data() + at + k, std::min(s.piece, s.len - k));
      unsigned char md[32];
      pair.SecondFinal(md);
      EXPECT_EQ(HexEncode(std::string_view(reinterpret_cast<const char*>(md), sizeof md)),
                Sha256Hex(all.substr(at, s.len)));
      at += s.len;
    }
    pair.First(all.data() + at, 3);
    EXPECT_EQ(pair.FirstHexFinal(), Sha256Hex(all.substr(0, at + 3)));
  }
}

// Two messages hashed side by side against one at a time: lengths about the
// padding's edges (55, 56 need one or two last blocks) and block multiples,
// in every pairing, so that either lane may run out of whole blocks first.
TEST(Hash, TwoAtOnceGiveThePlainDigests) {
  std::string data(5000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 7));
  const size_t lengths[] = {0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 129, 192, 1000, 4096, 4999};
  std::string a, b;
  for (size_t la : lengths)
    for (size_t lb : lengths) {
      const std::string_view x = std::string_view(data).substr(0, la), y = std::string_view(data).substr(1, lb);
      Sha256HexTwo(x, y, a, b);
      EXPECT_EQ(a, Sha256Hex(x)) << la << " beside " << lb;
      EXPECT_EQ(b, Sha256Hex(y)) << lb << " beside " << la;
    }
  Sha256HexTwo("abc", "", a, b);
  EXPECT_EQ(a, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(b, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// A long message hashed beside short ones against each alone: long and
// short lengths about the padding's edges, the long one running out before,
// with or after the short ones, and short ones going on past its end.
TEST(Hash, BesideGivesThePlainDigests) {
  std::string data(70000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 7));
  const std::string_view all(data);
  const size_t longs[] = {0, 55, 56, 64, 119, 120, 129, 1000, 4096, 69999};
  const size_t shorts[] = {0, 1, 55, 56, 63, 64, 65, 120, 128, 1000, 4999};
  for (size_t ll : longs)
    for (size_t first = 0; first < std::size(shorts); ++first) {
      SCOPED_TRACE(::testing::Message() << "long " << ll << ", shorts from " << shorts[first]);
      const std::string_view held = all.substr(7, ll);
      Sha256Beside beside(held);
      for (size_t k = first; k < std::size(shorts); ++k) {
        const std::string_view s = all.substr(k, shorts[k]);
        EXPECT_EQ(beside.HexBeside(s), Sha256Hex(s)) << shorts[k];
      }
      EXPECT_EQ(beside.HexFinal(), Sha256Hex(held));
    }
  Sha256Beside none("abc");
  EXPECT_EQ(none.HexFinal(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Hash, ReusedContextsStartClean) {
  auto round = [] {
    for (int i = 0; i < 20; ++i) {
      {
        Hasher left(i % 2 ? HashAlgo::SHA512 : HashAlgo::SHA256);
        left.Update("something never finished");
      }
      Hasher sha1(HashAlgo::SHA1);
      sha1.Update("abc");
      EXPECT_EQ(sha1.HexFinal(), "a9993e364706816aba3e25717850c26c9cd0d89d");
      EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    }
  };
  round();
  std::thread other(round);
  other.join();
}

class FileTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp_;
  std::filesystem::path dir_ = tmp_.path();
};

TEST_F(FileTest, OpenRefusesLinksFifosAndSwappedFiles) {
  std::string f = dir_ / "f", l = dir_ / "l", p = dir_ / "p";
  std::ofstream(f) << "hello";
  symlink(f.c_str(), l.c_str());
  mkfifo(p.c_str(), 0600);
  EXPECT_TRUE(File::OpenRead(f).ok());
  EXPECT_FALSE(File::OpenRead(l).ok());
  EXPECT_FALSE(File::OpenRead(p).ok());  // never blocks on a pipe
  EXPECT_TRUE(File::OpenFollow(l).ok());

  struct stat listed {};
  ASSERT_EQ(lstat(f.c_str(), &listed), 0);
  std::string g = dir_ / "g";
  std::ofstream(g) << "other";
  rename(g.c_str(), f.c_str());  // swapped after listing
  auto r = File::OpenRead(f, &listed);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().sysErrno(), ESTALE);
}

// A read ends where the file does, read from the disk or from bytes held for
// it; held bytes stand for the file until released, and a file that grew
// since it was opened reads on past its stated size.
TEST_F(FileTest, ReadsEndAtTheFileEndHeldOrNot) {
  const std::string f = dir_ / "f";
  std::ofstream(f) << "0123456789";
  auto opened = File::OpenRead(f);
  ASSERT_TRUE(opened.ok());
  File& file = *opened;
  auto read = [&](int64_t off, size_t n) {
    std::string buf(n, '?');
    auto got = file.ReadAt(buf.data(), n, off);
    if (!got) return std::string("error");
    buf.resize(*got);
    return buf;
  };
  struct Case {
    int64_t off;
    size_t n;
    const char* disk;
    const char* held;
  };
  const Case cases[] = {{0, 4, "0123", "abcd"}, {8, 5, "89", "ij"}, {0, 64, "0123456789", "abcdefghij"},
                        {10, 3, "", ""},       {12, 1, "", ""},     {3, 0, "", ""}};
  for (const auto& c : cases) EXPECT_EQ(read(c.off, c.n), c.disk) << c.off << "+" << c.n;
  const std::string held = "abcdefghij";
  file.Hold(held);
  for (const auto& c : cases) EXPECT_EQ(read(c.off, c.n), c.held) << "held " << c.off << "+" << c.n;
  file.Release();
  EXPECT_EQ(read(2, 3), "234");
  std::ofstream(f, std::ios::app) << "ABC";
  EXPECT_EQ(read(8, 64), "89ABC");
}

TEST_F(FileTest, AtomicWriteKeepsModeAndLeavesNoTemp) {
  std::string f = dir_ / "out.json";
  ASSERT_TRUE(WriteFileAtomic(f, "one", WriteOptions{0600, true}).ok());
  struct stat st {};
  stat(f.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  chmod(f.c_str(), 0640);
  ASSERT_TRUE(WriteFileAtomic(f, "two", WriteOptions{0644, true}).ok());
  stat(f.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  auto back = ReadFileNoFollow(f, 100);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "two");
  int n = 0;
  for ([[maybe_unused]] auto& x : std::filesystem::directory_iterator(dir_)) ++n;
  EXPECT_EQ(n, 1);
  EXPECT_FALSE(WriteFileAtomic((dir_ / "no/such/dir/x").string(), "x").ok());
  EXPECT_FALSE(WriteFileAtomic(dir_.string(), "x").ok());
}

TEST_F(FileTest, StreamedWriteOfManyMegabytesKeepsEveryByteInOrder) {
  // Pieces of odd sizes, some larger than the stretch sent on to the disk
  // at once, so the sending crosses piece edges and leaves a short end.
  const size_t sizes[] = {1, (size_t{5} << 20) + 3, size_t{9} << 20, 7, (size_t{3} << 20) - 1, size_t{17} << 20, 2};
  std::string want;
  auto produce = [&](const PieceSink& sink) -> Status {
    char next = 'a';
    for (size_t n : sizes) {
      std::string piece(n, next);
      piece.back() = '\n';
      next = next == 'z' ? 'a' : static_cast<char>(next + 1);
      want += piece;
      if (Status s = sink(piece); !s) return s;
    }
    return Ok();
  };
  const std::string f = dir_ / "big.json";
  ASSERT_TRUE(WriteStreamAtomic(f, produce, WriteOptions{0644, true}).ok());
  auto back = ReadFileNoFollow(f, int64_t{64} << 20);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == want) << back->size() << " bytes read back, " << want.size() << " written";
  // A producer that fails part way leaves neither the file nor a temporary.
  const std::string g = dir_ / "failed.json";
  auto failing = [](const PieceSink& sink) -> Status {
    if (Status s = sink(std::string(size_t{12} << 20, 'x')); !s) return s;
    return Error("stopped");
  };
  EXPECT_FALSE(WriteStreamAtomic(g, failing).ok());
  int n = 0;
  for ([[maybe_unused]] auto& x : std::filesystem::directory_iterator(dir_)) ++n;
  EXPECT_EQ(n, 1);
}

TEST_F(FileTest, AtomicWriteIntoADeviceKeepsTheDevice) {
  if (geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
  std::string dev = dir_ / "null";
  ASSERT_EQ(mknod(dev.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  ASSERT_TRUE(WriteFileAtomic(dev, "inventory").ok());
  struct stat st {};
  ASSERT_EQ(lstat(dev.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

}  // namespace
}  // namespace ravo
