// A read-only reader of the SQLite 3 database file format, for one job:
// handing the rows of one table of rpm's rpmdb.sqlite to the rpm database
// reader. It reads the file with positioned reads only: no SQL, no indexes,
// no write-ahead log, no journal, no locking, no writes.
//
// The file: a 100-byte header (magic "SQLite format 3\0", the page size at 16
// as a big-endian u16 where 1 means 65536, reserved bytes per page at 20, the
// page count at 28), then pages numbered from 1. A table is a b-tree of
// interior pages (type 5: child page numbers) and leaf pages (type 13: cells
// holding a payload length, a row id and the payload, whose tail may spill
// into a chain of overflow pages). A payload is a record: a header of serial
// types, then the column values.
//
// Every fault in the file is an Error carrying one plain sentence. Walks keep
// a set of visited pages (one per tree and one per overflow chain), so a
// damaged file can neither loop nor make the reader look outside a page; the
// tree walk keeps its own stack, so a chain of thousands of pages is no
// deeper for the process than a healthy tree.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/file.h"
#include "util/result.h"

namespace ravo::rpmdb {

// The largest payload of one row this reads (256 MiB).
inline constexpr uint64_t kMaxRowBytes = 268435456;

// One column of one row.
struct SqliteValue {
  int64_t kind = 0;        // the record's serial type
  int64_t num = 0;         // the integer (types 1-6), 0 or 1 (types 8, 9), else 0
  std::string_view bytes;  // a text or blob (types 12 and up), a view into the row's payload

  // num for types 1 to 9, else 0.
  int64_t Int() const { return kind >= 1 && kind <= 9 ? num : 0; }
  std::string_view text() const { return bytes; }
  std::string_view blob() const { return bytes; }
};

// A row: its values in column order, valid for the duration of the row
// function's call only.
using SqliteRow = std::vector<SqliteValue>;
using RowFunc = std::function<Status(const SqliteRow&)>;

// The stop marker a row function may return to end a walk early: eachRow
// hands it back unchanged and its callers treat it as success.
const Error& ErrStopWalk();

// One open database file; used by one thread at a time.
class SqliteDB {
 public:
  SqliteDB() = default;

  int64_t pageSize() const { return pageSize_; }
  int64_t usable() const { return usable_; }
  int64_t pages() const { return pages_; }

  // The pageSize bytes of page n (a short read at the end of the file leaves
  // zeros), or "page N is outside the M pages this file has".
  Result<std::string> page(int64_t n) const;

  // The root page of the table called name (letter case counts), or
  // "this database has no table called "name"", or a fault of the schema.
  Result<int64_t> rootPage(std::string_view name) const;

  // Calls fn with every row of the table b-tree rooted at root, in key
  // order. Returns Ok when the walk completes, else the first fault of the
  // file or fn's error unchanged (which stops the walk at once).
  Status eachRow(int64_t root, const RowFunc& fn) const;

  // The whole payload of the table-leaf cell at offset off of pageBytes,
  // following its overflow chain; the buffer grows with the bytes read.
  Result<std::string> leafPayload(std::string_view pageBytes, int64_t off) const;

  // Closes the file; without one, the invalid-argument error.
  Status Close();

 private:
  friend Result<SqliteDB> openSQLite(const std::string& path);
  Status visitLeaf(int64_t n, std::string_view pg, size_t start, size_t cells, const RowFunc& fn) const;

  File f_;
  int64_t pageSize_ = 0;
  int64_t usable_ = 0;
  int64_t pages_ = 0;
};

// Opens path read-only and checks its header. An error of opening the file
// comes back unchanged; every other failure closes the file.
Result<SqliteDB> openSQLite(const std::string& path);

// The values of one record, views into payload; or the sentence that says
// why the record cannot be read.
Result<SqliteRow> parseRecord(std::string_view payload);

// SQLite's varint at the start of b: the value and the bytes used (up to 9);
// 0 bytes used when it runs past the end of b.
std::pair<uint64_t, size_t> getVarint(std::string_view b);

}  // namespace ravo::rpmdb
