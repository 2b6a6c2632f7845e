#include "compare/reconcile.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <tuple>
#include <unordered_set>

#include "containers/member.h"
#include "util/parallel.h"
#include "util/utf8.h"

namespace ravo::compare {

using namespace ravo::inv;

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string_view stripView(std::string_view path, std::string_view root) {
  if (!root.empty() && path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/') {
    return path.substr(root.size() + 1);
  }
  return path;
}

// The folders at the front of p, each with its "/": "a/b/" of "a/b/c".
std::string_view folderOf(std::string_view p) {
  const size_t k = p.rfind('/');
  return k == std::string_view::npos ? std::string_view{} : p.substr(0, k + 1);
}

// The bytes of the "./" run a member path may begin with ("./usr/bin/x" of a
// package): it names no folder.
size_t dotRun(std::string_view p) {
  size_t at = 0;
  while (p.size() > at + 1 && p[at] == '.' && p[at + 1] == '/') at += 2;
  return at;
}

// The folders of a member path that lies in a folder ("./" runs count as
// none); a view with no data for a path at the top.
std::string_view memberFolders(std::string_view p) {
  if (p.find('/', dotRun(p)) == std::string_view::npos) return {};
  return folderOf(p);
}

// The last " :: " part of a label: the path of the container itself.
std::string_view lastPart(std::string_view label) {
  const size_t k = label.rfind(" :: ");
  return k == std::string_view::npos ? label : label.substr(k + 4);
}

// The whole folders that two folder prefixes ("a/b/") share at their front.
std::string_view commonFolders(std::string_view a, std::string_view b) {
  size_t n = 0;
  const size_t most = std::min(a.size(), b.size());
  while (n < most && a[n] == b[n]) ++n;
  while (n > 0 && a[n - 1] != '/') --n;
  return a.substr(0, n);
}

// Whether a folder name carries a Go module version: "mod@v1.2.0".
bool moduleVersion(std::string_view name) {
  const size_t k = name.find("@v");
  return k != std::string_view::npos && k > 0 && k + 2 < name.size() && isDigit(name[k + 2]);
}

// The one top folder that the folders every member lies under (under, "a/b/")
// begin with, with the "./" run before it: "a/" of "a/b/". A Go module's
// host/path@version/ is that one folder, its "@" marking where it ends.
// Empty when under names no folder.
std::string_view topFolder(std::string_view under) {
  const size_t from = dotRun(under);
  const size_t end = under.find('/', from);
  if (end == std::string_view::npos || end == from) return {};
  for (size_t at = from, k = end; k != std::string_view::npos; at = k + 1, k = under.find('/', at)) {
    if (moduleVersion(under.substr(at, k - at))) return under.substr(0, k + 1);
  }
  return under.substr(0, end + 1);
}

// A package's control or payload member without its compression suffix, so
// that the same package built with another compressor pairs: data.tar.xz and
// data.tar.zst are both data.tar. Any other name is unchanged.
std::string_view payloadName(std::string_view c) {
  for (std::string_view stem : {std::string_view("data.tar."), std::string_view("control.tar.")}) {
    if (c.size() > stem.size() && c.starts_with(stem) && c.find_first_of("./", stem.size()) == std::string_view::npos)
      return c.substr(0, stem.size() - 1);
  }
  return c;
}

// label with payloadName applied to every part after its first " :: ".
std::string payloadNames(std::string_view label) {
  size_t k = label.find(" :: ");
  if (k == std::string_view::npos) return std::string(label);
  std::string out(label.substr(0, k));
  while (k != std::string_view::npos) {
    const size_t from = k + 4;
    const size_t next = label.find(" :: ", from);
    out.append(" :: ");
    out.append(payloadName(label.substr(from, next == std::string_view::npos ? std::string_view::npos : next - from)));
    k = next;
  }
  return out;
}

// A container whose members were recorded stands for nothing itself when a
// cause is looked for: its members are. (Two versions compare its own entry
// too, since its own bytes outside its members can change alone.)
bool readContainer(const Entry& e) { return e.Container && e.Sealed.empty(); }

uint64_t hashText(std::string_view s) { return std::hash<std::string_view>{}(s); }

uint64_t mixHash(uint64_t a, uint64_t b) { return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2)); }

// A file that could not be read has no hash: it is never the same as anything,
// so two runs that both could not read it are not called unchanged.
bool sameState(const Entry& a, const Entry& b) {
  return !a.SHA256.empty() && a.SHA256 == b.SHA256 && a.Mode == b.Mode;
}

// The files on disk that hold an inventory's members, found from a member's
// label: the file whose path is the label, else the label up to its first
// " :: " (a package's payload, the images of a saved image file). Indexed
// when first asked, which only a member that could not be read does.
class Holders {
 public:
  explicit Holders(const Inventory& inv) : inv_(inv) {}
  Holders(const Holders&) = delete;
  Holders& operator=(const Holders&) = delete;

  // The SHA-256 of the file that holds the members labelled label, or null.
  const HexDigest* digestOf(std::string_view label) const {
    std::call_once(built_, [this] {
      for (const Entry& e : inv_.Entries)
        if (e.Archive.empty()) byPath_[e.Path] = &e.SHA256;
    });
    if (auto it = byPath_.find(label); it != byPath_.end()) return it->second;
    const size_t cut = label.find(" :: ");
    if (cut == std::string_view::npos) return nullptr;
    auto it = byPath_.find(label.substr(0, cut));
    return it == byPath_.end() ? nullptr : it->second;
  }

 private:
  const Inventory& inv_;
  mutable std::once_flag built_;
  mutable std::unordered_map<std::string_view, const HexDigest*> byPath_;
};

// The two sides' holders, current first.
struct HolderPair {
  HolderPair(const Inventory& cur, const Inventory& prev) : cur(cur), prev(prev) {}
  Holders cur, prev;
};

// Whether the current member a, which could not be read, is what the
// previous member b under its key was: the file that holds it has the same
// SHA-256 as last time, so its members are what they were, whatever this
// run could read of them. A member read now where it was not read before is
// not the same: what is read for the first time is shown.
bool heldStill(const Entry& a, const Entry& b, const HolderPair& holders) {
  if (!a.SHA256.empty() || a.Archive.empty() || b.Archive.empty()) return false;
  const HexDigest* now = holders.cur.digestOf(a.Archive.view());
  const HexDigest* then = holders.prev.digestOf(b.Archive.view());
  return now && then && !now->empty() && *now == *then;
}

// Whether the current entry a stands where the previous entry b stood
// without change.
bool sameAs(const Entry& a, const Entry& b, const HolderPair& holders) {
  return sameState(a, b) || heldStill(a, b, holders);
}

void sortByPath(std::vector<Finding>& fs) {
  std::stable_sort(fs.begin(), fs.end(),
                   [](const Finding& a, const Finding& b) { return a.Entry.Path < b.Entry.Path; });
}

}  // namespace

namespace {

// One pass over a side: its key root, the path of its first entry flagged as
// the container target, and its distinct container labels in first-seen order.
struct SideScan {
  std::string_view root;
  std::string_view target;
  bool haveTarget = false;
  std::vector<std::string_view> labels;
  // Label -> the folders every member with that label that lies in a folder
  // lies under ("" for none; a view with no data when every member lies at
  // the top).
  std::unordered_map<std::string_view, std::string_view> under;
  // Entries on disk (no label): how many, and the path of the first.
  size_t files = 0;
  std::string_view file;
};

// The scan of entries [begin, end): its own first root candidate, whether a
// path disagreed with it, and its labels in first-seen order.
struct PartScan {
  SideScan s;
  bool haveRoot = false, noRoot = false;
};

PartScan scanPart(const std::vector<Entry>& entries, size_t begin, size_t end, bool wantLabels) {
  PartScan ps;
  SideScan& s = ps.s;
  bool& have = ps.haveRoot;
  bool& noRoot = ps.noRoot;
  std::unordered_set<std::string_view> seen;
  std::string_view last;
  std::string_view* under = nullptr;
  bool haveLast = false;
  for (size_t i = begin; i < end; ++i) {
    const Entry& e = entries[i];
    if (!noRoot) {
      std::string_view p = e.Path;
      // Most paths begin with the candidate and a "/": no need to search.
      if (!(have && p.size() > s.root.size() && p[s.root.size()] == '/' && p.starts_with(s.root))) {
        size_t k = p.find('/');
        if (k != std::string_view::npos) {
          if (!have) {
            s.root = p.substr(0, k);
            have = true;
          } else if (p.substr(0, k) != s.root) {
            noRoot = true;
            if (!wantLabels) break;
          }
        }
      }
    }
    if (!wantLabels) continue;
    if (!s.haveTarget && e.Container) {
      s.target = e.Path;
      s.haveTarget = true;
    }
    if (e.Archive.empty()) {
      if (s.files++ == 0) s.file = e.Path;
      continue;
    }
    if (!(haveLast && e.Archive == last)) {
      last = e.Archive;
      haveLast = true;
      under = &s.under.try_emplace(last).first->second;
      if (seen.insert(last).second) s.labels.push_back(last);
    }
    // A member at the top (a CHANGELOG beside the release's folder) leaves
    // the folder the others share as it is.
    const std::string_view folders = memberFolders(e.Path);
    if (folders.data() == nullptr) continue;
    if (under->data() == nullptr) {
      *under = folders;
    } else if (!std::string_view(e.Path).starts_with(*under)) {
      // Most members lie under what the others did: no need to compare more.
      *under = commonFolders(*under, folders);
    }
  }
  return ps;
}

SideScan scanParts(const std::vector<Entry>& entries, bool wantLabels) {
  // A large side is scanned in parts on parallel threads, then the parts are
  // joined in order: the same root, target and label order as one pass.
  std::vector<size_t> bounds = SplitRanges(entries.size(), size_t{1} << 15);
  std::vector<PartScan> parts(bounds.size() - 1);
  RunRanges(bounds, [&](size_t i, size_t begin, size_t end) { parts[i] = scanPart(entries, begin, end, wantLabels); });
  if (parts.size() == 1) {
    if (parts[0].noRoot) parts[0].s.root = {};
    return std::move(parts[0].s);
  }
  SideScan s;
  bool have = false, noRoot = false;
  std::unordered_set<std::string_view> seen;
  for (PartScan& part : parts) {
    noRoot = noRoot || part.noRoot;
    if (part.haveRoot) {
      if (!have) {
        s.root = part.s.root;
        have = true;
      } else if (part.s.root != s.root) {
        noRoot = true;
      }
    }
    if (!s.haveTarget && part.s.haveTarget) {
      s.target = part.s.target;
      s.haveTarget = true;
    }
    for (std::string_view label : part.s.labels) {
      if (seen.insert(label).second) s.labels.push_back(label);
    }
    for (const auto& [label, folders] : part.s.under) {
      std::string_view& at = s.under[label];
      if (at.data() == nullptr) {
        at = folders;
      } else if (folders.data() != nullptr) {
        at = commonFolders(at, folders);
      }
    }
    if (s.files == 0) s.file = part.s.file;
    s.files += part.s.files;
  }
  if (noRoot) s.root = {};
  return s;
}

// The key root extended to a Go module's host/path@version/ when every path
// holding a "/" lies under that: it is one folder, as a module zip's is.
std::string_view moduleRoot(const std::vector<Entry>& entries, std::string_view root) {
  std::string_view module;
  for (const Entry& e : entries) {
    const std::string_view p = e.Path;
    if (p.find('/') == std::string_view::npos) continue;
    const std::string_view top = topFolder(folderOf(p));
    if (top.size() <= root.size() + 1 || dotRun(top) != 0) return root;
    module = top.substr(0, top.size() - 1);
    break;
  }
  for (const Entry& e : entries) {
    const std::string_view p = e.Path;
    if (p.find('/') != std::string_view::npos &&
        !(p.size() > module.size() && p[module.size()] == '/' && p.starts_with(module)))
      return root;
  }
  return module;
}

SideScan scanSide(const std::vector<Entry>& entries, bool wantLabels) {
  SideScan s = scanParts(entries, wantLabels);
  if (!s.root.empty()) s.root = moduleRoot(entries, s.root);
  return s;
}

AliasMap aliasesFrom(const SideScan& s, std::string_view root) {
  std::string_view target = s.haveTarget ? stripView(s.target, root) : std::string_view{};
  struct Claim {
    std::string label;
    bool shared = false;
    std::vector<std::string> others;  // further labels of a shared alias
  };
  std::unordered_map<std::string, Claim> byAlias;
  std::unordered_set<std::string_view> seen;
  for (std::string_view raw : s.labels) seen.insert(stripView(raw, root));
  // A label inside another label (the decoded content of a compressed
  // member: "pkg.deb :: data.tar.xz :: man1/x.1.gz") takes its container's
  // alias and keeps its member's name as it is: names of members differ in
  // their digits too, and are no versions.
  const auto within = [&seen](std::string_view label) -> std::optional<size_t> {
    const size_t k = label.rfind(" :: ");
    if (k == std::string_view::npos || !seen.count(label.substr(0, k))) return std::nullopt;
    return k;
  };
  // The label with the target's name made "(target)" and its digits "#".
  const auto aliasOf = [&target](std::string_view plain) {
    std::string name;
    if (!target.empty() && plain.starts_with(target) &&
        (plain.size() == target.size() || !isAlnum(plain[target.size()]))) {
      name = "(target)";
      name.append(plain.substr(target.size()));
    } else {
      name = std::string(plain);
    }
    return withoutVersion(name);
  };
  std::unordered_set<std::string_view> done;
  for (std::string_view raw : s.labels) {
    std::string_view label = stripView(raw, root);
    if (!done.insert(label).second || within(label)) continue;
    std::string plainText;
    std::string_view plain = label;
    if (label.find(" :: ") != std::string_view::npos) plain = plainText = payloadNames(label);
    std::string alias = aliasOf(plain);
    if (alias == label) continue;
    auto [it, fresh] = byAlias.try_emplace(std::move(alias));
    if (fresh) {
      it->second.label = std::string(label);
    } else if (it->second.label != label) {
      it->second.shared = true;
      it->second.others.emplace_back(label);
    }
  }
  AliasMap out;
  for (auto& [alias, claim] : byAlias) {
    if (!claim.shared) {
      out.emplace(std::move(claim.label), alias);
      continue;
    }
    // Payloads that share an alias only by their compression (a package
    // with data.tar.xz and data.tar.gz): the first is the package's payload,
    // as a package tool takes it, and keeps the alias; each other one is
    // named with its own suffix.
    std::set<std::string> own;
    for (const std::string& label : claim.others) own.insert(aliasOf(label));
    own.insert(aliasOf(claim.label));
    if (own.size() == claim.others.size() + 1 && !own.count(alias)) {
      out.emplace(std::move(claim.label), alias);
      for (std::string& label : claim.others) {
        std::string mine = aliasOf(label);
        if (mine != label) out.emplace(std::move(label), std::move(mine));
      }
      continue;
    }
    // Labels that share an alias keep their own names, payloads named plainly.
    claim.others.push_back(std::move(claim.label));
    for (std::string& label : claim.others) {
      if (std::string plain = payloadNames(label); plain != label) out.emplace(std::move(label), std::move(plain));
    }
  }
  for (std::string_view raw : s.labels) {
    const std::string_view label = stripView(raw, root);
    if (const auto k = within(label)) {
      if (auto it = out.find(std::string(label.substr(0, *k))); it != out.end()) {
        out.emplace(std::string(label), it->second + std::string(label.substr(*k)));
      }
    }
  }
  return out;
}

// The keys of the labels of several sides, each side's root and top-level
// aliases already in its KeyRoot. A label held by another label (a container
// read from a member) is keyed by its holder's key, " :: " and its path as
// the holder's members are cut; a label's members lose the one top folder
// that all of them in a folder lie under, as a folder's entries lose its key
// root, when every other side's members under the same label key have one
// too (none when no other side has that key, or one of them has none). Only
// held labels, their holders and labels whose members share a top folder
// are looked at: a tree of single compressed files has none.
void labelKeys(const std::vector<const SideScan*>& scans, const std::vector<KeyRoot*>& roots) {
  constexpr size_t kNone = std::string_view::npos;
  struct Label {
    std::string_view name;   // without the key root
    std::string_view top;    // the top folder its members lie under, "" for none
    size_t holderAt = kNone;  // where " :: " follows its holder label
    size_t level = 0;
  };
  struct Side {
    std::vector<Label> labels;  // the held ones and those with a top folder
    std::unordered_map<std::string_view, std::string> key;  // of held labels
    std::unordered_map<std::string_view, std::string_view> cut;
  };
  std::vector<Side> sides(scans.size());
  size_t levels = 0;
  for (size_t i = 0; i < scans.size(); ++i) {
    Side& side = sides[i];
    const SideScan& scan = *scans[i];
    const std::string& dir = roots[i]->dir;
    bool anyHeld = false;
    for (std::string_view raw : scan.labels) anyHeld = anyHeld || raw.find(" :: ") != kNone;
    std::unordered_map<std::string_view, size_t> level;  // of every label, when any is held
    if (anyHeld) {
      for (std::string_view raw : scan.labels) level.emplace(stripView(raw, dir), 0);
    }
    for (std::string_view raw : scan.labels) {
      Label l{stripView(raw, dir), {}, kNone, 0};
      // A compressed file's one member carries the file's own folders
      // (man1/ls.1 of man1/ls.1.gz): those are no top folder of its own.
      if (auto u = scan.under.find(raw);
          u != scan.under.end() && u->second.data() != nullptr && u->second != folderOf(lastPart(raw)))
        l.top = topFolder(u->second);
      if (anyHeld) {
        for (size_t at = l.name.rfind(" :: "); at != kNone; at = at == 0 ? kNone : l.name.rfind(" :: ", at - 1)) {
          if (level.count(l.name.substr(0, at))) {
            l.holderAt = at;
            break;
          }
        }
      }
      if (l.holderAt == kNone && l.top.empty()) continue;
      side.labels.push_back(l);
    }
    if (!anyHeld) continue;
    // A holder is shorter than what it holds: shorter labels first.
    std::stable_sort(side.labels.begin(), side.labels.end(),
                     [](const Label& a, const Label& b) { return a.name.size() < b.name.size(); });
    for (Label& l : side.labels) {
      if (l.holderAt == kNone) continue;
      l.level = level[l.name.substr(0, l.holderAt)] + 1;
      level[l.name] = l.level;
      levels = std::max(levels, l.level);
    }
  }
  auto keyOf = [&](size_t i, std::string_view label) -> std::string_view {
    if (auto k = sides[i].key.find(label); k != sides[i].key.end()) return k->second;
    if (auto a = roots[i]->alias.find(label); a != roots[i]->alias.end()) return a->second;
    return label;
  };
  for (size_t lv = 0; lv <= levels; ++lv) {
    std::unordered_map<std::string_view, std::vector<std::pair<size_t, const Label*>>> byKey;
    for (size_t i = 0; i < sides.size(); ++i) {
      Side& side = sides[i];
      for (const Label& l : side.labels) {
        if (l.level != lv) continue;
        if (l.holderAt != kNone) {
          const std::string_view holder = l.name.substr(0, l.holderAt);
          std::string_view rest = l.name.substr(l.holderAt + 4);
          auto c = side.cut.find(holder);
          if (c != side.cut.end() && rest.size() > c->second.size() && rest.starts_with(c->second))
            rest.remove_prefix(c->second.size());
          std::string key(keyOf(i, holder));
          key.append(" :: ");
          key.append(payloadNames(rest));
          side.key[l.name] = std::move(key);
        }
        if (!l.top.empty() && sides.size() > 1) byKey[keyOf(i, l.name)].emplace_back(i, &l);
      }
    }
    for (const auto& [key, holders] : byKey) {
      const size_t first = holders.front().first;
      if (std::all_of(holders.begin(), holders.end(), [&](const auto& h) { return h.first == first; })) continue;
      for (const auto& [i, l] : holders) sides[i].cut[l->name] = l->top;
    }
  }
  for (size_t i = 0; i < sides.size(); ++i) {
    for (auto& [label, key] : sides[i].key) {
      if (key == label) {
        roots[i]->alias.erase(std::string(label));
      } else {
        roots[i]->alias.insert_or_assign(std::string(label), std::move(key));
      }
    }
    for (const auto& [label, c] : sides[i].cut) roots[i]->cut.emplace(std::string(label), std::string(c));
  }
}

// Keys the single file at path, and the member it decodes to, as "(target)".
void keySelf(KeyRoot& k, std::string_view path) {
  k.self = std::string(path);
  k.selfMember = containers::withoutLastExt(k.self);
}

// The single-file test on a side already scanned.
bool singleFile(const Inventory& inv, const SideScan& s) {
  if (s.files != 1 || !inv.Dirs.empty() || s.file.find('/') != std::string_view::npos || inv.Root.empty()) return false;
  const size_t k = inv.Root.rfind('/');
  return std::string_view(inv.Root).substr(k == std::string::npos ? 0 : k + 1) == s.file;
}

}  // namespace

std::string commonRoot(const std::vector<Entry>& entries) { return std::string(scanSide(entries, false).root); }

std::string CommonRoot(const Inventory& inv) { return commonRoot(inv.Entries); }

std::string StripRoot(std::string_view path, std::string_view root) {
  return std::string(stripView(path, root));
}

std::string_view StripRootView(std::string_view path, std::string_view root) { return stripView(path, root); }

std::string withoutVersion(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  size_t i = 0;
  while (i < name.size()) {
    if (!isDigit(name[i])) {
      out.push_back(name[i++]);
      continue;
    }
    while (i < name.size()) {
      if (isDigit(name[i])) {
        ++i;
      } else if ((name[i] == '.' || name[i] == '-' || name[i] == '_') && i + 1 < name.size() &&
                 isDigit(name[i + 1])) {
        ++i;
      } else {
        break;
      }
    }
    out.push_back('#');
  }
  return out;
}

AliasMap archiveAliases(const std::vector<Entry>& entries, const std::string& root) {
  return aliasesFrom(scanSide(entries, true), root);
}

KeyRoot keyRootFor(const std::vector<Entry>& entries) {
  KeyRoot k;
  k.dir = commonRoot(entries);
  k.alias = archiveAliases(entries, k.dir);
  return k;
}

std::pair<KeyRoot, KeyRoot> RootPair(const Inventory& cur, const Inventory& prev) {
  SideScan sc = scanSide(cur.Entries, true), sp = scanSide(prev.Entries, true);
  KeyRoot c, p;
  if (!sc.root.empty() && !sp.root.empty()) {
    c.dir = std::string(sc.root);
    p.dir = std::string(sp.root);
  }
  // Each side's map is one thread's work, and neither needs the other.
  auto prevAlias = Beside([&sp, &p] { return aliasesFrom(sp, p.dir); });
  c.alias = aliasesFrom(sc, c.dir);
  p.alias = prevAlias.get();
  labelKeys({&sc, &sp}, {&c, &p});
  if (singleFile(cur, sc) && singleFile(prev, sp)) {
    keySelf(c, sc.file);
    keySelf(p, sp.file);
  }
  return {std::move(c), std::move(p)};
}

std::vector<KeyRoot> KeyRoots(const std::vector<const Inventory*>& invs) {
  std::vector<SideScan> scans(invs.size());
  std::vector<KeyRoot> out(invs.size());
  bool single = true;
  for (size_t i = 0; i < invs.size(); ++i) {
    scans[i] = scanSide(invs[i]->Entries, true);
    out[i].dir = std::string(scans[i].root);
    out[i].alias = aliasesFrom(scans[i], out[i].dir);
    single = single && singleFile(*invs[i], scans[i]);
  }
  std::vector<const SideScan*> sp;
  std::vector<KeyRoot*> rp;
  for (size_t i = 0; i < invs.size(); ++i) {
    sp.push_back(&scans[i]);
    rp.push_back(&out[i]);
  }
  labelKeys(sp, rp);
  if (single && invs.size() > 1) {
    for (size_t i = 0; i < invs.size(); ++i) keySelf(out[i], scans[i].file);
  }
  return out;
}

bool SingleFile(const Inventory& inv) { return singleFile(inv, scanSide(inv.Entries, true)); }

std::string entryKey(std::string_view root, const AliasMap& aliases, const Entry& e) {
  if (e.Archive.empty()) return std::string(stripView(e.Path, root));
  std::string_view label = stripView(e.Archive, root);
  std::string key;
  if (!aliases.empty()) {
    if (auto it = aliases.find(label); it != aliases.end()) label = it->second;
  }
  key.reserve(label.size() + 1 + e.Path.size());
  key.append(label);
  key.push_back('\0');
  key.append(e.Path);
  return key;
}

std::string CompareKey(const Entry& e, const KeyRoot& root) { return Keyer(root).view(e).str(); }

std::string showKey(std::string_view key) {
  size_t k = key.find('\0');
  if (k == std::string_view::npos) return std::string(key);
  std::string out(key.substr(0, k));
  out.append(" :: ");
  out.append(key.substr(k + 1));
  return out;
}

std::string PathKey::str() const {
  if (!member) return std::string(path);
  std::string s;
  s.reserve(label.size() + 1 + path.size());
  s.append(label);
  s.push_back('\0');
  s.append(path);
  return s;
}

PathKey Keyer::operator()(const Entry& e) const {
  PathKey k = view(e);
  k.hash = k.member ? mixHash(hashText(k.label) ^ 0x5bd1e9955bd1e995ULL, hashText(k.path)) : hashText(k.path);
  return k;
}

PathKey Keyer::view(const Entry& e) const {
  PathKey k;
  if (e.Archive.empty()) {
    k.path = !root_.self.empty() && e.Path == root_.self ? std::string_view("(target)") : stripView(e.Path, root_.dir);
    return k;
  }
  std::string_view label = stripView(e.Archive, root_.dir);
  if (!haveLast_ || label != lastLabel_) {
    lastLabel_ = label;
    lastAlias_ = label;
    lastCut_ = {};
    if (!root_.alias.empty()) {
      if (auto it = root_.alias.find(label); it != root_.alias.end()) lastAlias_ = it->second;
    }
    if (!root_.cut.empty()) {
      if (auto it = root_.cut.find(label); it != root_.cut.end()) lastCut_ = it->second;
    }
    haveLast_ = true;
  }
  k.label = lastAlias_;
  k.path = e.Path;
  if (!lastCut_.empty() && k.path.size() > lastCut_.size() && k.path.starts_with(lastCut_))
    k.path.remove_prefix(lastCut_.size());
  k.member = true;

  if (!root_.selfMember.empty() && e.Path == root_.selfMember && e.Archive == root_.self)
    k.path = std::string_view("(target)");
  return k;
}

KeyIndex::KeyIndex(size_t expected) {
  size_t cap = 16;
  while (cap < expected * 2) cap <<= 1;
  slots_.assign(cap, 0);
  mask_ = cap - 1;
  keys_.reserve(expected);
}

size_t KeyIndex::find(const PathKey& k) const {
  const uint64_t tag = k.hash >> 32;
  for (size_t i = k.hash & mask_;; i = (i + 1) & mask_) {
    uint64_t s = slots_[i];
    if (s == 0) return npos;
    if ((s >> 32) == tag) {
      size_t pos = (s & 0xffffffffULL) - 1;
      if (keys_[pos] == k) return pos;
    }
  }
}

size_t KeyIndex::insert(const PathKey& k, bool* added) {
  if ((keys_.size() + 1) * 2 > slots_.size()) grow();
  const uint64_t tag = k.hash >> 32;
  size_t i = k.hash & mask_;
  for (;; i = (i + 1) & mask_) {
    uint64_t s = slots_[i];
    if (s == 0) break;
    if ((s >> 32) == tag) {
      size_t pos = (s & 0xffffffffULL) - 1;
      if (keys_[pos] == k) {
        if (added) *added = false;
        return pos;
      }
    }
  }
  size_t pos = keys_.size();
  if (pos >= 0xffffffffULL - 1) throw std::length_error("too many path keys");
  keys_.push_back(k);
  slots_[i] = (tag << 32) | (pos + 1);
  if (added) *added = true;
  return pos;
}

void KeyIndex::grow() {
  std::vector<uint64_t> old(slots_.size() * 2, 0);
  old.swap(slots_);
  mask_ = slots_.size() - 1;
  for (uint64_t s : old) {
    if (s == 0) continue;
    size_t i = keys_[(s & 0xffffffffULL) - 1].hash & mask_;
    while (slots_[i] != 0) i = (i + 1) & mask_;
    slots_[i] = s;
  }
}

bool EveryPart(size_t n, const std::function<bool(size_t, size_t)>& check) {
  // Parts big enough to be worth a thread, checked a slice at a time so a
  // difference found early ends every part soon.
  constexpr size_t kPerPart = size_t{1} << 14, kSlice = 4096;
  std::atomic<bool> differ{false};
  ForRanges(n, kPerPart, [&](size_t, size_t begin, size_t end) {
    for (size_t at = begin; at < end && !differ.load(std::memory_order_relaxed); at += kSlice) {
      if (!check(at, std::min(end, at + kSlice))) differ.store(true, std::memory_order_relaxed);
    }
  });
  return !differ.load();
}

EntryIndex indexEntries(const Inventory& inv, const KeyRoot& root, bool (*keep)(const Entry&)) {
  EntryIndex ix{KeyIndex(inv.Entries.size()), {}};
  ix.at.reserve(inv.Entries.size());
  Keyer key(root);
  for (const auto& e : inv.Entries) {
    if (keep && !keep(e)) continue;
    bool added = false;
    size_t pos = ix.keys.insert(key(e), &added);
    if (added) {
      ix.at.push_back(&e);
    } else {
      ix.at[pos] = &e;
    }
  }
  return ix;
}

PairIndex::PairIndex(const Inventory& cur, const Inventory& prev)
    : roots(RootPair(cur, prev)), before(indexEntries(prev, roots.second)) {}

std::vector<Finding> Reconcile(const Inventory& target, const std::vector<const Inventory*>& causes) {
  std::unordered_set<HexDigest> known;
  for (const Inventory* c : causes) {
    if (!c) continue;
    for (const auto& e : c->Entries) known.insert(e.SHA256);
  }
  std::vector<Finding> out;
  for (const auto& e : target.Entries) {
    if (known.count(e.SHA256) || readContainer(e)) continue;
    Finding f;
    f.Entry = e;
    f.Reason = e.Sealed.empty()                    ? "no upstream step contains this content"
               : NoteSaysWhatWasChecked(e.Sealed) ? e.Sealed.str()
                                                  : "nothing inside it was read: " + e.Sealed;
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<Finding> Reconcile(const Inventory& target, const std::vector<Inventory>& causes) {
  std::vector<const Inventory*> ptrs;
  ptrs.reserve(causes.size());
  for (const auto& c : causes) ptrs.push_back(&c);
  return Reconcile(target, ptrs);
}

std::pair<std::vector<Finding>, std::vector<Gone>> ReconcilePaths(const Inventory& cur,
                                                                  const Inventory& prev) {
  return ReconcilePaths(cur, prev, RootPair(cur, prev));
}

std::pair<std::vector<Finding>, std::vector<Gone>> ReconcilePaths(const Inventory& cur, const Inventory& prev,
                                                                  const std::pair<KeyRoot, KeyRoot>& roots) {
  const KeyRoot& curRoot = roots.first;
  const KeyRoot& prevRoot = roots.second;
  EntryIndex before = indexEntries(prev, prevRoot);
  std::vector<char> seen(before.keys.size(), 0);
  Keyer curKey(curRoot);
  const HolderPair holders(cur, prev);

  std::vector<Finding> found;
  for (const auto& e : cur.Entries) {
    size_t pos = before.keys.find(curKey(e));
    const Entry* old = nullptr;
    if (pos != KeyIndex::npos) {
      seen[pos] = 1;
      old = before.at[pos];
      if (sameAs(e, *old, holders)) continue;
    }
    Finding f;
    f.New = old == nullptr;
    f.Entry = e;
    if (!e.Sealed.empty()) {
      f.Reason = NoteSaysWhatWasChecked(e.Sealed) ? "it changed, and " + e.Sealed
                                                  : "it changed, and nothing inside it was read: " + e.Sealed;
    } else if (!old) {
      f.Reason = "this path did not exist last time";
    } else if (old->SHA256 != e.SHA256) {
      f.Reason = "the file at this path changed";
    } else {
      f.Reason = "the file at this path is unchanged, but what it is allowed to do is not";
    }
    found.push_back(std::move(f));
  }

  std::vector<Gone> gone;
  for (size_t pos = 0; pos < seen.size(); ++pos) {
    if (!seen[pos]) gone.push_back(Gone{showKey(before.keys.key(pos).str()), *before.at[pos]});
  }
  std::sort(gone.begin(), gone.end(), [](const Gone& a, const Gone& b) { return a.Path < b.Path; });
  return {std::move(found), std::move(gone)};
}

namespace {

// Whether both lists hold the same entries in the same places: the same key
// and state at each position.
// Equal lists give equal sets of keys and states, so this answers SamePaths
// when it holds; it is what an unchanged tree gives.
bool sameInPlace(const Inventory& cur, const Inventory& prev, const KeyRoot& curRoot, const KeyRoot& prevRoot,
                 const HolderPair& holders) {
  if (cur.Entries.size() != prev.Entries.size()) return false;
  return EveryPart(cur.Entries.size(), [&](size_t begin, size_t end) {
    Keyer curKey(curRoot), prevKey(prevRoot);
    for (size_t i = begin; i < end; ++i) {
      const Entry& a = cur.Entries[i];
      const Entry& b = prev.Entries[i];
      if (!sameAs(a, b, holders) || !(curKey.view(a) == prevKey.view(b))) return false;
    }
    return true;
  });
}

}  // namespace

PathCounts PathDelta(const Inventory& cur, const Inventory& prev) { return PathDelta(cur, prev, RootPair(cur, prev)); }

PathCounts PathDelta(const Inventory& cur, const Inventory& prev, const std::pair<KeyRoot, KeyRoot>& roots) {
  const auto& a = cur.Entries;
  const auto& b = prev.Entries;
  // An unchanged tree lists the same files under the same keys in the same places.
  if (!a.empty() && a.size() == b.size() && EveryPart(a.size(), [&](size_t begin, size_t end) {
        Keyer curKey(roots.first), prevKey(roots.second);
        for (size_t i = begin; i < end; ++i) {
          if (a[i].Container != b[i].Container) return false;
          if (!a[i].Container && !(curKey.view(a[i]) == prevKey.view(b[i]))) return false;
        }
        return true;
      }))
    return {};
  auto files = [](const Inventory& inv, const KeyRoot& root) {
    KeyIndex ix(inv.Entries.size());
    Keyer key(root);
    for (const auto& e : inv.Entries) {
      if (!e.Container) ix.insert(key(e));
    }
    return ix;
  };
  const KeyIndex now = files(cur, roots.first), was = files(prev, roots.second);
  PathCounts n;
  for (size_t i = 0; i < now.size(); ++i) n.added += was.find(now.key(i)) == KeyIndex::npos;
  for (size_t i = 0; i < was.size(); ++i) n.removed += now.find(was.key(i)) == KeyIndex::npos;
  n.nonePaired = now.size() > 0 && was.size() > 0 && n.added == static_cast<int64_t>(now.size());
  return n;
}

bool SamePaths(const Inventory& cur, const Inventory& prev) { return SamePaths(cur, prev, RootPair(cur, prev)); }

bool SamePaths(const Inventory& cur, const Inventory& prev, const std::pair<KeyRoot, KeyRoot>& roots) {
  // Both sides must hold the same distinct keys, and under each key the same
  // set of (SHA-256, Mode) states: a key repeated on either side can then
  // neither hide a vanished file nor fake a match. Keys whose entries all
  // agree are compared directly; the rare repeated keys with differing
  // states are compared as sorted sets.
  const KeyRoot& curRoot = roots.first;
  const KeyRoot& prevRoot = roots.second;
  const HolderPair holders(cur, prev);
  if (sameInPlace(cur, prev, curRoot, prevRoot, holders)) return true;
  struct Side {
    EntryIndex ix;
    std::vector<char> mixed;
  };
  auto index = [](const Inventory& inv, const KeyRoot& root) {
    Side s{EntryIndex{KeyIndex(inv.Entries.size()), {}}, {}};
    Keyer key(root);
    for (const auto& e : inv.Entries) {
      bool added = false;
      size_t pos = s.ix.keys.insert(key(e), &added);
      if (added) {
        s.ix.at.push_back(&e);
        s.mixed.push_back(0);
      } else if (!sameState(*s.ix.at[pos], e)) {
        s.mixed[pos] = 1;
      }
    }
    return s;
  };
  Side c = index(cur, curRoot), p = index(prev, prevRoot);
  if (c.ix.keys.size() != p.ix.keys.size()) return false;

  constexpr size_t kNone = KeyIndex::npos;
  std::vector<size_t> prevToCur;  // filled only when some key is mixed
  bool anyMixed = false;
  for (size_t pos = 0; pos < c.ix.keys.size(); ++pos) {
    size_t pp = p.ix.keys.find(c.ix.keys.key(pos));
    if (pp == kNone) return false;
    if (c.mixed[pos] || p.mixed[pp]) {
      if (!anyMixed) prevToCur.assign(p.ix.keys.size(), kNone);
      anyMixed = true;
      prevToCur[pp] = pos;
    } else if (!sameAs(*c.ix.at[pos], *p.ix.at[pp], holders)) {
      return false;
    }
  }
  if (!anyMixed) return true;

  // A repeated key is compared by its sets of states, in which an entry
  // that could not be read would meet another such: it is the same only
  // where the file that holds it is (heldStill), and then its whole key is.
  std::vector<char> held(c.ix.keys.size(), 0);
  {
    Keyer key(curRoot);
    for (const auto& e : cur.Entries) {
      if (!e.SHA256.empty()) continue;
      const size_t pos = c.ix.keys.find(key(e));
      const size_t pp = p.ix.keys.find(c.ix.keys.key(pos));
      if (!(c.mixed[pos] || p.mixed[pp])) continue;
      if (!heldStill(e, *p.ix.at[pp], holders)) return false;
      held[pos] = 1;
    }
  }

  using State = std::tuple<size_t, HexDigest, uint32_t>;
  auto states = [](const Inventory& inv, const KeyRoot& root, const KeyIndex& keys, auto idOf) {
    std::vector<State> out;
    Keyer key(root);
    for (const auto& e : inv.Entries) {
      size_t id = idOf(keys.find(key(e)));
      if (id != kNone) out.emplace_back(id, e.SHA256, e.Mode);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  };
  auto cs = states(cur, curRoot, c.ix.keys, [&](size_t pos) {
    return !held[pos] && (c.mixed[pos] || p.mixed[p.ix.keys.find(c.ix.keys.key(pos))]) ? pos : kNone;
  });
  auto ps = states(prev, prevRoot, p.ix.keys, [&](size_t pos) {
    const size_t at = prevToCur[pos];
    return at != kNone && held[at] ? kNone : at;
  });
  return cs == ps;
}

std::vector<Finding> Changed(const Watch& w, const Inventory& cur, const Inventory& prev) {
  auto [curRoot, prevRoot] = RootPair(cur, prev);
  EntryIndex before = indexEntries(prev, prevRoot);
  Keyer curKey(curRoot);
  std::vector<Finding> out;
  for (const auto& e : cur.Entries) {
    if (!w.match(e.Path)) continue;
    const Entry* old = before.find(curKey(e));
    Finding f;
    if (!old) {
      f.Reason = "new build or install entry point";
    } else if (old->SHA256 != e.SHA256) {
      f.Reason = "build or install entry point changed";
    } else {
      continue;
    }
    f.Entry = e;
    out.push_back(std::move(f));
  }
  sortByPath(out);
  return out;
}

std::vector<Finding> Opaque(const Inventory& inv) {
  std::vector<Finding> out;
  for (const auto& e : inv.Entries) {
    if (e.Text) continue;
    Finding f;
    f.Entry = e;
    f.Reason = "opaque bytes in a source tree";
    out.push_back(std::move(f));
  }
  return out;
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool holdsReplacement(std::string_view label, std::string_view path) {
  return path.find(kReplacement) != std::string_view::npos || label.find(kReplacement) != std::string_view::npos;
}

// Real names by the text they are written as: the one name, or none when two
// names read the same or a name is that text itself.
class LostNames {
 public:
  using Name = std::pair<std::string, std::string>;  // label, path
  void add(std::string_view label, std::string_view path) {
    if (utf8::Valid(label) && utf8::Valid(path)) {
      // Only a text with U+FFFD can be what a lost name is written as.
      if (holdsReplacement(label, path)) plain_.emplace_back(label, path);
      return;
    }
    auto [it, added] = byText_.try_emplace({utf8::Sanitize(label), utf8::Sanitize(path)}, Name{label, path});
    if (!added) it->second.reset();
  }
  bool empty() const { return byText_.empty(); }
  // Call once every current name is added.
  void settle() {
    for (const Name& n : plain_)
      if (auto it = byText_.find(n); it != byText_.end()) it->second.reset();
  }
  // The real name text stands for, when prev holds text once (counted by seen).
  const Name* find(const Name& text) const {
    auto it = byText_.find(text);
    return it == byText_.end() || !it->second ? nullptr : &*it->second;
  }

 private:
  std::map<Name, std::optional<Name>> byText_;
  std::vector<Name> plain_;
};

template <class Items, class LabelOf, class Rename>
size_t adoptNames(Items& prev, const LostNames& names, LabelOf labelOf, Rename rename) {
  std::map<LostNames::Name, int> seen;
  for (const auto& x : prev)
    if (holdsReplacement(labelOf(x), x.Path)) ++seen[{std::string(labelOf(x)), x.Path}];
  size_t given = 0;
  for (auto& x : prev) {
    LostNames::Name text{std::string(labelOf(x)), x.Path};
    auto count = seen.find(text);
    if (count == seen.end() || count->second != 1) continue;
    if (const LostNames::Name* real = names.find(text)) {
      rename(x, *real);
      ++given;
    }
  }
  return given;
}

}  // namespace

size_t AdoptLostNames(Inventory& prev, const Inventory& cur) {
  // Most records hold no U+FFFD at all: nothing to look at in the current walk.
  const bool any =
      std::any_of(prev.Entries.begin(), prev.Entries.end(),
                  [](const Entry& e) { return holdsReplacement(e.Archive.str(), e.Path); }) ||
      std::any_of(prev.Dirs.begin(), prev.Dirs.end(), [](const DirStamp& d) { return holdsReplacement("", d.Path); });
  if (!any) return 0;
  LostNames entries, dirs;
  for (const Entry& e : cur.Entries) entries.add(e.Archive.str(), e.Path);
  for (const DirStamp& d : cur.Dirs) dirs.add("", d.Path);
  if (entries.empty() && dirs.empty()) return 0;
  entries.settle();
  dirs.settle();
  size_t given = adoptNames(
      prev.Entries, entries, [](const Entry& e) -> std::string_view { return e.Archive.str(); },
      [](Entry& e, const LostNames::Name& real) {
        e.Archive = real.first;
        e.Path = real.second;
      });
  given += adoptNames(
      prev.Dirs, dirs, [](const DirStamp&) { return std::string_view(); },
      [](DirStamp& d, const LostNames::Name& real) { d.Path = real.second; });
  return given;
}

}  // namespace ravo::compare
