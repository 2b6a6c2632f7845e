// Comparing two inventories entry by entry. An entry is recognised across two
// inventories by its path key:
//   - a file on disk: its Path without the key root ("(target)" for the file
//     itself when both sides are single files);
//   - a container member: the container's label without the key root (or the
//     label's key), one NUL byte, then the member's own Path less the
//     container's own key root, when the paired container on the other side
//     has one too (foo-1.0.tgz's foo-1.0/a meets foo-1.1.tgz's foo-1.1/a
//     under "a").
// The key root of an inventory is the first folder shared by every entry path
// that holds a "/"; when two inventories are compared it is used only when both
// have one (so pkg-1.0/src/a.c meets pkg-1.1/src/a.c under src/a.c). A
// container's is the same one folder of its members' paths, after any "./"
// run; a Go module's host/path@version/ counts as that one folder.
// A label's alias replaces the name of the entry flagged as the container
// target by "(target)" and every run of digits (also digits joined by ".", "-"
// or "_") by one "#"; it is used only when it differs from the label and no
// other label of the same inventory yields the same alias. A package's payload
// or control member is named without its compression suffix (data.tar.xz and
// data.tar.zst are both data.tar), and a container inside a container is keyed
// by its holder's key and its own path keyed as a member.
//
// Every operation with two inventories takes the newer one first. None reads a
// file or fails; each indexes one side in a hash map and walks the other once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "inv/glob.h"
#include "inv/inventory.h"

namespace ravo::compare {

// One reported entry. Gained holds gained powers (empty for the plain path
// comparisons), New whether its path key did not exist before.
struct Finding {
  std::vector<std::string> Gained;
  bool New = false;
  inv::Entry Entry;
  std::string Reason;
  bool operator==(const Finding&) const = default;
};

// An entry of the previous inventory whose path key is gone. Path is the key
// shown with " :: " in place of the NUL byte.
struct Gone {
  std::string Path;
  inv::Entry Entry;
  bool operator==(const Gone&) const = default;
};

// Hashes std::string and std::string_view alike, so lookups need no copy.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Container label -> version-free alias.
using AliasMap = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

// Container label -> what its members' paths lose at the front: the one top
// folder they lie under, when the paired container's members on the other
// side lie under one too.
using CutMap = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

// The key root ("" for none) and the label keys of one inventory. self is the
// Path of a single-file target keyed as "(target)" (when both sides are single
// files, so two files of different names pair), empty otherwise.
// selfMember is, with self, the path of the one member a compressed self
// decodes to (setup for setup.gz): keyed as "(target)" as self is, so two
// such files of different names meet member to member too.
struct KeyRoot {
  std::string dir;
  AliasMap alias;
  CutMap cut;
  std::string self;
  std::string selfMember;
};

// The key root of one list of entries: the first folder of every path holding
// a "/", when they all share it; empty otherwise or when no path holds a "/".
std::string commonRoot(const std::vector<inv::Entry>& entries);
std::string CommonRoot(const inv::Inventory& inv);

// path without root and the "/" after it, when root is not empty and path
// begins with root + "/"; otherwise path unchanged (also when equal to root).
std::string StripRoot(std::string_view path, std::string_view root);
// The same as a view into path.
std::string_view StripRootView(std::string_view path, std::string_view root);
inline std::string stripRoot(std::string_view path, std::string_view root) { return StripRoot(path, root); }

// name with every run of ASCII digits (also digits joined by ".", "-" or "_"
// followed by a digit) written as one "#": pkg-1.2.3.tar.gz -> pkg-#.tar.gz.
std::string withoutVersion(std::string_view name);

// Label -> alias for the members' labels of these entries, with root stripped.
AliasMap archiveAliases(const std::vector<inv::Entry>& entries, const std::string& root);

// The key root and aliases of one inventory on its own.
KeyRoot keyRootFor(const std::vector<inv::Entry>& entries);

// The keys of several versions of one target, oldest first (the timeline's):
// each its own key root, and label keys and member cuts made across all, as a
// pair's are.
std::vector<KeyRoot> KeyRoots(const std::vector<const inv::Inventory*>& invs);

// Whether the inventory is the walk of a single file: one entry on disk, at
// the top, named as its root's last element, and no folder stamps.
bool SingleFile(const inv::Inventory& inv);

// The key roots of a pair (both empty unless both inventories have one),
// each side's aliases under its own root, the members' cuts of containers
// that pair, and self when both are single files. Current first.
std::pair<KeyRoot, KeyRoot> RootPair(const inv::Inventory& cur, const inv::Inventory& prev);
inline std::pair<KeyRoot, KeyRoot> rootPair(const inv::Inventory& cur, const inv::Inventory& prev) {
  return RootPair(cur, prev);
}

// The path key of e under this root and these aliases (no member cut, no
// self).
std::string entryKey(std::string_view root, const AliasMap& aliases, const inv::Entry& e);
std::string CompareKey(const inv::Entry& e, const KeyRoot& root);
inline std::string CompareKey(const KeyRoot& root, const inv::Entry& e) { return CompareKey(e, root); }

// key with its first NUL byte replaced by " :: ".
std::string showKey(std::string_view key);

// A path key held as views into the entry and the aliases, so that indexing a
// large inventory copies no text: for a member the stripped label (or its
// alias) and the member's Path, for a file its stripped Path. The views live
// as long as the entry and the KeyRoot they were made from.
struct PathKey {
  std::string_view label;  // empty for a file on disk
  std::string_view path;
  bool member = false;
  uint64_t hash = 0;
  bool operator==(const PathKey& o) const {
    return hash == o.hash && member == o.member && path == o.path && label == o.label;
  }
  // The key as entryKey writes it (label, NUL, path for a member).
  std::string str() const;
};

// Makes the PathKeys of one side under its KeyRoot (which must outlive it).
class Keyer {
 public:
  explicit Keyer(const KeyRoot& root) : root_(root) {}
  PathKey operator()(const inv::Entry& e) const;
  // The key without its hash (0), for comparing two keys directly.
  PathKey view(const inv::Entry& e) const;

 private:
  const KeyRoot& root_;
  // Members of one container come in a run: the last label's alias and cut.
  mutable std::string_view lastLabel_, lastAlias_;
  mutable std::string_view lastCut_;
  mutable bool haveLast_ = false;
};

// An open-addressing set of PathKeys, each with a dense position (0, 1, ...
// in order of first insertion) that callers use to index their own arrays.
class KeyIndex {
 public:
  static constexpr size_t npos = SIZE_MAX;
  explicit KeyIndex(size_t expected = 0);
  // The key's position, adding the key when absent (*added tells which).
  size_t insert(const PathKey& k, bool* added = nullptr);
  // The key's position, or npos.
  size_t find(const PathKey& k) const;
  size_t size() const { return keys_.size(); }
  const PathKey& key(size_t pos) const { return keys_[pos]; }

 private:
  void grow();
  std::vector<PathKey> keys_;
  std::vector<uint64_t> slots_;  // (hash high bits << 32) | (position + 1); 0 = empty
  size_t mask_ = 0;
};

// The entries of one inventory by path key, the later entry winning a key.
struct EntryIndex {
  KeyIndex keys;
  std::vector<const inv::Entry*> at;  // by key position
  // The entry under this key, or nullptr.
  const inv::Entry* find(const PathKey& k) const {
    size_t pos = keys.find(k);
    return pos == KeyIndex::npos ? nullptr : at[pos];
  }
};

// Whether check(begin, end) holds for every part of [0, n): the parts are
// checked on parallel threads, a failed part stopping the others early.
bool EveryPart(size_t n, const std::function<bool(size_t, size_t)>& check);

// Indexes the entries of inv that keep accepts (all when keep is null) under
// root, which must outlive the index.
EntryIndex indexEntries(const inv::Inventory& inv, const KeyRoot& root, bool (*keep)(const inv::Entry&) = nullptr);

// What several comparisons of one pair share, made once: both key roots
// (RootPair) and every previous entry by key (indexEntries, no filter). It
// refers to both inventories, which must outlive it, and stays in place.
struct PairIndex {
  PairIndex(const inv::Inventory& cur, const inv::Inventory& prev);
  PairIndex(const PairIndex&) = delete;
  PairIndex& operator=(const PairIndex&) = delete;
  std::pair<KeyRoot, KeyRoot> roots;
  EntryIndex before;
};

// The target entries whose SHA-256 no cause inventory holds (containers whose
// content was read are skipped), in target order.
std::vector<Finding> Reconcile(const inv::Inventory& target, const std::vector<const inv::Inventory*>& causes);
std::vector<Finding> Reconcile(const inv::Inventory& target, const std::vector<inv::Inventory>& causes);

// New and changed entries (by SHA-256 or Mode) in current order, and the
// previous entries whose key is gone, sorted by their shown key. A container
// whose content was read is compared too: its own bytes outside its members
// (a stream's trailing bytes, a comment, a prefix) can change alone. An entry
// that could not
// be read (no SHA-256) is never unchanged, except a member whose holder (the
// file on disk its label names, or names up to its first " :: ") has the
// same SHA-256 as the previous holder: its members are what they were.
std::pair<std::vector<Finding>, std::vector<Gone>> ReconcilePaths(const inv::Inventory& cur,
                                                                  const inv::Inventory& prev);
// The same under the roots RootPair(cur, prev) gave.
std::pair<std::vector<Finding>, std::vector<Gone>> ReconcilePaths(const inv::Inventory& cur, const inv::Inventory& prev,
                                                                  const std::pair<KeyRoot, KeyRoot>& roots);

// The files (entries that are not containers, as every files-scanned count
// takes them) of cur whose path key prev does not hold, and the other way
// round, each distinct key counted once: what the verdict finds new and
// gone. nonePaired: both hold files and not one key is on both sides.
struct PathCounts {
  int64_t added = 0;
  int64_t removed = 0;
  bool nonePaired = false;
  bool operator==(const PathCounts&) const = default;
};
PathCounts PathDelta(const inv::Inventory& cur, const inv::Inventory& prev);
// The same under the roots RootPair(cur, prev) gave.
PathCounts PathDelta(const inv::Inventory& cur, const inv::Inventory& prev, const std::pair<KeyRoot, KeyRoot>& roots);

// Whether both hold the same set of distinct path keys, each with the same
// SHA-256 and Mode (a container whose content was read included), a member that
// could not be read counting as unchanged as in ReconcilePaths. Two lists
// that hold the same entries in the same places (an unchanged tree) are
// answered in one pass without an index.
bool SamePaths(const inv::Inventory& cur, const inv::Inventory& prev);
// The same under the roots RootPair(cur, prev) gave, for a caller that needs
// them too.
bool SamePaths(const inv::Inventory& cur, const inv::Inventory& prev, const std::pair<KeyRoot, KeyRoot>& roots);

// The watched entries that are new or whose SHA-256 changed, sorted by Path.
std::vector<Finding> Changed(const inv::Watch& w, const inv::Inventory& cur, const inv::Inventory& prev);

// Every entry whose Text flag is false, in inventory order.
std::vector<Finding> Opaque(const inv::Inventory& inv);

// A record written before paths kept their own bytes holds a name that is not
// UTF-8 with U+FFFD in place of each bad byte, so the same file would come
// back new under its real name, and its old name gone. Gives each such entry
// (and folder stamp) of prev the real name of the one current entry it stands
// for, where that is certain: exactly one current name (in the same
// container) reads as it, none is it, and no other entry of prev has it.
// Returns how many names were given.
size_t AdoptLostNames(inv::Inventory& prev, const inv::Inventory& cur);

}  // namespace ravo::compare
