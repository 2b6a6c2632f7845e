// The walk: one target, a folder or a single file, into an Inventory. A folder
// is listed on the calling thread (folder stamps, links, unreadable paths, the
// regular files to read) while a pool of workers already runs the per-file
// analysis of the files listed so far; the lister joins the pool once it is
// done. Idle workers also take tasks of the containers other workers are
// reading (member analyses, ranges of a zip's members). Results are appended
// in listing order after the lister's own entries, so the inventory never
// depends on timing or on the number of workers. A spent time budget fails
// the whole walk.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "inv/glob.h"
#include "inv/inventory.h"
#include "util/result.h"

namespace ravo::walk {

// One progress report after each finished file of a walk.
struct Progress {
  int64_t Done = 0;     // files finished so far in this walk
  int64_t Total = 0;    // regular files listed so far
  std::string Path;     // the relative path just finished
  bool Listed = true;   // the listing has ended, so Total is final
};

using ProgressFunc = std::function<void(const Progress&)>;

class KnownAnswers;  // below

struct Options {
  std::vector<std::string> Exclude;  // path fragments to leave out
  bool Unpack = false;               // open containers and record their members
  int64_t Budget = 0;                // time limit in nanoseconds; 0 or less: none
  ProgressFunc Progress;             // called from the workers, concurrently
  // Answers this program gave earlier for the same target (walk.h), or none.
  const KnownAnswers* Known = nullptr;
  // How many entries the last walk of this target gave, or 0: a folder walk
  // makes room for about that many at once instead of growing its entries as
  // they come (each growth holds the old and the new list). Only a hint: a
  // walk that gives more grows as before, and a count past what the machine's
  // memory could hold is not trusted.
  size_t ExpectEntries = 0;
};

// Per-file analysis of one regular file on disk (per_file.cpp): appends its
// entry to inv and, when opts.Unpack, its members.
Status addFile(inv::Inventory& inv, const std::string& full, const std::string& rel, const Options& opts,
               const struct stat* listed = nullptr);

// An entry for a path that could not be read (see the walk).
void noteUnreadable(inv::Inventory& inv, const std::string& rel, const Error& err);

// An entry for a symbolic link: its target, never followed. ino and born
// are the link's own inode number and birth time as the listing saw them (0
// when not known): a link replaced by another of the same target, as a
// package manager or "ln -sfn" and "mv -T" do, is told from the one kept.
void addLink(inv::Inventory& inv, const std::string& full, const std::string& rel, uint64_t ino = 0,
             int64_t born = 0);

// One of two files for addFilePair, and what its addFile would have returned.
struct FileToAdd {
  inv::Inventory& inv;
  const std::string& full;
  const std::string& rel;
  const struct stat* listed;
  Status status;
};

// addFile for a, then for b, each into its own inventory, with the same
// answers; both files are read before either is hashed, so that two small
// files' digests are made side by side.
void addFilePair(FileToAdd& a, FileToAdd& b, const Options& opts);

// addFile for held (a file the analysis holds whole, larger than
// kPairedHashLimit), then for each of small (each at most kPairedHashLimit),
// each into its own inventory, with the same answers: the held file's
// digest is made beside the small files' digests, one after another, where
// it would otherwise be made alone. When the held file is not hashed whole
// (an ELF file) the small files go two at a time, as by addFilePair.
void addFilesBeside(FileToAdd& held, std::span<FileToAdd> small, const Options& opts);


// The entries of an earlier walk of the same target by this same program, by
// path, so that a file whose size, mode and bytes are unchanged takes its
// earlier answer instead of being analysed again: the analysis of a file
// reads only its path and its bytes. Its bytes are still read and hashed in
// full, and its containers opened as before. The answers may be published
// while a walk runs: a file that looks its answer up waits for them. The
// inventory published must outlive every walk that looks the answers up.
class KnownAnswers {
 public:
  // Once, from any thread; null when there are none after all.
  void publish(const inv::Inventory* earlier);
  // The earlier entry of a file on disk at rel, or null, once published.
  const inv::Entry* find(std::string_view rel) const;

 private:
  std::unordered_map<std::string_view, const inv::Entry*> byPath_;
  std::atomic<bool> ready_{false};
};

// "the walk ran out of time before reading everything; this run gives no verdict"
const Error& ErrRanOut();

Result<inv::Inventory> Walk(const std::string& step, const std::string& target, const Options& opts);

// The exclude list that keeps a record folder inside the target out of the walk.
std::vector<std::string> SkipStore(const std::string& target, const std::string& recordDir);

// True when a link at relPath with this target points outside the tree.
bool LinkEscapes(const std::string& relPath, const std::string& target);

// Whether the walk leaves out rel (a folder when isDir) given the caller's
// fragments. Of a version-control folder it keeps only what is run or read
// as settings: from every git folder (".git" at any depth, and each
// submodule's under its "modules") "config", "config.worktree",
// "info/attributes" and the hooks but their samples, and from every
// Mercurial folder (".hg" at any depth) "hgrc". By its path alone a folder
// under "modules" is taken both as part of a submodule's name and as its git
// folder; the walk tells the two apart by what the folder holds, and leaves
// out the bookkeeping of a submodule's git folder.
bool excluded(const std::string& rel, bool isDir, const std::vector<std::string>& exclude);

// Whether the walk enters the folder rel only for the few files it keeps from
// it (a git folder, its "info" and "modules", ".hg"), leaving out the rest of
// what it holds; a git folder's "hooks" is entered for all of it.
bool EnteredForKeptFiles(const std::string& rel);

// Whether the walk enters the folder rel for every file in it but the
// samples git puts there (a git folder's "hooks"): in a fresh clone it lists
// nothing from it.
bool HooksFolder(const std::string& rel);

// A deadline in monotonic nanoseconds, or none.
using Deadline = std::optional<int64_t>;
Deadline walkDeadline(int64_t budgetNanos);
bool past(const Deadline& d);

// Pins the local time zone for the process: when TZ is unset it becomes
// ":/etc/localtime", the zone the C library reads anyway. Unset, the library
// looks at that file again, under a process-wide lock, on every local-time
// conversion, and the zip reader converts each member's time twice, so
// workers reading zips side by side would queue on that lock. Call once at
// start-up, before any thread starts (it changes the environment). The
// program's mktime (localzone.cpp) also gives a thread's repeated conversion
// again without the library's lock.
void PinLocalZone();

namespace testing {
// Caps the number of workers of later walks (0 restores the processor count).
void SetMaxWorkers(int n);
// Makes addFile hash, test for text and record the mode only, as the walk did
// before any analysis: the baseline the walk benchmark compares with.
void SetHashOnly(bool on);
}  // namespace testing

}  // namespace ravo::walk
