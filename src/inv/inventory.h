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
// label as "archive_hex", a folder stamp's path as "path_hex", the root as
// "root_hex"): its bytes in hex, which a reader prefers to the text. Files
// without them read as before.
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
// flags as bits, so no padding is left between them (192 bytes an entry).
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
  // Which file on disk this is, for a regular file or a link the walk read:
  // its inode number ("ino") and its birth time in nanoseconds ("born", 0
  // when the file system gives none), each written only when known, so
  // records written before files kept them read with 0. A file replaced by
  // another (a copy renamed over it, or removed and made again, which may
  // get the same inode number back) differs in one of them.
  uint64_t Ino = 0;
  int64_t Born = 0;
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
};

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

// Whether a not-read note (an entry's Sealed) itself says what was and was
// not checked ("…, so nothing in it was checked"), so that a sentence around
// it must not say so again.
bool NoteSaysWhatWasChecked(std::string_view note);

}  // namespace ravo::inv
