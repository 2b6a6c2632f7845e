#include "cmd/coverageux.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include <fmt/format.h>

#include "cmd/dispatch.h"
#include "cmd/ui.h"
#include "inv/gained.h"
#include "inv/glob.h"
#include "inv/walk.h"
#include "util/file.h"
#include "util/json.h"
#include "util/parallel.h"
#include "util/timefmt.h"

namespace ravo::cmd {

namespace {

bool countsAsPower(const std::string& p) {
  return p != "url" && p.rfind("toolchain-pin:", 0) != 0 && p.rfind("trust-anchor:", 0) != 0;
}

bool anyPowerCounts(const std::vector<std::string>& caps) {
  return std::any_of(caps.begin(), caps.end(), countsAsPower);
}

Actor actorOf(const inv::Entry& e) {
  Actor a;
  a.Archive = e.Archive;
  a.SHA256 = e.SHA256;
  a.Path = e.Path;
  a.Format = e.Format;
  a.Caps = e.Caps;
  a.Size = e.Size;
  return a;
}

void writeStrings(json::Writer& w, const std::vector<std::string>& v) {
  if (v.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}

void writeActors(json::Writer& w, const std::vector<Actor>& v) {
  if (v.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& a : v) {
    w.BeginObject();
    if (!a.Archive.empty()) {
      w.Key("Archive");
      w.String(a.Archive);
    }
    if (!a.SHA256.empty()) {
      w.Key("SHA256");
      w.String(a.SHA256);
    }
    w.Key("Path");
    w.String(a.Path);
    w.Key("Format");
    w.String(a.Format);
    w.Key("Caps");
    writeStrings(w, a.Caps);
    w.Key("Size");
    w.Int(a.Size);
    w.Key("Note");
    w.String(a.Note);
    w.Key("Powers");
    w.Bool(a.Powers);
    w.EndObject();
  }
  w.EndArray();
}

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

std::string actorName(const Actor& a) {
  if (!a.Archive.empty()) return std::string(a.Archive) + " \u2192 " + std::string(a.Path);
  return std::string(a.Path);
}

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

constexpr std::string_view kPageHead =
    "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">";

// Why an entry stands out in a profile, and whether its powers are what
// matters; the first rule that applies answers.
std::pair<std::string, bool> standoutReason(const inv::Entry& e) {
  if (inv::AgentInstruction(e.Path)) return {"an AI coding assistant reads this and follows it", false};
  if (!e.Link.empty() && inv::LinkEscapes(e.Path, e.Link)) {
    return {"a shortcut pointing at " + e.Link + ", outside what was checked", false};
  }
  if ((e.Mode & 3) != 0) return {"it runs with its owner's privileges, not yours", false};
  // The cheap test first: most entries have no power that counts.
  if (anyPowerCounts(e.Caps) && inv::IsEntryPoint(e.Path)) return {"this runs during a build or an install", true};
  if (!e.Container && std::any_of(e.Caps.begin(), e.Caps.end(), [](const std::string& c) {
        return inv::alwaysReport(c);
      })) {
    return {"", true};
  }
  return {"", false};
}

}  // namespace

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

namespace {

// What one range of entries gives the profile, before any Actor is made:
// the entries of each list in entry order, and the format counts.
struct Picks {
  struct Standout {
    const inv::Entry* e;
    std::string note;
    bool powers;
  };
  int64_t files = 0;
  std::unordered_map<std::string_view, int64_t> formats;
  std::vector<const inv::Entry*> compiled, text, opaque, unread, partial;
  std::vector<Standout> standout;
};

void pick(const inv::Entry& e, Picks& p) {
  if (e.Container && e.Sealed.empty()) return;  // its members stand for it
  ++p.files;
  if (!e.Format.empty()) ++p.formats[e.Format];
  if (!e.Partial.empty()) p.partial.push_back(&e);
  auto [reason, powersMatter] = standoutReason(e);
  if (!reason.empty() || powersMatter) p.standout.push_back({&e, std::move(reason), powersMatter});
  if (!e.Sealed.empty()) {
    p.unread.push_back(&e);
    return;
  }
  bool counts = anyPowerCounts(e.Caps);
  bool hidden = std::find(e.Caps.begin(), e.Caps.end(), "code-hidden") != e.Caps.end();
  if (!e.Caps.empty() && (!e.Sections.empty() || hidden)) {
    p.compiled.push_back(&e);
  } else if (counts) {
    p.text.push_back(&e);
  } else if (!e.Text && e.Size > 0 && e.Caps.empty() && e.Sections.empty()) {
    p.opaque.push_back(&e);
  }
}

// Entries per range when the entries are sorted into the profile's lists in
// parallel.
constexpr size_t kEntriesPerRange = 4096;

// The stable orders of the lists. Entries sit in one vector, so their
// addresses are their order: the last key makes each order total, and any
// sort gives what a stable sort by the other keys gives.
bool byPowers(const inv::Entry* a, const inv::Entry* b) {
  if (a->Caps.size() != b->Caps.size()) return a->Caps.size() > b->Caps.size();
  if (int c = a->Path.compare(b->Path); c != 0) return c < 0;
  return a < b;
}
bool byPath(const inv::Entry* a, const inv::Entry* b) {
  if (int c = a->Path.compare(b->Path); c != 0) return c < 0;
  return a < b;
}

// The actors of es, in its order; a long list is made in parallel ranges.
template <class Item, class EntryOf>
std::vector<Actor> actorsIn(const std::vector<Item>& es, EntryOf entryOf) {
  std::vector<Actor> out(es.size());
  ForRanges(es.size(), kEntriesPerRange, [&](size_t, size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) out[i] = actorOf(*entryOf(es[i]));
  });
  return out;
}

template <class Less>
std::vector<Actor> actorsOf(std::vector<const inv::Entry*>& es, Less less) {
  ParallelSort(es, less);
  return actorsIn(es, [](const inv::Entry* e) { return e; });
}

// Largest first. The sizes are copied beside the entries first: the opaque
// list can hold most of a tree, and reading each size from its entry at
// every comparison costs more than the sort.
std::vector<Actor> bySizeDown(const std::vector<const inv::Entry*>& es) {
  std::vector<std::pair<int64_t, const inv::Entry*>> keyed;
  keyed.reserve(es.size());
  for (const inv::Entry* e : es) keyed.emplace_back(e->Size, e);
  ParallelSort(keyed, [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  return actorsIn(keyed, [](const auto& k) { return k.second; });
}

}  // namespace

Profile profileOf(const inv::Inventory& inv) {
  // Sorting entries into lists is the costly part on a large tree: it runs
  // over ranges in parallel, and the ranges are joined in entry order.
  const std::vector<size_t> bounds = SplitRanges(inv.Entries.size(), kEntriesPerRange);
  std::vector<Picks> parts(bounds.size() - 1);
  RunRanges(bounds, [&](size_t part, size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) pick(inv.Entries[i], parts[part]);
  });
  Picks all;
  auto join = [](std::vector<const inv::Entry*>& to, const std::vector<const inv::Entry*>& from) {
    to.insert(to.end(), from.begin(), from.end());
  };
  std::unordered_map<std::string_view, int64_t> formats;
  for (Picks& part : parts) {
    all.files += part.files;
    for (const auto& [format, n] : part.formats) formats[format] += n;
    join(all.compiled, part.compiled);
    join(all.text, part.text);
    join(all.opaque, part.opaque);
    join(all.unread, part.unread);
    join(all.partial, part.partial);
    for (auto& s : part.standout) all.standout.push_back(std::move(s));
  }

  Profile p;
  p.Files = all.files;
  for (const auto& [format, n] : formats) p.Formats.emplace(std::string(format), n);
  p.Compiled = actorsOf(all.compiled, byPowers);
  p.Text = actorsOf(all.text, byPowers);
  p.Opaque = bySizeDown(all.opaque);
  p.Unread = actorsOf(all.unread, byPath);
  for (size_t i = 0; i < p.Unread.size(); ++i) p.Unread[i].Caps = {all.unread[i]->Sealed};
  p.Partial = actorsIn(all.partial, [](const inv::Entry* e) { return e; });
  for (size_t i = 0; i < p.Partial.size(); ++i) {
    const std::vector<std::string>& stages = all.partial[i]->Partial;
    for (size_t k = 0; k < stages.size(); ++k) {
      if (k > 0) p.Partial[i].Note += ", ";
      p.Partial[i].Note += stages[k];
    }
  }
  std::sort(all.standout.begin(), all.standout.end(),
            [](const Picks::Standout& a, const Picks::Standout& b) { return byPowers(a.e, b.e); });
  p.Standout.reserve(all.standout.size());
  for (Picks::Standout& s : all.standout) {
    Actor a = actorOf(*s.e);
    a.Note = std::move(s.note);
    a.Powers = s.powers;
    p.Standout.push_back(std::move(a));
  }
  return p;
}

void printCoverage(const Profile& p) {
  std::string s = fmt::format(
      "\nCoverage: walk finished; {} files listed, {} opaque files, {} unread files or containers.\n", p.Files,
      p.Opaque.size(), p.Unread.size());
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
  w.Bool(true);
  w.Key("scope");
  w.String(inv.Root);
  w.Key("profile");
  w.BeginObject();
  w.Key("Files");
  w.Int(p.Files);
  w.Key("Compiled");
  writeActors(w, p.Compiled);
  w.Key("Text");
  writeActors(w, p.Text);
  w.Key("Opaque");
  writeActors(w, p.Opaque);
  w.Key("Unread");
  writeActors(w, p.Unread);
  w.Key("Partial");
  writeActors(w, p.Partial);
  w.Key("Formats");
  writeCounts(w, p.Formats, false);
  w.Key("Standout");
  writeActors(w, p.Standout);
  w.EndObject();
  const inv::Coverage& c = inv.Cov;
  w.Key("details");
  w.BeginObject();
  w.Key("UnreadFormats");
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
  if (coveragePath().empty()) return Ok();
  return writeUXFile(coveragePath(), coverageJSON(inv, profileOf(inv), basis));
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
  const std::pair<const char*, const std::vector<Actor>*> lists[] = {
      {"Opaque files", &p.Opaque}, {"Unread files or containers", &p.Unread}, {"Incomplete binary reads", &p.Partial}};
  for (const auto& [title, list] : lists) {
    if (list->empty()) continue;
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
    w.String(err.what());
    w.EndObject();
    if (auto st = writeUXFile(coveragePath(), w.str()); !st) {
      std::fprintf(stderr, "could not write coverage: %s\n", st.error().what().c_str());
    }
  }
}

Status writeSetupReport(const std::string& path, const inv::Inventory& inv, std::optional<bool> failed) {
  Profile p = profileOf(inv);
  std::string h = std::string(kPageHead) + "<title>Ravostead: setup review</title><style>\n" +
                  std::string(kStylesheet) +
                  "</style><body><main class=\"wrap\"><h1>Setup review</h1>"
                  "<p>These files were here before monitoring started. There is no earlier version to compare. "
                  "This run gives no change verdict.</p>";
  h += "<p>Scope: <code>" + htmlEscape(inv.Root) + "</code><br>Checked: " +
       htmlEscape(FormatRFC3339(Time::NowLocal())) + "</p>";
  if (failed.has_value() && *failed) {
    h += "<p><strong>The existing record failed verification. This setup review does not clear that "
         "finding.</strong></p>";
  }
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
  if (auto dev = WriteIfDevice(path, data); !dev || *dev) return dev ? Ok() : Status(dev.error());
  std::string dir = folderOf(path);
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
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return Error::Sys(e, "close", path);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return Error::Sys(e, "rename", path);
  }
  return Ok();
}

}  // namespace ravo::cmd
