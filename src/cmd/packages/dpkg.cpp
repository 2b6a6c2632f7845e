/*
 * Compares installed files with the MD5 sums in dpkg's database. The command reads the hash lists
 * into one vector of entries and the diversions into a map, then hashes each entry's file at the
 * place the map gives for it, and prints what differs. A list or diversions file that exists but
 * cannot be read ends the command before hashing starts, while trouble with a listed file becomes
 * a finding and the run goes on. The workers read the entries, the map and the opened root in
 * common and write separate result slots, so timing does not change the report's order.
 */
#include "cmd/packages/dpkg.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "cmd/console/flags.h"
#include "cmd/console/process.h"
#include "cmd/console/ui.h"
#include "cmd/packages/plainfile.h"
#include "cmd/packages/verdictjson.h"
#include "util/ascii.h"
#include "util/file.h"
#include "util/json.h"
#include "util/paths.h"

namespace ravo::cmd::packages {

namespace {

constexpr std::string_view kSuffix = ".md5sums";

// A diversions file is a few lines per diverted file; one this large is no
// database dpkg wrote.
constexpr int64_t kMaxDiversions = 64 << 20;

// One read of a list.
constexpr size_t kListChunk = 64 << 10;

const std::string kMissing = "dpkg says it installed this, and it is not here";
// A prefix: the error's own text is appended to it, hence the space at the end.
const std::string kUnread = "it could not be read: ";
const std::string kDiffers = "its hash does not match what dpkg recorded";


// One line of a list, its line end gone: an entry, or nothing for a line
// that is too short, has no space after the hash, or names no path.
std::optional<dpkgEntry> parseLine(std::string_view line, const std::string& pkg) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // 32 hash characters, a space and one path character make 34. The hash is not tested for hex
  // digits, so an odd one stays an entry and shows up later as a mismatch.
  if (line.size() < 34 || line[32] != ' ') return std::nullopt;
  // Begins right after the first space; the second space of the two-space form is trimmed here.
  std::string_view path = trimSpace(line.substr(33));
  if (path.empty()) return std::nullopt;
  return dpkgEntry{std::string(path), asciiLower(line.substr(0, 32)), pkg};
}

// Appends to out as it goes, so after an error out still holds the entries of the lines before it.
Status readList(const std::string& path, const std::string& pkg, std::vector<dpkgEntry>& out) {
  auto f = openPlainFile(path);
  if (!f) return f.error();
  const Error tooLong(fmt::format("read {}: a line is longer than {} bytes", path, kMaxListLine));
  // Holds the bytes after the last line end seen, so a line split between two chunks is parsed
  // whole once its end arrives.
  std::string pending;
  std::string chunk(kListChunk, '\0');
  int64_t off = 0;
  for (;;) {
    auto got = f->ReadAt(chunk.data(), chunk.size(), off);
    if (!got) return got.error();
    if (*got == 0) break;
    off += static_cast<int64_t>(*got);
    pending.append(chunk.data(), *got);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      // The line end counts: 65,535 bytes plus a newline pass, one byte more does not.
      if (nl - start + 1 > kMaxListLine) return tooLong;
      if (auto e = parseLine(std::string_view(pending).substr(start, nl - start), pkg)) out.push_back(std::move(*e));
    }
    // parseLine copied what it keeps, so the text its views pointed into can go.
    pending.erase(0, start);
    // Stops a file without line ends from growing pending without limit.
    if (pending.size() > kMaxListLine) return tooLong;
  }
  // A last line without a newline still counts.
  if (!pending.empty()) {
    if (auto e = parseLine(pending, pkg)) out.push_back(std::move(*e));
  }
  return Ok();
}

// The package part of a diversion's "by" field, compared as list names are.
std::string byPackage(const std::string& by) {
  // Cuts "libc6:amd64" to "libc6", the form dpkgPkgName gives an entry's package; ":" stays whole
  // to mark a local diversion.
  if (by == ":") return by;
  size_t colon = by.find(':');
  return colon == std::string::npos || colon == 0 ? by : by.substr(0, colon);
}

// Lists write "usr/bin/x" and diversions "/usr/bin/x"; both go through here to meet under one key.
std::string rootedKey(std::string_view path) { return cleanPath("/" + std::string(path)); }

void writeJSON(const std::string& db, size_t checked, const std::vector<dpkgFinding>& findings) {
  json::Writer w(2);
  w.BeginObject();
  w.Key("format");
  w.String("ravo-dpkg");
  w.Key("format_version");
  w.Int(1);
  w.Key("target");
  w.String(db);
  // Counts list entries, so a path in two lists counts twice.
  w.Key("files_checked");
  w.Uint(checked);
  // The row's package is a view into the finding, so the callback takes the finding by reference.
  packages::writeVerdictTail(w, findings, [](const dpkgFinding& f) {
    return packages::FindingRow{f.Path, f.Package.empty() ? std::nullopt : std::optional<std::string_view>(f.Package),
                                f.Reason};
  });
  w.EndObject();
  std::string text = w.take();
  text += "\n";
  out(text);
}

void writeScreen(const std::string& db, size_t checked, const std::vector<dpkgFinding>& findings) {
  out("  " + bold("dpkg") + "  " + bold(screenSafe(db)) + "\n");
  out("       " +
      dim(fmt::format("{} {} the database says it installed", checked,
                      plural(static_cast<int64_t>(checked), "file", "files"))) +
      "\n\n");
  if (findings.empty()) {
    verdictOK("every file matches what the operating system recorded.");
    out("\n");
    return;
  }
  const auto n = static_cast<int64_t>(findings.size());
  verdictLook("{} {} do not match what dpkg recorded.", n, plural(n, "file", "files"));
  for (const auto& f : findings) {
    // The reason can carry a system error that names the path: escaped too.
    if (f.Package.empty()) {
      itemCleanTail(f.Path, "", {screenSafe(f.Reason)});
    } else {
      itemCleanTail(f.Package, f.Path, {screenSafe(f.Reason)});
    }
  }
  out("\n");
}

}  // namespace

// Ignores diversions; the check itself goes through dpkgInstalledPath.
std::string dpkgEntry::on(const std::string& root) const { return shownUnder(root, Path); }

// "info/libc6:amd64.md5sums" becomes "libc6:amd64.md5sums", then "libc6:amd64", then "libc6".
std::string dpkgPkgName(std::string_view listPath) {
  size_t slash = listPath.rfind('/');
  std::string_view base = slash == std::string_view::npos ? listPath : listPath.substr(slash + 1);
  if (base.size() >= kSuffix.size() && base.substr(base.size() - kSuffix.size()) == kSuffix)
    base.remove_suffix(kSuffix.size());
  size_t colon = base.find(':');
  if (colon != std::string_view::npos && colon > 0) base = base.substr(0, colon);
  return std::string(base);
}

Result<std::vector<dpkgEntry>> readDpkgMD5Sums(const std::string& info) {
  std::vector<dpkgEntry> entries;
  auto names = ReadDirNames(info);
  if (!names) return entries;
  for (const std::string& name : *names) {
    // The size test comes first because the subtraction would wrap around for a shorter name. A
    // file named just ".md5sums" passes and gives an empty package.
    if (name.size() < kSuffix.size() || name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
      continue;
    const std::string path = joinUnder(info, name);
    if (Status st = readList(path, dpkgPkgName(path), entries); !st) return st.error();
  }
  return entries;
}

Result<dpkgDiversions> readDpkgDiversions(const std::string& db) {
  const std::string path = joinUnder(db, "diversions");
  dpkgDiversions div;
  auto f = openPlainFile(path);
  if (!f) {
    // Only a file that does not exist means no diversions; any other failure must surface, or
    // diverted files would be checked at the wrong place.
    if (ChainErrno(f.error()) == ENOENT) return div;
    return f.error();
  }
  if (f->size() > kMaxDiversions) return Error(fmt::format("{} is larger than {} bytes", path, kMaxDiversions));
  auto text = f->ReadRange(0, static_cast<size_t>(f->size()));
  if (!text) return text.error();
  // These are views into text, which must outlive them.
  std::vector<std::string_view> lines;
  std::string_view rest = *text;
  // A final newline adds no empty line, so "a\nb\nc\n" gives three lines and passes the test
  // below; an empty line in the middle does count.
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  if (lines.size() % 3 != 0)
    return Error(fmt::format("{} is damaged: it ends in the middle of a diversion", path));
  for (size_t i = 0; i < lines.size(); i += 3) {
    // Made relative like a list's path, so "/bin/sh.distrib" is kept as "bin/sh.distrib".
    std::string to(lines[i + 1]);
    while (!to.empty() && to.front() == '/') to.erase(0, 1);
    // If a path is diverted twice in the file, the later group wins.
    div[rootedKey(lines[i])] = dpkgDiversion{std::move(to), std::string(lines[i + 2])};
  }
  return div;
}

std::string dpkgInstalledPath(const dpkgEntry& e, const dpkgDiversions& div) {
  auto it = div.find(rootedKey(e.Path));
  if (it == div.end() || it->second.To.empty()) return e.Path;
  // With "/bin/sh" diverted to "/bin/sh.distrib" by dash, dash's own entry stays at "bin/sh" and
  // another package's is looked for at "bin/sh.distrib". A local diversion moves the file for
  // every package.
  const std::string by = byPackage(it->second.By);
  if (by != ":" && by == e.Pkg) return e.Path;  // the diverting package's own file stays put
  return it->second.To;
}

Result<std::vector<dpkgFinding>> checkDpkgEntries(const std::vector<dpkgEntry>& entries,
                                                  const dpkgDiversions& div, const std::string& root) {
  auto fileRoot = FileRoot::Open(root);
  if (!fileRoot) return Error::Wrap(fmt::format("cannot open the root {}", root), fileRoot.error());
  // One slot per entry, sized before the workers start and never resized, so they need no lock.
  std::vector<std::optional<dpkgFinding>> slots(entries.size());
  forEachIndex(entries.size(), [&](size_t i) {
    // Kept per thread, so the read buffer is reused from file to file.
    thread_local std::string buf;
    const dpkgEntry& e = entries[i];
    const std::string path = dpkgInstalledPath(e, div);
    const std::string shown = shownUnder(root, path);
    auto f = fileRoot->openPlain(path, shown);
    if (!f) {
      // Only ENOENT counts as missing; a link or folder in the file's place is reported as unread,
      // with its own text.
      const bool missing = ChainErrno(f.error()) == ENOENT;
      slots[i] = dpkgFinding{shown, e.Pkg, missing ? kMissing : kUnread + f.error().what()};
      return;
    }
    auto sum = digestOf(*f, HashAlgo::MD5, buf);
    if (!sum) {
      slots[i] = dpkgFinding{shown, e.Pkg, kUnread + sum.error().what()};
    } else if (*sum != e.MD5) {
      slots[i] = dpkgFinding{shown, e.Pkg, kDiffers};
    }
  });
  std::vector<dpkgFinding> findings;
  // Walking the slots by index restores list order.
  for (auto& s : slots) {
    if (s) findings.push_back(std::move(*s));
  }
  return findings;
}

Status dpkgCmd(std::vector<std::string> args) {
  std::string db, root;
  bool asJSON = false;
  FlagSet fs("dpkg");
  fs.Path("db", &db, "/var/lib/dpkg", "the dpkg database folder");
  fs.Path("root", &root, "/", "the root of the filesystem that database describes");
  fs.Bool("json", &asJSON, false, "print the machine-readable record instead of the screen");
  fs.Parse(args);

  const std::string info = joinUnder(db, "info");
  const std::string status = joinUnder(db, "status");
  struct stat st {};
  // Only the presence of the status file is tested, so a wrong folder fails here with a clear
  // message.
  if (::stat(status.c_str(), &st) != 0)
    return Error::Wrap(fmt::format("{} does not look like a dpkg database", db), Error::Sys(errno, "stat", status));
  auto entries = readDpkgMD5Sums(info);
  if (!entries) return entries.error();
  // A missing info folder also ends up here, since it reads as no entries; without this test it
  // would pass as a full match.
  if (entries->empty()) return Error(fmt::format("{} holds no package hash lists, so there is nothing to check", info));
  auto div = readDpkgDiversions(db);
  if (!div) return div.error();
  auto findings = checkDpkgEntries(*entries, *div, root);
  if (!findings) return findings.error();

  if (asJSON) {
    writeJSON(db, entries->size(), *findings);
  } else {
    writeScreen(db, entries->size(), *findings);
  }
  // Comes after the report, because finish ends the process.
  if (!findings->empty()) finish(1);
  return Ok();
}

}  // namespace ravo::cmd::packages
