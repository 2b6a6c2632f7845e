/*
 * Checks the files under a root folder against the digests in an rpm database. rpmCmd opens the
 * database, flattens the files of the readable packages into one job list, and has hashAll digest
 * them on a pool of workers. The outcomes are then judged on the calling thread in job order, so
 * the findings do not depend on how the workers were scheduled. Jobs point into the package list,
 * which must stay unchanged until the last finding is made. The result goes to rpmJSON or
 * rpmScreen, and having findings decides how the command ends.
 */
#include "cmd/packages/rpm.h"

#include <fmt/format.h>

#include "cmd/console/flags.h"
#include "cmd/console/process.h"
#include "cmd/console/prompts.h"
#include "cmd/console/ui.h"
#include "cmd/packages/verdictjson.h"
#include "rpmdb/rpmdb.h"
#include "util/json.h"
#include "util/parallel.h"

namespace ravo::cmd {

namespace {

// Screen caps; the JSON record holds everything.
constexpr size_t kShownNotRead = 10;
constexpr size_t kShownFindings = 200;

constexpr std::string_view kUnnamed = "an unnamed package";

// path is the shown name, already joined with the root, and package is filled through nameOf, so a
// package without a name still gets a label.
struct Finding {
  std::string path;
  std::string package;
  std::string reason;
};

// What became of one listed file.
struct Outcome {
  // The default Read with empty text is only a placeholder in hashAll's presized vector; hashOne's
  // result replaces it.
  enum Kind { Read, Missing, Skipped, Failed } kind = Read;
  std::string text;  // the digest when read, the error's text when it failed
};

struct Job {
  // Borrowed from the package list in rpmCmd, not owned.
  const rpmdb::PackageFile* file;
  std::string shown;
};

std::string nameOf(const rpmdb::Package& p) { return p.Name.empty() ? std::string(kUnnamed) : p.Name; }

// Sorts a failure by what it means for the verdict: a missing file becomes a finding, a file this
// account may not read is only counted, and everything else (not a plain file, an unsupported
// algorithm, a read error) becomes a finding that carries the error's text.
Outcome hashOne(const packages::FileRoot& root, const Job& job) {
  auto digest = rpmDigestOf(root, job.file->Path, job.shown, job.file->Algo);
  if (digest) return {Outcome::Read, std::move(*digest)};
  const Error& err = digest.error();
  if (IsNotExist(err)) return {Outcome::Missing, {}};
  if (IsPermissionDirect(err)) return {Outcome::Skipped, {}};
  return {Outcome::Failed, err.what()};
}

// Hashes every job on a pool of workers; outcomes stand in job order.
std::vector<Outcome> hashAll(const packages::FileRoot& root, const std::vector<Job>& jobs) {
  std::vector<Outcome> out(jobs.size());
  // The vector has its full size before the workers start and each one writes only slot i, so no
  // lock is needed and nothing moves under them.
  packages::forEachIndex(jobs.size(), [&](size_t i) { out[i] = hashOne(root, jobs[i]); });
  return out;
}

// packages includes those that could not be read, but listed counts only files of readable
// packages. Missing and failed files are in neither read nor skipped: with 10 listed, 7 read and 1
// skipped, the other 2 are among the findings.
std::string rpmJSON(const std::string& target, const rpmdb::DB& db, size_t packages, size_t listed, size_t read,
                    size_t skipped, const std::vector<std::string>& notRead, const std::vector<Finding>& findings) {
  json::Writer w(2);
  w.BeginObject();
  w.Key("format");
  w.String("ravo-rpm");
  w.Key("format_version");
  w.Int(1);
  w.Key("target");
  w.String(target);
  w.Key("database_format");
  w.String(db.format);
  w.Key("packages");
  w.Uint(packages);
  w.Key("files_listed");
  w.Uint(listed);
  w.Key("files_checked");
  w.Uint(read);
  w.Key("files_skipped");
  w.Uint(skipped);
  // This key and "stale" are written only when there is something to say, so a consumer has to
  // take an absent key as "none".
  if (!notRead.empty()) {
    w.Key("packages_not_read");
    w.BeginArray();
    for (const auto& t : notRead) w.String(t);
    w.EndArray();
  }
  if (!db.Stale.empty()) {
    w.Key("stale");
    w.String(db.Stale);
  }
  packages::writeVerdictTail(w, findings, [](const Finding& f) {
    return packages::FindingRow{f.path, f.package, f.reason};
  });
  w.EndObject();
  return w.take() + "\n";
}

void rpmScreen(const std::string& target, const rpmdb::DB& db, size_t packages, size_t listed, size_t read,
               size_t skipped, const std::vector<std::string>& notRead, const std::vector<Finding>& findings) {
  out(fmt::format("  {}  {}\n", bold("rpm"), bold(screenSafe(target))));
  out(fmt::format("       {}\n\n", dim(fmt::format("{} {}, {} {} listed, {} read", packages,
                                                     plural(static_cast<int64_t>(packages), "package", "packages"),
                                                     listed, plural(static_cast<int64_t>(listed), "file", "files"),
                                                     read))));
  if (!db.Stale.empty()) out(fmt::format("  {} {}\n\n", amber("one thing:"), wrap(db.Stale, 68, "  ")));
  if (!notRead.empty()) {
    const auto n = static_cast<int64_t>(notRead.size());
    out(fmt::format("  {}\n", bold(fmt::format("{} {} could not be read, so nothing in {} was checked", n,
                                               plural(n, "package", "packages"), plural(n, "it", "them")))));
    for (size_t i = 0; i < notRead.size() && i < kShownNotRead; ++i) {
      out(fmt::format("    {}\n", screenSafe(notRead[i])));
    }
    // With 12 unread packages the loop prints ten and this line says "and 2 more".
    if (notRead.size() > kShownNotRead) {
      out(fmt::format("    {}\n", dim(fmt::format("and {} more", notRead.size() - kShownNotRead))));
    }
    out("\n");
  }
  // Skipped files make no finding, so without this line the screen would not explain why fewer
  // files were read than listed.
  if (skipped > 0) {
    const auto n = static_cast<int64_t>(skipped);
    out(fmt::format("  {}\n\n",
                    dim(fmt::format("{} {} this account cannot read, so {} not checked. Run it as root to include {}.",
                                    n, plural(n, "file", "files"), plural(n, "it was", "they were"),
                                    plural(n, "it", "them")))));
  }
  if (findings.empty()) {
    verdictOK("every file it could read matches what the operating system recorded.");
    out("\n");
    return;
  }
  const auto n = static_cast<int64_t>(findings.size());
  verdictLook("{} {} do not match what rpm recorded.", n, plural(n, "file", "files"));
  for (size_t i = 0; i < findings.size() && i < kShownFindings; ++i) {
    // A reason can carry a path from the database inside an error's text.
    itemCleanTail(findings[i].package, findings[i].path, {screenSafe(findings[i].reason)});
  }
  if (findings.size() > kShownFindings) {
    out(fmt::format("    {}\n", dim(fmt::format("and {} more", findings.size() - kShownFindings))));
  }
  out("\n");
}

}  // namespace

// The numbers do not follow digest size: SHA224 is 11, after SHA512 at 10. The default case
// returns, so a is set whenever the switch is left.
Result<std::unique_ptr<Hasher>> rpmHasher(int64_t algo) {
  HashAlgo a;
  switch (algo) {
    case 1: a = HashAlgo::MD5; break;
    case 2: a = HashAlgo::SHA1; break;
    case 8: a = HashAlgo::SHA256; break;
    case 9: a = HashAlgo::SHA384; break;
    case 10: a = HashAlgo::SHA512; break;
    case 11: a = HashAlgo::SHA224; break;
    default:
      return Error(fmt::format("the database recorded {}, which this build cannot make", rpmdb::AlgoName(algo)));
  }
  return std::make_unique<Hasher>(a);
}

Result<std::string> rpmDigestOf(const packages::FileRoot& root, const std::string& path, const std::string& shown,
                                int64_t algo) {
  // Because the algorithm comes first, a file that is both missing and recorded with an
  // unsupported algorithm yields the algorithm's error, and hashOne files it as Failed, not
  // Missing.
  auto h = rpmHasher(algo);
  if (!h) return h.error();
  auto f = root.openPlain(path, shown);
  if (!f) return f.error();
  // One buffer per worker thread, kept from file to file: hashInto sizes it on first use, and
  // threads never share it.
  thread_local std::string buf;
  if (Status read = packages::hashInto(*f, **h, buf); !read) return read.error();
  return (*h)->HexFinal();
}

Status rpmCmd(std::vector<std::string> args) {
  std::string dbDir, rootArg;
  bool asJSON = false;
  FlagSet fs("rpm");
  fs.Path("db", &dbDir, "/var/lib/rpm", "the rpm database folder");
  fs.Path("root", &rootArg, "/", "the root of the filesystem that database describes");
  fs.Bool("json", &asJSON, false, "print the machine-readable record instead of the screen");
  fs.Parse(args);

  auto opened = rpmdb::Open(dbDir);
  if (!opened) {
    // Only an unsupported format gets the long explanation; any other failure to open is returned
    // as it is. Detect can fail too, and then the format is shown as "unknown".
    if (!Is(opened.error(), rpmdb::ErrUnsupportedFormat())) return opened.error();
    auto format = rpmdb::Detect(dbDir);
    return ownLines(fmt::format(
        "{} holds rpm's {} database, and this build reads the sqlite one.\n"
        "Nothing was checked, which is not the same as nothing being wrong.\n"
        "Run 'rpm -Va' for now, or 'rpm --rebuilddb' on a machine you can move to sqlite",
        screenSafe(dbDir), format ? *format : std::string("unknown")));
  }
  rpmdb::DB& db = *opened;
  // Closes the database on every return below, including the early error returns.
  struct Closer {
    rpmdb::DB& db;
    ~Closer() { db.Close(); }
  } closer{db};

  auto listed = db.Packages();
  if (listed.second) return *listed.second;
  // The variable shares its name with the namespace. A name before :: is looked up only among
  // namespaces, types and templates, so packages::FileRoot below still means the namespace.
  const std::vector<rpmdb::Package>& packages = listed.first;
  // A root that cannot be opened would make every file "not here": that is
  // a mistake on the command line, not a finding.
  auto root = packages::FileRoot::Open(rootArg.empty() ? "/" : rootArg);
  if (!root) return Error::Wrap("the --root folder cannot be used", root.error());

  std::vector<std::string> notRead;
  std::vector<Job> jobs;
  // Grows in step with jobs, so ownerOf[i] always belongs to jobs[i]; a push to one needs a push
  // to the other.
  std::vector<size_t> ownerOf;  // package index of each job
  for (size_t p = 0; p < packages.size(); ++p) {
    const rpmdb::Package& pkg = packages[p];
    if (!pkg.Unreadable.empty()) {
      notRead.push_back(nameOf(pkg) + ": " + pkg.Unreadable);
      continue;
    }
    for (const auto& f : pkg.Files) {
      // The joined name is for display only. hashOne opens f.Path inside the root, so joining it
      // there as well would apply the root twice.
      jobs.push_back({&f, packages::onRoot(rootArg, f.Path)});
      ownerOf.push_back(p);
    }
  }
  const std::vector<Outcome> outcomes = hashAll(*root, jobs);

  size_t read = 0, skipped = 0;
  std::vector<Finding> findings;
  for (size_t i = 0; i < jobs.size(); ++i) {
    const Outcome& o = outcomes[i];
    auto finding = [&](std::string reason) {
      findings.push_back({jobs[i].shown, nameOf(packages[ownerOf[i]]), std::move(reason)});
    };
    switch (o.kind) {
      case Outcome::Missing: finding("rpm says it installed this, and it is not here"); break;
      case Outcome::Skipped: ++skipped; break;
      case Outcome::Failed: finding("it could not be read: " + o.text); break;
      case Outcome::Read:
        ++read;
        // An exact text comparison against lower-case hexadecimal. The file counts as read whether
        // or not it matches.
        if (o.text != jobs[i].file->Digest) finding("its hash does not match what rpm recorded");
        break;
    }
  }

  if (asJSON) {
    out(rpmJSON(dbDir, db, packages.size(), jobs.size(), read, skipped, notRead, findings));
  } else {
    rpmScreen(dbDir, db, packages.size(), jobs.size(), read, skipped, notRead, findings);
  }
  if (!findings.empty()) {
    // finish ends the process, so the destructor of closer cannot be relied on here and the
    // database is closed by hand first.
    db.Close();
    finish(1);
  }
  return Ok();
}

}  // namespace ravo::cmd
