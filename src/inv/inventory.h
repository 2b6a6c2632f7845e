// The inventory: one walk of one target. One Entry per file, link, unreadable
// path and container member, one DirStamp per walked folder, and a Coverage of
// what could not be read (kept beside the entries, never written).
//
// The inventory file is JSON with a two-space indent and a final newline:
//   {"step", "root", "entries" (null when none), "dirs" (left out when empty),
//    "journalId", "journalNext" (left out when 0)}
// Each entry writes "path", "sha256", "size", "text" always and every later key
// only when it is not empty, zero or false.
//
// A path (and a member's archive label) is held with its own bytes: two names
// that differ in any byte are two entries. Its written text has U+FFFD for each
// byte that is not UTF-8, so such a path is also written as "path_hex" (the
// label as "archive_hex", a folder stamp's path as "path_hex"): its bytes in
// hex, which a reader prefers to the text. Files without them read as before.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "inv/flatmaps.h"
#include "inv/hexdigest.h"
#include "inv/interned.h"
#include "inv/sparse.h"
#include "util/result.h"

namespace ravo::inv {

// Held compactly: a large tree has millions of sections (see interned.h and
// hexdigest.h).
struct Section {
  Interned Name;
  HexDigest SHA256;
  int64_t Size = 0;
  bool operator==(const Section&) const = default;
};

// An inventory of a large tree holds hundreds of thousands of entries: the
// digest is held as its bytes, the maps almost every entry leaves empty cost
// one pointer, and the small fixed fields sit together at the end with the
// flags as bits, so no padding is left between them (176 bytes an entry).
struct Entry {
  // Every field has its initial value below; spelling the constructor out
  // keeps a resize of the entries from first zeroing each whole entry.
  Entry() {}  // NOLINT(modernize-use-equals-default)
  std::string Path;
  Interned Archive;  // the members of one container share its label
  int64_t Size = 0;
  Sparse<std::vector<std::string>> Caps;
  Sparse<std::vector<std::string>> Dests;
  CountMap Counts;
  TriggerMap Triggers;
  BandMap Bands;
  Sparse<std::vector<Section>> Sections;
  Sparse<std::vector<std::string>> Partial;
  Interned Format;
  SparseText Sealed;
  SparseText Link;
  SparseText Note;
  uint32_t Mode = 0;
  HexDigest SHA256;
  bool Text : 1 = false;
  bool CannotRun : 1 = false;
  bool Container : 1 = false;
  bool Signed : 1 = false;
  bool Minified : 1 = false;
  bool Inert : 1 = false;
  bool operator==(const Entry&) const = default;
};

struct DirStamp {
  std::string Path;
  int64_t When = 0;
  int64_t Changed = 0;
  uint32_t Mode = 0;
  // Which folder this is and whose: its inode number ("ino", 0 when not
  // known, as in records written before folders kept it) with its owner and
  // group ("uid", "gid", written with "ino"), and its birth time in
  // nanoseconds ("born", 0 when the file system gives none), which tells a
  // folder made afresh from one whose inode number it was given again.
  uint64_t Ino = 0;
  uint32_t Uid = 0;
  uint32_t Gid = 0;
  int64_t Born = 0;
  bool operator==(const DirStamp&) const = default;
};

struct UnknownBlob {
  std::string Ext;
  std::string Guess;
  std::vector<std::string> Missed;
  std::string Hash;
  bool operator==(const UnknownBlob&) const = default;
};

struct Coverage {
  std::map<std::string, int64_t> UnreadFormats;
  std::map<std::string, int64_t> PartialFailures;
  int64_t BytesScanned = 0;
  int64_t BytesSkipped = 0;
  int64_t MembersUnopened = 0;
  std::vector<UnknownBlob> Unclassified;

  void unread(const std::string& format) { ++UnreadFormats[format]; }
  void partial(const std::string& marker) { ++PartialFailures[marker]; }
  void scanned(int64_t n) { if (n > 0) BytesScanned += n; }
  void skipped(int64_t n) { if (n > 0) BytesSkipped += n; }
  void memberUnopened() { ++MembersUnopened; }
  void addUnknown(UnknownBlob b) { Unclassified.push_back(std::move(b)); }
  void merge(const Coverage& o);
};

// One progress report after each finished file of a walk.
struct Progress {
  int64_t Done = 0;     // files finished so far in this walk
  int64_t Total = 0;    // regular files listed so far
  std::string Path;     // the relative path just finished
  bool Listed = true;   // the listing has ended, so Total is final
};

using ProgressFunc = std::function<void(const Progress&)>;

class KnownAnswers;  // walk.h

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

struct Inventory {
  std::string Step;
  std::string Root;
  std::vector<Entry> Entries;
  std::vector<DirStamp> Dirs;
  uint64_t JournalID = 0;
  uint64_t JournalNext = 0;
  Coverage Cov;

  // Writes the inventory file; "-" is standard output. A file is written whole
  // through a temporary file and a rename (new files 0644, an existing one
  // keeps its mode).
  Status Write(const std::string& path) const;

  // The JSON text Write puts in the file (with its final newline).
  std::string Encode() const;

  // Every entry's SHA256; an entry without one gives the empty string.
  std::set<std::string> Hashes() const;

  // Sorts the entries by path, then archive, in byte order (stable).
  void sort();

  // Per-file analysis of one regular file on disk (per_file.cpp): appends its
  // entry and, when opts.Unpack, its members.
  Status addFile(const std::string& full, const std::string& rel, const Options& opts,
                 const struct stat* listed = nullptr);

  // An entry for a path that could not be read (see the walk).
  void noteUnreadable(const std::string& rel, const Error& err);

  // An entry for a symbolic link: its target, never followed.
  void addLink(const std::string& full, const std::string& rel);
};

// Files at most this large may have their digests made two at a time.
inline constexpr int64_t kPairedHashLimit = 256 << 10;

// One of two files for addFilePair, and what its addFile would have returned.
struct FileToAdd {
  Inventory& inv;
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

// Reads an inventory file. A missing file keeps its ENOENT; one that does not
// decode is "PATH: reason".
Result<Inventory> Load(const std::string& path);

// Decodes inventory JSON text (name is used in the error only).
Result<Inventory> Decode(std::string_view text, const std::string& name);

// The same, parsing the text in place: it is taken, not copied, and freed
// once parsed, before the entries are built.
Result<Inventory> DecodeOwned(std::string text, const std::string& name);

// The lower-cased extension of the last path segment, with its dot.
std::string extOf(std::string_view path);

// Entry mode bits of a file mode: 1 setuid, 2 setgid, 4 any execute bit.
uint32_t modeBits(mode_t mode);

}  // namespace ravo::inv
