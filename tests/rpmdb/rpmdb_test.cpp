// Opening rpm's database folder and listing its packages, over databases
// sqlite3 makes at test time.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "rpmdb/peer.h"
#include "rpmdb/rpmdb.h"
#include "testutil/tempdir.h"

namespace ravo::rpmdb {
namespace {

using rpmtest::q;
using rpmtest::sh;

// Runs Open, Detect and Packages over folders made in a temporary directory, with the shell and
// sqlite3 building the databases. One test goes a row past the package limit; the other covers the
// choice of format, the Stale note and the errors for an empty or unsupported database. Packages
// hands back a list and an optional error side by side, so both halves are checked.
constexpr const char* kSqlite = "/usr/bin/sqlite3";

TEST(RpmDatabase, ListsAtMostAMillionPackages) {
  if (!rpmtest::have(kSqlite)) GTEST_SKIP() << "sqlite3 is not installed";
  testutil::TempDir t;
  // One row more than the limit, each an empty but valid header.
  ASSERT_EQ(sh(fmt::format("{} {} 'CREATE TABLE Packages (hnum INTEGER PRIMARY KEY AUTOINCREMENT, blob BLOB);"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 1048577)"
                           " INSERT INTO Packages(blob) SELECT zeroblob(8) FROM n;'",
                           kSqlite, q(t.path("rpmdb.sqlite"))))
                .code,
            0);
  auto db = Open(t.path());
  ASSERT_TRUE(db.ok()) << db.error().what();
  EXPECT_EQ(db->format, "sqlite");
  EXPECT_EQ(db->Stale, "");
  auto [packages, err] = db->Packages();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->what(), "this database holds more than 1048576 packages");
  // Reaching the limit does not throw away what was read: the list is full at 1048576 entries and
  // the error tells why it ends there.
  EXPECT_EQ(packages.size(), 1048576u);
  EXPECT_EQ(packages.back().Name, "");
  EXPECT_EQ(packages.back().Unreadable, "");
}

TEST(RpmDatabase, FormatsAndTheLogNote) {
  if (!rpmtest::have(kSqlite)) GTEST_SKIP() << "sqlite3 is not installed";
  testutil::TempDir t;
  // An empty Packages file beside rpmdb.sqlite must not win the choice of format.
  t.write("both/Packages", "");
  ASSERT_EQ(sh(fmt::format("{} {} 'CREATE TABLE Packages(blob)'", kSqlite, q(t.path("both/rpmdb.sqlite")))).code, 0);
  EXPECT_EQ(*Detect(t.path("both")), "sqlite");
  t.write("both/rpmdb.sqlite-wal", "");  // an empty log is no note
  auto db = Open(t.path("both"));
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(db->Stale, "");
  auto [none, err] = db->Packages();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->what(), "this database lists no packages, so there is nothing to check");

  t.write("ndb/Packages.db", "");
  // A folder with the SQLite name does not count as a database, so Packages.db decides the format.
  std::filesystem::create_directories(t.path("ndb/rpmdb.sqlite"));
  auto ndb = Open(t.path("ndb"));
  ASSERT_FALSE(ndb.ok());
  EXPECT_TRUE(Is(ndb.error(), ErrUnsupportedFormat()));
  EXPECT_EQ(ndb.error().what(), t.path("ndb") + " holds the ndb format: this build cannot read that rpm database format");

  // A DB that Open never filled has no format, and Packages must refuse it with an error.
  DB empty;
  auto [nothing, unsupported] = empty.Packages();
  ASSERT_TRUE(unsupported.has_value());
  EXPECT_TRUE(Is(*unsupported, ErrUnsupportedFormat()));
}

}  // namespace
}  // namespace ravo::rpmdb
