/*
 * Takes the inventory of one target, a folder tree or a single file. For a tree, one thread lists
 * the folders first: it stamps them, records links and unreadable names straight into the
 * inventory and queues regular files as jobs. A group of threads then analyses the jobs, each
 * result going into the slot with its job's number, and the slots are merged in job order. A path
 * travels in two forms, the full one for system calls and the relative one for exclusion and
 * reporting. A walk that finds its deadline passed returns ErrRanOut and drops what it had
 * gathered.
 */
#include "inv/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "inv/analysis.h"
#include "util/hash.h"
#include "util/utf8.h"

namespace ravo::inv {

const Error& ErrRanOut() {
  static const Error kErr = Error::Named("the walk ran out of time before reading everything; this run gives no verdict");
  return kErr;
}

namespace {

// Zero or less means no cap. scanFiles reads it once as it starts, so a change takes effect at the
// next scan.
std::atomic<int> gMaxWorkers{0};

// Nanoseconds on the monotonic clock, so that setting the wall clock during a walk does not move
// the deadline.
int64_t monoNow() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The affinity mask comes first, so a process confined to 2 of 64 processors gets 2. If that call
// fails, the thread library's figure is used, and since that may be 0, the result is at least 1.
int processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = 0;
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  return n > 0 ? n : 1;
}

// filepath.Abs: joined with the working folder and cleaned, links kept.
Result<std::string> absPath(const std::string& p) {
  if (!p.empty() && p[0] == '/') return cleanPath(p);
  char buf[PATH_MAX];
  if (!getcwd(buf, sizeof buf)) return Error::Sys(errno, "getwd");
  return cleanPath(std::string(buf) + "/" + p);
}

// filepath.Rel between two clean absolute paths, lexically.
std::string relPath(const std::string& base, const std::string& target) {
  auto split = [](const std::string& p) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < p.size()) {
      size_t j = p.find('/', i);
      if (j == std::string::npos) j = p.size();
      if (j > i) parts.push_back(p.substr(i, j - i));
      i = j + 1;
    }
    return parts;
  };
  auto b = split(base), t = split(target);
  size_t k = 0;
  while (k < b.size() && k < t.size() && b[k] == t[k]) ++k;
  std::string out;
  for (size_t i = k; i < b.size(); ++i) out += out.empty() ? ".." : "/..";
  for (size_t i = k; i < t.size(); ++i) {
    if (!out.empty()) out += "/";
    out += t[i];
  }
  return out.empty() ? "." : out;
}

struct FileJob {
  std::string full;
  std::string rel;
  struct stat st;
};

struct Lister {
  const Options& opts;
  const Deadline& deadline;
  Inventory& inv;
  std::vector<FileJob>& jobs;

  // Returns an error only for the ran-out budget.
  Status visitDir(const std::string& full, const std::string& rel, const struct stat* st) {
    if (st) {
      // Stamped before the folder is opened, so a folder that cannot be opened still has its
      // stamp.
      inv.Dirs.push_back(DirStamp{utf8::Sanitize(rel),
                                  static_cast<int64_t>(st->st_mtim.tv_sec) * 1000000000 + st->st_mtim.tv_nsec,
                                  static_cast<int64_t>(st->st_ctim.tv_sec) * 1000000000 + st->st_ctim.tv_nsec,
                                  static_cast<uint32_t>(st->st_mode & 0777)});
    }
    // The root may be a link, because Walk accepted it through stat. Below it, a folder replaced
    // by a link since its lstat fails to open and is noted, not followed.
    int fd = ::open(full.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (rel == "." ? 0 : O_NOFOLLOW));
    if (fd < 0) {
      inv.noteUnreadable(rel, Error::Sys(errno, "open", full));
      return Ok();
    }
    DIR* d = ::fdopendir(fd);
    if (!d) {
      // Saved first, since close may overwrite errno. After a successful fdopendir the descriptor
      // belongs to d, and closedir closes it.
      int e = errno;
      ::close(fd);
      inv.noteUnreadable(rel, Error::Sys(e, "open", full));
      return Ok();
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, and errno alone tells them apart, so
    // it must be zero before the call.
    errno = 0;
    bool failed = false;
    int readErr = 0;
    while (struct dirent* de = ::readdir(d)) {
      std::string_view n = de->d_name;
      if (n == "." || n == "..") continue;
      names.emplace_back(n);
      errno = 0;
    }
    if (errno != 0) {
      failed = true;
      readErr = errno;
    }
    // Sorted so that the order of stamps and jobs does not depend on how the file system returns
    // names.
    std::sort(names.begin(), names.end());
    struct Child {
      std::string name;
      struct stat st;
      int err;
    };
    // All children are examined through the open folder before any is entered. The folder can then
    // be closed ahead of the recursion, so a deep tree does not hold one descriptor per level.
    std::vector<Child> children;
    children.reserve(names.size());
    for (auto& n : names) {
      Child c{std::move(n), {}, 0};
      if (::fstatat(dirfd(d), c.name.c_str(), &c.st, AT_SYMLINK_NOFOLLOW) != 0) c.err = errno;
      children.push_back(std::move(c));
    }
    ::closedir(d);
    if (failed) {
      // A folder whose listing broke off: noted, its contents left out.
      inv.noteUnreadable(rel, Error::Sys(readErr, "readdirent", full));
      return Ok();
    }
    for (Child& c : children) {
      std::string cfull = full == "/" ? "/" + c.name : full + "/" + c.name;
      std::string crel = rel == "." ? c.name : rel + "/" + c.name;
      // This comes before the exclusion test, which needs to know whether the name is a folder; a
      // failed lstat cannot tell.
      if (c.err != 0) {
        inv.noteUnreadable(crel, Error::Sys(c.err, "lstat", cfull));
        continue;
      }
      bool isDir = S_ISDIR(c.st.st_mode);
      if (excluded(crel, isDir, opts.Exclude)) continue;
      if (isDir) {
        if (Status s = visitDir(cfull, crel, &c.st); !s) return s;
      } else if (S_ISLNK(c.st.st_mode)) {
        inv.addLink(cfull, crel);
      } else if (S_ISREG(c.st.st_mode)) {
        // The clock is read when 0, 1024, 2048 and so on files are queued, which spares a clock
        // call per file.
        if (jobs.size() % 1024 == 0 && past(deadline)) return ErrRanOut();
        jobs.push_back(FileJob{std::move(cfull), std::move(crel), c.st});
      }
      // Devices, pipes and sockets give no entry.
    }
    return Ok();
  }
};

// What one job produced. The vector of slots has its full size before the threads start, and a
// slot is written only by the worker that drew its number, so no lock is needed.
struct Slot {
  std::vector<Entry> entries;
  Coverage cov;
};

// Runs the per-file analysis over the jobs; false when the budget stopped it.
bool scanFiles(const std::vector<FileJob>& jobs, const Options& opts, const Deadline& deadline,
               std::vector<Slot>& slots) {
  if (jobs.empty()) return true;
  // Processors, cap and number of jobs each limit the count: 8 processors, a cap of 4 and 3 jobs
  // give 3 workers.
  int w = processors();
  if (int cap = gMaxWorkers.load(); cap > 0) w = std::min(w, cap);
  w = static_cast<int>(std::min<size_t>(static_cast<size_t>(w), jobs.size()));
  if (w < 1) w = 1;
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::atomic<int64_t> done{0};
  auto work = [&] {
    for (;;) {
      if (stop.load(std::memory_order_relaxed)) return;
      // Hands out each index once. Drawing files singly keeps a slow file from holding up a share
      // assigned in advance.
      size_t i = next.fetch_add(1);
      if (i >= jobs.size()) return;
      if (past(deadline)) {
        stop = true;
        return;
      }
      const FileJob& job = jobs[i];
      Inventory priv;
      // A file that fails becomes an unreadable entry in its own slot and the scan goes on.
      if (Status s = priv.addFile(job.full, job.rel, opts, &job.st); !s) priv.noteUnreadable(job.rel, s.error());
      if (past(deadline)) {
        stop = true;
        return;
      }
      slots[i].entries = std::move(priv.Entries);
      slots[i].cov = std::move(priv.Cov);
      // Runs on the worker threads, so calls can overlap and the counts can arrive out of order;
      // the callback must cope with both.
      if (opts.Progress) {
        int64_t n = done.fetch_add(1) + 1;
        opts.Progress(Progress{n, static_cast<int64_t>(jobs.size()), job.rel});
      }
    }
  };
  std::vector<std::thread> threads;
  // The calling thread is a worker too, so w - 1 are started. They hold references to this
  // function's locals and must be joined before it returns.
  threads.reserve(static_cast<size_t>(w - 1));
  for (int k = 1; k < w; ++k) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  return !stop.load();
}

std::string baseName(const std::string& p) {
  size_t s = p.rfind('/');
  std::string b = s == std::string::npos ? p : p.substr(s + 1);
  return b.empty() ? "/" : b;
}

}  // namespace

namespace testing {
void SetMaxWorkers(int n) { gMaxWorkers = n; }
}  // namespace testing

// A budget of zero or less means no deadline, and past is then false.
Deadline walkDeadline(int64_t budgetNanos) {
  if (budgetNanos <= 0) return std::nullopt;
  return monoNow() + budgetNanos;
}

bool past(const Deadline& d) { return d.has_value() && monoNow() >= *d; }

// Works on the text alone and looks at no links: "/a/./b/../c" gives "/a/c", and an empty path
// gives ".".
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      // A ".." removes the part before it unless that is itself a kept "..", so "../../x" stays as
      // it is. At the root there is nothing above, and "/../x" gives "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += "/";
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

bool excluded(const std::string& rel, bool isDir, const std::vector<std::string>& exclude) {
  static const char* const kBuiltin[] = {"/.git/", "/.hg/", "/.svn/"};
  static const char* const kKept[] = {"/.git/hooks/", "/.git/config", "/.git/info/attributes", "/.hg/hgrc"};
  std::string t = "/" + rel;
  if (isDir) t += "/";
  // The added slash lets an entry such as "/build/" match a file named build as well as a folder.
  std::string search = t + "/";
  for (const auto& f : exclude) {
    if (search.find(f) != std::string::npos) return true;
  }
  bool builtin = false;
  for (const char* f : kBuiltin) builtin = builtin || search.find(f) != std::string::npos;
  if (!builtin) return false;
  if (!isDir) {
    std::string p = "/" + rel;
    // Tested before the kept names, so .git/hooks/pre-push.sample is left out although its folder
    // is kept.
    if (p.size() >= 7 && p.compare(p.size() - 7, 7, ".sample") == 0) return true;
    for (const char* k : kKept) {
      if (p.find(k) != std::string::npos) return false;
    }
    return true;
  }
  // A folder stays if a kept path begins with it: "/.git/" leads to "/.git/hooks/" and is entered,
  // while "/.git/objects/" leads to none and is skipped.
  for (const char* k : kKept) {
    if (std::string_view(k).substr(0, t.size()) == t) return false;
  }
  return true;
}

// Gives the record folder in the form excluded matches: target /srv/app and records in
// /srv/app/rec give "/rec/". The list is empty when the records lie outside the target or a path
// cannot be made absolute.
std::vector<std::string> SkipStore(const std::string& target, const std::string& recordDir) {
  auto t = absPath(target);
  auto r = absPath(recordDir);
  if (!t || !r) return {};
  std::string rel = relPath(*t, *r);
  if (rel == ".." || rel.rfind("../", 0) == 0) return {};
  return {"/" + rel + "/"};
}

// Judged by text, from the folder that holds the link. For a link at a/b, "../x" becomes "x" and
// stays inside, while "../../x" becomes "../x" and leaves. An absolute target or one with a drive
// letter counts as leaving.
bool LinkEscapes(const std::string& relPath, const std::string& target) {
  if (target.empty()) return false;
  if (target[0] == '/') return true;
  if (target.size() >= 2 && target[1] == ':') return true;
  size_t slash = relPath.rfind('/');
  std::string dir = slash == std::string::npos ? "." : relPath.substr(0, slash);
  std::string joined = cleanPath(dir + "/" + target);
  return joined == ".." || joined.rfind("../", 0) == 0;
}

void Inventory::noteUnreadable(const std::string& rel, const Error& err) {
  Entry e;
  e.Path = utf8::Sanitize(rel);
  e.Sealed = IsPermissionDirect(err) ? "this account is not allowed to read it, so nothing in it was checked"
                                     : "this file could not be read on this run";
  Entries.push_back(std::move(e));
}

void Inventory::addLink(const std::string& full, const std::string& rel) {
  Entry e;
  e.Path = utf8::Sanitize(rel);
  // readlink cuts a long target without an error. The spare byte makes a result above PATH_MAX
  // visible, and it is then reported as unreadable.
  std::string target(PATH_MAX + 1, '\0');
  ssize_t n = ::readlink(full.c_str(), target.data(), target.size());
  if (n < 0 || static_cast<size_t>(n) > PATH_MAX) {
    e.Link = "?";
    e.Sealed = "this link could not be read";
    Entries.push_back(std::move(e));
    return;
  }
  target.resize(static_cast<size_t>(n));
  // Hashed from the raw bytes, before sanitizing. The prefix keeps a link to "x" from sharing the
  // hash of a file that contains "x".
  e.SHA256 = Sha256Hex("symlink:" + target);
  e.Size = static_cast<int64_t>(target.size());
  e.Link = utf8::Sanitize(target);
  e.Text = true;
  Entries.push_back(std::move(e));
}

Result<Inventory> Walk(const std::string& step, const std::string& target, const Options& opts) {
  auto abs = absPath(target);
  if (!abs) return abs.error();
  struct stat st {};
  if (::stat(abs->c_str(), &st) != 0) return Error::Sys(errno, "stat", *abs);
  Deadline deadline = walkDeadline(opts.Budget);
  if (past(deadline)) return ErrRanOut();
  Inventory inv;
  inv.Step = step;
  inv.Root = *abs;
  if (S_ISDIR(st.st_mode)) {
    std::vector<FileJob> jobs;
    Lister lister{opts, deadline, inv, jobs};
    // An exclusion of "/./", which SkipStore gives when the records are kept in the target itself,
    // matches only here, and then nothing is listed.
    if (!excluded(".", true, opts.Exclude)) {
      if (Status s = lister.visitDir(*abs, ".", &st); !s) return s.error();
    }
    std::vector<Slot> slots(jobs.size());
    if (!scanFiles(jobs, opts, deadline, slots)) return ErrRanOut();
    size_t total = inv.Entries.size();
    for (const Slot& s : slots) total += s.entries.size();
    inv.Entries.reserve(total);
    // Job order, not finishing order, so thread timing does not affect the merge.
    for (Slot& s : slots) {
      for (Entry& e : s.entries) inv.Entries.push_back(std::move(e));
      inv.Cov.merge(s.cov);
    }
  } else {
    std::string base = baseName(*abs);
    // A target that is a link is followed: open the file it resolves to, and
    // require it to be the file that stat saw.
    char real[PATH_MAX];
    std::string open = ::realpath(abs->c_str(), real) ? std::string(real) : *abs;
    // Unlike a file inside a tree, a single target that fails ends the walk with its error.
    if (Status s = inv.addFile(open, base, opts, &st); !s) return s.error();
    if (opts.Unpack) {
      // An entry with Archive set shows that members were unpacked, so the file's own entry, the
      // one without Archive, is marked as their container.
      bool members = std::any_of(inv.Entries.begin(), inv.Entries.end(),
                                 [](const Entry& e) { return !e.Archive.empty(); });
      if (members) {
        std::string safeBase = utf8::Sanitize(base);
        for (Entry& e : inv.Entries) {
          if (e.Path == safeBase && e.Archive.empty()) e.Container = true;
        }
      }
    }
    if (past(deadline)) return ErrRanOut();
  }
  quietenFilesThatCannotRun(inv);
  inv.sort();
  return inv;
}

}  // namespace ravo::inv
