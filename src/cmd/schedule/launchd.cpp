// The folder watch (shared by launchd's WatchPaths and systemd's path unit)
// and the launchd back end.
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "cmd/schedule/backends.h"
#include "store/record.h"
#include "util/file.h"
#include "util/hash.h"

namespace ravo::cmd {
namespace {

// A path with a line break is kept out of the watch list, since systemd unit files are read line
// by line and a break would end the setting early.
bool holdsLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// True for dir itself and for what lies below it. The character after the prefix must be a slash,
// so /a/bc is not under /a/b. The root needs its own case because its prefix already ends in the
// slash. An empty dir matches nothing.
bool under(const std::string& p, const std::string& dir) {
  return !dir.empty() && (p == dir || (p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 &&
                                       (p[dir.size()] == '/' || dir == "/")));
}

// Names the domain for launchctl bootstrap: system for a machine-wide job, else the login session
// of the user running this, such as gui/501.
std::string launchdDomain(const Sched& s) { return s.system ? "system" : fmt::format("gui/{}", ::getuid()); }

}  // namespace

// Walks the tree breadth first, with the result list serving as its own queue. When kMaxWatchPaths
// cuts the walk short, the folders nearest the target are therefore the ones kept. A target with a
// line break gives an empty list.
WatchList watchPaths(const std::string& target, const std::string& leaveOut) {
  WatchList w;
  if (holdsLineBreak(target)) return w;
  w.paths.push_back(target);
  for (size_t i = 0; i < w.paths.size() && w.paths.size() < kMaxWatchPaths; ++i) {
    auto names = ReadDirNames(w.paths[i]);
    if (!names) continue;
    // This is a copy, not a reference, because push_back below may move the list's storage. The
    // root becomes an empty base, so its children read /usr and not //usr.
    const std::string base = w.paths[i] == "/" ? "" : w.paths[i];
    for (const auto& name : *names) {
      if (w.paths.size() >= kMaxWatchPaths) break;
      if (holdsLineBreak(name)) continue;
      std::string p = base + "/" + name;
      struct stat st {};
      // lstat does not follow links, so a link to a folder is left out and a link back to a parent
      // cannot make the walk loop.
      if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      if (under(p, leaveOut)) continue;
      w.paths.push_back(std::move(p));
    }
  }
  // Full means that the list reached the limit, which is also so when the last folder found just
  // filled it.
  w.full = w.paths.size() >= kMaxWatchPaths;
  return w;
}

// Leaves the record folder out of the watch: saveSched writes there, and such a write inside a
// watched folder would set off the job again.
std::vector<std::string> watchListOf(const Sched& s) {
  std::string leaveOut;
  if (auto abs = store::Absolute(s.store); abs && !s.store.empty()) leaveOut = *abs;
  return watchPaths(s.target, leaveOut).paths;
}

std::string watchSum(const std::vector<std::string>& list) {
  Hasher h;
  for (const auto& p : list) {
    h.Update(p.data(), p.size());
    // Hashes the literal's closing zero byte as a separator, so that the lists ab, c and a, bc
    // give different sums.
    h.Update("", 1);
  }
  return h.HexFinal().substr(0, 16);
}

// Escapes text for the plist's string elements; a folder named a&b is written as a&amp;b.
std::string xmlEsc(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The runner is passed to /bin/sh as an argument, so it needs no execute bit. RunAtLoad is false,
// so reloading the job after a change to its folder list does not in itself start a run.
std::string launchdPlist(const Sched& s, const std::vector<std::string>& list) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n";
  out += "  <key>Label</key><string>" + xmlEsc(s.label) + "</string>\n";
  out += "  <key>ProgramArguments</key>\n  <array>\n    <string>/bin/sh</string>\n";
  out += "    <string>" + xmlEsc(s.runner) + "</string>\n  </array>\n";
  out += fmt::format("  <key>StartInterval</key><integer>{}</integer>\n", s.seconds);
  out += "  <key>WatchPaths</key>\n  <array>\n";
  for (const auto& p : list) out += "    <string>" + xmlEsc(p) + "</string>\n";
  out +=
      "  </array>\n"
      "  <key>ThrottleInterval</key><integer>30</integer>\n"
      "  <key>RunAtLoad</key><false/>\n"
      "  <key>ProcessType</key><string>Background</string>\n"
      "</dict>\n"
      "</plist>\n";
  return out;
}

// Fills in system, label, unit and watchSum in s but does not save the record; that is left to the
// caller. The label must be set before the unit path and the plist, which are both built from it.
Status installLaunchd(Sched& s, const std::string& tag) {
  std::string dir = "/Library/LaunchDaemons";
  if (!isRoot()) {
    std::string home = store::HomeDir();
    if (home.empty()) return Error("cannot find a home folder for the account's launchd jobs");
    dir = home + "/Library/LaunchAgents";
  } else {
    s.system = true;
  }
  if (Status st = store::MakeDirs(dir, 0755); !st) return st;
  s.label = "com.ravostead.watch." + tag;
  s.unit = dir + "/" + s.label + ".plist";
  const auto list = watchListOf(s);
  s.watchSum = watchSum(list);
  if (Status st = writeJobFile(s.unit, launchdPlist(s, list)); !st) return st;
  (void)runCmd("launchctl", {"unload", s.unit});
  // An earlier job of the same label is unloaded first, and that result is ignored because a first
  // install has nothing to unload. If load fails, bootstrap is tried, and if that fails too the
  // plist is removed so that launchd does not find it at a later login.
  if (runCmd("launchctl", {"load", "-w", s.unit}).ok()) return Ok();
  auto r = runCmd("launchctl", {"bootstrap", launchdDomain(s), s.unit});
  if (r.ok()) return Ok();
  ::unlink(s.unit.c_str());
  return Error("launchctl would not take the job: " + firstLine(r.output));
}

// Leaves the record as it is; refreshWatch stores the new sum once this succeeds. Kinds other than
// launchd and systemd have nothing to rewrite here and get Ok.
Status rewriteWatch(const Sched& s, const std::vector<std::string>& list) {
  if (s.kind == "launchd") {
    if (Status st = writeJobFile(s.unit, launchdPlist(s, list)); !st) return st;
    (void)runCmd("launchctl", {"unload", s.unit});
    if (runCmd("launchctl", {"load", "-w", s.unit}).ok()) return Ok();
    auto r = runCmd("launchctl", {"bootstrap", launchdDomain(s), s.unit});
    if (!r.ok()) return *r.error;
    return Ok();
  }
  if (s.kind == "systemd") {
    if (Status st = writeJobFile(s.watch, systemdPathUnit(s, list)); !st) return st;
    auto ctl = [&](std::vector<std::string> args) {
      if (!s.system) args.insert(args.begin(), "--user");
      return runCmd("systemctl", args);
    };
    // The reload comes before enable so that systemd reads the path unit just written.
    if (auto r = ctl({"daemon-reload"}); !r.ok()) return *r.error;
    if (auto r = ctl({"enable", "--now", s.label + ".path"}); !r.ok()) return *r.error;
  }
  return Ok();
}

// Brings the job's folder list up to date when folders have come or gone under the target. An
// unchanged sum ends it early, without touching the job.
void refreshWatch(const std::string& dir) {
  auto s = loadSched(dir);
  if (!s) return;
  if (!((s->kind == "launchd" && !s->unit.empty()) || (s->kind == "systemd" && !s->watch.empty()))) return;
  const auto list = watchListOf(*s);
  // An empty list leaves the present watch in place rather than replacing it with one that watches
  // nothing.
  if (list.empty()) return;
  const std::string sum = watchSum(list);
  if (sum == s->watchSum) return;
  // The sum is saved only after the rewrite succeeds, so a failed one is tried again at the next
  // call.
  if (!rewriteWatch(*s, list)) return;
  s->watchSum = sum;
  (void)saveSched(*s);
}

}  // namespace ravo::cmd
