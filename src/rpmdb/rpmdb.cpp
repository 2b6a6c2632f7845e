/*
 * Finds the rpm database in a folder and turns the rows of its Packages table into Package
 * records. Open asks Detect for the format and goes on only for sqlite; DB::Packages then looks up
 * the table's root page and walks it, handing the rows to packageOfRow. A row whose header cannot
 * be read still becomes a Package, with the reason in Unreadable, whereas a fault in the database
 * file ends the walk.
 */
#include "rpmdb/rpmdb.h"

#include "util/paths.h"

#include <sys/stat.h>

#include <fmt/format.h>

namespace ravo::rpmdb {

namespace {

struct Candidate {
  const char* file;
  const char* format;
};
// The order decides when a folder holds several of these: with both rpmdb.sqlite and Packages
// present, Detect answers sqlite.
constexpr Candidate kCandidates[] = {{"rpmdb.sqlite", "sqlite"}, {"Packages.db", "ndb"}, {"Packages", "bdb"}};

}  // namespace

const Error& ErrUnsupportedFormat() {
  static const Error e = Error::Named("this build cannot read that rpm database format");
  return e;
}

Result<Format> Detect(const std::string& dir) {
  for (const Candidate& c : kCandidates) {
    struct stat st {};
    if (::stat(joinPath(dir, c.file).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return Format(c.format);
  }
  return Error(fmt::format("{} holds no rpm database: no rpmdb.sqlite, no Packages.db and no Packages", dir));
}

Result<DB> Open(const std::string& dir) {
  auto format = Detect(dir);
  if (!format) return format.error();
  if (*format != "sqlite") {
    return Error::Wrap(fmt::format("{} holds the {} format", dir, *format), ErrUnsupportedFormat());
  }
  const std::string path = joinPath(dir, "rpmdb.sqlite");
  auto sq = openSQLite(path);
  if (!sq) return Error::Wrap(path, sq.error());
  DB db;
  db.format = *format;
  db.sq_ = std::move(*sq);
  struct stat st {};
  // The reader sees the main file alone, so rows still in the log would go missing without notice.
  // An absent or zero-byte log leaves Stale empty.
  if (::stat((path + "-wal").c_str(), &st) == 0 && st.st_size > 0) {
    db.Stale =
        "the database has a write-ahead log that has not been folded back in, so this read may be behind what rpm "
        "has recorded";
  }
  return db;
}

void DB::Close() {
  if (sq_) (void)sq_->Close();
  // Emptying sq_ makes a second Close do nothing and a later Packages call return
  // ErrUnsupportedFormat.
  sq_.reset();
}

Package packageOfRow(const SqliteRow& row) {
  Package p;
  const SqliteValue* blob = nullptr;
  // Number columns leave bytes empty, so in a row of a number and a blob the search from the end
  // stops at the blob.
  for (auto it = row.rbegin(); it != row.rend(); ++it) {
    if (!it->bytes.empty()) {
      blob = &*it;
      break;
    }
  }
  if (!blob) {
    p.Unreadable = "its row in the database holds no header";
    return p;
  }
  auto h = parseHeader(blob->bytes);
  if (!h) {
    p.Unreadable = h.error().what();
    return p;
  }
  p.Name = h->str(kTagName);
  p.Version = h->str(kTagVersion);
  p.Release = h->str(kTagRelease);
  // Name, version and release are already set, so a package whose file list is refused can still
  // be named.
  auto [files, reason] = h->files();
  p.Files = std::move(files);
  p.Unreadable = std::move(reason);
  return p;
}

std::pair<std::vector<Package>, std::optional<Error>> DB::Packages() const {
  std::vector<Package> out;
  if (!sq_) return {std::move(out), ErrUnsupportedFormat()};
  auto root = sq_->rootPage("Packages");
  if (!root) return {std::move(out), root.error()};
  Status walked = sq_->eachRow(*root, [&](const SqliteRow& row) -> Status {
    if (out.size() >= kMaxPackages) {
      return Error(fmt::format("this database holds more than {} packages", kMaxPackages));
    }
    out.push_back(packageOfRow(row));
    return Ok();
  });
  if (!walked && !Is(walked.error(), ErrStopWalk())) return {std::move(out), walked.error()};
  if (out.empty()) return {std::move(out), Error("this database lists no packages, so there is nothing to check")};
  return {std::move(out), std::nullopt};
}

// A number without a case still gets a usable text: 3 gives "hash algorithm 3".
std::string AlgoName(int64_t algo) {
  switch (algo) {
    case 1: return "md5";
    case 2: return "sha1";
    case 8: return "sha256";
    case 9: return "sha384";
    case 10: return "sha512";
    case 11: return "sha224";
    default: return fmt::format("hash algorithm {}", algo);
  }
}

}  // namespace ravo::rpmdb
