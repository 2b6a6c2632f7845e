#include "compare/vanished.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "compare/gained.h"
#include "compare/reconcile.h"
#include "inv/glob.h"
#include "walk/walk.h"

namespace ravo::compare {

using namespace ravo::inv;
using namespace ravo::walk;

namespace {

FileKey fileKey(const Entry& e) { return {e.Archive, e.Path}; }

// The folder part of a "/"-separated path, "." at the top. Not dirName: a
// path whose only "/" leads gives "" here, and it is a view.
std::string_view folderOf(std::string_view p) {
  size_t k = p.rfind('/');
  return k == std::string_view::npos ? std::string_view(".") : p.substr(0, k);
}

// Whether two stamps of one path are of one folder: when both know it, the
// same inode number, and the same birth time when both know that (a file
// system may give a removed folder's number to the next one made).
bool sameFolder(const DirStamp& a, const DirStamp& b) {
  if (a.Ino == 0 || b.Ino == 0) return true;
  return a.Ino == b.Ino && (a.Born == 0 || b.Born == 0 || a.Born == b.Born);
}

// Whether one folder kept its owner and group (both known with its inode).
bool sameOwner(const DirStamp& a, const DirStamp& b) {
  if (a.Ino == 0 || b.Ino == 0) return true;
  return a.Uid == b.Uid && a.Gid == b.Gid;
}

// Whether two entries of one path are of one file on disk, as sameFolder
// asks of folders: a file removed and made again may get its inode number
// back, but not its birth time.
bool sameFile(const Entry& a, const Entry& b) {
  if (a.Ino == 0 || b.Ino == 0) return true;
  return a.Ino == b.Ino && (a.Born == 0 || b.Born == 0 || a.Born == b.Born);
}

}  // namespace

std::map<FileKey, std::vector<std::string>> ModeGain(const Inventory& cur, const Inventory& prev) {
  return ModeGain(cur, PairIndex(cur, prev));
}

std::map<FileKey, std::vector<std::string>> ModeGain(const Inventory& cur, const PairIndex& pair) {
  const EntryIndex& before = pair.before;
  Keyer curKey(pair.roots.first);
  std::map<FileKey, std::vector<std::string>> out;
  for (const auto& e : cur.Entries) {
    const Entry* old = before.find(curKey(e));
    if (!old) continue;
    uint32_t gained = e.Mode & ~old->Mode;
    std::vector<std::string> why;
    if (gained & 1) why.emplace_back("it now runs as its owner whoever starts it (setuid)");
    if (gained & 2) why.emplace_back("it now runs as its group whoever starts it (setgid)");
    if ((gained & 4) && CanAct(e)) why.emplace_back("it is allowed to run now. It was not before");
    if (!why.empty()) out[fileKey(e)] = std::move(why);
  }
  return out;
}

std::map<FileKey, LinkNote> LinkChanges(const Inventory& cur, const Inventory& prev) {
  return LinkChanges(cur, prev, RootPair(cur, prev));
}

std::map<FileKey, LinkNote> LinkChanges(const Inventory& cur, const Inventory& prev,
                                        const std::pair<KeyRoot, KeyRoot>& roots) {
  const KeyRoot& curRoot = roots.first;
  const KeyRoot& prevRoot = roots.second;
  EntryIndex before = indexEntries(prev, prevRoot, [](const Entry& e) { return !e.Link.empty(); });
  Keyer curKey(curRoot);
  std::map<FileKey, LinkNote> out;
  for (const auto& e : cur.Entries) {
    if (e.Link.empty()) continue;
    const Entry* old = before.find(curKey(e));
    if (old && old->Link == e.Link) continue;
    bool escapes = LinkEscapes(e.Path, e.Link);
    if (!escapes && !IsEntryPoint(e.Path) && !AgentInstruction(e.Path)) continue;
    out[fileKey(e)] = LinkNote{e.Link, old == nullptr, escapes};
  }
  return out;
}

std::string countLabel(std::string_view power) {
  static const std::unordered_map<std::string_view, std::string_view> kLabels = {
      {"exec", "the programs it runs"},
      {"fetch", "its download calls"},
      {"secrets", "the saved passwords it reads"},
      {"shell-pipe", "the things it downloads and runs straight away"},
      {"user-files", "the personal files it reaches into"},
      {"decode-run", "the data it unscrambles"},
      {"run-script", "the scripts it runs"},
      {"persistence", "the places it sets itself to start again from"},
      {"network-shell", "its remote shell calls"},
      {"encoded-command", "the commands it hides behind encoding"},
  };
  if (auto it = kLabels.find(power); it != kLabels.end()) return std::string(it->second);
  return fmt::format("its {} calls", power);
}

std::map<FileKey, std::vector<std::string>> CountJumps(const Inventory& cur, const Inventory& prev) {
  return CountJumps(cur, PairIndex(cur, prev));
}

std::map<FileKey, std::vector<std::string>> CountJumps(const Inventory& cur, const PairIndex& pair) {
  const EntryIndex& before = pair.before;
  Keyer curKey(pair.roots.first);
  std::map<FileKey, std::vector<std::string>> out;
  for (const auto& e : cur.Entries) {
    if (e.Counts.empty()) continue;
    const Entry* old = before.find(curKey(e));
    if (!old) continue;
    std::vector<std::string> jumps;
    for (const auto& [power, c] : e.Counts) {  // std::map: byte order of names
      auto b = old->Counts.find(power);
      if (b == old->Counts.end() || b->second == 0) continue;
      // Wide arithmetic: counts come from inventory files and may be anything.
      __int128 was = b->second, now = c;
      if (now >= 3 * was && now - was >= 3) {
        jumps.push_back(fmt::format("{} went from {} to {}", countLabel(power), b->second, c));
      }
    }
    if (!jumps.empty()) out[fileKey(e)] = std::move(jumps);
  }
  return out;
}

namespace {

// The folders (of stripped keys) of files on disk that are new, changed or
// gone; the later entry wins a repeated key, as in an index.
std::unordered_set<std::string_view> changedFolders(const Inventory& cur, const Inventory& prev, const KeyRoot& curRoot,
                                                    const KeyRoot& prevRoot) {
  auto onDisk = [](const Entry& e) { return e.Archive.empty(); };
  // Files on disk in the same places with the same keys and digests (an
  // unchanged tree) mark nothing.
  if (cur.Entries.size() == prev.Entries.size()) {
    Keyer curKey(curRoot), prevKey(prevRoot);
    bool same = true;
    for (size_t i = 0; same && i < cur.Entries.size(); ++i) {
      const Entry& a = cur.Entries[i];
      const Entry& b = prev.Entries[i];
      if (onDisk(a) != onDisk(b)) same = false;
      else if (onDisk(a)) same = a.SHA256 == b.SHA256 && curKey.view(a) == prevKey.view(b);
    }
    if (same) return {};
  }
  EntryIndex now = indexEntries(cur, curRoot, onDisk);
  EntryIndex was = indexEntries(prev, prevRoot, onDisk);
  std::unordered_set<std::string_view> marked;
  for (size_t pos = 0; pos < now.keys.size(); ++pos) {
    const Entry* old = was.find(now.keys.key(pos));
    if (!old || old->SHA256 != now.at[pos]->SHA256) marked.insert(folderOf(now.keys.key(pos).path));
  }
  for (size_t pos = 0; pos < was.keys.size(); ++pos) {
    if (!now.find(was.keys.key(pos))) marked.insert(folderOf(was.keys.key(pos).path));
  }
  return marked;
}

// Of the folders asked about, those in which a file on disk that is there
// in both runs is now another file: written under another name and renamed
// over it, or removed and written again, which is what moved the folder's
// clock (sed -i, git checkout, a linker's output).
std::unordered_set<std::string_view> replacedIn(const Inventory& cur, const Inventory& prev, const KeyRoot& curRoot,
                                                const KeyRoot& prevRoot,
                                                const std::unordered_set<std::string_view>& asked) {
  // The files on disk directly in those folders, by key; then the previous
  // entry of each key, the later one winning a repeated key.
  Keyer curKey(curRoot), prevKey(prevRoot);
  KeyIndex keys;
  for (const Entry& e : cur.Entries) {
    if (e.Archive.empty() && asked.count(folderOf(e.Path))) keys.insert(curKey(e));
  }
  std::unordered_set<std::string_view> out;
  if (keys.size() == 0) return out;
  std::vector<const Entry*> was(keys.size(), nullptr);
  for (const Entry& e : prev.Entries) {
    if (!e.Archive.empty()) continue;
    if (const size_t pos = keys.find(prevKey(e)); pos != KeyIndex::npos) was[pos] = &e;
  }
  for (const Entry& e : cur.Entries) {
    if (!e.Archive.empty()) continue;
    const std::string_view dir = folderOf(e.Path);
    if (!asked.count(dir) || out.count(dir)) continue;
    const size_t pos = keys.find(curKey(e));
    if (pos != KeyIndex::npos && was[pos] && !sameFile(e, *was[pos])) out.insert(dir);
  }
  return out;
}

}  // namespace

std::vector<Churn> Vanished(const Inventory& cur, const Inventory& prev) {
  if (cur.Dirs.empty() || prev.Dirs.empty()) return {};
  return Vanished(cur, prev, RootPair(cur, prev));
}

std::vector<Churn> Vanished(const Inventory& cur, const Inventory& prev, const std::pair<KeyRoot, KeyRoot>& roots) {
  if (cur.Dirs.empty() || prev.Dirs.empty() || !SamePaths(cur, prev, roots)) return {};
  return VanishedSame(cur, prev, roots);
}

std::vector<Churn> VanishedSame(const Inventory& cur, const Inventory& prev,
                                const std::pair<KeyRoot, KeyRoot>& roots) {
  if (cur.Dirs.empty() || prev.Dirs.empty()) return {};
  std::unordered_map<std::string_view, const DirStamp*> stamps;
  stamps.reserve(prev.Dirs.size());
  for (const auto& d : prev.Dirs) stamps.insert_or_assign(d.Path, &d);

  // The folders whose clocks moved; usually none, and then no file is looked at.
  struct Moved {
    const DirStamp* dir;
    bool putBack;
  };
  std::vector<Moved> moved;
  // Folders with a folder made afresh directly in them: making and removing
  // it moved their modification time.
  std::unordered_set<std::string_view> remadeIn;
  for (const auto& d : cur.Dirs) {
    auto it = stamps.find(d.Path);
    if (it == stamps.end()) continue;
    const DirStamp& p = *it->second;
    // A folder made afresh (rebuilt, restored from a copy) says nothing by
    // its clocks about what came and went in it.
    if (!sameFolder(d, p)) {
      if (d.Path != ".") remadeIn.insert(folderOf(d.Path));
      continue;
    }
    // Only the change time moved: a clock set back, unless the owner or
    // group changed, which moves that clock too.
    bool putBack = d.Changed != 0 && p.Changed != 0 && d.When == p.When && d.Mode == p.Mode &&
                   d.Changed != p.Changed && sameOwner(d, p);
    if (d.When == p.When && !putBack) continue;
    // Git and the like move these with their own bookkeeping, in files the
    // walk leaves out.
    if (EnteredForKeptFiles(d.Path)) continue;
    moved.push_back({&d, putBack});
  }
  if (!remadeIn.empty()) {
    std::erase_if(moved, [&](const Moved& m) { return !m.putBack && remadeIn.count(m.dir->Path); });
  }
  const KeyRoot& curRoot = roots.first;
  // A file replaced by one of the same bytes explains a moved modification
  // time; a clock put back stays a clock put back.
  std::unordered_set<std::string_view> asked;
  for (const auto& m : moved)
    if (!m.putBack) asked.insert(m.dir->Path);
  if (!asked.empty()) {
    const auto replaced = replacedIn(cur, prev, curRoot, roots.second, asked);
    std::erase_if(moved, [&](const Moved& m) { return !m.putBack && replaced.count(m.dir->Path); });
  }
  if (moved.empty()) return {};

  const auto marked = changedFolders(cur, prev, curRoot, roots.second);

  std::unordered_map<std::string_view, int64_t> perFolder;
  for (const auto& m : moved) perFolder.emplace(m.dir->Path, 0);
  for (const auto& e : cur.Entries) {
    if (!e.Archive.empty()) continue;
    if (auto it = perFolder.find(folderOf(e.Path)); it != perFolder.end()) ++it->second;
  }

  std::vector<Churn> out;
  for (const auto& m : moved) {
    const DirStamp& d = *m.dir;
    if (!marked.empty() && (marked.count(d.Path) || marked.count(StripRootView(d.Path, curRoot.dir)))) continue;
    int64_t n = perFolder[d.Path];
    // A hooks folder is asked even when it holds only samples: a hook added,
    // run and removed there shows only in its clock.
    if (n == 0 && !HooksFolder(d.Path)) continue;
    out.push_back(Churn{d.Path, n, m.putBack});
  }
  std::stable_sort(out.begin(), out.end(), [](const Churn& a, const Churn& b) { return a.Dir < b.Dir; });
  return out;
}

}  // namespace ravo::compare
