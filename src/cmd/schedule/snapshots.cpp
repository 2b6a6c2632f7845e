/*
 * Lists the local snapshots macOS keeps for the volume that holds a folder, and prints how to use
 * one as the old side of a diff. The folder, or the working directory when none is given, is made
 * absolute, df turns it into a mount point, and tmutil is asked about that mount point. A system
 * program that is absent or fails does not fail the command: the helpers turn it into an empty
 * string or a note, and the report is still printed.
 */
#include <limits.h>
#include <unistd.h>

#include <fmt/format.h>

#include "cmd/console/flags.h"
#include "cmd/console/ui.h"
#include "cmd/schedule/status.h"
#include "store/record.h"
#include "util/process.h"

namespace ravo::cmd {
namespace {

// Absolute paths, so neither program has to be found through PATH.
constexpr const char* kDf = "/bin/df";
constexpr const char* kTmutil = "/usr/bin/tmutil";

// Splits on runs of blanks and line ends, so no field is ever empty. The views point into s, which
// must outlive them.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  constexpr std::string_view ws = " \t\r\n\v\f";
  size_t i = 0;
  while ((i = s.find_first_not_of(ws, i)) != std::string_view::npos) {
    size_t e = s.find_first_of(ws, i);
    out.push_back(s.substr(i, e == std::string_view::npos ? std::string_view::npos : e - i));
    if (e == std::string_view::npos) break;
    i = e;
  }
  return out;
}

// Text of blanks alone gives an empty view. Past that test a non-blank byte exists, so
// find_last_not_of cannot fail.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Standard output alone: a complaint on standard error is no answer.
RunResult runOut(const char* path, const std::vector<std::string>& args) {
  RunOptions opt;
  opt.keepErrorsApart = true;
  return RunProgram(path, args, opt);
}

// An empty string covers both a df that failed and output without a sixth field; the caller then
// falls back to the folder itself.
std::string volumeAnchor(const std::string& folder) {
  RunResult r = runOut(kDf, {"-P", folder});
  if (!r.started || r.exitCode != 0) return "";
  return mountFromDf(r.output);
}

// An empty names list has several causes (no tmutil, a failed run, nothing listed), and note tells
// them apart.
struct Snapshots {
  std::vector<std::string> names;
  std::string note;
};

Snapshots apfsSnapshots(const std::string& mount) {
  Snapshots s;
  // Only macOS keeps local snapshots; elsewhere there is no program to ask
  // and nothing it could have listed.
  if (!CanRun(kTmutil)) {
    s.note = "local snapshots are a macOS feature, and none exist here.";
    return s;
  }
  RunResult r = runOut(kTmutil, {"listlocalsnapshots", mount});
  if (!r.started || r.exitCode != 0) {
    // When the program never started, output holds the reason. A negative exit code is reported as
    // a death by signal.
    std::string why = !r.started ? r.output
                      : r.exitCode < 0 ? std::string("signal: killed")
                                       : fmt::format("exit status {}", r.exitCode);
    s.note = "APFS keeps local snapshots; tmutil could not list them: " + why;
    return s;
  }
  // t and line are views into r.output, so r must live through the loop; emplace_back copies each
  // name out.
  std::string_view t = r.output;
  while (!t.empty()) {
    size_t nl = t.find('\n');
    std::string_view line = trimSpace(t.substr(0, nl));
    if (line.rfind("com.apple.TimeMachine.", 0) == 0) s.names.emplace_back(line);
    // A last line without a newline has been handled by now, and there is nothing left to remove.
    if (nl == std::string_view::npos) break;
    t.remove_prefix(nl + 1);
  }
  s.note = "mounting one needs the volume's snapshot service; if it is mounted, its folder works as --old.";
  return s;
}

}  // namespace

std::string mountFromDf(std::string_view dfOutput) {
  auto all = fields(dfOutput);
  // Output without the header row is one record, so its sixth field is the answer. The header test
  // matters because the title row has enough words itself: "Filesystem 512-blocks Used Available
  // Capacity Mounted on" would give "Mounted".
  if (all.size() > 5 && dfOutput.rfind("Filesystem", 0) != 0) return std::string(all[5]);
  size_t nl = dfOutput.find('\n');
  if (nl != std::string_view::npos) {
    std::string_view rest = dfOutput.substr(nl + 1);
    // Just the line after the header is split, so fields of later lines cannot fill up a short
    // one.
    auto second = fields(rest.substr(0, rest.find('\n')));
    if (second.size() > 5) return std::string(second[5]);
  }
  return "";
}

Status snapshotsCmd(std::vector<std::string> args) {
  FlagSet fs("snapshots");
  std::string path;
  fs.Path("path", &path, "", "the folder whose volume's snapshots to list");
  (void)fs.Parse(args);
  if (path.empty()) {
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) return Error::Sys(errno, "getwd");
    path = buf;
  }
  auto abs = store::Absolute(path);
  if (!abs) return abs.error();
  std::string anchor = volumeAnchor(*abs);
  // tmutil is still asked when df gave no mount point, with the folder in its place.
  if (anchor.empty()) anchor = *abs;
  Snapshots snaps = apfsSnapshots(anchor);

  std::string s = "  " + bold("snapshots") + "  " + bold(screenSafe(*abs)) + "\n";
  s += "       " + dim(screenSafe(anchor)) + "\n\n";
  s += "  " + dim(screenSafe(snaps.note)) + "\n";
  if (!snaps.names.empty()) {
    s += fmt::format("  {} {}:\n", snaps.names.size(), snaps.names.size() == 1 ? "snapshot" : "snapshots");
    for (const auto& n : snaps.names) s += "    " + screenSafe(n) + "\n";
    s += "\n  Use one as the old copy:\n";
    s += "    ravo diff --old <snapshot folder> --new " + screenSafe(*abs) + "\n";
    s += "  A snapshot is a moment in time, not a version, and this account can\n";
    s += "  delete it. It is a convenience baseline, never a replacement for a\n";
    s += "  copy you kept somewhere you do not control.\n";
  } else {
    s += "  no local snapshots are listed for this volume.\n";
    s += "  ravo never creates one: that needs privileges it never asks for.\n";
    s += "  Point ravo at any copy you already keep, and it is the old version:\n";
    s += "    ravo diff --old <a copy you trust> --new " + screenSafe(*abs) + "\n";
  }
  out(s);
  return Ok();
}

}  // namespace ravo::cmd
