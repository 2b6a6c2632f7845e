// The fleet command: its own walk over the words, the hand-over to the signed
// view or the management session when the folder holds a published team, and
// otherwise the older, unsigned view merged from a witness folder's logs.
//
// A witness folder holds one log per target, "ravo-<tag>.log", each line
// "<RFC 3339 time> RAVO-WITNESS t=<tag> h=<height> id=<seal> [b=<fp>] [n=<count>]",
// and an optional "names.txt" of "<tag> <name>" lines that the user keeps.
// The view reads only the counts in those lines, never a path.
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <re2/re2.h>

#include "cmd/console/flags.h"
#include "cmd/console/ui.h"
#include "cmd/fleet/fleetcmd.h"
#include "cmd/fleet/views.h"
#include "fleet/team.h"
#include "util/file.h"
#include "util/paths.h"
#include "util/utf8.h"

namespace ravo::cmd {

namespace {

constexpr int64_t kSecond = 1000000000LL;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHourNs = 60 * kMinute;
constexpr int64_t kDayNs = 24 * kHourNs;
// A gap this long is worth a line of its own.
constexpr int64_t kLongGap = 14 * kDayNs;
// A log of a check a minute for a century is far smaller: anything larger is
// not a witness log, and is not read into memory.
constexpr int64_t kMaxWitnessLog = 256LL * 1024 * 1024;
constexpr int64_t kMaxNamesFile = 4 * 1024 * 1024;

constexpr const char* kShortMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Returns a view into the caller's bytes, not a copy, so it lives only as long as that buffer.
// Text that is all white space comes back empty, and a trailing '\r' goes too, which lets logs and
// names files with CRLF line ends parse the same way.
std::string_view trimSpaceView(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// True only when the whole of s is one number that fits in 64 bits. Empty text, trailing
// characters ("12x") and overflow all return false, and *out is not to be used then.
bool readDecimal(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Times in a log are the writer's claim: spans between them are taken in 128
// bits and held at the ends of a 64-bit count of nanoseconds.
__int128 nanos128(const Time& t) { return static_cast<__int128>(t.sec) * kSecond + t.nsec; }
// A signed 64-bit count of nanoseconds reaches about 292 years either way, so a log line dated in
// the year 1 would overflow a plain subtraction against today. Here such a span becomes INT64_MAX
// instead.
int64_t clampNs(__int128 d) {
  if (d > INT64_MAX) return INT64_MAX;
  if (d < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(d);
}
// Negative when `to` is the earlier time, as when the last run is stamped later than the reader's
// clock.
int64_t since(const Time& from, const Time& to) { return clampNs(nanos128(to) - nanos128(from)); }

// The span rounded to a whole number of units, halves up.
int64_t roundTo(int64_t ns, int64_t unit) { return clampNs((static_cast<__int128>(ns) + unit / 2) / unit); }

// Nine is the length of "ravo-" plus ".log". The size test comes first so that neither substr can
// run past the name and the two ends cannot overlap; mergeFleetAt relies on it when it cuts the
// tag out.
bool matchesLogName(std::string_view name) {
  return name.size() >= 9 && name.substr(0, 5) == "ravo-" && name.substr(name.size() - 4) == ".log";
}

std::string dayMonthYear(const Time& t) {
  Civil c = ToCivil(t);
  return fmt::format("{} {} {}", c.day, kShortMonths[c.month - 1], c.year);
}

// Expects every machine to hold at least one run, since it asks for the last one; mergeFleetAt
// leaves out machines without any.
void printWitnessView(const std::string& folder, const std::vector<FleetTarget>& machines) {
  out(fmt::format("  {}  {}\n", bold("fleet"), bold(screenSafe(folder))));
  out(fmt::format("       {}\n\n",
                  dim(fmt::format("{} {} watched", machines.size(), plural(machines.size(), "machine", "machines")))));
  for (const auto& m : machines) {
    const FleetRun last = m.last();
    std::string line = fmt::format("  {}  {} {}, last run {}", bold(screenSafe(m.label())), m.Runs.size(),
                                   plural(m.Runs.size(), "receipt", "receipts"), dayMonthYear(last.When));
    if (last.N > 0) line += fmt::format(", {} {}", last.N, plural(last.N, "finding", "findings"));
    out(line + "\n");
    if (!m.Name.empty()) out(fmt::format("    {}\n", dim(screenSafe(m.Tag))));
    // One note at most from this chain, the gravest first: a restarted record hides a changed
    // binary, and the "appeared once" note shows only when neither applies. The two notes on gaps
    // below are independent and can be added to it.
    if (m.Restarted) {
      out(fmt::format("    {}\n", red("run number restarted: the record was wiped and a fresh baseline laid")));
    } else if (m.Tools.size() > 1) {
      std::string tools;
      for (size_t i = 0; i < m.Tools.size(); ++i) tools += (i > 0 ? " → " : "") + m.Tools[i];
      out(fmt::format("    {}\n", red("the ravo binary changed between runs: " + tools)));
    } else if (m.Runs.size() == 1) {
      out(fmt::format("    {}\n", amber("appeared once: installed and never seen again, or watched once")));
    }
    // Set only when mergeFleetAt had enough runs to know a usual interval, so Usual is meaningful
    // whenever this line prints.
    if (m.Silent > 0)
      out(fmt::format("    {}\n", red(fmt::format("quiet for {}, and it checked in about every {} before that",
                                                    shortGap(m.Silent), everyGap(m.Usual)))));
    if (m.LongestGap >= kLongGap)
      out(fmt::format("    {}\n",
                      amber(fmt::format("went {} without a check at the longest", shortGap(m.LongestGap)))));
  }
  out("\n");
  out(fmt::format("  {}\n", dim("this view knows nothing about the machines' paths, by design.")));
  out(fmt::format("  {}\n", dim("the folder it reads is a convenience unless this account cannot rewrite it.")));
}

// The folder's fleet/team.json is missing: only then is the folder a witness
// folder. One that is there but unreadable or refused stays the signed view's
// error, so damaging it cannot turn the manager's view into the unsigned one.
bool noPublishedTeam(const std::string& folder) {
  auto dir = fleet::Dir(folder, false);
  if (!dir) return false;
  struct stat st {};
  // lstat does not follow links, so a team.json that is a dangling link still counts as present.
  // Only ENOENT means missing: a permission error, for one, returns false and keeps the caller on
  // the signed path.
  return ::lstat(joinClean(*dir, "team.json").c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

// Compiled once, on first use, and kept for the life of the process. The five groups are, in
// order, time, tag, height, b and n; the id must be there but is not captured. mergeFleetAt reads
// the groups by position, so a new group here shifts its indexes.
const RE2& witnessFolderLine() {
  static const RE2* re = [] {
    auto* r = new RE2(R"(^(\S+) RAVO-WITNESS t=([0-9a-f]+) h=(\d+) id=[0-9a-f]+(?: b=([0-9a-f]*))?(?: n=(\d+))?$)");
    if (!r->ok()) {
      std::fprintf(stderr, "ravo: the witness line pattern does not compile: %s\n", r->error().c_str());
      std::abort();
    }
    return r;
  }();
  return *re;
}

// Tests run from the longest span down, and each relies on the ones above having failed. Days are
// cut, not rounded: 2.9 days reads "2 days", and 60 days become 60 / 30 = "2 months". Hours and
// minutes are rounded: 100 minutes reads "2 hours".
std::string shortGap(int64_t ns) {
  // The sign is dropped. INT64_MIN has no positive counterpart in 64 bits, so negating it would
  // overflow; it becomes INT64_MAX.
  if (ns < 0) ns = ns == INT64_MIN ? INT64_MAX : -ns;
  const int64_t days = ns / kHourNs / 24;
  if (days >= 60) return fmt::format("{} months", days / 30);
  if (days >= 2) return fmt::format("{} days", days);
  if (ns >= 36 * kHourNs) return "a day and a half";
  if (ns >= 22 * kHourNs) return "about a day";
  if (ns >= 90 * kMinute) return fmt::format("{} hours", roundTo(ns, kHourNs));
  if (ns >= 45 * kMinute) return "about an hour";
  if (ns >= kMinute) return fmt::format("{} minutes", roundTo(ns, kMinute));
  if (ns < kSecond) return "less than a second";
  return fmt::format("{} seconds", roundTo(ns, kSecond));
}

// Makes the span fit after the word "every". The leads are stripped in this order because one can
// uncover the next: "about an hour" becomes "an hour", then "hour", while "3 days" is left alone.
std::string everyGap(int64_t ns) {
  std::string g = shortGap(ns);
  for (std::string_view lead : {"about ", "an ", "a "})
    if (g.rfind(lead, 0) == 0) g.erase(0, lead.size());
  return g;
}

// Names are a nicety, so a file that cannot be read gives an empty map and no error. "ab12 build
// box" maps "ab12" to "build box": only the first blank splits the line. When a tag appears twice,
// the later line wins.
std::map<std::string, std::string> fleetNames(const std::string& folder) {
  std::map<std::string, std::string> names;
  auto text = ReadFileNoFollow(joinClean(folder, "names.txt"), kMaxNamesFile);
  if (!text) return names;
  std::string_view rest(*text);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = trimSpaceView(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    size_t cut = line.find_first_of(" \t");
    if (cut == std::string_view::npos) continue;
    std::string_view name = trimSpaceView(line.substr(cut + 1));
    if (name.empty()) continue;
    names[std::string(line.substr(0, cut))] = std::string(name);
  }
  return names;
}

// The time now is a parameter, so the silence test depends only on the folder and the arguments.
// One unreadable log or line fails the whole merge rather than giving a view with a machine or run
// left out.
Result<std::vector<FleetTarget>> mergeFleetAt(const std::string& folder, const Time& now) {
  auto entries = ReadDirNames(folder);
  if (!entries) return entries.error();
  std::vector<std::string> logs;
  for (const auto& name : *entries)
    if (matchesLogName(name)) logs.push_back(joinClean(folder, name));
  std::sort(logs.begin(), logs.end());

  const RE2& re = witnessFolderLine();
  std::vector<FleetTarget> machines;
  for (const auto& path : logs) {
    auto text = ReadFileNoFollow(path, kMaxWitnessLog);
    if (!text) return Error::Wrap(path, text.error());
    const std::string base = path.substr(path.rfind('/') + 1);
    FleetTarget m;
    // Drops the five characters of "ravo-" and the four of ".log": "ravo-ab12.log" is 13 long, so
    // 13 - 9 = 4 characters are kept, "ab12".
    m.Tag = base.substr(5, base.size() - 9);
    std::string_view rest(*text);
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = trimSpaceView(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (line.empty()) continue;
      // These point into the text of the log, which outlives them. An optional group that did not
      // take part in the match is left empty, which is how a line without n= is told apart below.
      re2::StringPiece g[5];
      const bool matched =
          RE2::FullMatch(re2::StringPiece(line.data(), line.size()), re, &g[0], &g[1], &g[2], &g[3], &g[4]);
      auto piece = [&](int i) { return std::string_view(g[i].data(), g[i].size()); };
      FleetRun run;
      // A height or count too large to hold is a line this build cannot read.
      if (!matched || !readDecimal(piece(2), &run.Height) || (!piece(4).empty() && !readDecimal(piece(4), &run.N)))
        return Error(fmt::format("{} holds a line this build cannot read: {}", path, utf8::Quoted(line)));
      auto when = ParseRFC3339(piece(0));
      if (!when) return Error::Wrap(path, when.error());
      run.When = *when;
      run.Tool = std::string(piece(3));
      m.Runs.push_back(std::move(run));
    }
    // A log with no lines adds no machine. The code below and printWitnessView depend on this, as
    // they take the last run unconditionally.
    if (m.Runs.empty()) continue;
    // Stable, so runs with the same time stay in the order they were written and the last line
    // remains the latest run.
    std::stable_sort(m.Runs.begin(), m.Runs.end(), [](const FleetRun& a, const FleetRun& b) { return a.When < b.When; });
    int64_t highest = 0;
    for (const auto& r : m.Runs) {
      highest = std::max(highest, r.Height);
      if (!r.Tool.empty()) m.Tools.push_back(r.Tool);
    }
    // Heights are expected not to fall over time. Heights 1, 2, 3, 1 give a highest of 3 and a
    // last of 1, so the record restarted; repeating the highest does not count.
    m.Restarted = m.Runs.back().Height < highest;
    std::sort(m.Tools.begin(), m.Tools.end());
    m.Tools.erase(std::unique(m.Tools.begin(), m.Tools.end()), m.Tools.end());
    std::vector<int64_t> gaps;
    for (size_t i = 1; i < m.Runs.size(); ++i) gaps.push_back(since(m.Runs[i - 1].When, m.Runs[i].When));
    for (int64_t g : gaps) m.LongestGap = std::max(m.LongestGap, g);
    // Takes at least four runs, hence three gaps, before a usual interval is claimed. It is the
    // middle gap, the upper one of an even count: gaps of 1, 1, 2 and 5 hours give 2 hours, so
    // silence is reported past 8 hours. The floor of one hour keeps a machine checked every minute
    // from being called quiet after four. Sorting loses the time order, which nothing after this
    // needs.
    if (gaps.size() > 2) {
      std::sort(gaps.begin(), gaps.end());
      m.Usual = gaps[gaps.size() / 2];
      const int64_t quiet = since(m.Runs.back().When, now);
      // Computed in 128 bits because Usual can be as large as INT64_MAX, and four times that would
      // overflow.
      const __int128 threshold = std::max<__int128>(static_cast<__int128>(m.Usual) * 4, kHourNs);
      if (quiet > threshold) m.Silent = quiet;
    }
    machines.push_back(std::move(m));
  }
  if (machines.empty()) return Error(fmt::format("{} holds no ravo-*.log files", folder));

  auto names = fleetNames(folder);
  for (auto& m : machines)
    if (auto it = names.find(m.Tag); it != names.end()) m.Name = it->second;
  // Named machines come first, by name, then unnamed ones by tag; the tag also settles two
  // machines sharing a name.
  std::stable_sort(machines.begin(), machines.end(), [](const FleetTarget& a, const FleetTarget& b) {
    if (a.Name.empty() != b.Name.empty()) return !a.Name.empty();
    if (a.Name != b.Name) return a.Name < b.Name;
    return a.Tag < b.Tag;
  });
  return machines;
}

Result<std::vector<FleetTarget>> mergeFleet(const std::string& folder) { return mergeFleetAt(folder, Time::Now()); }

Result<FleetWords> fleetWords(const std::vector<std::string>& args) {
  FleetWords w;
  FlagSet fs("fleet");
  fs.Path("report", &w.page, "", "also write the view as an HTML page (also --html)");
  fs.Alias("html", "report");
  fs.Path("export", &w.exportFile, "", "write the signed view as a CSV file");
  fs.Bool("all", &w.all, false, "show every band of the signed view, quiet machines included");
  fs.Words(2, "a folder, or manage and a folder");
  auto words = fs.TryParse(args);
  if (!words) return words.error();
  // given() separates an option typed with an empty value from one left out, which is fine.
  if (fs.given("report") && w.page.empty())
    return fs.Refuse("--report needs a file to write, like --report fleet.html");
  if (fs.given("export") && w.exportFile.empty())
    return fs.Refuse("--export needs a file to write, like --export fleet.csv");
  size_t first = 0;
  // A folder that is itself called "manage" can still be named by putting it after "--".
  if (!words->empty() && (*words)[0] == "manage" && !fs.afterDashes(0)) {
    w.manage = true;
    first = 1;
    for (const char* opt : {"report", "export", "all"})
      if (fs.given(opt)) return fs.Refuse("fleet manage takes no " + fs.typed(opt));
  }
  // One folder may follow, at index first. For "fleet a b", first is 0 and there are two words, so
  // b is refused; "fleet manage a" has first 1 and passes.
  if (words->size() > first + 1)
    return fs.Refuse(fmt::format("unexpected word {}: ravo fleet takes a folder, or manage and a folder",
                                 utf8::Quoted((*words)[first + 1])));
  if (words->size() > first) w.folder = (*words)[first];
  return w;
}

Status fleetCmd(std::vector<std::string> args) {
  auto words = fleetWords(args);
  if (!words) return words.error();
  std::string folder = words->folder;
  // With no folder typed, the configured destination is used; failing to find one is not reported
  // itself but ends in the error below.
  if (folder.empty()) {
    auto dest = teamDest("");
    if (dest) folder = *dest;
  }
  if (folder.empty()) return Error("fleet needs the folder of off-machine copies");
  // Comes before the look for a published team, so managing does not depend on one being there.
  if (words->manage) return fleetManage(folder);
  if (!noPublishedTeam(folder)) {
    // A team record that is there but does not read is the error itself.
    if (auto team = fleet::ReadTeamPublic(folder); !team) return team.error();
    return fleetSigned(folder, words->page, words->exportFile, words->all);
  }
  if (!words->exportFile.empty())
    return Error(fmt::format("--export needs an enrolled fleet. Run 'ravo team init --to {}'", folder));
  auto machines = mergeFleet(folder);
  if (!machines) return machines.error();
  printWitnessView(folder, *machines);
  // The page comes after the view is on screen, so a failed write still leaves the user the view,
  // and the command returns the failure.
  if (!words->page.empty()) {
    if (auto st = writeFleetHTML(words->page, folder, *machines); !st) return st;
    out(fmt::format("  {}\n", dim("page written to " + screenSafe(words->page))));
  }
  return Ok();
}

}  // namespace ravo::cmd
