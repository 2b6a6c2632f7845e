/*
 * Compares one inventory with others and returns the differences as findings. Two inventories of
 * different releases rarely agree on directory or archive names, so entries are first turned into
 * keys: a top directory shared by a whole side is cut off, and archive labels have their digits
 * replaced through an alias map. RootPair prepares both sides together, entryKey builds the keys,
 * and the path comparisons look one side's keys up in a map or set made from the other. Reconcile
 * needs no keys, since it matches by content hash alone. Nothing is kept between calls.
 */
#include "inv/reconcile.h"

#include <algorithm>
#include <unordered_set>

namespace ravo::inv {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Cuts root and its slash only when a slash follows directly: with root "pkg", "pkg/a" becomes
// "a", while "pkgs/a" and "pkg" itself stay whole. The result points into path, so path's owner
// must outlive it.
std::string_view stripView(std::string_view path, std::string_view root) {
  if (!root.empty() && path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/') {
    return path.substr(root.size() + 1);
  }
  return path;
}

// A container whose members were recorded stands for nothing itself: its
// members are compared instead.
bool readContainer(const Entry& e) { return e.Container && e.Sealed.empty(); }

// Key builder bound to one side's root and aliases; reuses one buffer.
class Keyer {
 public:
  explicit Keyer(const KeyRoot& r) : r_(r) {}
  std::string operator()(const Entry& e) const { return entryKey(r_.dir, r_.alias, e); }

 private:
  // Held by reference, so the KeyRoot must stay alive as long as the Keyer.
  const KeyRoot& r_;
};

// Mode is written in decimal, so permission bits 0755 appear as "|493" after the digest.
std::string stateOf(const Entry& e) { return e.SHA256 + "|" + std::to_string(e.Mode); }

// Stable, so members with the same path in different archives keep their inventory order.
void sortByPath(std::vector<Finding>& fs) {
  std::stable_sort(fs.begin(), fs.end(),
                   [](const Finding& a, const Finding& b) { return a.Entry.Path < b.Entry.Path; });
}

}  // namespace

// Returns the first path segment that all paths with a slash share, or an empty string when two
// differ or no path has a slash. Paths without a slash are passed over: "pkg/a", "pkg/b/c" and
// "README" give "pkg".
std::string commonRoot(const std::vector<Entry>& entries) {
  std::string_view cand;
  bool have = false;
  for (const auto& e : entries) {
    std::string_view p = e.Path;
    size_t k = p.find('/');
    if (k == std::string_view::npos) continue;
    std::string_view first = p.substr(0, k);
    if (!have) {
      cand = first;
      have = true;
    } else if (first != cand) {
      return {};
    }
  }
  return std::string(cand);
}

std::string CommonRoot(const Inventory& inv) { return commonRoot(inv.Entries); }

std::string StripRoot(std::string_view path, std::string_view root) {
  return std::string(stripView(path, root));
}

// Replaces each run of digits with one "#". A dot, dash or underscore belongs to the run only when
// a digit follows it, so "foo-1.2.3.tar" becomes "foo-#.tar": the last dot stands before a letter
// and ends the run. Names that differ only in version thus come out equal.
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

// Maps each root-stripped archive label to a name that should hold across releases. The first
// container in the list counts as the target, and its own name at the start of a label becomes
// "(target)", so a renamed target still matches. The views held here point into entries and root,
// which stay unchanged during the call.
AliasMap archiveAliases(const std::vector<Entry>& entries, const std::string& root) {
  std::string_view target;
  for (const auto& e : entries) {
    if (e.Container) {
      target = stripView(e.Path, root);
      break;
    }
  }
  struct Claim {
    std::string label;
    bool shared = false;
  };
  std::unordered_map<std::string, Claim> byAlias;
  std::unordered_set<std::string_view> seen;
  std::string_view last;
  bool haveLast = false;
  for (const auto& e : entries) {
    if (e.Archive.empty()) continue;
    std::string_view label = stripView(e.Archive, root);
    // Members of one container come in a run; look each label up once.
    if (haveLast && label == last) continue;
    last = label;
    haveLast = true;
    if (!seen.insert(label).second) continue;
    std::string name;
    // The character after the target's name must not be a letter or digit, or a longer name would
    // match too. With target "app-1.2.tgz", the label "app-1.2.tgz/x-3.jar" becomes
    // "(target)/x-3.jar" and then "(target)/x-#.jar", but "app-1.2.tgz2" is left alone.
    if (!target.empty() && label.starts_with(target) &&
        (label.size() == target.size() || !isAlnum(label[target.size()]))) {
      name = "(target)";
      name.append(label.substr(target.size()));
    } else {
      name = std::string(label);
    }
    std::string alias = withoutVersion(name);
    // No map entry is needed here, because entryKey falls back to the label itself.
    if (alias == label) continue;
    auto [it, fresh] = byAlias.try_emplace(std::move(alias));
    if (fresh) {
      it->second.label = std::string(label);
    } else if (it->second.label != label) {
      // Two labels want the same alias, as "lib-1.zip" and "lib-2.zip" both want "lib-#.zip".
      // Neither gets it below, since their members would otherwise fall under the same keys.
      it->second.shared = true;
    }
  }
  AliasMap out;
  for (auto& [alias, claim] : byAlias) {
    if (!claim.shared) out.emplace(std::move(claim.label), alias);
  }
  return out;
}

KeyRoot keyRootFor(const std::vector<Entry>& entries) {
  KeyRoot k;
  k.dir = commonRoot(entries);
  k.alias = archiveAliases(entries, k.dir);
  return k;
}

std::pair<KeyRoot, KeyRoot> RootPair(const Inventory& cur, const Inventory& prev) {
  KeyRoot c, p;
  c.dir = commonRoot(cur.Entries);
  p.dir = commonRoot(prev.Entries);
  // Roots are cut on both sides or on neither. If only one side had a common root, its "pkg/a"
  // would become "a" while the other side kept "pkg/a", and an unchanged file would look new. The
  // aliases depend on the root, so they are built after this decision.
  if (c.dir.empty() || p.dir.empty()) {
    c.dir.clear();
    p.dir.clear();
  }
  c.alias = archiveAliases(cur.Entries, c.dir);
  p.alias = archiveAliases(prev.Entries, p.dir);
  return {std::move(c), std::move(p)};
}

// A file outside any archive gets its path without the root. A member gets its label, aliased if
// possible, then a NUL, then its path as recorded: "a.txt" in "dep-1.2.zip" gives "dep-#.zip",
// NUL, "a.txt". The NUL marks where the label ends, and showKey splits there.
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

std::string CompareKey(const Entry& e, const KeyRoot& root) { return entryKey(root.dir, root.alias, e); }

std::string showKey(std::string_view key) {
  size_t k = key.find('\0');
  if (k == std::string_view::npos) return std::string(key);
  std::string out(key.substr(0, k));
  out.append(" :: ");
  out.append(key.substr(k + 1));
  return out;
}

// Reports target entries whose hash occurs in none of the causes. Path and mode play no part, so a
// moved or renamed file still counts as known. Null causes are skipped. The set holds views into
// the causes' entries, which must not change during the call.
std::vector<Finding> Reconcile(const Inventory& target, const std::vector<const Inventory*>& causes) {
  std::unordered_set<std::string_view> known;
  for (const Inventory* c : causes) {
    if (!c) continue;
    for (const auto& e : c->Entries) known.insert(e.SHA256);
  }
  std::vector<Finding> out;
  for (const auto& e : target.Entries) {
    if (known.count(e.SHA256) || readContainer(e)) continue;
    Finding f;
    f.Entry = e;
    f.Reason = e.Sealed.empty() ? "no upstream step contains this content"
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

// Findings follow the order of cur; entries of prev whose key no entry of cur has are returned as
// gone.
std::pair<std::vector<Finding>, std::vector<Gone>> ReconcilePaths(const Inventory& cur,
                                                                  const Inventory& prev) {
  auto [curRoot, prevRoot] = RootPair(cur, prev);
  Keyer curKey(curRoot), prevKey(prevRoot);

  struct Slot {
    const Entry* e;
    bool seen;
  };
  std::unordered_map<std::string, Slot> before;
  before.reserve(prev.Entries.size());
  for (const auto& e : prev.Entries) {
    if (readContainer(e)) continue;
    // When a key repeats in prev, its last entry is the one compared.
    before.insert_or_assign(prevKey(e), Slot{&e, false});
  }

  std::vector<Finding> found;
  for (const auto& e : cur.Entries) {
    if (readContainer(e)) continue;
    auto it = before.find(curKey(e));
    const Entry* old = nullptr;
    if (it != before.end()) {
      it->second.seen = true;
      old = it->second.e;
      // Marked as seen before this test, so an unchanged file is not reported as gone either. The
      // test also covers sealed containers: one with the same hash and mode yields no finding.
      if (old->SHA256 == e.SHA256 && old->Mode == e.Mode) continue;
    }
    Finding f;
    f.New = old == nullptr;
    f.Entry = e;
    if (!e.Sealed.empty()) {
      f.Reason = "it changed, and nothing inside it was read: " + e.Sealed;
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
  for (const auto& [key, slot] : before) {
    if (!slot.seen) gone.push_back(Gone{showKey(key), *slot.e});
  }
  // The map yields its entries in no fixed order, so sorting keeps the result steady between runs.
  std::sort(gone.begin(), gone.end(), [](const Gone& a, const Gone& b) { return a.Path < b.Path; });
  return {std::move(found), std::move(gone)};
}

bool SamePaths(const Inventory& cur, const Inventory& prev) {
  // Each side as the set of distinct (state, key) pairs: a repeated key, on
  // either side, can then neither hide a vanished file nor fake a match. The
  // state (hex digest, "|", decimal mode) holds no line feed, so the pair is
  // written unambiguously as state, "\n", key.
  auto pairs = [](const Inventory& inv, const KeyRoot& root) {
    std::unordered_set<std::string> out;
    out.reserve(inv.Entries.size());
    for (const auto& e : inv.Entries) {
      if (readContainer(e)) continue;
      std::string s = stateOf(e);
      s.push_back('\n');
      s.append(CompareKey(e, root));
      out.insert(std::move(s));
    }
    return out;
  };
  auto [curRoot, prevRoot] = RootPair(cur, prev);
  return pairs(cur, curRoot) == pairs(prev, prevRoot);
}

// The watch is matched against the recorded path, with the root still on, while the lookup uses
// the key without it. Only the hash is compared: a changed mode or a vanished entry point gives no
// finding. Containers whose members were read take part here, unlike in ReconcilePaths.
std::vector<Finding> Changed(const Watch& w, const Inventory& cur, const Inventory& prev) {
  auto [curRoot, prevRoot] = RootPair(cur, prev);
  Keyer curKey(curRoot), prevKey(prevRoot);
  std::unordered_map<std::string, const std::string*> before;
  before.reserve(prev.Entries.size());
  for (const auto& e : prev.Entries) before.insert_or_assign(prevKey(e), &e.SHA256);

  std::vector<Finding> out;
  for (const auto& e : cur.Entries) {
    if (!w.match(e.Path)) continue;
    auto it = before.find(curKey(e));
    Finding f;
    if (it == before.end()) {
      f.Reason = "new build or install entry point";
    } else if (*it->second != e.SHA256) {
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

// Goes by the Text flag alone, so a container counts as well, whether or not its members were
// read.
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

}  // namespace ravo::inv
