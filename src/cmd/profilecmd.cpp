/*
 * Describes software that is already there, either one copy or a series of versions, by walking it
 * with archives unpacked and printing what its files can do. A profile walks one path, saves its
 * coverage and then prints the sections of the built profile one after another. A timeline first
 * settles the order of its versions, walks them all, and only then asks which capabilities
 * appeared along the way. That order is what gives the result its meaning, so folder contents are
 * sorted with digit runs read as numbers. Findings do not change the returned status: only usage,
 * reading and saving problems are errors.
 */
#include "cmd/profilecmd.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>

#include <fmt/format.h>

#include "cmd/console/flags.h"
#include "cmd/console/process.h"
#include "cmd/console/ui.h"
#include "cmd/report/coverageux.h"
#include "compare/profile.h"
#include "util/utf8.h"
#include "walk/walk.h"

namespace ravo::cmd {
namespace {

// These limit the lines printed, not what is analysed. Longer lists end in an "and N more" line,
// except the opaque one, which simply stops because its heading already gave the total.
constexpr size_t kCompiledShown = 20;
constexpr size_t kTextShown = 10;
constexpr size_t kOpaqueShown = 5;
constexpr size_t kShapeFilesShown = 10;
constexpr size_t kLabelsShown = 12;

// Tests the ASCII range directly, so the result depends on no locale and negative char values are
// harmless.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A member is shown with its container, as the first look shows it, so it is
// never taken for a file on disk.
std::string titled(const compare::Actor& a) {
  if (a.Archive.empty()) return std::string(a.Path);
  return std::string(a.Archive) + " :: " + std::string(a.Path);
}

// The path shortened to width bytes and padded to width columns, escaped.
std::string column(const std::string& path, size_t width) {
  // Shortening comes before escaping, so an escape sequence is never cut in half. Escapes may push
  // the text past the width, and the format then adds no padding but does not cut either.
  return fmt::format("{:<{}}", screenSafe(trim(path, width)), width);
}

// Nothing is escaped here, so callers that print names taken from scanned files wrap the result in
// screenSafe.
std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + v[i];
  return out;
}

void listActors(const std::vector<compare::Actor>& actors, size_t shown) {
  for (size_t i = 0; i < actors.size() && i < shown; ++i)
    out("  " + column(titled(actors[i]), 46) + " " + screenSafe(joined(actors[i].Caps)) + "\n");
  if (actors.size() > shown) out(fmt::format("  and {} more\n", actors.size() - shown));
  out("\n");
}

// The budget covers one walk. A timeline passes the same value for each version, so its total time
// can reach the budget times the number of versions.
Result<inv::Inventory> walkOne(const std::string& path, const std::string& step, int64_t budget) {
  walk::Options opts;
  opts.Unpack = true;
  opts.Budget = budget;
  return walk::Walk(step, path, opts);
}

}  // namespace

// Walks both strings in step, comparing digit runs as numbers and other characters as bytes, so
// "v1.9" comes before "v1.10". Strings that differ only in leading zeros, such as "1.01" and
// "1.1", are less in neither direction, and versionOrder settles those.
bool naturalLess(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (!isDigit(a[i]) || !isDigit(b[j])) {
      // Plain char may be signed, and without the casts bytes above 127 would then sort before
      // ASCII. A digit facing a non-digit always differs, so it is decided here too.
      if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
      ++i;
      ++j;
      continue;
    }
    while (i < a.size() && a[i] == '0') ++i;
    while (j < b.size() && b[j] == '0') ++j;
    size_t ei = i, ej = j;
    while (ei < a.size() && isDigit(a[ei])) ++ei;
    while (ej < b.size() && isDigit(b[ej])) ++ej;
    const std::string_view ra = a.substr(i, ei - i), rb = b.substr(j, ej - j);
    // With leading zeros gone, the longer run is the larger number, and runs of equal length
    // compare correctly as text. Nothing is converted to an integer, so a run of any length cannot
    // overflow.
    if (ra.size() != rb.size()) return ra.size() < rb.size();
    if (ra != rb) return ra < rb;
    i = ei;
    j = ej;
  }
  // At least one side is used up here, so this is true only when a is the one that ended first:
  // "1.2" comes before "1.2.1". Two exhausted strings give false, as a strict ordering requires.
  return a.size() - i < b.size() - j;
}

// Breaks natural ties by plain byte order, which puts "1.01" before "1.1". Without this, std::sort
// could leave such names in either order.
bool versionOrder(std::string_view a, std::string_view b) {
  if (naturalLess(a, b)) return true;
  if (naturalLess(b, a)) return false;
  return a < b;
}

// Fills lines greedily and collapses each run of white space, line breaks included, into one space
// or one break. Width counts bytes of text without the indent, and the first line gets no indent,
// so the caller must print it. A word longer than width is not split and takes a line of its own.
std::string wrapAt(std::string_view text, size_t width, std::string_view indent) {
  std::string out;
  size_t line = 0;
  bool first = true;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    if (i >= text.size()) break;
    size_t end = i;
    while (end < text.size() && !space(text[end])) ++end;
    const std::string_view word = text.substr(i, end - i);
    i = end;
    if (!first) {
      // The 1 is the joining space. At width 68 a line of 60 still takes a word of 7 (60 + 1 + 7 =
      // 68), while a word of 8 starts a new line.
      if (line + 1 + word.size() > width) {
        out += '\n';
        out += indent;
        line = 0;
      } else {
        out += ' ';
        line += 1;
      }
    }
    out += word;
    line += word.size();
    first = false;
  }
  return out;
}

void printShapes(const std::vector<detect::ShapeFinding>& findings, int64_t total) {
  if (findings.empty()) {
    out("  " + dim("no file here holds a combination worth a second look") + "\n\n");
    return;
  }
  out("  These files were already present. This is a review of existing software, not a new-change alert.\n");
  // Groups in the order their shape names first occur, files in list order.
  std::vector<std::pair<const detect::Shape*, std::vector<const detect::ShapeFinding*>>> groups;
  // The groups hold pointers into findings, which must therefore stay unchanged until printing
  // ends. A linear search by name keeps the order of first occurrence, which a sorted map would
  // lose.
  for (const auto& f : findings) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first->Name == f.Shape.Name; });
    if (it == groups.end()) {
      groups.push_back({&f.Shape, {}});
      // push_back may reallocate and invalidate the iterator, so it is taken afresh.
      it = groups.end() - 1;
    }
    it->second.push_back(&f);
  }
  const auto n = static_cast<int64_t>(findings.size());
  out("  " + dim("SETUP REVIEW") + "  " +
      bold(fmt::format("{} {} of {} {} a combination worth review.", n, plural(n, "file", "files"), total,
                       plural(n, "holds", "hold"))) +
      "\n\n");
  for (const auto& [shape, files] : groups) {
    out("    " + bold(shape->Name) + "\n");
    out("      " +
        dim(shape->InAttacks + " recorded attacks held this combination. In software nobody attacked: " +
            shape->InHonest + ".") +
        "\n");
    // The limit applies to each shape separately, so a shape with many files cannot crowd out the
    // next one.
    for (size_t i = 0; i < files.size() && i < kShapeFilesShown; ++i) {
      const inv::Entry& e = files[i]->Entry;
      std::string line = "      " + screenSafe(e.Path);
      if (!e.Archive.empty()) line += dim("  (inside " + screenSafe(e.Archive) + ")");
      out(line + "\n");
    }
    if (files.size() > kShapeFilesShown) out("      " + dim(fmt::format("and {} more", files.size() - kShapeFilesShown)) + "\n");
    // The indent given to wrapAt matches the six spaces printed before the first line, which lines
    // up the whole paragraph.
    out("      " + dim(wrapAt(shape->Says, 68, "      ")) + "\n\n");
  }
  out("  " + dim("this is what the files can do, not what they are. An honest installer") + "\n");
  out("  " + dim("that downloads its own payload holds the same combination.") + "\n\n");
}

Status profile(std::vector<std::string> args) {
  std::string artifact;
  bool coverage = false;
  FlagSet fs("profile");
  fs.Path("artifact", &artifact, "", "the file or folder to read");
  fs.Bool("coverage", &coverage, false, "also print what was read and what could not be");
  fs.Words(1, "one path");
  std::vector<std::string> rest = fs.Parse(args);
  // One copy is profiled: a path beside --artifact would be dropped.
  if (!rest.empty() && fs.given("artifact"))
    return fs.Refuse(fmt::format("unexpected word {}: ravo profile takes one path, and {} gave it",
                                 utf8::Quoted(rest[0]), fs.typed("artifact")));
  // The test above has ruled out a path given both ways, so at most one source is left to choose
  // from.
  if (artifact.empty() && !rest.empty()) artifact = rest[0];
  if (artifact.empty()) return Error("profile needs a path, e.g. ravo profile ./dist");

  auto walked = walkOne(artifact, "profile", walkBudget());
  if (!walked) return walked.error();
  // Coverage is saved before the report is printed, so a failed save ends the command with an
  // error instead of following a seemingly complete report.
  if (Status st = saveCoverage(*walked); !st) return st.error();
  const compare::Profile p = compare::BuildProfile(*walked);
  printCoverage(p);

  out(fmt::format("{} holds {} files\n\n", screenSafe(artifact), p.Files));
  printShapes(detect::ShapesIn(&*walked), p.Files);
  if (!p.Compiled.empty()) {
    out(fmt::format("{} compiled files, and what they call the system to do:\n", p.Compiled.size()));
    listActors(p.Compiled, kCompiledShown);
  }
  if (!p.Text.empty()) {
    out(fmt::format("{} readable files hold command or network markers.\n", p.Text.size()));
    out("These are weak signals. A language file lists exec because it\n");
    out("describes a language, so read them, do not react to them:\n");
    listActors(p.Text, kTextShown);
  }
  if (!p.Unread.empty()) {
    // Each one's note says what stopped its reading, once.
    const auto n = static_cast<int64_t>(p.Unread.size());
    out(fmt::format("{} {} not read in full:\n", n, plural(n, "file was", "files were")));
    // This list has no limit, so every file that was read only in part is named.
    for (const auto& a : p.Unread) out("  " + column(titled(a), 52) + " " + screenSafe(joined(a.Caps)) + "\n");
    out("\n");
  }
  if (!p.Opaque.empty()) {
    out(fmt::format("{} files are opaque bytes with no readable content\n", p.Opaque.size()));
    for (size_t i = 0; i < p.Opaque.size() && i < kOpaqueShown; ++i)
      out("  " + column(titled(p.Opaque[i]), 52) + fmt::format(" {} bytes\n", p.Opaque[i].Size));
    out("\n");
  }
  out("This is a starting picture, not a clean bill of health.\n");
  out("Nothing was compared, because no earlier version was given.\n");
  out("Run ravo timeline with older versions to see when each capability appeared.\n");
  // The flag adds this table only. The coverage summary near the top is printed in either case.
  if (coverage) {
    auto row = [](std::string_view name, int64_t n, std::string_view one, std::string_view many) {
      out(fmt::format("  {:<22} {} {}\n", name, n, plural(n, one, many)));
    };
    out("\ncoverage: what was read, and what could not be\n");
    row("files read", p.Files, "file", "files");
    for (const auto& [format, n] : p.Formats) row(screenSafe(format), n, "file", "files");
    row("not readable", static_cast<int64_t>(p.Opaque.size()), "file", "files");
    row("not read in full", static_cast<int64_t>(p.Unread.size()), "file", "files");
    std::vector<std::string> missing;
    // These are formats this build lacks support for, whether or not the walked files contain any
    // of them.
    for (const auto& m : compare::MissingFormats()) missing.push_back(m.Name);
    if (!missing.empty()) out(fmt::format("  {:<22} {}\n", "this build cannot open", joined(missing)));
  }
  return Ok();
}

// Versions come from the command line in the order typed, or from a folder whose entries are
// sorted. With both, the typed ones join the folder's and all are sorted together.
Status timeline(std::vector<std::string> args) {
  std::string dir;
  int64_t budget = 0;
  FlagSet fs("timeline");
  fs.Path("dir", &dir, "", "a folder of old versions, walked in version order");
  fs.Duration("budget", &budget, walkBudget(),
              "how long one version walk may take before it says it cannot finish, 0 for no limit");
  fs.Words(SIZE_MAX, "versions");
  std::vector<std::string> versions = fs.Parse(args);
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    if (ec) return Error::Sys(ec.value(), "open", dir);
    // On a failure increment sets ec and turns the iterator into the end one, so the loop stops
    // and the check after it tells an aborted listing from a finished one.
    for (; it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      auto endsWith = [&](std::string_view s) {
        return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
      };
      std::error_code sec;
      // A link is not a folder of this one: it is listed only by its name.
      const bool folder = it->symlink_status(sec).type() == std::filesystem::file_type::directory;
      // Other entries are passed over. A failed status query is not fatal: the entry merely does
      // not count as a folder, and its name decides. Endings are compared byte for byte, so case
      // matters.
      if (folder || endsWith(".tar") || endsWith(".tgz") || endsWith(".zip"))
        versions.push_back(joinPath(dir, name));
    }
    if (ec) return Error::Sys(ec.value(), "read", dir);
    std::sort(versions.begin(), versions.end(),
              [](const std::string& a, const std::string& b) {
                // Only the last path component is compared, so a typed path in another folder is
                // placed by its version name and not by where it lies.
                return versionOrder(lastElement(a, "/"), lastElement(b, "/"));
              });
    if (versions.size() < 2) return Error(dir + " holds fewer than two versions");
  } else if (versions.size() < 2) {
    return Error("timeline needs two or more versions, oldest first, or --dir");
  }

  std::vector<inv::Inventory> walked;
  std::vector<std::string> labels;
  walked.reserve(versions.size());
  // One version that cannot be walked or holds no files ends the whole command, so the series
  // compared has no silent gaps. Inventories and labels are appended together, which keeps their
  // indexes matched.
  for (const auto& v : versions) {
    auto w = walkOne(v, "version", budget);
    if (!w) return w.error();
    if (w->Entries.empty()) return Error(v + " holds no files");
    walked.push_back(std::move(*w));
    labels.push_back(std::string(lastElement(v, "/")));
  }
  auto seen = compare::Timeline(walked, labels);
  if (!seen) return seen.error();

  // front and back are valid because both ways of choosing versions demand at least two.
  out(fmt::format("walked {} versions, {} to {}\n\n", labels.size(), screenSafe(labels.front()),
                  screenSafe(labels.back())));
  for (size_t i = 0; i < labels.size() && i < kLabelsShown; ++i) out("  " + dim(screenSafe(labels[i])) + "\n");
  if (labels.size() > kLabelsShown) out("  " + dim(fmt::format("and {} more", labels.size() - kLabelsShown)) + "\n");
  out("\n");
  if (seen->empty()) {
    out("no file gained a capability it did not already have\n");
    return Ok();
  }
  const auto n = static_cast<int64_t>(seen->size());
  out(fmt::format("{} {} appeared for the first time:\n\n", n, plural(n, "capability", "capabilities")));
  for (const auto& s : *seen) {
    out("  " + screenSafe(s.Path) + "\n");
    // Zero means the file arrived with the capability. Otherwise the number counts versions
    // without it, so 3 prints "after 3 versions without it".
    if (s.Absent == 0)
      out(fmt::format("    new file in {}, arrives with {}\n", screenSafe(s.Version), screenSafe(s.Cap)));
    else
      out(fmt::format("    gained {} in {}, after {} {} without it\n", screenSafe(s.Cap), screenSafe(s.Version), s.Absent,
                      plural(s.Absent, "version", "versions")));
  }
  out("\n");
  return Ok();
}

}  // namespace ravo::cmd
