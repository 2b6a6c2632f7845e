/*
 * Turns a finished walk into a terminal summary, a JSON file and HTML sections, and writes
 * substitute outputs for a run that ended without a verdict. saveCoverage and writeSetupReport
 * build the profile from the inventory themselves; printCoverage and coverageHTML are handed one.
 * saveCoverage leaves the path it wrote in a static that printCoverage reads later, so it must run
 * first if the summary is to name the file. The files all go through writeUXFile, which fills a
 * temporary file beside the destination and renames it into place, except for a device or pipe.
 * Names are escaped where they enter a page or the terminal summary.
 */
#include "cmd/report/coverageux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "cmd/console/process.h"
#include "cmd/console/ui.h"
#include "store/record.h"
#include "util/file.h"
#include "util/json.h"
#include "util/paths.h"
#include "util/timefmt.h"

namespace ravo::cmd {

namespace {

// The coverage file the last walk's lists were written to; empty when none
// was (none asked for, or the write failed). Kept apart from the path asked
// for, which a run clears once its outputs are settled.
std::string& savedCoverage() {
  // A function-local static is built on first use, so it does not depend on the order in which
  // other globals are set up. Callers set and clear it through the returned reference.
  static std::string saved;
  return saved;
}

// Writes only the value, so the caller must have written the key just before. The map iterates in
// key order, which keeps the output the same for the same counts.
void writeCounts(json::Writer& w, const std::map<std::string, int64_t>& m, bool nullWhenEmpty) {
  if (m.empty() && nullWhenEmpty) {
    w.Null();
    return;
  }
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    w.Int(v);
  }
  w.EndObject();
}

// The joined name is raw text; callers escape it as a whole before putting it in a page.
std::string actorName(const Actor& a) {
  if (!a.Archive.empty()) return std::string(a.Archive) + " \u2192 " + std::string(a.Path);
  return std::string(a.Path);
}

// The head of the incomplete-scan and setup review pages: the same policy
// meta as the report page, so nothing loads or runs even if a text slipped
// through.
std::string pageHead() {
  // Leaves the html element open: each caller adds its own title, style and body and closes it.
  // The policy stands this early because a policy given in a meta element does not cover what
  // comes before it.
  return std::string("<!doctype html><html lang=\"en\"><meta charset=\"utf-8\">") +
         std::string(reportPolicyMeta()) + "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">";
}

// 0644 less the process's file-creation mask, read without changing it.
mode_t sharedMode() {
  if (auto status = ReadFileFollow("/proc/self/status", 1 << 16)) {
    // The leading newline ties the match to the start of a line, and 7 is the length of the
    // searched text, so parsing starts right after the colon. strtoul skips the blank and stops at
    // the line's end. A mask of 0027 read this way gives 0644 & ~0027 = 0640.
    auto at = status->find("\nUmask:");
    if (at != std::string::npos) {
      mode_t mask = static_cast<mode_t>(std::strtoul(status->c_str() + at + 7, nullptr, 8));
      return 0644 & ~mask & 0777;
    }
  }
  // Without /proc: read the mask by setting it, then put it back at once.
  mode_t mask = ::umask(022);
  ::umask(mask);
  return 0644 & ~mask & 0777;
}

}  // namespace

// Prints in one call after assembling the whole text. The saved path is the only outside text in
// it and is escaped for the terminal.
void printCoverage(const Profile& p, bool hint) {
  std::string s = fmt::format(
      "\nCoverage: walk finished; {} files listed, {} opaque files, {} unread files or containers.\n", p.Files,
      p.Opaque.size(), p.Unread.size());
  // Incomplete binary reads count here too: such a file was opened, yet part of it stayed
  // unchecked, so the caution is due even when the two other lists are empty.
  if (!p.Opaque.empty() || !p.Unread.empty() || !p.Partial.empty()) {
    s += "Unread content is unchecked. A completed walk does not mean every file was understood.\n";
  }
  if (!p.Partial.empty()) {
    s += fmt::format(
        "{} files had an incomplete binary read. See the full coverage export for paths and failed stages.\n",
        p.Partial.size());
  }
  // The saved path is tested first because the requested path may already be cleared by now; the
  // other order would advise an option the user had just used. If a file was requested and its
  // write failed, neither branch applies and nothing is said.
  if (hint && !savedCoverage().empty())
    s += "The full lists, including file paths, were saved to " + screenSafe(savedCoverage()) + ".\n";
  else if (hint && coveragePath().empty())
    s += "Use --coverage-out <file.json> to save the full lists, including file paths.\n";
  out(s);
}

// Describes a finished walk only, which is why "complete" is a constant here;
// writeIncompleteCoverage writes the false form. Keys come out in the order of these calls, so
// moving a block changes the file's layout.
std::string coverageJSON(const inv::Inventory& inv, const Profile& p, const std::string& basis) {
  json::Writer w(2);
  w.BeginObject();
  if (!basis.empty()) {
    w.Key("basis");
    w.String(basis);
  }
  w.Key("complete");
  w.Bool(true);
  w.Key("scope");
  w.String(inv.Root);
  w.Key("profile");
  compare::WriteProfile(w, p);
  const inv::Coverage& c = inv.Cov;
  w.Key("details");
  w.BeginObject();
  w.Key("UnreadFormats");
  // Empty tables become null rather than {}, as the list of unclassified files below does, so a
  // reader of the file must accept null for these keys.
  writeCounts(w, c.UnreadFormats, true);
  w.Key("PartialFailures");
  writeCounts(w, c.PartialFailures, true);
  w.Key("BytesScanned");
  w.Int(c.BytesScanned);
  w.Key("BytesSkipped");
  w.Int(c.BytesSkipped);
  w.Key("MembersUnopened");
  w.Int(c.MembersUnopened);
  w.Key("Unclassified");
  if (c.Unclassified.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& b : c.Unclassified) {
      w.BeginObject();
      // Extension, guess and missed stages are left out when empty, while the hash is written for
      // every entry and can serve to identify it.
      if (!b.Ext.empty()) {
        w.Key("ext");
        w.String(b.Ext);
      }
      if (!b.Guess.empty()) {
        w.Key("guess");
        w.String(b.Guess);
      }
      if (!b.Missed.empty()) {
        w.Key("missed");
        json::WriteStringsOrNull(w, b.Missed);
      }
      w.Key("hash");
      w.String(b.Hash);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  w.EndObject();
  return w.take() + "\n";
}

Status saveCoverage(const inv::Inventory& inv, const std::string& basis) {
  // Cleared before anything can return, so that a later call with no path, or one whose write
  // fails, does not leave printCoverage naming an earlier file.
  savedCoverage().clear();
  if (coveragePath().empty()) return Ok();
  Status st = writeUXFile(coveragePath(), coverageJSON(inv, compare::BuildProfile(inv), basis));
  if (st) savedCoverage() = coveragePath();
  return st;
}

// Returns a fragment, not a page: the caller supplies the head and the closing tags. A given basis
// takes the place of the plain "Walk finished." sentence.
std::string coverageHTML(const std::string& basis, const Profile& p) {
  std::string h = "<section><h2>Coverage</h2>";
  if (!basis.empty()) {
    h += "<p>" + htmlEscape(basis) + "</p>";
  } else {
    h += "<p>Walk finished.</p>";
  }
  h += fmt::format("<p> {} files listed. {} opaque files. {} unread files or containers.</p>", p.Files,
                   p.Opaque.size(), p.Unread.size());
  if (!p.Opaque.empty() || !p.Unread.empty() || !p.Partial.empty()) {
    h += "<p>Unread content is unchecked. The finding verdict does not clear unread content.</p>";
  }
  // Holds pointers to the profile's own lists to avoid copying them; they are valid because the
  // table does not outlive this call.
  const std::pair<const char*, const std::vector<Actor>*> lists[] = {
      {"Opaque files", &p.Opaque}, {"Unread files or containers", &p.Unread}, {"Incomplete binary reads", &p.Partial}};
  for (const auto& [title, list] : lists) {
    if (list->empty()) continue;
    h += fmt::format("<details><summary>{}: all {} files</summary><ul>", title, list->size());
    for (const auto& a : *list) {
      // Escaping follows the joining of container and path, so both parts are covered by one call.
      h += "<li><code>" + htmlEscape(actorName(a)) + "</code> " + htmlEscape(a.Note) + "</li>";
    }
    h += "</ul></details>";
  }
  h += "</section>";
  return h;
}

namespace {

Status writeIncompletePage(const Error& err) {
  if (reportPath().empty()) return Ok();
  // One of the program's own texts keeps its lines; in any other a line
  // break is a character of the data and is shown escaped.
  std::string why;
  if (isOwnLines(err)) {
    const std::string text = err.what();
    // Each line is escaped by itself and the breaks are added between them, since escaping the
    // joined text would turn the breaks into visible characters. For "a\nb" the first pass (at =
    // 0) adds "a", the second (at = 2) adds a break and "b", and the missing newline ends the
    // loop.
    for (size_t at = 0;;) {
      const size_t nl = text.find('\n', at);
      if (at) why += "<br>";
      why += htmlEscape(std::string_view(text).substr(at, nl == std::string::npos ? nl : nl - at));
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
  } else {
    why = htmlEscape(err.what());
  }
  std::string page = pageHead() + "<title>Ravostead: scan incomplete</title><style>" +
                     std::string(reportStylesheet()) +
                     "</style><div class=\"wrap\"><h1>Scan incomplete</h1>"
                     "<p>No verdict is available for this run.</p><p>" +
                     why + "</p><p>Attempted: " + htmlEscape(FormatRFC3339(Time::NowLocal())) + "</p></div></html>";
  return writeUXFile(reportPath(), page);
}

// Prints its own write failure instead of returning it, so the status a caller gets from
// incompleteOutputs is about the page alone.
void writeIncompleteCoverage(const Error& err) {
  if (coveragePath().empty()) return;
  json::Writer w(0);
  w.BeginObject();
  w.Key("complete");
  w.Bool(false);
  w.Key("error");
  w.String(err.what());
  w.EndObject();
  if (auto st = writeUXFile(coveragePath(), w.str()); !st) {
    std::fprintf(stderr, "could not write coverage: %s\n", st.error().what().c_str());
  }
}

}  // namespace

// The two outputs are independent: a page that cannot be written does not keep the coverage file
// from being tried.
void incompleteReport(const Error& err) {
  if (Status page = writeIncompletePage(err); !page) {
    std::fprintf(stderr, "could not write incomplete report: %s\n", page.error().what().c_str());
  }
  writeIncompleteCoverage(err);
}

Status incompleteOutputs(const Error& err) {
  // Held back until the coverage file has been tried as well; returning at once on failure would
  // skip it.
  Status page = writeIncompletePage(err);
  writeIncompleteCoverage(err);
  return page;
}

Status writeSetupReport(const std::string& path, const inv::Inventory& inv, std::optional<bool> failed) {
  Profile p = compare::BuildProfile(inv);
  std::string h = pageHead() + "<title>Ravostead: setup review</title><style>\n" +
                  std::string(reportStylesheet()) +
                  "</style><body><main class=\"wrap\"><h1>Setup review</h1>"
                  "<p>These files were here before monitoring started. There is no earlier version to compare. "
                  "This run gives no change verdict.</p>";
  h += "<p>Scope: <code>" + htmlEscape(inv.Root) + "</code><br>Checked: " +
       htmlEscape(FormatRFC3339(Time::NowLocal())) + "</p>";
  // Only a present value of true adds the warning. An absent value and false give the same page.
  if (failed.has_value() && *failed) {
    h += "<p><strong>The existing record failed verification. This setup review does not clear that "
         "finding.</strong></p>";
  }
  // The empty basis selects the "Walk finished." wording, as a first look has no comparison to
  // name.
  h += coverageHTML("", p);
  h += "<h2>Files to review</h2><ul>";
  for (const auto& a : p.Standout) {
    h += "<li><code>" + htmlEscape(actorName(a)) + "</code><p>" + htmlEscape(a.Note) + " " +
         htmlEscape(explain(a.Caps)) + "</p><small>SHA-256: " + htmlEscape(a.SHA256.str()) + "</small></li>";
  }
  h += "</ul><p>The saved starting record is comparison history. It does not record human approval.</p>"
       "</main></body></html>";
  return writeUXFile(path, h);
}

// Wraps the data as a single piece without copying it; the view stays valid because the write ends
// before this returns.
Status writeUXFile(const std::string& path, std::string_view data, UXMode mode) {
  return writeUXFile(path, std::vector<std::string_view>{data}, mode);
}

Status writeUXFile(const std::string& path, const std::vector<std::string_view>& pieces, UXMode mode) {
  struct stat old {};
  // lstat looks at the path itself, so a link to a device is not taken for a device here and goes
  // on to be replaced by the rename.
  const bool exists = ::lstat(path.c_str(), &old) == 0;
  // This must come before the temporary file: a rename onto a device or pipe would put a regular
  // file in its place.
  if (exists && (S_ISCHR(old.st_mode) || S_ISFIFO(old.st_mode))) {
    // A device or pipe is written into (rare: joined first).
    std::string all;
    for (auto p : pieces) all += p;
    // An error or a completed write ends the call here. A result of false means that nothing was
    // handled as a device, and the ordinary replacement below goes on.
    if (auto dev = WriteIfDevice(path, all); !dev || *dev) return dev ? Ok() : Status(dev.error());
  }
  // Starts at the mode mkostemp gives a new file, so the fchmod below is needed only when one of
  // the branches picks another.
  mode_t perm = 0600;
  std::string dir = dirName(path);
  // Tested before the requested mode, so the record's mode wins for owner-only files too.
  if (store::underSystemRecords(dir)) {
    // A machine record serves every account: what is written into it is
    // theirs to read, whatever the umask or an older copy's mode.
    perm = store::RecordMode(dir);
  } else if (mode == UXMode::Shared) {
    // lstat: a link planted at the path lends nothing; it is replaced.
    perm = exists && S_ISREG(old.st_mode) ? (old.st_mode & 0777) : sharedMode();
  }
  // The temporary file sits in the destination's own folder because rename cannot cross file
  // systems. For "/" the folder is dropped so that the path does not begin with two slashes, and
  // for "." the bare name is used.
  std::string tmpl = (dir == "/" ? std::string() : dir) + "/.ravo-report-XXXXXX";
  if (dir == ".") tmpl = ".ravo-report-XXXXXX";
  // Errors name the path the user gave, not the temporary file beside it.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Error::Sys(errno, "open", path);
  auto fail = [&](Error e) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    // The error was built from errno before this ran, so the close and unlink cannot change what
    // is reported.
    return e;
  };
  // Set on the open descriptor before any data is written. Unlike a mode given at creation, fchmod
  // is not reduced by the umask.
  if (perm != 0600 && ::fchmod(fd, perm) != 0) return fail(Error::Sys(errno, "chmod", path));
  for (auto p : pieces) {
    if (auto st = WriteAll(fd, p, path); !st) return fail(st.error());
  }
  // The data is forced out before the rename; otherwise a crash could leave the final name on a
  // file whose contents never reached the disk.
  if (::fsync(fd) != 0) return fail(Error::Sys(errno, "sync", path));
  // The helper above is not used from here on, because it would close the descriptor a second
  // time. errno is saved first, as unlink may overwrite it.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return Error::Sys(e, "close", path);
  }
  // The switch is a single step: someone opening the path finds the old file or the complete new
  // one, not a part of it.
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return Error::Sys(e, "rename", path);
  }
  return Ok();
}

}  // namespace ravo::cmd
