/*
 * Reports how much of a walk could be read, as a terminal summary, a JSON file and HTML, each
 * drawn from a Profile built from the inventory. A profile's actors hold views into that
 * inventory, so it has to stay alive and unchanged until the text is built. Files are composed
 * completely in memory and then handed to writeUXFile, which puts them in place in one step. A run
 * that ends in an error goes through incompleteReport instead, which marks its outputs as
 * incomplete.
 */
#include "cmd/coverageux.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "cmd/dispatch.h"
#include "cmd/ui.h"
#include "util/file.h"
#include "util/json.h"
#include "util/timefmt.h"

namespace ravo::cmd {

namespace {

void writeStrings(json::Writer& w, const std::vector<std::string>& v) {
  if (v.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}

// The map iterates in key order, so the same counts give the same text on every run. With
// nullWhenEmpty false, an empty map is written as {} instead of null.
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

// A member of a container is shown as "a.tar → bin/x", a plain file by its path alone. The result
// is raw text that HTML callers have to escape.
std::string actorName(const Actor& a) {
  if (!a.Archive.empty()) return std::string(a.Archive) + " \u2192 " + std::string(a.Path);
  return std::string(a.Path);
}

// Gives a folder that can be opened in each case: "out/r.html" gives "out", "r.html" gives "." and
// "/r.html" gives "/", where cutting at the slash would leave an empty string.
std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

constexpr std::string_view kStylesheet = R"css(:root{--ink:#101828;--ink-2:#344054;--ink-3:#667085;--rule:#e4e7ec;--rule-2:#d0d5dd;--panel:#f9fafb;--bad:#b42318;--bad-bg:#fef3f2;--warn:#b54708;--warn-bg:#fffaeb;--good:#067647;--good-bg:#ecfdf3}
*{box-sizing:border-box}
body{margin:0;color:var(--ink);background:#fff;font:15px/1.5 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif}
.wrap{max-width:48rem;margin:0 auto;padding:2rem 1.25rem}
h1{font-size:1.6rem;margin:0 0 .75rem}
h2{font-size:1.15rem;margin:1.75rem 0 .5rem;color:var(--ink-2)}
p{margin:.5rem 0;color:var(--ink-2)}
code{font:13px/1.4 ui-monospace,SFMono-Regular,Menlo,monospace;word-break:break-all}
small{color:var(--ink-3)}
ul{padding-left:1.25rem}
details{border:1px solid var(--rule);border-radius:6px;background:var(--panel);margin:.5rem 0;padding:.25rem .75rem}
details summary{cursor:pointer;color:var(--ink-2);font-weight:600}
details ul{columns:2;column-gap:1.5rem;margin:.5rem 0}
details li{break-inside:avoid;margin:.15rem 0}
.bad{color:var(--bad);background:var(--bad-bg)}
.warn{color:var(--warn);background:var(--warn-bg)}
.good{color:var(--good);background:var(--good-bg)}
)css";

// Stops short of the title so that each page adds its own; the html element opened here is closed
// by the page that uses it.
constexpr std::string_view kPageHead =
    "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">";

}  // namespace

// Goes through the input once, so the "&" of an inserted entity is not escaped again: "a<b"
// becomes "a&lt;b". Working byte by byte is enough for UTF-8, because these five characters never
// occur inside a multi-byte sequence. Both quote marks are covered, so the result also fits inside
// a quoted attribute.
std::string htmlEscape(std::string_view s) {
  std::string o;
  o.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': o += "&amp;"; break;
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '"': o += "&#34;"; break;
      case '\'': o += "&#39;"; break;
      default: o += c;
    }
  }
  return o;
}

std::string_view reportStylesheet() { return kStylesheet; }

void printCoverage(const Profile& p) {
  std::string s = fmt::format(
      "\nCoverage: walk finished; {} files listed, {} opaque files, {} unread files or containers.\n", p.Files,
      p.Opaque.size(), p.Unread.size());
  // An incomplete binary read is enough to bring the caution, even when nothing is opaque or
  // unread.
  if (!p.Opaque.empty() || !p.Unread.empty() || !p.Partial.empty()) {
    s += "Unread content is unchecked. A completed walk does not mean every file was understood.\n";
  }
  if (!p.Partial.empty()) {
    s += fmt::format(
        "{} files had an incomplete binary read. See the full coverage export for paths and failed stages.\n",
        p.Partial.size());
  }
  s += "Use --coverage-out <file.json> to save the full lists, including file paths.\n";
  out(s);
}

std::string coverageJSON(const inv::Inventory& inv, const Profile& p, const std::string& basis) {
  json::Writer w(2);
  w.BeginObject();
  if (!basis.empty()) {
    w.Key("basis");
    w.String(basis);
  }
  w.Key("complete");
  // Fixed to true because this text is built from a walk's finished inventory; the false form is
  // written by incompleteReport.
  w.Bool(true);
  w.Key("scope");
  w.String(inv.Root);
  w.Key("profile");
  inv::WriteProfile(w, p);
  const inv::Coverage& c = inv.Cov;
  w.Key("details");
  w.BeginObject();
  w.Key("UnreadFormats");
  // Null stands for an empty map here, as it does for an empty Unclassified list below, so a
  // reader of the file has to accept null as well as an object or array.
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
      // Empty ext, guess and missed are left out of an entry, while hash is written for each one.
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
        writeStrings(w, b.Missed);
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
  // Checked before the profile is built, so a run without a coverage path does not pay for it.
  if (coveragePath().empty()) return Ok();
  return writeUXFile(coveragePath(), coverageJSON(inv, inv::BuildProfile(inv), basis));
}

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
  // Pointers to the lists, so that no actors are copied just to pair them with a title.
  const std::pair<const char*, const std::vector<Actor>*> lists[] = {
      {"Opaque files", &p.Opaque}, {"Unread files or containers", &p.Unread}, {"Incomplete binary reads", &p.Partial}};
  for (const auto& [title, list] : lists) {
    if (list->empty()) continue;
    // The count is that of the whole list and each entry follows, with nothing cut off; the
    // details element keeps a long list folded until it is opened.
    h += fmt::format("<details><summary>{}: all {} files</summary><ul>", title, list->size());
    for (const auto& a : *list) {
      h += "<li><code>" + htmlEscape(actorName(a)) + "</code> " + htmlEscape(a.Note) + "</li>";
    }
    h += "</ul></details>";
  }
  h += "</section>";
  return h;
}

void incompleteReport(const Error& err) {
  if (!reportPath().empty()) {
    std::string page = std::string(kPageHead) +
                       "<title>Ravostead: scan incomplete</title>"
                       "<h1>Scan incomplete</h1><p>No verdict is available for this run.</p><p>" +
                       htmlEscape(err.what()) + "</p><p>Attempted: " +
                       htmlEscape(FormatRFC3339(Time::NowLocal())) + "</p></html>";
    // A failed write is only reported, so the coverage file below is still tried and the caller's
    // original error stays the one that matters.
    if (auto st = writeUXFile(reportPath(), page); !st) {
      std::fprintf(stderr, "could not write incomplete report: %s\n", st.error().what().c_str());
    }
  }
  if (!coveragePath().empty()) {
    json::Writer w(0);
    w.BeginObject();
    w.Key("complete");
    w.Bool(false);
    w.Key("error");
    // The writer does the JSON quoting, so the message goes in raw here, while the page above
    // needs htmlEscape.
    w.String(err.what());
    w.EndObject();
    if (auto st = writeUXFile(coveragePath(), w.str()); !st) {
      std::fprintf(stderr, "could not write coverage: %s\n", st.error().what().c_str());
    }
  }
}

Status writeSetupReport(const std::string& path, const inv::Inventory& inv, std::optional<bool> failed) {
  Profile p = inv::BuildProfile(inv);
  std::string h = std::string(kPageHead) + "<title>Ravostead: setup review</title><style>\n" +
                  std::string(kStylesheet) +
                  "</style><body><main class=\"wrap\"><h1>Setup review</h1>"
                  "<p>These files were here before monitoring started. There is no earlier version to compare. "
                  "This run gives no change verdict.</p>";
  h += "<p>Scope: <code>" + htmlEscape(inv.Root) + "</code><br>Checked: " +
       htmlEscape(FormatRFC3339(Time::NowLocal())) + "</p>";
  // Unset and false give the same page; only a check that ran and failed adds the warning.
  if (failed.has_value() && *failed) {
    h += "<p><strong>The existing record failed verification. This setup review does not clear that "
         "finding.</strong></p>";
  }
  // The empty basis makes the section open with "Walk finished."
  h += coverageHTML("", p);
  h += "<h2>Files to review</h2><ul>";
  for (const auto& a : p.Standout) {
    h += "<li><code>" + htmlEscape(actorName(a)) + "</code><p>" + htmlEscape(a.Note) + " " +
         htmlEscape(explain(a.Caps)) + "</p><small>SHA-256: " + htmlEscape(a.SHA256) + "</small></li>";
  }
  h += "</ul><p>The saved starting record is comparison history. It does not record human approval.</p>"
       "</main></body></html>";
  return writeUXFile(path, h);
}

Status writeUXFile(const std::string& path, std::string_view data) {
  // A device is written directly, because the rename below would put a regular file in place of
  // the device node. An error ends the call, true means the data has been written, and false goes
  // on to the temporary file.
  if (auto dev = WriteIfDevice(path, data); !dev || *dev) return dev ? Ok() : Status(dev.error());
  std::string dir = folderOf(path);
  // The temporary file has to lie in the destination's own folder, since rename cannot cross file
  // systems. For "/" the folder part is left empty to avoid a double slash, and for "." the next
  // line drops it.
  std::string tmpl = (dir == "/" ? std::string() : dir) + "/.ravo-report-XXXXXX";
  if (dir == ".") tmpl = ".ravo-report-XXXXXX";
  // Errors name the path the user gave, not the temporary file beside it.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Error::Sys(errno, "open", path);
  if (auto st = WriteAll(fd, data, path); !st) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return st.error();
  }
  // Checked because some file systems report a failed write only at close; renaming regardless
  // could replace a good file with a cut one.
  if (::close(fd) != 0) {
    // Saved first, because unlink may overwrite errno and the error would then name the wrong
    // cause.
    int e = errno;
    ::unlink(tmpl.c_str());
    return Error::Sys(e, "close", path);
  }
  // Replaces the old file in one step, so a reader opening path finds either the old content or
  // the complete new one.
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return Error::Sys(e, "rename", path);
  }
  return Ok();
}

}  // namespace ravo::cmd
