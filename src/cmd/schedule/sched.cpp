/*
 * Keeps the record of a scheduled job and the indexes of folders that hold one, and finds and runs
 * the system programs that the job runners need. loadSched passes the text through decodeSched and
 * then validate, so a caller gets a checked record or none; installed does this for the folders
 * that readIndex merges from both indexes. The checks matter because labels and paths from a
 * record go on into job files and command arguments. Programs run through runCmd, which has
 * systemCmd look in a fixed list of folders instead of PATH.
 */
#include "cmd/schedule/sched.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "cmd/console/flags.h"
#include "cmd/schedule/installed.h"
#include "cmd/schedule/recordfields.h"
#include "cmd/schedule/shquote.h"
#include "store/record.h"
#include "util/file.h"
#include "util/hash.h"
#include "util/json.h"
#include "util/jsonparse.h"
#include "util/paths.h"
#include "util/utf8.h"

namespace ravo::cmd {
namespace {

constexpr int64_t kMaxSeconds = 604800;  // one week
// A record or index is a few hundred bytes; anything far larger is not ours.
constexpr int64_t kMaxRecordBytes = 1 << 20;
constexpr int64_t kMaxIndexBytes = 16 << 20;

// The order is the search order: systemCmd takes the first fit, so a program in /bin wins over one
// of the same name in /usr/local/bin.
const std::vector<std::string> kTrustedDirs = {"/bin", "/usr/bin", "/sbin", "/usr/sbin", "/usr/local/bin",
                                               "/usr/local/sbin"};
// Guards gTrustedOverride, which SetTrustedDirs may replace while another thread looks up a
// program.
std::mutex gMu;
std::vector<std::string> gTrustedOverride;

// Returns a copy, so the lock is not held during the file checks of a search.
std::vector<std::string> trustedDirs() {
  std::lock_guard lk(gMu);
  return gTrustedOverride.empty() ? kTrustedDirs : gTrustedOverride;
}

// The result is a view into the caller's text and lives no longer than that text. Text of nothing
// but white space gives an empty view.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Go's %q of one character: a single-quoted literal with backslash escapes.
std::string quoteRune(uint32_t r) {
  switch (r) {
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    // The caller passes only values below 32 or 127, so two hex digits are enough: 27 becomes
    // '\x1b'.
    default: return fmt::format("'\\x{:02x}'", r);
  }
}

// One execute bit of the three is enough. Folders are ruled out first because on them the same
// bits mean permission to enter.
bool isExec(const struct stat& st) { return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0; }

}  // namespace

// Nothing is special to the shell inside single quotes except the closing quote. Each quote in the
// text therefore ends the string, adds an escaped quote and opens a new string: it's becomes
// 'it'\''s'. Empty text becomes '', which is still one argument.
std::string shQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

// Bytes from 0x80 up count as plain, so a UTF-8 name without spaces stays readable and unquoted.
// Empty text passes too, which is why quoteIfNeeded tests for it separately.
bool shellPlain(std::string_view text) {
  for (unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80 ||
                       std::string_view("_@%+=:,./-").find(static_cast<char>(c)) != std::string_view::npos;
    if (!plain) return false;
  }
  return true;
}

std::string quoteIfNeeded(std::string_view text) {
  // Unquoted empty text would vanish from a command line and shift the arguments after it.
  if (!text.empty() && shellPlain(text)) return std::string(text);
  return shQuote(text);
}

// ---- the record -----------------------------------------------------------

std::string encodeSched(const Sched& s) {
  json::Writer w(2);
  w.BeginObject();
  auto opt = [&](std::string_view k, const std::string& v) {
    if (v.empty()) return;
    w.Key(k);
    w.String(v);
  };
  // Unlike opt, this writes the key even when the value is empty.
  auto str = [&](std::string_view k, const std::string& v) {
    w.Key(k);
    w.String(v);
  };
  opt("budget", s.budget);
  str("kind", s.kind);
  str("every", s.every);
  w.Key("seconds");
  w.Int(s.seconds);
  str("installed", FormatRFC3339Nano(s.installed));
  opt("unit", s.unit);
  opt("timer", s.timer);
  opt("watch", s.watch);
  opt("watchSum", s.watchSum);
  str("runner", s.runner);
  str("log", s.log);
  str("label", s.label);
  str("target", s.target);
  // A folder name that is not UTF-8 loses bytes in the text: they are kept.
  if (!utf8::Valid(s.target)) str("target_hex", HexEncode(s.target));
  str("tool", s.tool);
  if (s.system) {
    w.Key("system");
    w.Bool(true);
  }
  str("store", s.store);
  opt("report", s.report);
  w.EndObject();
  std::string out = w.take();
  out += '\n';
  return out;
}

std::optional<Sched> decodeSched(std::string_view textIn) {
  auto doc = json::Parse(textIn);
  if (!doc) return std::nullopt;
  Sched s;
  // A JSON null decodes to a record of defaults. loadSched still turns it down, because validate
  // refuses an empty kind.
  if (doc->isNull()) return s;
  if (!doc->isObject()) return std::nullopt;
  std::string targetHex;
  const RecordFields fields = {
      {"budget", textField(&s.budget)},
      {"kind", textField(&s.kind)},
      {"every", textField(&s.every)},
      {"seconds",
       [&](const json::Value& v) {
         if (v.isNull()) return true;
         return v.toInt64(&s.seconds);
       }},
      {"installed", timeField(&s.installed)},
      {"unit", textField(&s.unit)},
      {"timer", textField(&s.timer)},
      {"watch", textField(&s.watch)},
      {"watchSum", textField(&s.watchSum)},
      {"runner", textField(&s.runner)},
      {"log", textField(&s.log)},
      {"label", textField(&s.label)},
      {"target", textField(&s.target)},
      {"target_hex", textField(&targetHex)},
      {"tool", textField(&s.tool)},
      {"system", boolField(&s.system)},
      {"store", textField(&s.store)},
      {"report", textField(&s.report)},
  };
  if (!decodeFields(*doc, fields)) return std::nullopt;
  // Done after all fields are read, so the hex form wins wherever the two keys stand in the file.
  // Hex that does not decode fails the whole record instead of falling back to the text that lost
  // bytes.
  if (!targetHex.empty()) {
    auto bytes = HexDecode(targetHex);
    if (!bytes) return std::nullopt;
    s.target = std::move(*bytes);
  }
  return s;
}

Status saveSched(const Sched& s) {
  return WriteFileAtomic(s.store + "/schedule.json", encodeSched(s), {store::RecordMode(s.store), false});
}

std::optional<Sched> loadSched(const std::string& dir) {
  auto text = ReadFileNoFollow(dir + "/schedule.json", kMaxRecordBytes);
  if (!text) return std::nullopt;
  auto s = decodeSched(*text);
  if (!s) return std::nullopt;
  // Must come before validate, since checkRunner compares the runner's folder with store. It also
  // replaces the store named in the file, so a record copied to another folder does not point back
  // to the old one.
  s->store = dir;
  if (!s->validate()) return std::nullopt;
  return s;
}

// An empty label passes. A leading dash is refused because the label is passed to programs such as
// systemctl, which would read it as an option.
Status safeLabel(std::string_view label) {
  if (label.empty()) return Ok();
  bool ok = label.front() != '-' && label.front() != '/';
  for (char c : label) {
    bool good = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                c == '-' || c == '_' || c == ' ' || c == '\\';
    ok = ok && good;
  }
  if (ok) return Ok();
  return Error(fmt::format("{} is not a job name this tool writes", utf8::Quoted(label)));
}

// Job files and cron tables are read by line, so a line feed in a path could begin an entry of its
// own. Bytes that are not valid UTF-8 are no reason for refusal here.
Status schedulablePath(std::string_view role, std::string_view path) {
  for (size_t i = 0; i < path.size();) {
    size_t n = 0;
    uint32_t r = utf8::DecodeRune(path.substr(i), &n);
    if (r < 32 || r == 127) {
      return Error(fmt::format("the {} path holds a control character ({}), so it cannot be put in a scheduled job: {}",
                               role, quoteRune(r), utf8::Quoted(path)));
    }
    // Steps at least one byte even when the decoder reports no length, so the loop must end.
    i += n == 0 ? 1 : n;
  }
  if (path.empty()) return Error(fmt::format("the {} path is empty", role));
  return Ok();
}

bool sameDir(const std::string& a, const std::string& b) {
  if (b.empty()) return false;
  auto x = store::Absolute(a);
  auto y = store::Absolute(b);
  return x && y && *x == *y;
}

Status Sched::checkRunner() const {
  if (runner.empty()) return Error("the record names no runner script");
  if (Status st = schedulablePath("runner", runner); !st) return st;
  if (runner.front() != '/') return Error(fmt::format("{} is not a full path", utf8::Quoted(runner)));
  const std::string dir = dirName(runner), name = std::string(baseName(runner));
  for (std::string_view suffix : {".sh", ".cmd"}) {
    if (!store.empty() && sameDir(dir, store) && name == "scheduled-run" + std::string(suffix)) return Ok();
    const std::string tail = "-run" + std::string(suffix);
    if (sameDir(dir, store::MachineDir()) && name.size() >= tail.size() &&
        name.compare(name.size() - tail.size(), tail.size(), tail) == 0)
      return Ok();
  }
  return Error(fmt::format("{} is not where this tool puts a runner script", runner));
}

// rewriteWatch writes to the paths held in a record, so both the file name and its folder must
// fit. This stops a record from steering that write to some unrelated file.
Status checkUnitFile(const std::string& path) {
  if (Status st = schedulablePath("job", path); !st) return st;
  // front is valid here because schedulablePath has already refused an empty path.
  if (path.front() != '/') return Error(fmt::format("{} is not a full path", utf8::Quoted(path)));
  const std::string name = std::string(baseName(path));
  if (name.rfind("ravo-", 0) != 0 && name.rfind("ravo.", 0) != 0 && name.rfind("com.ravostead.", 0) != 0)
    return Error(fmt::format("{} is not a file this tool writes", path));
  const std::string dir = dirName(path);
  for (const auto& d : unitDirs())
    if (sameDir(dir, d)) return Ok();
  return Error(fmt::format("{} is not in a folder this tool installs jobs into", path));
}

// The target, tool, log and unit paths may be empty and are then skipped, but a runner is
// required. The interval must be a key of the table, and seconds must lie from 0 to 604800.
Status Sched::validate() const {
  if (kind != "launchd" && kind != "systemd" && kind != "cron" && kind != "schtasks")
    return Error(fmt::format("{} is not a scheduler this tool installs", utf8::Quoted(kind)));
  if (!everySeconds(every)) return Error(fmt::format("{} is not an interval this tool installs", utf8::Quoted(every)));
  if (seconds < 0 || seconds > kMaxSeconds)
    return Error(fmt::format("{} seconds is not an interval this tool installs", seconds));
  if (Status st = safeLabel(label); !st) return st;
  const std::pair<std::string_view, const std::string*> paths[] = {{"folder", &target}, {"program", &tool}, {"log", &log}};
  for (const auto& [role, p] : paths)
    if (!p->empty())
      if (Status st = schedulablePath(role, *p); !st) return st;
  if (Status st = checkRunner(); !st) return st;
  for (const std::string* f : {&unit, &timer, &watch})
    if (!f->empty())
      if (Status st = checkUnitFile(*f); !st) return st;
  return Ok();
}

// ---- tables -----------------------------------------------------------------

const std::array<Interval, 6>& intervals() {
  // Static storage keeps the returned reference, and the views into the literals, valid for the
  // whole run of the program.
  static constexpr std::array<Interval, 6> kIntervals = {{
      {"15m", 900, "every 15 minutes"},
      {"30m", 1800, "every 30 minutes"},
      {"1h", 3600, "every hour"},
      {"6h", 21600, "every six hours"},
      {"12h", 43200, "twice a day"},
      {"24h", 86400, "once a day"},
  }};
  return kIntervals;
}

// 1h gives 3600, while 2h is not in the table and gives none, which makes validate refuse a record
// that carries it.
std::optional<int64_t> everySeconds(std::string_view key) {
  for (const auto& i : intervals())
    if (i.key == key) return i.seconds;
  return std::nullopt;
}

std::string everySays(std::string_view key) {
  for (const auto& i : intervals())
    if (i.key == key) return std::string(i.label);
  return "every " + std::string(key);
}

// The order is a ranking: findSchedKind takes the first row when no name is given, so systemd is
// preferred to cron where both are there.
std::vector<SchedKind> schedKinds() {
  std::vector<SchedKind> kinds;
#ifdef __APPLE__
  kinds.push_back({"launchd", "launchd", "the built-in job runner on macOS. Survives a reboot and catches up after sleep."});
#else
  struct stat st {};
  // systemd runs the machine when its runtime folder is there; an account
  // also needs its own manager to answer.
  const bool booted = ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
  // Root uses the machine's own manager, so the per-account question is put only to other users;
  // it fails where no user manager is running.
  if (booted && (isRoot() || runCmd("systemctl", {"--user", "show", "--property=Version"}).ok()))
    kinds.push_back({"systemd", "systemd timer",
                     "the system's own job runner. Survives a reboot and catches up on a missed run."});
  // Root can be offered cron through /etc/cron.d even when no crontab program is found.
  const bool cronDir = isRoot() && ::stat("/etc/cron.d", &st) == 0 && S_ISDIR(st.st_mode);
  if (cronDir || systemCmd("crontab"))
    kinds.push_back({"cron", "cron", "the classic job runner. Runs at fixed times; a run missed while the machine was off is skipped."});
#endif
  return kinds;
}

Error noJobRunner() {
#ifdef __APPLE__
  return Error("no job runner was found on this machine: ravo looked for launchd");
#else
  return Error("no job runner was found on this machine: ravo looked for a running systemd and for cron");
#endif
}

Result<SchedKind> findSchedKind(const std::string& name) {
  std::vector<SchedKind> kinds = schedKinds();
  if (name.empty()) {
    if (kinds.empty()) return noJobRunner();
    return kinds.front();
  }
  for (auto& k : kinds)
    if (k.name == name) return std::move(k);
  // Separates a mistyped name from a real job runner that is lacking here. schtasks is a known
  // name, but schedKinds does not list it, so asking for it ends in the second error.
  if (name != "launchd" && name != "systemd" && name != "cron" && name != "schtasks")
    return Error(fmt::format("--schedule takes launchd, systemd, cron or schtasks, not {}", utf8::Quoted(name)));
  return Error(fmt::format("this machine has no job runner called {}", utf8::Quoted(name)));
}

// Holds the folders of machine-wide and per-account jobs alike, whoever is asking. Without a home
// folder only the machine's three remain.
std::vector<std::string> unitDirs() {
  std::vector<std::string> dirs = {"/Library/LaunchDaemons", "/etc/systemd/system", "/etc/cron.d"};
  if (std::string home = store::HomeDir(); !home.empty()) {
    dirs.push_back(home + "/Library/LaunchAgents");
    dirs.push_back(home + "/.config/systemd/user");
  }
  return dirs;
}

// ---- the indexes --------------------------------------------------------------

std::string indexPath() {
  // An empty path stands for no index: readIndexFile then reads nothing and writeIndex does
  // nothing and reports Ok.
  std::string user = store::UserDir();
  return user.empty() ? "" : user + "/scheduled.json";
}
std::string systemIndexPath() { return store::MachineDir() + "/scheduled.json"; }
std::string myIndexPath() { return store::OwnsMachine() ? systemIndexPath() : indexPath(); }

std::vector<std::string> parseIndex(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc || !doc->isArray()) return {};
  std::vector<std::string> list;
  for (const auto& v : doc->items()) {
    // One entry that is not a string voids the whole list, not just that entry.
    if (!v.isString()) return {};
    list.push_back(v.str());
  }
  return list;
}

namespace {
// None means that no list could be read; an empty list means that the file was there and named no
// folders. forgetStore relies on the difference.
std::optional<std::vector<std::string>> readIndexFile(const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto text = ReadFileNoFollow(path, kMaxIndexBytes);
  if (!text) return std::nullopt;
  auto doc = json::Parse(*text);
  if (!doc || !(doc->isArray() || doc->isNull())) return std::nullopt;
  return parseIndex(*text);
}
}  // namespace

std::vector<std::string> readIndexAt(const std::string& path) { return readIndexFile(path).value_or(std::vector<std::string>{}); }

// Keeps the order of first appearance: a user list of A, B and a machine list of B, C give A, B,
// C.
std::vector<std::string> readIndex() {
  std::vector<std::string> all;
  for (const std::string& p : {indexPath(), systemIndexPath()}) {
    for (auto& d : readIndexAt(p))
      if (std::find(all.begin(), all.end(), d) == all.end()) all.push_back(std::move(d));
  }
  return all;
}

Status writeIndex(const std::vector<std::string>& list, bool nullList) {
  const std::string path = myIndexPath();
  if (path.empty()) return Ok();
  // The choice of index decides both the folder made and the file mode. The machine index gets
  // 0644 because readIndex reads it from other accounts as well, while a user's own gets 0600.
  const bool machine = path == systemIndexPath();
  const std::string what = fmt::format("cannot list the schedule in {}", path);
  if (Status made = machine ? store::MakeMachineDir() : store::MakeDirs(dirName(path), 0700); !made)
    return Error::Wrap(what, made.error());
  std::string text;
  if (list.empty() && nullList) {
    text = "null\n";
  } else {
    json::Writer w(2);
    w.BeginArray();
    for (const auto& d : list) w.String(d);
    w.EndArray();
    text = w.take() + "\n";
  }
  if (Status w = WriteFileAtomic(path, text, {static_cast<mode_t>(machine ? 0644 : 0600), true}); !w)
    return Error::Wrap(what, w.error());
  return Ok();
}

Status rememberStore(const std::string& dir) {
  auto list = readIndexAt(myIndexPath());
  // A folder already listed needs no write, so installing again leaves the index file untouched.
  if (std::find(list.begin(), list.end(), dir) != list.end()) return Ok();
  list.push_back(dir);
  return writeIndex(list);
}

void forgetStore(const std::string& dir) {
  // The optional is kept, not just its list, so that the write below can tell the cases apart: an
  // index that was read and is now empty becomes [], and one that gave no list becomes null.
  auto read = readIndexFile(myIndexPath());
  std::vector<std::string> list = read.value_or(std::vector<std::string>{});
  list.erase(std::remove(list.begin(), list.end(), dir), list.end());
  (void)writeIndex(list, !read.has_value());
}

std::vector<Sched> installed() {
  std::vector<Sched> out;
  for (const auto& dir : readIndex())
    if (auto s = loadSched(dir)) out.push_back(std::move(*s));
  return out;
}

// ---- system programs --------------------------------------------------------

bool isRoot() { return ::geteuid() == 0; }

// Checks the path and then each parent up to the root, because whoever can write to a folder can
// swap what lies in it. For /usr/local/bin/x that means x, /usr/local/bin, /usr/local, /usr and
// the root.
Status outOfOthersReach(const std::string& path, bool machineWide) {
  auto abs = store::Absolute(path);
  if (!abs) return abs.error();
  const uid_t me = ::geteuid();
  std::string p = *abs;
  bool first = true;
  for (;;) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0)
      return Error(fmt::format("cannot read {}: {}", p, std::strerror(errno)));
    // A link is judged by what it names, and that by its own chain.
    if (S_ISLNK(st.st_mode)) {
      char* real = ::realpath(p.c_str(), nullptr);
      if (!real) return Error(fmt::format("cannot resolve {}: {}", p, std::strerror(errno)));
      std::string r = real;
      std::free(real);
      // The walk then goes on through the folders that hold the link itself, since write access
      // there is enough to point the link elsewhere.
      if (Status st2 = outOfOthersReach(r, machineWide); !st2) return st2;
    } else {
      const bool ownerOk = st.st_uid == 0 || (!machineWide && st.st_uid == me);
      // In a sticky folder such as /tmp, with mode 1777, others cannot rename or remove entries
      // they do not own, so it passes as a parent. The path being asked about gets no such pass,
      // because others could still create files in it.
      const bool sticky = !first && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
      // The mask 022 picks the write bits of group and others: mode 0775 fails and 0755 passes.
      const bool othersWrite = (st.st_mode & 022) != 0 && !sticky;
      if (!ownerOk || othersWrite) {
        const char* who = machineWide ? "root" : "root or this account";
        return Error(fmt::format("{} could be replaced by another account: a scheduled job runs only what belongs to {} "
                                 "and what nobody else can write, along with every folder above it",
                                 p, who));
      }
    }
    // The absolute path loses one component per round, so the walk ends here.
    if (p == "/") return Ok();
    p = dirName(p);
    first = false;
  }
}

Result<std::string> systemCmd(std::string_view name) {
  if (!name.empty() && name.front() == '/') return std::string(name);
  for (const auto& dir : trustedDirs()) {
    std::string cand = dir + "/" + std::string(name);
    struct stat st {};
    // stat follows links, so the test is made on the program that a link leads to.
    if (::stat(cand.c_str(), &st) != 0 || !isExec(st)) continue;
    // As root a program another account could swap would run with root's rights.
    if (isRoot() && !outOfOthersReach(cand, true)) continue;
    return cand;
  }
  return Error(fmt::format("this machine has no {} in the folders ravo runs one from", name));
}

// Failures to find, start or finish the program all end up in error, so callers need only ok().
// After a nonzero exit the output is kept, which lets installLaunchd quote its first line.
CmdResult runCmd(std::string_view name, const std::vector<std::string>& args, const RunOptions& opt) {
  CmdResult res;
  auto path = systemCmd(name);
  if (!path) {
    res.error = path.error();
    return res;
  }
  RunResult r = RunProgram(*path, args, opt);
  res.output = std::string(trimSpace(r.output));
  res.errors = std::string(trimSpace(r.errors));
  if (!r.started) {
    // When the program did not start, the output field holds the reason. It moves to error and is
    // cleared from output so that it is not taken for the program's own words.
    res.error = Error(r.output);
    res.output.clear();
  } else if (r.exitCode != 0) {
    res.error = Error(r.exitCode < 0 ? std::string("signal: killed") : fmt::format("exit status {}", r.exitCode));
  }
  return res;
}

std::string firstLine(std::string_view text) {
  std::string_view t = trimSpace(text);
  if (t.empty()) return "no reason given";
  // Without a line feed find returns npos, and substr then takes the whole text.
  return std::string(t.substr(0, t.find('\n')));
}

// The duration is parsed and written out anew, not copied, so text in the record that is no
// duration cannot reach the command line.
std::string schedBudgetArg(const Sched& s) {
  if (s.budget.empty()) return "";
  auto d = parseDuration(s.budget);
  if (!d || *d <= 0) return "";
  return " --budget " + durationText(*d);
}

// The variable alone is not enough, since a user's shell could carry it too; a valid record whose
// runner still exists must back it up.
bool startedByScheduler(const std::optional<Sched>& s) {
  const char* v = std::getenv("RAVO_SCHEDULED");
  if (!v || std::string_view(v) != "1") return false;
  if (!s) return false;
  struct stat st {};
  if (::stat(s->runner.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // A machine-wide job runs as the machine's owner, so a process of another account does not count
  // as started by it.
  return !s->system || store::OwnsMachine();
}

namespace testing {
// Tests call this to run programs of their own; it affects the whole process until it is called
// again with an empty list.
void SetTrustedDirs(std::vector<std::string> dirs) {
  std::lock_guard lk(gMu);
  gTrustedOverride = std::move(dirs);
}
}  // namespace testing

}  // namespace ravo::cmd
