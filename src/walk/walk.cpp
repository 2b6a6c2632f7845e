#include "walk/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <memory>
#include <queue>
#include <mutex>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "analysis/analysis.h"
#include "containers/member.h"
#include "util/hash.h"
#include "util/parallel.h"
#include "util/paths.h"
#include "util/timeup.h"
#include "util/utf8.h"

namespace ravo::walk {

using namespace ravo::analysis;
using namespace ravo::containers;
using namespace ravo::inv;

const Error& ErrRanOut() {
  static const Error kErr = Error::Named("the walk ran out of time before reading everything; this run gives no verdict");
  return kErr;
}

namespace {

std::atomic<int> gMaxWorkers{0};

int64_t monoNow() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// filepath.Abs: joined with the working folder and cleaned, links kept. Not
// util's absPath: a working folder longer than PATH_MAX fails here.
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

// The file's own entry among what its analysis gave (its members follow it)
// says which file on disk it is. The file layer opened the file listed with
// this inode, so the listing's inode and birth time are the read file's; an
// answer taken from an earlier walk came with the earlier file's.
void identify(Inventory& priv, const std::string& rel, uint64_t ino, int64_t born) {
  for (Entry& e : priv.Entries) {
    if (!e.Archive.empty() || e.Path != rel || e.SHA256.empty() || !e.Link.empty()) continue;
    e.Ino = ino;
    e.Born = born;
    return;
  }
}

// The status of name in the folder dirfd, not following a link, and its
// birth time in nanoseconds (0 when the file system keeps none); 0 or the
// error number.
int statAt(int dirfd, const char* name, struct stat* st, int64_t* born) {
  *born = 0;
  struct statx sx {};
  if (::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    if (errno != ENOSYS) return errno;
    return ::fstatat(dirfd, name, st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
  }
  *st = {};
  st->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st->st_ino = static_cast<ino_t>(sx.stx_ino);
  st->st_mode = sx.stx_mode;
  st->st_nlink = sx.stx_nlink;
  st->st_uid = sx.stx_uid;
  st->st_gid = sx.stx_gid;
  st->st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
  st->st_size = static_cast<off_t>(sx.stx_size);
  st->st_blksize = static_cast<blksize_t>(sx.stx_blksize);
  st->st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
  st->st_atim = {sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec};
  st->st_mtim = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
  st->st_ctim = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
  if (sx.stx_mask & STATX_BTIME)
    *born = static_cast<int64_t>(sx.stx_btime.tv_sec) * 1000000000 + sx.stx_btime.tv_nsec;
  return 0;
}

// Orders (size, index) pairs so that a priority queue gives the largest
// size first, and of equal sizes the lower index.
struct LargerFirst {
  bool operator()(const std::pair<int64_t, size_t>& a, const std::pair<int64_t, size_t>& b) const {
    return a.first != b.first ? a.first < b.first : a.second > b.second;
  }
};

// A large tree has a million jobs listed at once, so a job keeps of what the
// listing saw only what is read later: the device and inode the file must
// still have when it is opened, its birth time for its entry, and the size
// the hand-out orders by.
struct FileJob {
  std::string full;  // the relative path is its tail, from the walk's relAt
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t size = 0;
  int64_t born = 0;  // nanoseconds; 0 when the file system keeps none
  // What the per-file analysis gave, filled by the worker that took the job.
  std::vector<Entry> entries;
  std::unique_ptr<Coverage> cov;
  size_t worker = 0;  // who ran it: its results are on that worker's heap
  bool claimed = false;  // under the crew's mutex
  bool done = false;     // under the crew's mutex
};

// Entries per range when they are moved in parallel.
constexpr size_t kMoveRange = 4096;

// Gives the entries room for cap (more than they hold), in a new array whose
// pages are made resident up front, on all cores, and in huge pages where
// the system allows: a vector's own growth would fault in hundreds of
// megabytes a page at a time and move every entry on one thread.
void growEntries(std::vector<Entry>& es, size_t cap) {
  std::vector<Entry> grown;
  grown.reserve(cap);
  Prefault(grown.data(), cap * sizeof(Entry));
  grown.resize(es.size());
  ForRanges(es.size(), kMoveRange, [&](size_t, size_t b, size_t e) {
    std::move(es.begin() + static_cast<std::ptrdiff_t>(b), es.begin() + static_cast<std::ptrdiff_t>(e),
              grown.begin() + static_cast<std::ptrdiff_t>(b));
  });
  es.swap(grown);
}

// What a merged job held, handed back to the thread that made it: a thread
// freeing memory of another thread's heap contends with it for that heap.
// The results go back to the job's worker, the path to the lister's thread
// (worker 0).
struct Spent {
  std::vector<Entry> entries;  // moved from, only the buffer is left
  std::unique_ptr<Coverage> cov;
  std::string full;
};

// The regular files of a folder walk, analysed by a pool of workers while the
// folder is still being listed. The lister publishes jobs in listing order;
// each worker claims the next few jobs, or first a queued member analysis of
// a container another worker is reading. The jobs keep their results,
// appended to the inventory in listing order, after the lister's own
// entries, so timing never shows: once listing ended, a worker that finds the
// jobs at the front done appends them while the others go on; the rest after
// the end.
//
// One mutex (the crew's) guards the hand-out. A worker takes it once per
// claim: to mark what it ran done, append what is ready and claim more. A
// sleeping worker is woken only for work it can take, one at a time: whoever
// claims jobs and leaves some behind wakes the next.
class Scan {
 public:
  Scan(Inventory& inv, const Options& opts, const Deadline& deadline, int maxWorkers, size_t relAt)
      : inv_(inv), opts_(opts), deadline_(deadline), maxWorkers_(maxWorkers), relAt_(relAt),
        expected_(expectedRoom(opts.ExpectEntries)), spent_(static_cast<size_t>(maxWorkers)) {}
  Scan(const Scan&) = delete;
  Scan& operator=(const Scan&) = delete;
  ~Scan() { join(); }

  // Hands the lister's jobs to the workers, starting one more worker per job
  // up to the cap (the lister itself becomes the last one).
  void publish(std::vector<FileJob>& batch) {
    if (batch.empty()) return;
    size_t listed = 0;
    bool wake = false;
    {
      std::lock_guard lock(crew_.mu);
      for (auto& j : batch) {
        if (j.size >= kLargeFirst) large_.push({j.size, jobCount()});
        jobs_.push_back(std::move(j));
      }
      listed = jobCount();
      listedCount_.store(static_cast<int64_t>(listed), std::memory_order_relaxed);
      wake = crew_.idle > 0;
    }
    // Woken after the lock is released, so that the worker does not wake
    // only to wait for it.
    if (wake) crew_.cv.notify_one();
    batch.clear();
    while (threads_.size() + 1 < static_cast<size_t>(maxWorkers_) && threads_.size() < listed) {
      threads_.emplace_back([this, w = threads_.size() + 1] { work(w); });
    }
  }

  // The listing ended, whole or not.
  void listed() {
    std::lock_guard lock(crew_.mu);
    listed_ = true;
    listingEnded_.store(true, std::memory_order_relaxed);
    crew_.cv.notify_all();
  }

  // Stops the workers after the files each has claimed (the lister ran out
  // of time, so each of those files stops at once on the spent budget).
  void stop() {
    std::lock_guard lock(crew_.mu);
    stop_ = true;
    crew_.cv.notify_all();
  }

  // True once a worker found the budget spent.
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

  // Runs as worker w (0 is the lister's thread) until nothing is left to do.
  void work(size_t w) {
    Crew::SetCurrent(&crew_);
    const DeadlineScope limit(deadline_);
    FileJob* claimed[kBesideFiles];
    std::vector<Spent> spent;  // freed by this worker, without the lock
    std::unique_lock lock(crew_.mu);
    for (;;) {
      if (stop_) break;
      if (!spent_[w].empty()) {
        // What was handed back goes now, whatever this worker does next.
        spent.swap(spent_[w]);
        lock.unlock();
        spent.clear();
        lock.lock();
        continue;
      }
      // Members first: they hold memory, and a container with members waiting
      // is what keeps a walk's last worker busy after the others are done.
      if (crew_.hasTasks()) {
        // The wake this worker may have had was for jobs: pass it on.
        if (next_ < jobCount() && crew_.idle > 0) crew_.cv.notify_one();
        crew_.runOne(lock);
        continue;
      }
      if (next_ < jobCount()) {
        const size_t n = claim(claimed, w);
        const bool wake = next_ < jobCount() && crew_.idle > 0;
        ++busy_;
        lock.unlock();
        if (wake) crew_.cv.notify_one();
        const bool ok = runClaimed(claimed, n);
        lock.lock();
        --busy_;
        for (size_t i = 0; i < n; ++i) claimed[i]->done = true;
        if (!ok) {
          stop_ = true;
          stopped_.store(true, std::memory_order_relaxed);
          crew_.cv.notify_all();
          continue;
        }
        if (listed_ && !merging_) mergeDone(lock);
        if (listed_ && busy_ == 0 && next_ == jobCount()) crew_.cv.notify_all();  // the idle ones can leave
        continue;
      }
      // No job left and nobody reading a container: nothing more can come.
      if (listed_ && busy_ == 0) break;
      ++crew_.idle;
      crew_.cv.wait(lock);
      --crew_.idle;
    }
    spent.swap(spent_[w]);
    lock.unlock();
    Crew::SetCurrent(nullptr);
  }

  void join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  // Appends the results of the jobs not merged yet (after join), on all
  // cores: the walk's last files often leave a large share of a tree's
  // entries to merge, and the entries array to grow once more, and one thread
  // moving them all is a visible pause after the walk. Each entry lands where
  // the serial merge would put it.
  void mergeRest() {
    const size_t from0 = merged_, end = jobCount();
    std::vector<Entry>& es = inv_.Entries;
    const size_t before = es.size();
    // Where each job's first entry goes; the coverage merges in job order.
    std::vector<size_t> at(end - from0 + 1);
    size_t total = before;
    for (size_t i = from0; i < end; ++i) {
      at[i - from0] = total;
      total += job(i).entries.size();
      if (job(i).cov) inv_.Cov.merge(*job(i).cov);
    }
    at[end - from0] = total;
    if (total > es.capacity()) growEntries(es, total);
    es.resize(total);
    // Ranges of the entries to place, each starting inside the job that
    // holds its first entry.
    ForRanges(total - before, kMoveRange, [&](size_t, size_t b, size_t e) {
      size_t to = before + b;
      const size_t stop = before + e;
      size_t k = static_cast<size_t>(std::upper_bound(at.begin(), at.end() - 1, to) - at.begin()) - 1;
      for (; to < stop; ++k) {
        std::vector<Entry>& from = job(from0 + k).entries;
        const size_t first = to - at[k];
        const size_t last = std::min(from.size(), stop - at[k]);
        std::move(from.begin() + static_cast<std::ptrdiff_t>(first), from.begin() + static_cast<std::ptrdiff_t>(last),
                  es.begin() + static_cast<std::ptrdiff_t>(to));
        to = at[k] + last;
      }
    });
    // What the jobs held goes once every range is done with it.
    ForRanges(end - from0, kFreeRange, [&](size_t, size_t b, size_t e) {
      for (size_t i = from0 + b; i < from0 + e; ++i) {
        FileJob& j = job(i);
        j.entries = {};
        j.cov.reset();
        j.full = {};
      }
    });
    mergedEntries_ += total - before;
    merged_ = end;
  }

 private:
  // Jobs one claim takes at most, and the listed bytes past which it takes
  // no more (a file larger than that is claimed alone). Claiming a few small
  // files at once spares a lock round per file; the cap by bytes and by the
  // workers' share of what is left keeps the end of a walk balanced.
  static constexpr size_t kClaimFiles = 16;
  static constexpr int64_t kClaimBytes = int64_t{512} << 10;
  // A claim that begins with a file held whole but too large to pair takes
  // small files listed soon after it, wherever they stand among the next
  // kBesideLook jobs, up to as many bytes as it has and kBesideFiles files,
  // so that its digest is made beside theirs instead of alone (small files
  // next to a large one in the listing are too few to fill the other lane).
  static constexpr size_t kBesideFiles = 64;
  static constexpr size_t kBesideLook = 1024;
  // Files at least this large are claimed before the others, the largest
  // first: one found near the end of the listing would otherwise be read by
  // one worker while the others have nothing left to do. Which worker reads
  // a file, and when, never shows in the inventory.
  static constexpr int64_t kLargeFirst = int64_t{16} << 20;

  // Jobs listed so far, and job i of them (not one dropped yet).
  size_t jobCount() const { return dropped_ + jobs_.size(); }
  FileJob& job(size_t i) { return jobs_[i - dropped_]; }

  // With the lock held: lets go of the merged jobs at the front. Their
  // results and paths were handed on when they merged.
  void dropMerged() {
    while (dropped_ < merged_) {
      jobs_.pop_front();
      ++dropped_;
    }
  }

  // With the lock held and a job unclaimed: claims the next jobs into out
  // for worker w and returns how many; next_ is then at the first job not
  // claimed.
  size_t claim(FileJob** out, size_t w) {
    auto take = [&](FileJob& j) {
      j.worker = w;
      j.claimed = true;
    };
    while (!large_.empty()) {
      const size_t at = large_.top().second;
      large_.pop();
      // A job no longer held was merged, so claimed long ago.
      if (at < dropped_) continue;
      FileJob& j = job(at);
      if (j.claimed) continue;
      take(j);
      out[0] = &j;
      skipClaimed();
      return 1;
    }
    if (const int64_t first = job(next_).size; first > kPairedHashLimit && first <= kWholeFileLimit) {
      FileJob& held = job(next_);
      take(held);
      out[0] = &held;
      size_t n = 1;
      int64_t beside = 0;
      const size_t end = std::min(jobCount(), next_ + kBesideLook);
      for (size_t i = next_ + 1; i < end && n < kBesideFiles && beside < first; ++i) {
        FileJob& j = job(i);
        const int64_t size = std::max<int64_t>(j.size, 0);
        if (j.claimed || size > kPairedHashLimit || beside + size > first) continue;
        beside += size;
        take(j);
        out[n++] = &j;
      }
      skipClaimed();
      return n;
    }
    const size_t left = jobCount() - next_;
    const size_t share = std::clamp<size_t>(left / static_cast<size_t>(maxWorkers_), 1, kClaimFiles);
    size_t n = 0;
    int64_t bytes = 0;
    while (n < share && next_ < jobCount()) {
      FileJob& j = job(next_);
      const int64_t size = std::max<int64_t>(j.size, 0);
      if (n > 0 && bytes + size > kClaimBytes) break;
      bytes += size;
      take(j);
      out[n++] = &j;
      ++next_;
      skipClaimed();
    }
    return n;
  }

  void skipClaimed() {
    while (next_ < jobCount() && job(next_).claimed) ++next_;
  }

  // With the lock held, once listing ended: appends the done jobs at the front
  // to the inventory, with the lock released (one worker at a time).
  void mergeDone(std::unique_lock<std::mutex>& lock) {
    size_t end = merged_;
    while (end < jobCount() && job(end).done) ++end;
    // A few at a time would cost more in hand-overs than it saves.
    if (end - merged_ < kMergeEvery) return;
    merging_ = true;
    std::vector<std::pair<size_t, Spent>> back;
    // In pieces, so that what waits to be handed back stays small when
    // listing ends with thousands of jobs done.
    while (merged_ < end) {
      const size_t from = merged_;
      const size_t to = std::min(end, from + kMergeMost);
      lock.unlock();
      back.clear();
      mergeRange(from, to, &back);
      lock.lock();
      for (auto& [w, left] : back) spent_[w].push_back(std::move(left));
      merged_ = to;
      dropMerged();
    }
    merging_ = false;
  }

  // Appends the results of jobs [from, end) to the inventory. What the jobs
  // held goes back now, not at the end of the walk: into back when given,
  // else freed here.
  void mergeRange(size_t from, size_t end, std::vector<std::pair<size_t, Spent>>* back = nullptr) {
    for (size_t i = from; i < end; ++i) {
      FileJob& j = job(i);
      roomFor(i, j.entries.size());
      for (Entry& e : j.entries) inv_.Entries.push_back(std::move(e));
      mergedEntries_ += j.entries.size();
      if (j.cov) inv_.Cov.merge(*j.cov);
      Spent left{std::move(j.entries), std::move(j.cov), {}};
      Spent path{{}, {}, std::move(j.full)};
      j.entries = {};
      j.cov.reset();
      j.full = {};
      if (back) {
        back->emplace_back(j.worker, std::move(left));
        back->emplace_back(0, std::move(path));
      }
    }
  }

  // Before job i's n entries are appended: when they do not fit, grows the
  // inventory's entries to what the jobs left will need at the rate the
  // merged ones gave, a little over. An entry is some 500 bytes and the
  // vector's own doubling would leave up to half of a large tree's array
  // unused, and hold three times the entries while it moves them; the growth
  // stays between an eighth and the doubling, so a poor guess costs no more
  // than the vector's own rule. Merging starts once listing ended, so the
  // job count is final here.
  void roomFor(size_t i, size_t n) {
    std::vector<Entry>& es = inv_.Entries;
    const size_t need = es.size() + n;
    if (need <= es.capacity()) return;
    const size_t perJobs = mergedEntries_ + n;  // over the jobs [0, i]
    const size_t left = jobCount() - i - 1;
    const size_t guess = need + left * perJobs / (i + 1) + left * perJobs / (i + 1) / 16 + 64;
    const size_t cap = es.capacity();
    growEntries(es, std::max({need, std::clamp(guess, cap + cap / 8, std::max<size_t>(2 * cap, 64)), expected_}));
  }

  // The room the last walk's count asks for: a little over it, so a tree
  // that gained a few files does not grow once more; none for a count past
  // a sixteenth of the machine's memory (a hint that large is not believed).
  static size_t expectedRoom(size_t hint) {
    if (hint == 0) return 0;
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return 0;
    const size_t most = static_cast<size_t>(pages) / 16 * static_cast<size_t>(page) / sizeof(Entry);
    return hint > most ? 0 : hint + hint / 128 + 64;
  }

  static constexpr size_t kMergeEvery = 256;
  // Jobs per range when what they held is freed in parallel.
  static constexpr size_t kFreeRange = 64;
  static constexpr size_t kMergeMost = 2048;

  // Runs the n jobs claimed; false when the budget stopped them. Small files
  // go two at a time, read and then hashed side by side, each beside the
  // one nearest its size so that the two digests share most of their
  // blocks. Which job runs when never shows in the inventory.
  bool runClaimed(FileJob** claimed, size_t n) {
    FileJob* small[kBesideFiles];
    size_t pairable = 0;
    FileJob* held = nullptr;  // the first held whole but too large to pair
    for (size_t i = 0; i < n; ++i) {
      if (claimed[i]->size <= kPairedHashLimit) {
        small[pairable++] = claimed[i];
      } else if (!held && claimed[i]->size <= kWholeFileLimit) {
        held = claimed[i];
      } else if (!run(*claimed[i])) {
        return false;
      }
    }
    if (held && pairable > 0) return runBeside(*held, small, pairable);
    if (held && !run(*held)) return false;
    std::sort(small, small + pairable, [](const FileJob* a, const FileJob* b) { return a->size < b->size; });
    size_t k = 0;
    for (; k + 1 < pairable; k += 2)
      if (!runPair(*small[k], *small[k + 1])) return false;
    return k == pairable || run(*small[k]);
  }

  // The file layer checks the listed device and inode, nothing else.
  static struct stat listedOf(const FileJob& job) {
    struct stat listed {};
    listed.st_dev = job.dev;
    listed.st_ino = job.ino;
    listed.st_size = static_cast<off_t>(job.size);
    return listed;
  }

  // Analyses one file into its job; false when the budget stopped it.
  bool run(FileJob& job) {
    if (past(deadline_)) return false;
    const std::string rel = job.full.substr(relAt_);
    Inventory priv;
    const struct stat listed = listedOf(job);
    if (Status s = addFile(priv, job.full, rel, opts_, &listed); !s) noteUnreadable(priv, rel, s.error());
    if (past(deadline_)) return false;
    keep(job, priv, rel);
    return true;
  }

  // run for two jobs, whose files are read before either is hashed.
  bool runPair(FileJob& a, FileJob& b) {
    if (past(deadline_)) return false;
    const std::string relA = a.full.substr(relAt_), relB = b.full.substr(relAt_);
    Inventory privA, privB;
    const struct stat listedA = listedOf(a), listedB = listedOf(b);
    FileToAdd fa{privA, a.full, relA, &listedA, Ok()}, fb{privB, b.full, relB, &listedB, Ok()};
    addFilePair(fa, fb, opts_);
    if (!fa.status) noteUnreadable(privA, relA, fa.status.error());
    if (!fb.status) noteUnreadable(privB, relB, fb.status.error());
    if (past(deadline_)) return false;
    keep(a, privA, relA);
    keep(b, privB, relB);
    return true;
  }

  // run for a job held whole and n small ones, whose digests are made beside
  // the held one's.
  bool runBeside(FileJob& held, FileJob** small, size_t n) {
    if (past(deadline_)) return false;
    // By size, for the pairs they make if the held file is not hashed beside them.
    std::sort(small, small + n, [](const FileJob* a, const FileJob* b) { return a->size < b->size; });
    struct Priv {
      std::string rel;
      Inventory inv;
      struct stat listed;
    };
    std::vector<Priv> priv(n + 1);
    std::vector<FileToAdd> adds;
    adds.reserve(n + 1);
    for (size_t i = 0; i <= n; ++i) {
      const FileJob& j = i == 0 ? held : *small[i - 1];
      priv[i].rel = j.full.substr(relAt_);
      priv[i].listed = listedOf(j);
      adds.push_back(FileToAdd{priv[i].inv, j.full, priv[i].rel, &priv[i].listed, Ok()});
    }
    addFilesBeside(adds[0], std::span(adds).subspan(1), opts_);
    for (size_t i = 0; i <= n; ++i)
      if (!adds[i].status) noteUnreadable(priv[i].inv, priv[i].rel, adds[i].status.error());
    if (past(deadline_)) return false;
    for (size_t i = 0; i <= n; ++i) keep(i == 0 ? held : *small[i - 1], priv[i].inv, priv[i].rel);
    return true;
  }

  // What the analysis of job's file gave, into the job.
  void keep(FileJob& job, Inventory& priv, const std::string& rel) {
    identify(priv, rel, static_cast<uint64_t>(job.ino), job.born);
    job.entries = std::move(priv.Entries);
    job.cov = std::make_unique<Coverage>(std::move(priv.Cov));
    if (opts_.Progress) {
      const int64_t n = done_.fetch_add(1) + 1;
      // The total is what was listed so far; it is final once listing ends.
      opts_.Progress(Progress{n, listedCount_.load(std::memory_order_relaxed), rel,
                              listingEnded_.load(std::memory_order_relaxed)});
    }
  }

  Inventory& inv_;  // the lister's until listing ends, then the merger's
  const Options& opts_;
  const Deadline& deadline_;
  const int maxWorkers_;
  const size_t relAt_;  // where a job's relative path starts in its full path
  const size_t expected_;  // the room the entries get at their first growth, or 0
  Crew crew_;
  std::vector<std::thread> threads_;
  std::atomic<int64_t> done_{0};
  std::atomic<int64_t> listedCount_{0};
  std::atomic<bool> listingEnded_{false};  // for the progress line
  std::atomic<bool> stopped_{false};
  // Under crew_.mu:
  // A deque, so a job taken stays put while more come; the merged ones at the
  // front go, so a large tree's jobs are not all held to the end of the walk.
  std::deque<FileJob> jobs_;
  size_t dropped_ = 0;  // jobs gone from the front: job i is jobs_[i - dropped_]
  std::vector<std::vector<Spent>> spent_;  // per worker, to be freed by it
  size_t next_ = 0;       // the first job not claimed
  // The large jobs by size, largest on top (ties: the earlier listed first);
  // some may have been claimed in turn since.
  std::priority_queue<std::pair<int64_t, size_t>, std::vector<std::pair<int64_t, size_t>>, LargerFirst> large_;
  size_t merged_ = 0;     // jobs before this are in the inventory
  size_t mergedEntries_ = 0;  // the entries those jobs gave (with the merger)
  bool merging_ = false;  // a worker is appending jobs
  int busy_ = 0;  // workers on a claim of files
  bool listed_ = false;
  bool stop_ = false;
};

// Which folder a stamp is and whose, from the status its clocks came from.
void keepIdentity(DirStamp& d, const struct stat& st) {
  d.Ino = st.st_ino;
  d.Uid = st.st_uid;
  d.Gid = st.st_gid;
}

// The birth time of the folder open at fd, in nanoseconds, when the file
// system keeps one and fd is still the folder stamped as ino; else 0.
int64_t bornOf(int fd, ino_t ino) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &sx) != 0) return 0;
  if (!(sx.stx_mask & STATX_INO) || !(sx.stx_mask & STATX_BTIME) || sx.stx_ino != ino) return 0;
  return static_cast<int64_t>(sx.stx_btime.tv_sec) * 1000000000 + sx.stx_btime.tv_nsec;
}

// What the walk makes of a folder of a version-control system, whose files
// are its own bookkeeping except the few it runs (hooks) or reads settings
// from. git runs these from every git folder the walk meets: a work tree's
// ".git" at any depth (a nested clone), and a submodule's git folder under
// "modules" of its superproject's (named by the submodule's name, which may
// hold slashes, so one folder under "modules" may be part of a name).
enum class Place : uint8_t {
  Plain,       // everything in it is listed
  GitDir,      // a git folder: "config", "config.worktree"; "hooks", "info" and "modules" entered
  GitHooks,    // every file but a sample
  GitInfo,     // "attributes" only
  GitModules,  // folders only, each a module's git folder or part of a name
  GitModule,   // a folder under "modules", taken by its path alone as both
  HgDir,       // a Mercurial folder, at any depth (a nested clone): "hgrc" only
  Left,        // a folder not entered, or a file not listed
  Kept,        // a file listed
};

// The place of name in a folder at place in: for a folder, how it is
// entered; for a file, Kept or Left.
Place childPlace(Place in, std::string_view name, bool isDir) {
  switch (in) {
    case Place::Plain:
      if (name == ".git") return isDir ? Place::GitDir : Place::Left;
      if (name == ".hg") return isDir ? Place::HgDir : Place::Left;
      if (name == ".svn") return Place::Left;
      return isDir ? Place::Plain : Place::Kept;
    case Place::GitDir:
    case Place::GitModule:
      if (isDir) {
        if (name == "hooks") return Place::GitHooks;
        if (name == "info") return Place::GitInfo;
        if (name == "modules") return Place::GitModules;
        return in == Place::GitModule ? Place::GitModule : Place::Left;
      }
      // "config.worktree" is read too once extensions.worktreeConfig is set.
      return name == "config" || name == "config.worktree" ? Place::Kept : Place::Left;
    case Place::GitHooks:
      return !isDir && !name.ends_with(".sample") ? Place::Kept : Place::Left;
    case Place::GitInfo:
      return !isDir && name == "attributes" ? Place::Kept : Place::Left;
    case Place::GitModules:
      return isDir ? Place::GitModule : Place::Left;
    case Place::HgDir:
      return !isDir && name == "hgrc" ? Place::Kept : Place::Left;
    case Place::Left:
    case Place::Kept:
      break;
  }
  return Place::Left;
}

// Whether one of the caller's fragments leaves rel out.
bool excludedByCaller(const std::string& rel, bool isDir, const std::vector<std::string>& exclude) {
  if (exclude.empty()) return false;
  const std::string search = "/" + rel + (isDir ? "//" : "/");
  for (const auto& f : exclude) {
    if (search.find(f) != std::string::npos) return true;
  }
  return false;
}

// The place of the folder rel by its path alone.
Place placeOf(std::string_view rel) {
  Place p = Place::Plain;
  if (rel == ".") return p;
  for (size_t i = 0; p != Place::Left;) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    p = childPlace(p, rel.substr(i, j - i), true);
    if (j == rel.size()) break;
    i = j + 1;
  }
  return p;
}

// Jobs the lister gathers before publishing them, so a folder of thousands
// of files starts the workers early without taking the lock per file.
constexpr size_t kPublishEvery = 32;

struct Lister {
  const Options& opts;
  const Deadline& deadline;
  Inventory& inv;
  Scan& scan;
  std::vector<FileJob> batch;
  size_t listed = 0;

  // Returns an error only for the ran-out budget.
  Status visitDir(const std::string& full, const std::string& rel, const struct stat* st,
                  Place place = Place::Plain) {
    if (st) {
      inv.Dirs.push_back(DirStamp{rel,
                                  static_cast<int64_t>(st->st_mtim.tv_sec) * 1000000000 + st->st_mtim.tv_nsec,
                                  static_cast<int64_t>(st->st_ctim.tv_sec) * 1000000000 + st->st_ctim.tv_nsec,
                                  static_cast<uint32_t>(st->st_mode & 0777)});
      keepIdentity(inv.Dirs.back(), *st);
    }
    int fd = ::open(full.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (rel == "." ? 0 : O_NOFOLLOW));
    if (fd < 0) {
      noteUnreadable(inv, rel, Error::Sys(errno, "open", full));
      return Ok();
    }
    if (st) inv.Dirs.back().Born = bornOf(fd, st->st_ino);
    DIR* d = ::fdopendir(fd);
    if (!d) {
      int e = errno;
      ::close(fd);
      noteUnreadable(inv, rel, Error::Sys(e, "open", full));
      return Ok();
    }
    std::vector<std::string> names;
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
    std::sort(names.begin(), names.end());
    struct Child {
      std::string name;
      struct stat st;
      int err;
      int64_t born;
    };
    std::vector<Child> children;
    children.reserve(names.size());
    for (auto& n : names) {
      Child c{std::move(n), {}, 0, 0};
      c.err = statAt(dirfd(d), c.name.c_str(), &c.st, &c.born);
      children.push_back(std::move(c));
    }
    ::closedir(d);
    if (failed) {
      // A folder whose listing broke off: noted, its contents left out.
      noteUnreadable(inv, rel, Error::Sys(readErr, "readdirent", full));
      return Ok();
    }
    if (place == Place::GitModule) {
      // A folder under "modules" that holds HEAD is a module's git folder,
      // as git tells one: only what git runs from it is looked at, not its
      // bookkeeping. Any other is part of a module's name with slashes.
      auto head = std::lower_bound(children.begin(), children.end(), std::string_view("HEAD"),
                                   [](const Child& c, std::string_view n) { return c.name < n; });
      const bool gitDir =
          head != children.end() && head->name == "HEAD" && head->err == 0 && !S_ISDIR(head->st.st_mode);
      place = gitDir ? Place::GitDir : Place::GitModules;
    }
    for (Child& c : children) {
      std::string cfull = full == "/" ? "/" + c.name : full + "/" + c.name;
      std::string crel = rel == "." ? c.name : rel + "/" + c.name;
      if (c.err != 0) {
        // What it is is not known: noted unless left out as either.
        if (childPlace(place, c.name, true) != Place::Left || childPlace(place, c.name, false) != Place::Left)
          noteUnreadable(inv, crel, Error::Sys(c.err, "lstat", cfull));
        continue;
      }
      const bool isDir = S_ISDIR(c.st.st_mode);
      const Place cplace = childPlace(place, c.name, isDir);
      if (cplace == Place::Left) continue;
      if (excludedByCaller(crel, isDir, opts.Exclude)) continue;
      if (isDir) {
        if (Status s = visitDir(cfull, crel, &c.st, cplace); !s) return s;
      } else if (S_ISLNK(c.st.st_mode)) {
        addLink(inv, cfull, crel, static_cast<uint64_t>(c.st.st_ino), c.born);
      } else if (S_ISREG(c.st.st_mode)) {
        if (listed % 1024 == 0 && (past(deadline) || scan.stopped())) return ErrRanOut();
        ++listed;
        batch.push_back(FileJob{std::move(cfull), c.st.st_dev, c.st.st_ino, c.st.st_size, c.born, {}, {}});
        if (batch.size() >= kPublishEvery) scan.publish(batch);
      }
      // Devices, pipes and sockets give no entry.
    }
    // The end of a folder: what it gave goes out, however few, so a slow
    // listing never holds back files already found.
    scan.publish(batch);
    return Ok();
  }
};

int workerCap() {
  int w = Processors();
  if (int cap = gMaxWorkers.load(); cap > 0) w = std::min(w, cap);
  return std::max(w, 1);
}

}  // namespace

namespace testing {
void SetMaxWorkers(int n) { gMaxWorkers = n; }
}  // namespace testing

Deadline walkDeadline(int64_t budgetNanos) {
  if (budgetNanos <= 0) return std::nullopt;
  return monoNow() + budgetNanos;
}

bool past(const Deadline& d) { return d.has_value() && monoNow() >= *d; }

bool excluded(const std::string& rel, bool isDir, const std::vector<std::string>& exclude) {
  if (excludedByCaller(rel, isDir, exclude)) return true;
  if (rel == ".") return false;
  const size_t slash = rel.rfind('/');
  const Place in = slash == std::string::npos ? Place::Plain : placeOf(std::string_view(rel).substr(0, slash));
  const std::string_view name =
      slash == std::string::npos ? std::string_view(rel) : std::string_view(rel).substr(slash + 1);
  return in == Place::Left || childPlace(in, name, isDir) == Place::Left;
}

bool EnteredForKeptFiles(const std::string& rel) {
  // Entered, while a file of any other name in it is left out.
  return rel != "." && !excluded(rel, true, {}) && excluded(rel + "/\x01", false, {});
}

bool HooksFolder(const std::string& rel) {
  // Entered for every file in it but the samples.
  return !excluded(rel, true, {}) && !excluded(rel + "/\x01", false, {}) &&
         excluded(rel + "/\x01.sample", false, {});
}

std::vector<std::string> SkipStore(const std::string& target, const std::string& recordDir) {
  auto t = absPath(target);
  auto r = absPath(recordDir);
  if (!t || !r) return {};
  std::string rel = relPath(*t, *r);
  if (rel == ".." || rel.rfind("../", 0) == 0) return {};
  return {"/" + rel + "/"};
}

bool LinkEscapes(const std::string& relPath, const std::string& target) {
  if (target.empty()) return false;
  if (target[0] == '/') return true;
  if (target.size() >= 2 && target[1] == ':') return true;
  const std::string joined = joinClean(dirName(relPath), target);
  return joined == ".." || joined.rfind("../", 0) == 0;
}

void noteUnreadable(Inventory& inv, const std::string& rel, const Error& err) {
  Entry e;
  e.Path = rel;
  e.Sealed = IsPermissionDirect(err) ? "this account is not allowed to read it, so nothing in it was checked"
                                     : "this file could not be read on this run";
  inv.Entries.push_back(std::move(e));
}

void addLink(Inventory& inv, const std::string& full, const std::string& rel, uint64_t ino, int64_t born) {
  Entry e;
  e.Path = rel;
  std::string target(PATH_MAX + 1, '\0');
  ssize_t n = ::readlink(full.c_str(), target.data(), target.size());
  if (n < 0 || static_cast<size_t>(n) > PATH_MAX) {
    e.Link = "?";
    e.Sealed = "this link could not be read";
    inv.Entries.push_back(std::move(e));
    return;
  }
  target.resize(static_cast<size_t>(n));
  // Not stated again after the reading: a link replaced in between was
  // replaced all the same, which is all its identity is asked about.
  e.Ino = ino;
  e.Born = born;
  e.SHA256 = Sha256Hex("symlink:" + target);
  e.Size = static_cast<int64_t>(target.size());
  e.Link = utf8::Sanitize(target);
  e.Text = true;
  inv.Entries.push_back(std::move(e));
}

void KnownAnswers::publish(const Inventory* earlier) {
  static const std::vector<Entry> none;
  for (const Entry& e : earlier ? earlier->Entries : none) {
    // Files on disk only: members, links and unread paths carry no answer
    // of the kind a file's analysis gives. A path held twice answers nothing.
    if (!e.Archive.empty() || !e.Link.empty() || e.SHA256.empty()) continue;
    // A record written before paths kept their own bytes holds a name that
    // was not valid UTF-8 with U+FFFD in its place, and another file could be
    // named that way: such a path answers nothing.
    if (e.Path.find("\xEF\xBF\xBD") != std::string::npos) continue;
    auto [it, added] = byPath_.emplace(e.Path, &e);
    if (!added) it->second = nullptr;
  }
  ready_.store(true, std::memory_order_release);
  ready_.notify_all();
}

const Entry* KnownAnswers::find(std::string_view rel) const {
  ready_.wait(false, std::memory_order_acquire);
  auto it = byPath_.find(rel);
  return it == byPath_.end() ? nullptr : it->second;
}

Result<Inventory> Walk(const std::string& step, const std::string& target, const Options& opts) {
  auto abs = absPath(target);
  if (!abs) return abs.error();
  struct stat st {};
  if (::stat(abs->c_str(), &st) != 0) return Error::Sys(errno, "stat", *abs);
  Deadline deadline = walkDeadline(opts.Budget);
  if (past(deadline)) return ErrRanOut();
  // The passes inside one file stop on it too.
  const DeadlineScope limit(deadline);
  Inventory inv;
  inv.Step = step;
  inv.Root = *abs;
  if (S_ISDIR(st.st_mode)) {
    // A file's relative path is its full path after the root and a slash.
    Scan scan(inv, opts, deadline, workerCap(), *abs == "/" ? 1 : abs->size() + 1);
    Lister lister{opts, deadline, inv, scan, {}, 0};
    Status listing = excluded(".", true, opts.Exclude) ? Ok() : lister.visitDir(*abs, ".", &st);
    scan.listed();
    if (!listing) {
      scan.stop();
      scan.join();
      return listing.error();
    }
    // The lister is done: it becomes a worker too.
    scan.work(0);
    scan.join();
    if (scan.stopped()) return ErrRanOut();
    scan.mergeRest();
  } else {
    std::string base(baseName(*abs, "/"));
    // A target that is a link is followed: open the file it resolves to, and
    // require it to be the file that stat saw.
    char real[PATH_MAX];
    std::string open = ::realpath(abs->c_str(), real) ? std::string(real) : *abs;
    if (Status s = addFile(inv, open, base, opts, &st); !s) return s.error();
    struct stat now {};
    int64_t born = 0;
    if (statAt(AT_FDCWD, open.c_str(), &now, &born) != 0 || now.st_ino != st.st_ino) born = 0;
    identify(inv, base, static_cast<uint64_t>(st.st_ino), born);
    if (opts.Unpack) {
      bool members = std::any_of(inv.Entries.begin(), inv.Entries.end(),
                                 [](const Entry& e) { return !e.Archive.empty(); });
      if (members) {
        for (Entry& e : inv.Entries) {
          if (e.Path == base && e.Archive.empty()) e.Container = true;
        }
      }
    }
    if (past(deadline)) return ErrRanOut();
  }
  quietenFilesThatCannotRun(inv);
  inv.sort();
  return inv;
}

}  // namespace ravo::walk
