// rpm's package database: which of its three formats a folder holds, and
// for the current one (rpmdb.sqlite, read by our own SQLite reader) every
// package with the files, digests, digest algorithm and sizes its header
// records. The older ndb (Packages.db) and Berkeley DB (Packages) formats
// are recognised and refused with ErrUnsupportedFormat. Nothing here touches
// the files the database describes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rpmdb/header.h"
#include "rpmdb/sqlite.h"
#include "util/result.h"

namespace ravo::rpmdb {

// "sqlite", "ndb" or "bdb".
using Format = std::string;

// "this build cannot read that rpm database format"; found by Is() through
// any wrapping.
const Error& ErrUnsupportedFormat();

// The most packages one database may list.
inline constexpr size_t kMaxPackages = 1048576;

struct Package {
  std::string Name, Version, Release;
  std::vector<PackageFile> Files;  // in header order
  std::string Unreadable;          // why the row or its file list cannot be read; Files is then empty
};

class DB {
 public:
  Format format;
  std::string Stale;  // the note on a write-ahead log not yet folded back, or empty

  // Every package in table order. On a fault part way, the packages read so
  // far and the error; a DB without a database file gives
  // ErrUnsupportedFormat.
  std::pair<std::vector<Package>, std::optional<Error>> Packages() const;

  void Close();

 private:
  friend Result<DB> Open(const std::string& dir);
  std::optional<SqliteDB> sq_;
};

// The format of the database in dir: the first of rpmdb.sqlite, Packages.db
// and Packages that is a regular file (links followed); or
// "DIR holds no rpm database: ...".
Result<Format> Detect(const std::string& dir);

// Opens the database in dir: "sqlite" through the SQLite reader (its error
// as "PATH: ..."); any other format gives
// "DIR holds the FORMAT format: <ErrUnsupportedFormat>".
Result<DB> Open(const std::string& dir);

// "md5", "sha1", "sha256", "sha384", "sha512", "sha224", or
// "hash algorithm N".
std::string AlgoName(int64_t algo);

// The package of one Packages row (the last value that has bytes is the
// header): unreadable with a sentence when there is none or it cannot be read.
Package packageOfRow(const SqliteRow& row);

}  // namespace ravo::rpmdb
