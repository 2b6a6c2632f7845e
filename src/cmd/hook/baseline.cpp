// Hook baselines: `hook snapshot` and `hook check`, and the `hook` command
// word that hands each target its arguments.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "cmd/console/flags.h"
#include "cmd/console/process.h"
#include "cmd/console/ui.h"
#include "cmd/hook/hook.h"
#include "cmd/report/coverageux.h"
#include "cmd/report/diffjson.h"
#include "cmd/report/report.h"
#include "cmd/report/reportpage.h"
#include "cmd/report/sarif.h"
#include "inv/loadopen.h"
#include "store/record.h"
#include "util/file.h"
#include "util/hash.h"
#include "util/json.h"
#include "util/paths.h"
#include "util/utf8.h"
#include "walk/walk.h"

namespace ravo::cmd {

namespace {

const char* kNeedTarget = "hook needs a target: npm, git, snapshot, or check";

// The largest baseline read, as for any inventory file: far beyond a real one.
constexpr int64_t kMaxBaseline = int64_t{4} << 30;

std::string workingFolder(int* err) {
  std::string buf(4096, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return buf.c_str();
    if (errno != ERANGE || buf.size() > (1u << 20)) {
      *err = errno;
      return "";
    }
    buf.resize(buf.size() * 2);
  }
}

walk::Options hookWalkOptions() {
  walk::Options o;
  o.Unpack = true;
  o.Budget = walkBudget();
  return o;
}

// Drops the first entry on disk (not a member) whose path is rel.
void dropEntry(inv::Inventory& in, const std::string& rel) {
  for (auto it = in.Entries.begin(); it != in.Entries.end(); ++it) {
    if (it->Path == rel && it->Archive.empty()) {
      in.Entries.erase(it);
      return;
    }
  }
}

// Whether a baseline was written after this program file was put in place
// (its status last changed), so by this program and not by an earlier build
// whose answers for a file could differ.
bool writtenSinceInstalled(const File& baseline) {
  struct stat self {};
  if (::stat("/proc/self/exe", &self) != 0) return false;
  const struct timespec& put = self.st_ctim;
  const struct timespec& written = baseline.st().st_mtim;
  return written.tv_sec != put.tv_sec ? written.tv_sec > put.tv_sec : written.tv_nsec > put.tv_nsec;
}

bool isFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Whether the installer running this preinstall runs it before it changes
// node_modules. npm before 7 did; npm 7 and later fill node_modules, run the
// packages' own install scripts and write node_modules/.package-lock.json
// first, on every install and ci. An installer not named is taken to have
// changed the tree.
bool preinstallRunsFirst() {
  const char* agent = std::getenv("npm_config_user_agent");  // "npm/6.14.18 node/v14.21.3 linux x64"
  if (!agent) return false;
  std::string_view a(agent);
  if (a.substr(0, 4) != "npm/") return false;
  a.remove_prefix(4);
  unsigned major = 0;
  auto [end, ec] = std::from_chars(a.data(), a.data() + a.size(), major);
  return ec == std::errc() && end < a.data() + a.size() && *end == '.' && major < 7;
}

// The check of a folder whose baseline was never kept (a fresh clone's
// first install, a snapshot of a folder that was not there yet).
const Error& noBaseline() {
  static const Error e = Error::Named("no baseline was kept");
  return e;
}

// A check that compared nothing says so and why, in one line on standard
// error, and, asked for a document, in a document, so that it never reads as
// a check that found nothing; the exit code stays 0. A page or coverage file
// asked for says no verdict, rather than leaving an earlier check's in place;
// the page's failure is returned.
Status sayNotCompared(const std::string& dir, const std::string& why, bool asJSON, bool asSARIF) {
  std::fflush(stdout);
  const std::string line = "ravo: hook check compared nothing: " + screenSafe(why) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  if (asJSON) {
    writeNotComparedJSON(dir, why);
  } else if (asSARIF) {
    sarifLog log = buildSARIF(Decision{}, dir);
    log.invocation.executionSuccessful = false;
    log.invocation.notifications.insert(log.invocation.notifications.begin(),
                                        {"warning", "nothing was compared: " + why});
    log.verdict = "NOTHING COMPARED";
    writeSARIFLog(log);
  }
  return incompleteOutputs(Error(why));
}

// The failure of a page asked for, as the command's own error; nothing is
// tried again on the way out.
Error pageFailed(const Status& page) {
  armReportHTML("");
  setCoveragePath("");
  return Error::Wrap("the report page could not be written", page.error());
}

}  // namespace

Status hookCmd(std::vector<std::string> args) {
  if (args.empty()) return Error(kNeedTarget);
  const std::string target = args.front();
  if (isHelpWord(target)) return showUsage("hook");
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (target == "npm") {
    bool remove = false;
    FlagSet fs("hook npm");
    fs.Bool("remove", &remove, false, "take the ravo scripts back out of package.json");
    fs.Parse(rest);
    return hookNpm(remove);
  }
  if (target == "git") {
    bool remove = false;
    std::string into, report;
    FlagSet fs("hook git");
    fs.Bool("remove", &remove, false, "take the ravo lines back out");
    fs.Path("into", &into, "", "write the hooks to this folder instead of .git/hooks");
    fs.Path("report", &report, "", "have every hook write the readable HTML page to this file");
    fs.Parse(rest);
    if (!report.empty()) {
      auto abs = store::Absolute(report);
      if (!abs) return abs.error();
      report = *abs;
    }
    return hookGit(remove, into, report);
  }
  if (target == "check") return hookCheck(std::move(rest));
  if (target == "snapshot") return hookSnapshot(std::move(rest));
  return Error(kNeedTarget);
}

Result<std::string> hookStateDir() {
  std::string home = store::HomeDir();
  if (home.empty()) return Error::Wrap("cannot find a home folder", Error("$HOME is not defined"));
  std::string dir = home + (home.back() == '/' ? "" : "/") + ".ravo/hooks";
  if (Status st = store::MakeDirs(dir, 0755); !st) return st.error();
  return dir;
}

Result<std::string> hookKey(const std::string& dir) {
  int err = 0;
  std::string cwd = workingFolder(&err);
  if (cwd.empty()) return Error::Sys(err, "getwd");
  Hasher h;
  h.Update(cwd);
  h.Update(std::string_view("\0", 1));
  h.Update(cleanPath(dir));
  return HexEncode(h.Final().substr(0, 6));
}

Result<std::string> hookStatePath(const std::string& dir) {
  auto folder = hookStateDir();
  if (!folder) return folder.error();
  auto key = hookKey(dir);
  if (!key) return key.error();
  return *folder + "/" + *key + ".json";
}

Status hookSnapshot(std::vector<std::string> args) {
  std::string dir;
  FlagSet fs("hook snapshot");
  fs.Path("dir", &dir, "node_modules", "the folder to record");
  fs.Parse(args);
  auto path = hookStatePath(dir);
  if (!path) return path.error();

  // Run as a preinstall, keep what the last install left: the postinstall
  // check compares with that. With nothing kept, the tree is taken only from
  // an installer that runs the preinstall before it touches node_modules;
  // any other has changed it already, and a baseline of that tree would let
  // the check call this install's own changes nothing new.
  if (const char* ev = std::getenv("npm_lifecycle_event"); ev && std::string_view(ev) == "preinstall") {
    if (isFile(*path) || !preinstallRunsFirst()) return Ok();
  }

  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    ::unlink(path->c_str());
    return Ok();
  }
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return Error::Sys(errno, "remove", *path);

  auto walked = walk::Walk("installed", dir, hookWalkOptions());
  if (!walked) {
    std::string line = "ravo: snapshot incomplete: " + screenSafe(walked.error().what()) + ". No baseline saved.\n";
    std::fputs(line.c_str(), stderr);
    incompleteReport(walked.error());
    return Ok();
  }
  if (walked->Entries.empty()) return Ok();
  if (Status st2 = saveCoverage(*walked); !st2) return st2.error();
  return walked->Write(*path);
}

std::string hookReportRel(const std::string& dir, const std::string& report) {
  if (report.empty()) return "";
  auto d = store::Absolute(dir);
  auto r = store::Absolute(report);
  if (!d || !r) return "";
  if (*d == "/") return r->size() > 1 ? r->substr(1) : "";
  if (r->size() > d->size() + 1 && r->compare(0, d->size(), *d) == 0 && (*r)[d->size()] == '/')
    return r->substr(d->size() + 1);
  return "";
}

Result<HookComparison> hookCompare(const std::string& dir, const std::string& report) {
  auto path = hookStatePath(dir);
  if (!path) return path.error();
  // A missing or unreadable baseline ends the check before any walk; one
  // that opens is read while the folder is walked, neither waiting for the
  // other. Its failure still comes first, as when it was read before.
  auto opened = File::OpenFollow(*path);
  if (!opened) return IsNotExist(opened.error()) ? noBaseline() : opened.error();
  // Its answers for files whose bytes are unchanged are taken as they load,
  // when it was written by this program as installed now.
  walk::KnownAnswers known;
  const bool answers = writtenSinceInstalled(*opened);
  std::optional<Result<inv::Inventory>> loaded;
  auto loading = std::async(std::launch::async, [&] {
    // Published whatever happens, so that no file waits for it in vain.
    struct Publish {
      walk::KnownAnswers& known;
      const inv::Inventory* from = nullptr;
      ~Publish() { known.publish(from); }
    } publish{known};
    loaded.emplace(inv::LoadOpen(*opened, *path, kMaxBaseline));
    if (*loaded) publish.from = &**loaded;
  });
  walk::Options opts = hookWalkOptions();
  if (answers) opts.Known = &known;
  auto cur = walk::Walk("update", dir, opts);
  loading.get();
  Result<inv::Inventory>& base = *loaded;
  if (!base) return Error::Wrap("its baseline could not be read", base.error());
  if (!cur) return Error::Wrap(dir + " could not be read", cur.error());
  // The page this check rewrites itself is never one of its findings.
  if (std::string rel = hookReportRel(dir, report); !rel.empty()) {
    dropEntry(*cur, rel);
    dropEntry(*base, rel);
  }
  HookComparison c;
  if (cur->Entries.empty()) return c;
  c.coverage = saveCoverage(*cur);
  c.decision = decide(*cur, *base);
  c.current = std::move(*cur);
  return c;
}

Status hookCheck(std::vector<std::string> args) {
  std::string dir, label, report;
  bool asJSON = false, asSARIF = false, record = false;
  FlagSet fs("hook check");
  fs.Path("dir", &dir, "node_modules", "the folder to check");
  fs.String("label", &label, "what the install changed", "the line printed above the report");
  fs.Bool("json", &asJSON, false, "print the machine-readable record instead of the screen");
  fs.Bool("sarif", &asSARIF, false, "print the same findings as SARIF 2.1.0, for security tooling");
  fs.Bool("record", &record, false, "after reporting, make what was read the new baseline");
  fs.Path("report", &report, "", "also write the readable HTML page of this check to this file");
  fs.Exclusive({"json", "sarif"});
  fs.Parse(args);
  armReportHTML(report);

  auto cmp = hookCompare(dir, report);
  if (!cmp) {
    const bool none = Is(cmp.error(), noBaseline());
    const Status page = sayNotCompared(
        dir, none ? "no baseline of " + dir + " was kept before this check" : cmp.error().what(), asJSON, asSARIF);
    // A folder with no baseline yet (a new worktree, a first install) gets
    // one from its first recording hook.
    if (record && none) {
      auto path = hookStatePath(dir);
      if (path && !isFile(*path)) (void)hookSnapshot({"--dir", dir});
    }
    return page ? Ok() : Status(pageFailed(page));
  }
  if (!cmp->decision) {
    const Status page = sayNotCompared(dir, dir + " holds no file", asJSON, asSARIF);
    if (record) (void)hookSnapshot({"--dir", dir});
    return page ? Ok() : Status(pageFailed(page));
  }
  const Decision& d = *cmp->decision;
  const bool screen = !asJSON && !asSARIF;
  if (asJSON) {
    writeDiffJSON(d, dir);
  } else if (asSARIF) {
    writeSARIF(d, dir);
  } else {
    out("\n  " + dim("ravo hook: " + screenSafe(label)) + "\n\n");
    // A coverage file that failed is named below: no advice to ask for one.
    printReport(d, static_cast<bool>(cmp->coverage));
  }
  const bool pageWritten = report.empty() || writeReportPage(&d, store::TargetOrGiven(dir), label, screen).ok();
  if (record) {
    if (auto path = hookStatePath(dir)) (void)cmp->current->Write(*path);
  }
  if (!cmp->coverage || !pageWritten) {
    // The check itself finished: the dispatcher's incomplete-scan outputs
    // would replace its page with one that says no verdict was reached, and
    // try the coverage path a second time.
    armReportHTML("");
    setCoveragePath("");
    if (!cmp->coverage) return Error::Wrap("could not write coverage", cmp->coverage.error());
    // The page's failure is named already: the check reported, and failed.
    finish(2);
  }
  return Ok();
}

}  // namespace ravo::cmd
