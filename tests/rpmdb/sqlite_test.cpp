// The SQLite reader against databases made by sqlite3 at test time (its own
// -json output is the oracle), hand-made headers and records, and a table of
// damaged files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "rpmdb/peer.h"
#include "rpmdb/sqlite.h"
#include "testutil/tempdir.h"
#include "util/jsonparse.h"

namespace ravo::rpmdb {
namespace {

using rpmtest::q;
using rpmtest::sh;

// Checks the reader from two sides. Databases built by sqlite3 are walked with rootPage and
// eachRow and compared with what sqlite3 itself prints, while hand-built headers, records and page
// images go straight to openSQLite, parseRecord and leafPayload, where exact error sentences are
// expected. The Damage fixture joins the two: it builds one real file, notes the root pages while
// the file is whole, and its tests then patch or cut the bytes and walk again. Its walk opens the
// file anew, so a patch shows at once and has to be undone before the next fault is tried.
constexpr const char* kSqlite = "/usr/bin/sqlite3";

// A value as sqlite3's quote() writes it; floats are not decoded by the
// reader, so both sides write them as <real>.
std::string render(const SqliteValue& v) {
  // The kind is SQLite's serial type: 0 is NULL, 1 to 6 are stored integers, 7 is a float, 8 and 9
  // are the constants 0 and 1, and from 12 up an even type is a blob and an odd one text. The
  // float must be caught before the test for kinds below 12, which would print it as an integer.
  if (v.kind == 0) return "NULL";
  if (v.kind == 7) return "<real>";
  if (v.kind < 12) return std::to_string(v.num);
  if (v.kind % 2 == 0) {
    std::string out = "X'";
    // The cast keeps a byte such as 0xff from being taken as a negative char, so it prints as FF.
    for (char c : v.bytes) out += fmt::format("{:02X}", static_cast<uint8_t>(c));
    return out + "'";
  }
  std::string out = "'";
  for (char c : v.bytes) {
    out += c;
    // A quote inside a text is doubled as in an SQL literal, so it's becomes 'it''s', the same as
    // quote() gives.
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// The rows of table as sqlite3 -json gives them, each value quoted.
std::vector<std::vector<std::string>> oracleRows(const std::string& db, const std::string& table,
                                                 const std::vector<std::string>& cols) {
  std::string sel;
  for (const auto& c : cols) {
    if (!sel.empty()) sel += ", ";
    // The alias keeps the JSON key equal to the column name, which the lookup by column below
    // relies on. Since both branches give text, even NULL arrives as a JSON string.
    sel += fmt::format("CASE typeof({0}) WHEN 'real' THEN '<real>' ELSE quote({0}) END AS {0}", c);
  }
  // Rowid order is the key order of a table b-tree, so these rows can be compared with the
  // reader's position by position.
  auto r = sh(fmt::format("{} -json {} {}", kSqlite, q(db), q("SELECT " + sel + " FROM " + table + " ORDER BY rowid")));
  EXPECT_EQ(r.code, 0);
  std::vector<std::vector<std::string>> rows;
  // No output at all is taken as no rows, because an empty string would not parse as JSON.
  if (r.out.empty()) return rows;
  auto doc = json::Parse(r.out);
  EXPECT_TRUE(doc.ok()) << r.out.substr(0, 200);
  // EXPECT_TRUE records a failure but carries on, so this return keeps a failed parse from being
  // dereferenced.
  if (!doc) return rows;
  for (const auto& obj : doc->items()) {
    std::vector<std::string> row;
    for (const auto& c : cols) row.push_back(obj.get(c)->str());
    rows.push_back(std::move(row));
  }
  return rows;
}

// Finds the table by name, walks its tree and renders each row. The outcome goes to *walked, and
// rows seen before a failure are still returned, so a caller has to check the status before
// trusting that the list is complete.
std::vector<std::vector<std::string>> ourRows(const SqliteDB& db, const std::string& table, Status* walked) {
  std::vector<std::vector<std::string>> rows;
  auto root = db.rootPage(table);
  if (!root) {
    *walked = root.error();
    return rows;
  }
  *walked = db.eachRow(*root, [&](const SqliteRow& row) -> Status {
    std::vector<std::string> r;
    for (const auto& v : row) r.push_back(render(v));
    rows.push_back(std::move(r));
    return Ok();
  });
  return rows;
}

// Levels of the tree at root, following the left-most child.
int depth(const SqliteDB& db, int64_t page) {
  for (int d = 1;; ++d) {
    auto pg = db.page(page);
    // An unreadable page gives -1, which fails the callers' checks for at least three levels.
    if (!pg) return -1;
    // Page 1 starts with the 100-byte file header, so its b-tree header sits behind that.
    const size_t at = page == 1 ? 100 : 0;
    // Type 5 is an interior table page; any other type ends the descent, and d counts the levels
    // including this one.
    if (static_cast<uint8_t>((*pg)[at]) != 5) return d;
    // An interior page's header is 12 bytes long, so the first cell pointer follows it. The
    // pointer counts from the start of the page, even on page 1, and the cell it names opens with
    // the left child's page number in four big-endian bytes.
    const size_t cell = (static_cast<uint8_t>((*pg)[at + 12]) << 8) | static_cast<uint8_t>((*pg)[at + 13]);
    page = (static_cast<int64_t>(static_cast<uint8_t>((*pg)[cell])) << 24) |
           (static_cast<uint8_t>((*pg)[cell + 1]) << 16) | (static_cast<uint8_t>((*pg)[cell + 2]) << 8) |
           static_cast<uint8_t>((*pg)[cell + 3]);
  }
}

// Feeds the script to sqlite3 from a file, so its quotes need no shell escaping and dot commands
// can have lines of their own. ASSERT_EQ leaves only this function, so a failure is recorded but
// the calling test goes on.
void runSql(const std::string& db, const std::string& sql) {
  testutil::TempDir t;
  t.write("in.sql", sql);
  ASSERT_EQ(sh(fmt::format("{} {} < {}", kSqlite, q(db), q(t.path("in.sql")))).code, 0) << sql.substr(0, 300);
}

// Every serial type in t; texts and blobs of every length around the local
// size boundary (and chains of several overflow pages) in big; a freelist
// from deleted rows.
std::string fixtureSql(int pageSize, int reserved, int usable, int rows) {
  std::string s;
  // The reserve and the page size come before the first table, since the page size of a database
  // that already has content does not change without a VACUUM.
  if (reserved) s += fmt::format(".filectrl reserve_bytes {}\n", reserved);
  s += fmt::format("PRAGMA page_size={};\n", pageSize);
  s += "CREATE TABLE t(a, b, c, d);\n";
  // The integers step through the stored widths: -100 takes one byte, 30000 two, -8000000 three,
  // 2000000000 four, 140000000000000 six and the smallest 64-bit number eight, while 0 and 1 take
  // none. The second column carries a quote to test the doubling, and the last one would come out
  // wrong if a width before it were misread.
  s += fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < {}) "
      "INSERT INTO t SELECT CASE i % 12 WHEN 0 THEN NULL WHEN 1 THEN 0 WHEN 2 THEN 1 WHEN 3 THEN -100 "
      "WHEN 4 THEN 30000 WHEN 5 THEN -8000000 WHEN 6 THEN 2000000000 WHEN 7 THEN 140000000000000 "
      "WHEN 8 THEN -9223372036854775808 WHEN 9 THEN 2.5 WHEN 10 THEN '' ELSE X'' END, "
      "'row ''' || i, CASE WHEN i % 3 = 0 THEN randomblob(i % 50) ELSE substr(hex(zeroblob(i)), 1, i % 40) END, "
      "i * 7 FROM n;\n",
      rows);
  s += "CREATE TABLE big(n, v);\n";
  // A table leaf keeps a payload whole up to usable - 35 bytes and spills anything longer. With
  // 480 usable bytes the border is 445, and the lengths here run from 360 to 488 one by one, so
  // both sides of it are met with the record header added.
  s += fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT {} UNION ALL SELECT i+1 FROM n WHERE i < {}) "
      "INSERT INTO big SELECT i, CASE WHEN i % 2 THEN substr(hex(zeroblob(i)), 1, i) ELSE zeroblob(i) END FROM n;\n",
      usable - 120, usable + 8);
  // An overflow page carries usable - 4 bytes after its four-byte link. With 480 usable bytes the
  // 100000-byte blob fills 210 such pages, and random content shows up pages joined in the wrong
  // order, which zeros would hide.
  s += fmt::format("INSERT INTO big VALUES (1, randomblob({})), (2, randomblob({})), (3, randomblob(100000));\n",
                   3 * (usable - 4) + 17, 5 * usable);
  s += "DELETE FROM t WHERE rowid % 7 = 0 OR rowid BETWEEN 100 AND 300;\n";
  return s;
}

TEST(SqliteReader, RowsEqualSqlite3AcrossPageSizes) {
  if (!rpmtest::have(kSqlite)) GTEST_SKIP() << "sqlite3 is not installed";
  struct Case {
    int pageSize, reserved, rows;
  };
  // The first case leaves 480 usable bytes, the least that HeaderChecks sees accepted. The last
  // has a size that does not fit the header's two-byte field and is stored there as 1.
  const Case cases[] = {{512, 32, 3000}, {1024, 0, 3000}, {4096, 0, 2000}, {65536, 0, 3000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("page size {}, reserved {}", c.pageSize, c.reserved));
    testutil::TempDir t;
    const std::string path = t.path("x.db");
    runSql(path, fixtureSql(c.pageSize, c.reserved, c.pageSize - c.reserved, c.rows));
    auto db = openSQLite(path);
    ASSERT_TRUE(db.ok()) << db.error().what();
    EXPECT_EQ(db->pageSize(), c.pageSize);
    EXPECT_EQ(db->usable(), c.pageSize - c.reserved);
    // Confirms that the deletes left free pages in the file, which the walk must not report as
    // rows.
    EXPECT_GT(std::stoll(sh(fmt::format("{} {} 'PRAGMA freelist_count'", kSqlite, q(path))).out), 0);
    // Small pages make the tree deep enough to have interior pages below the root, a path that a
    // two-level tree would not test.
    if (c.pageSize == 512) {
      auto root = db->rootPage("t");
      ASSERT_TRUE(root.ok());
      EXPECT_GE(depth(*db, *root), 3);
    }
    for (auto [table, cols] : {std::pair{"t", std::vector<std::string>{"a", "b", "c", "d"}},
                               std::pair{"big", std::vector<std::string>{"n", "v"}}}) {
      Status walked;
      auto ours = ourRows(*db, table, &walked);
      ASSERT_TRUE(walked.ok()) << walked.error().what();
      auto want = oracleRows(path, table, cols);
      // The sizes must match before the loop, which indexes want by the positions of ours.
      ASSERT_EQ(ours.size(), want.size()) << table;
      for (size_t i = 0; i < ours.size(); ++i) ASSERT_EQ(ours[i], want[i]) << table << " row " << i;
    }
  }
}

TEST(SqliteReader, SerialTypesDecodeAsSqliteStoresThem) {
  if (!rpmtest::have(kSqlite)) GTEST_SKIP() << "sqlite3 is not installed";
  testutil::TempDir t;
  const std::string path = t.path("x.db");
  runSql(path,
         "CREATE TABLE t(a,b,c);"
         "INSERT INTO t VALUES (2.5, 'after', -1), (NULL, 0, 1), (-129, 8388607, -140737488355328),"
         "(9223372036854775807, X'00FF', '');");
  auto db = openSQLite(path);
  ASSERT_TRUE(db.ok());
  std::vector<std::vector<std::pair<int64_t, int64_t>>> kinds;
  std::vector<std::string> texts;
  Status s = db->eachRow(*db->rootPage("t"), [&](const SqliteRow& row) -> Status {
    std::vector<std::pair<int64_t, int64_t>> k;
    for (const auto& v : row) {
      // Int() is kept beside the kind for every column, because NULL, text, blobs and floats are
      // expected to answer 0 there.
      k.push_back({v.kind, v.Int()});
      texts.push_back(std::string(v.text()));
    }
    kinds.push_back(k);
    return Ok();
  });
  ASSERT_TRUE(s.ok());
  using K = std::vector<std::pair<int64_t, int64_t>>;
  // A float has kind 7, no value and no bytes, and the columns after it are
  // read at the right offsets.
  EXPECT_EQ(kinds[0], (K{{7, 0}, {23, 0}, {1, -1}}));
  // Texts are collected for all columns in one list, three to a row, so row r and column c are at
  // 3 * r + c.
  EXPECT_EQ(texts[0], "");
  EXPECT_EQ(texts[1], "after");
  // The values 0 and 1 live entirely in the types 8 and 9 and take no bytes in the body.
  EXPECT_EQ(kinds[1], (K{{0, 0}, {8, 0}, {9, 1}}));
  // These sit on the edges of their widths: -129 is just too small for one byte, 8388607 is the
  // largest three-byte value and -140737488355328 the smallest six-byte one, so a slip in sign
  // extension shows.
  EXPECT_EQ(kinds[2], (K{{2, -129}, {3, 8388607}, {5, -140737488355328}}));
  // A blob of n bytes has type 12 + 2n and a text 13 + 2n: two bytes give 16, and the empty text
  // gives 13.
  EXPECT_EQ(kinds[3], (K{{6, 9223372036854775807}, {16, 0}, {13, 0}}));
  // The explicit length keeps the leading zero byte, which would otherwise end the string at once.
  EXPECT_EQ(texts[10], std::string("\0\xff", 2));
}

TEST(SqliteReader, WithoutRowidTableIsRefusedAndUnfoldedWalIsNotRead) {
  if (!rpmtest::have(kSqlite)) GTEST_SKIP() << "sqlite3 is not installed";
  testutil::TempDir t;
  const std::string path = t.path("x.db");
  runSql(path, "CREATE TABLE w(k TEXT PRIMARY KEY, v) WITHOUT ROWID; INSERT INTO w VALUES ('a', 1), ('b', 2);");
  auto db = openSQLite(path);
  ASSERT_TRUE(db.ok());
  // The schema lists a WITHOUT ROWID table as a table, so the lookup succeeds. Its rows are stored
  // in an index b-tree, so the refusal comes from eachRow when it meets the page type.
  auto root = db->rootPage("w");
  ASSERT_TRUE(root.ok());
  Status s = db->eachRow(*root, [](const SqliteRow&) { return Ok(); });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().what(),
            fmt::format("page {} is type 10, and a table b-tree holds only leaf and interior table pages", *root));

  // Rows written to the log after the copy of the main file are not seen:
  // the main file is read as it stands.
  const std::string wal = t.path("wal.db");
  // The truncating checkpoint moves row 1 into the main file and empties the log; with automatic
  // checkpoints off, row 2 then stays in the log. The copy is made from inside the session because
  // closing the last connection would fold the log into the main file and remove it.
  runSql(wal, fmt::format("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(a);"
                          "INSERT INTO t VALUES (1); PRAGMA wal_checkpoint(TRUNCATE); INSERT INTO t VALUES (2);\n"
                          ".shell cp {0} {1} && cp {0}-wal {1}-wal\n",
                          wal, t.path("copy.db")));
  auto copy = openSQLite(t.path("copy.db"));
  ASSERT_TRUE(copy.ok());
  // Without this check an empty log would let the test pass while proving nothing about row 2.
  ASSERT_GT(std::filesystem::file_size(t.path("copy.db-wal")), 0u);
  Status walked;
  auto rows = ourRows(*copy, "t", &walked);
  ASSERT_TRUE(walked.ok()) << walked.error().what();
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"1"}}));
}

TEST(SqliteReader, RootPageMatchesTablesOnlyAndTakesTheFirstRow) {
  if (!rpmtest::have(kSqlite)) GTEST_SKIP() << "sqlite3 is not installed";
  testutil::TempDir t;
  const std::string path = t.path("x.db");
  // With writable_schema on, the schema's own rows can be edited. Table f ends up with two of
  // them: the first has a float as its root page, the second a plausible root of 2, and the lookup
  // must stop at the first instead of moving on to the second.
  runSql(path,
         "CREATE TABLE Packages(a); CREATE INDEX ix ON Packages(a); CREATE VIEW v AS SELECT 1;"
         "CREATE TABLE f(a); PRAGMA writable_schema=ON;"
         "UPDATE sqlite_schema SET rootpage=2.5 WHERE name='f';"
         "INSERT INTO sqlite_schema VALUES ('table', 'f', 'f', 2, 'CREATE TABLE f(a)');");
  auto db = openSQLite(path);
  ASSERT_TRUE(db.ok());
  EXPECT_TRUE(db->rootPage("Packages").ok());
  struct Case {
    const char* name;
    const char* want;
  };
  // The sentence quotes the name with escapes, so a quote or a newline in it cannot break the
  // message; the last case shows this.
  const Case cases[] = {
      {"packages", "this database has no table called \"packages\""},  // letter case counts
      {"ix", "this database has no table called \"ix\""},              // an index
      {"v", "this database has no table called \"v\""},                // a view
      {"f", "this database has no table called \"f\""},                // first row's root is a float
      {"a\"\n", "this database has no table called \"a\\\"\\n\""},
  };
  for (const Case& c : cases) {
    auto r = db->rootPage(c.name);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().what(), c.want);
  }
}

// A file of the given bytes.
std::string writeBytes(const testutil::TempDir& t, const std::string& name, const std::string& bytes) {
  t.write(name, bytes);
  return t.path(name);
}

// Builds a 100-byte file header with the fields these tests vary: page size at offset 16, reserved
// bytes per page at 20 and page count at 28, with the numbers big-endian. The rest stays zero. The
// size field takes 1 for 65536.
std::string header(uint16_t pageSizeField, uint8_t reserved, uint32_t pages) {
  // The length of 16 takes in the zero byte that belongs to the magic string.
  std::string h("SQLite format 3\0", 16);
  h.resize(100, '\0');
  h[16] = static_cast<char>(pageSizeField >> 8);
  h[17] = static_cast<char>(pageSizeField & 0xff);
  h[20] = static_cast<char>(reserved);
  for (int i = 0; i < 4; ++i) h[28 + i] = static_cast<char>(pages >> (24 - 8 * i));
  return h;
}

TEST(SqliteReader, HeaderChecks) {
  testutil::TempDir t;
  struct Case {
    std::string name;
    std::string bytes;
    std::string err;   // empty: opens
    int64_t pages = 0;  // when it opens
    int64_t pageSize = 0;
  };
  const std::string p512 = std::string(512 * 3, '\0');
  // The page count is the smaller of the header's and the number of whole pages in the file, and a
  // header count of 0 leaves it to the file. So 10 claimed with 3 present gives 3, while 1 claimed
  // with 3 present gives 1. The "short" case has the right magic but not the 100 bytes of a full
  // header.
  const std::vector<Case> cases = {
      {"short", std::string("SQLite format 3\0", 16), "this is not a SQLite file"},
      {"magic", "SQLite format 4" + std::string(100, '\0'), "this is not a SQLite file"},
      {"65536", header(1, 0, 0) + std::string(65536 * 2 - 100, '\0'), "", 2, 65536},
      {"512", header(512, 0, 0) + std::string(512 * 5 - 100, '\0'), "", 5, 512},
      {"768", header(768, 0, 0) + p512, "the page size is 768, which is not a power of two between 512 and 65536"},
      {"256", header(256, 0, 0) + p512, "the page size is 256, which is not a power of two between 512 and 65536"},
      {"usable 480", header(512, 32, 1) + p512, "", 1, 512},
      {"usable 479", header(512, 33, 1) + p512, "the pages reserve 33 bytes, leaving 479, which is too few to hold a row"},
      {"no whole page", header(4096, 0, 7) + std::string(3000, '\0'), "the file holds no whole page"},
      {"count lowered", header(512, 0, 10) + std::string(512 * 3 - 100, '\0'), "", 3, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = openSQLite(writeBytes(t, "h.db", c.bytes));
    if (!c.err.empty()) {
      ASSERT_FALSE(db.ok());
      EXPECT_EQ(db.error().what(), c.err);
      continue;
    }
    ASSERT_TRUE(db.ok()) << db.error().what();
    EXPECT_EQ(db->pages(), c.pages);
    EXPECT_EQ(db->pageSize(), c.pageSize);
    // Pages are numbered from 1, so this is the first number outside the file.
    auto past = db->page(c.pages + 1);
    ASSERT_FALSE(past.ok());
    EXPECT_EQ(past.error().what(), fmt::format("page {} is outside the {} pages this file has", c.pages + 1, c.pages));
    EXPECT_TRUE(db->Close().ok());
    // Closing a second time is reported as an error, not passed over.
    EXPECT_FALSE(db->Close().ok());
  }
  // A file that is not there keeps its own kind of error, so a caller can tell it from a damaged
  // one.
  auto missing = openSQLite(t.path("none.db"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
}

// Writes seven bits a byte, high bits first, with the top bit set on all but the last byte: 300 is
// 2 * 128 + 44 and becomes 0x82 0x2c. Zero still takes one byte.
std::string varint(uint64_t v) {
  // SQLite's big-endian varint; nine bytes when the top byte is needed.
  if (v >> 56) {
    std::string out;
    // Eight bytes of seven bits hold 56 bits, so a larger value uses the nine-byte form, whose
    // last byte gives all eight of its bits. The shifts run from 57 down to 8 and leave the low
    // byte for the end.
    for (int i = 0; i < 8; ++i) out += static_cast<char>(0x80 | ((v >> (57 - 7 * i)) & 0x7f));
    out += static_cast<char>(v & 0xff);
    return out;
  }
  std::string out;
  out += static_cast<char>(v & 0x7f);
  v >>= 7;
  while (v) {
    out.insert(out.begin(), static_cast<char>(0x80 | (v & 0x7f)));
    v >>= 7;
  }
  return out;
}

TEST(SqliteReader, VarintRoundTrips) {
  // The values include both sides of the step from one byte to two, the first one that needs nine
  // bytes, and all bits set.
  for (uint64_t v : {uint64_t{0}, uint64_t{127}, uint64_t{128}, uint64_t{1} << 56, ~uint64_t{0}, uint64_t{0x0123456789abcdef}}) {
    auto [got, n] = getVarint(varint(v));
    EXPECT_EQ(got, v);
    EXPECT_EQ(n, varint(v).size());
  }
  // Both bytes announce another one that never comes; a length of 0 is how getVarint reports that.
  EXPECT_EQ(getVarint("\x81\x82").second, 0u);
}

TEST(SqliteReader, RecordFaults) {
  struct Case {
    std::string name;
    std::string payload;
    std::string err;
  };
  // A record is a header length that counts itself, then the column types, then the values. In
  // "text past end" type 23 means (23 - 13) / 2 = 5 bytes and only "ab" is left. In "negative
  // type" the nine-byte varint reads as -2 when signed, and (-2 - 12) / 2 = -7, so a check for
  // "too long" alone would let it through.
  const std::vector<Case> cases = {
      {"empty", "", "a row has an unreadable header length"},
      {"header past payload", "\x05\x01", "a row has an unreadable header length"},
      {"header shorter than itself", varint(0), "a row has an unreadable header length"},
      {"column type cut", std::string("\x02\x81", 2), "a row has an unreadable column type"},
      {"type 10", "\x03\x01\x0a\x05", "a row uses column type 10, which the format reserves"},
      {"type 11 after a good one", "\x03\x01\x0b\x05", "a row uses column type 11, which the format reserves"},
      {"text past end", "\x02\x17" "ab", "a row claims a 5 byte column with 2 bytes left"},
      {"integer past end", "\x02\x06" "abc", "a row claims a 8 byte column with 3 bytes left"},
      {"negative type", "\x0a" + varint(~uint64_t{0} - 1), "a row claims a -7 byte column with 0 bytes left"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseRecord(c.payload);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().what(), c.err);
  }
  // Bytes after the last value are ignored.
  auto r = parseRecord(std::string("\x02\x01\x7f" "tail", 7));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].num, 127);
}

TEST(SqliteReader, LeafPayloadLengthCap) {
  if (!rpmtest::have(kSqlite)) GTEST_SKIP() << "sqlite3 is not installed";
  testutil::TempDir t;
  const std::string path = t.path("x.db");
  runSql(path, "PRAGMA page_size=4096; CREATE TABLE t(a);");
  auto db = openSQLite(path);
  ASSERT_TRUE(db.ok());
  // A page image with one cell at offset 0: payload length p, row id 1, then zeros up to 4096
  // bytes. The zeros also serve as the link to the first overflow page, so a spilled row finds its
  // chain ended.
  auto cell = [](uint64_t p) {
    std::string pg = varint(p) + varint(1) + std::string(4096, '\0');
    pg.resize(4096);
    return pg;
  };
  struct Case {
    uint64_t p;
    std::string err;
  };
  // The 489 is the least a 4096-byte page keeps of a spilled row: (4096 - 12) * 32 / 255 - 23. The
  // longer local part would be 489 + (268435456 - 489) % 4092 = 4348, over the 4061 a leaf may
  // keep, so the minimum applies. The last case reads as -1, which is below the cap and must still
  // be refused.
  const Case cases[] = {
      // At the cap the row is read: its chain names page 0 at once.
      {268435456, "a row is 268435456 bytes and only 489 could be read"},
      {268435457, "a row claims to be 268435457 bytes, past the 268435456 this reads"},
      {~uint64_t{0}, "a row claims to be -1 bytes, past the 268435456 this reads"},
  };
  for (const Case& c : cases) {
    auto r = db->leafPayload(cell(c.p), 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().what(), c.err);
  }
  // These offsets place the cell so that the page ends at the wrong moment: before the cell,
  // within its length, within its row id, and two bytes into a payload of 16.
  EXPECT_EQ(db->leafPayload(cell(1), 4096).error().what(), "a cell pointer points outside its page");
  EXPECT_EQ(db->leafPayload(std::string(4095, '\0') + "\x85", 4095).error().what(),
            "a cell has an unreadable payload length");
  EXPECT_EQ(db->leafPayload(std::string(4094, '\0') + "\x05\x81", 4094).error().what(),
            "a cell has an unreadable row id");
  EXPECT_EQ(db->leafPayload(std::string(4092, '\0') + "\x10\x01" "ab", 4092).error().what(),
            "a cell says it holds 16 bytes on the page, which do not fit");
}

// Damage to a real file: each patch gives one sentence.
class Damage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rpmtest::have(kSqlite)) GTEST_SKIP() << "sqlite3 is not installed";
    path_ = t_.path("x.db");
    // A three-level tree of small rows, and one row spilling over two pages.
    runSql(path_,
           "PRAGMA page_size=512; CREATE TABLE t(a, b);"
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 3000)"
           " INSERT INTO t SELECT i, 'row ' || i FROM n;"
           "CREATE TABLE o(a); INSERT INTO o VALUES (zeroblob(1200));");
    auto db = openSQLite(path_);
    ASSERT_TRUE(db.ok());
    // The roots are looked up while the file is whole; later walks start from these numbers and do
    // not go through the schema.
    root_ = *db->rootPage("t");
    spill_ = *db->rootPage("o");
    // The tests patch the root's right-most child as an interior page, which takes a tree of three
    // levels.
    ASSERT_GE(depth(*db, root_), 3);
  }

  // Gives a copy of the page as it is on disk now, used to find offsets and to restore bytes after
  // a patch. The file must still open and hold page n, as neither result is checked.
  std::string pageOf(int64_t n) {
    auto db = openSQLite(path_);
    return *db->page(n);
  }
  // Overwrites bytes in place. Pages count from 1 and are 512 bytes here, so byte 8 of page 3 is
  // at 2 * 512 + 8 = 1032.
  void patch(int64_t page, size_t at, const std::string& bytes) {
    int fd = ::open(path_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>((page - 1) * 512 + at)),
              static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  static std::string be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  }
  // Each byte is made unsigned before it is widened and shifted, so a value of 0x80 or more does
  // not spread its sign over the higher bytes.
  static uint32_t at32(const std::string& b, size_t at) {
    return (uint32_t{static_cast<uint8_t>(b[at])} << 24) | (uint32_t{static_cast<uint8_t>(b[at + 1])} << 16) |
           (uint32_t{static_cast<uint8_t>(b[at + 2])} << 8) | static_cast<uint8_t>(b[at + 3]);
  }
  static size_t at16(const std::string& b, size_t at) {
    return (size_t{static_cast<uint8_t>(b[at])} << 8) | static_cast<uint8_t>(b[at + 1]);
  }
  // The walk's result and the rows handed over before it ended.
  std::pair<std::string, int> walk(int64_t root) {
    auto db = openSQLite(path_);
    if (!db) return {db.error().what(), 0};
    int rows = 0;
    Status s = db->eachRow(root, [&](const SqliteRow&) {
      ++rows;
      return Ok();
    });
    // An empty string stands for success; the row count is given either way, so a test can see how
    // far a failed walk came.
    return {s.ok() ? "" : s.error().what(), rows};
  }

  testutil::TempDir t_;
  std::string path_;
  // root_ heads the three-level table t; spill_ is the single leaf of table o, with its one long
  // row.
  int64_t root_ = 0, spill_ = 0;
};

TEST_F(Damage, EachFaultGivesItsSentence) {
  const std::string rootPg = pageOf(root_);
  const uint32_t child = at32(rootPg, 8);  // right-most child, an interior page
  const std::string childPg = pageOf(child);
  ASSERT_EQ(childPg[0], 5);
  const std::string spillPg = pageOf(spill_);
  const size_t spillCell = at16(spillPg, 8);

  // a page naming itself
  patch(root_, 8, be32(static_cast<uint32_t>(root_)));
  EXPECT_EQ(walk(root_).first, fmt::format("page {} appears twice in one tree, so the file is damaged", root_));
  patch(root_, 8, be32(child));
  // An undone patch is followed by a clean walk, so the next fault is known to be the only one in
  // the file.
  EXPECT_EQ(walk(root_).first, "");

  // two naming each other
  const uint32_t grand = at32(childPg, 8);
  patch(child, 8, be32(static_cast<uint32_t>(root_)));
  EXPECT_EQ(walk(root_).first, fmt::format("page {} appears twice in one tree, so the file is damaged", root_));
  patch(child, 8, be32(grand));

  // a cell pointer past the end, on an interior page and on a leaf; the rows
  // before the fault were handed over
  const auto before = walk(root_);
  ASSERT_EQ(before.first, "");
  ASSERT_EQ(before.second, 3000);
  // The cell count is at offset 3 and the two-byte pointers start after the 12-byte header, so
  // with 3 cells the last pointer is at 16.
  const size_t lastPtr = 12 + 2 * (at16(childPg, 3) - 1);
  // The pointer becomes 510, inside the page, but a cell's four-byte child number would run to
  // 514.
  patch(child, lastPtr, "\x01\xfe");
  auto r = walk(root_);
  EXPECT_EQ(r.first, fmt::format("page {} has a cell pointer past the end", child));
  // The damaged page is the root's right-most child, so the subtrees to its left have been walked
  // by then.
  EXPECT_GT(r.second, 0);
  EXPECT_LT(r.second, 3000);
  patch(child, lastPtr, childPg.substr(lastPtr, 2));
  // An offset of 512 is the first one outside the page, and the explicit length is needed because
  // the bytes include a zero.
  patch(spill_, 8, std::string("\x02\x00", 2));
  EXPECT_EQ(walk(spill_).first, "a cell pointer points outside its page");
  patch(spill_, 8, spillPg.substr(8, 2));

  // an overflow loop: the row's first overflow page names itself
  const size_t body = spillCell + 3;
  // The local part of a 1203-byte payload at U=512 (X=477, M=39, K=39+1164%508=187).
  const uint32_t ov = at32(spillPg, body + 187);
  // The row's record has a 3-byte header and 1200 zeros, hence 1203. In front of it are a two-byte
  // length and a one-byte row id, which is why the body starts 3 bytes into the cell.
  const std::string ovPg = pageOf(ov);
  patch(ov, 0, be32(ov));
  EXPECT_EQ(walk(spill_).first, fmt::format("overflow page {} appears twice, so the file is damaged", ov));
  // a chain that ends too soon
  patch(ov, 0, be32(0));
  // The first overflow page still gives its 508 bytes before the zero link ends the chain, so 187
  // + 508 = 695 were read.
  EXPECT_EQ(walk(spill_).first, fmt::format("a row is 1203 bytes and only {} could be read", 187 + 508));
  patch(ov, 0, ovPg.substr(0, 4));
  EXPECT_EQ(walk(spill_).first, "");

  // a length with its top bit set, and serial type 10
  const std::string leafPg = pageOf(spill_);
  // Nine bytes of 0xff are one whole varint with all 64 bits set, which is -1 when signed.
  patch(spill_, spillCell, std::string(9, '\xff'));
  EXPECT_EQ(walk(spill_).first, "a row claims to be -1 bytes, past the 268435456 this reads");
  patch(spill_, spillCell, leafPg.substr(spillCell, 9));
  // The record's first byte is its header length, so the type of its only column comes right after
  // it.
  patch(spill_, body + 1, "\x0a");
  EXPECT_EQ(walk(spill_).first, "a row uses column type 10, which the format reserves");
  patch(spill_, body + 1, leafPg.substr(body + 1, 1));

  // an index page where a table page should be, and an empty leaf
  patch(spill_, 0, "\x0a");
  EXPECT_EQ(walk(spill_).first,
            fmt::format("page {} is type 10, and a table b-tree holds only leaf and interior table pages", spill_));
  // Five bytes cover the leaf type 13, the free block offset and the cell count, which turns a
  // full page into a valid empty one.
  patch(spill_, 0, std::string("\x0d\x00\x00\x00\x00", 5));
  EXPECT_EQ(walk(spill_), (std::pair<std::string, int>{"", 0}));
  // The page keeps the leaf type from the patch before; only the count changes. Nothing is
  // restored after this, since the fixture builds a new file for each test.
  patch(spill_, 3, "\xff\xff");
  EXPECT_EQ(walk(spill_).first, fmt::format("page {} says it holds 65535 cells, which do not fit", spill_));
}

TEST_F(Damage, TruncatedFile) {
  // The extra 100 bytes make the cut fall inside a page, so the expected count has to leave out
  // the partial page at the end.
  const auto cut = std::filesystem::file_size(path_) / 2 + 100;
  ASSERT_EQ(::truncate(path_.c_str(), static_cast<off_t>(cut)), 0);
  const auto r = walk(root_);
  EXPECT_TRUE(r.first.find("is outside the " + std::to_string(cut / 512) + " pages this file has") !=
              std::string::npos)
      << r.first;
  // One byte less than the 100-byte file header.
  ASSERT_EQ(::truncate(path_.c_str(), 99), 0);
  EXPECT_EQ(walk(root_).first, "this is not a SQLite file");
}

}  // namespace
}  // namespace ravo::rpmdb
