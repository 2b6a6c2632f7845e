#include "compare/profile.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "compare/gained.h"
#include "compare/reconcile.h"
#include "containers/registry.h"
#include "detect/shapes.h"
#include "inv/glob.h"
#include "util/parallel.h"
#include "walk/walk.h"

namespace ravo::compare {

using namespace ravo::inv;
using namespace ravo::detect;
using namespace ravo::containers;
using namespace ravo::walk;
using namespace ravo::formats;

namespace {

bool anyPowerCounts(const std::vector<std::string>& caps) { return actionable(caps); }

Actor actorOf(const Entry& e) {
  Actor a;
  a.Archive = e.Archive;
  a.SHA256 = e.SHA256;
  a.Path = e.Path;
  a.Format = e.Format;
  a.Caps = e.Caps;
  a.Size = e.Size;
  return a;
}

// What one range of entries gives the profile, before any Actor is made:
// the entries of each list in entry order, and the format counts.
struct Picks {
  struct Standout {
    const Entry* e;
    std::string note;
    bool powers;
  };
  int64_t files = 0;
  std::unordered_map<std::string_view, int64_t> formats;
  std::vector<const Entry*> compiled, text, opaque, unread, partial;
  std::vector<Standout> standout;
};

// A container whose members were read is listed too: its own bytes outside
// them (a stream's trailing bytes, a comment, a prefix) were read as well.
// It is not counted as a file: its members stand for it in the counts, as
// they do in every "files scanned" line.
void pick(const Entry& e, Picks& p) {
  if (!(e.Container && e.Sealed.empty())) {
    ++p.files;
    if (!e.Format.empty()) ++p.formats[e.Format];
  }
  if (!e.Partial.empty()) p.partial.push_back(&e);
  auto [reason, powersMatter] = standoutReason(e);
  if (!reason.empty() || powersMatter) p.standout.push_back({&e, std::move(reason), powersMatter});
  if (!e.Sealed.empty()) {
    p.unread.push_back(&e);
    return;
  }
  const bool hidden = std::find(e.Caps.begin(), e.Caps.end(), "code-hidden") != e.Caps.end();
  if (!e.Caps.empty() && (!e.Sections.empty() || hidden)) {
    p.compiled.push_back(&e);
  } else if (anyPowerCounts(e.Caps)) {
    p.text.push_back(&e);
  } else if (!e.Text && e.Size > 0 && e.Caps.empty() && e.Sections.empty()) {
    p.opaque.push_back(&e);
  }
}

// Entries per range when the entries are sorted into the profile's lists in
// parallel.
constexpr size_t kEntriesPerRange = 4096;

// The stable orders of the lists. Entries sit in one vector, so their
// addresses are their order: the last key makes each order total, and any
// sort gives what a stable sort by the other keys gives.
bool byPowers(const Entry* a, const Entry* b) {
  if (a->Caps.size() != b->Caps.size()) return a->Caps.size() > b->Caps.size();
  if (int c = a->Path.compare(b->Path); c != 0) return c < 0;
  return a < b;
}
bool byPath(const Entry* a, const Entry* b) {
  if (int c = a->Path.compare(b->Path); c != 0) return c < 0;
  return a < b;
}

// The actors of es, in its order; a long list is made in parallel ranges.
template <class Item, class EntryOf>
std::vector<Actor> actorsIn(const std::vector<Item>& es, EntryOf entryOf) {
  std::vector<Actor> out(es.size());
  ForRanges(es.size(), kEntriesPerRange, [&](size_t, size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) out[i] = actorOf(*entryOf(es[i]));
  });
  return out;
}

template <class Less>
std::vector<Actor> actorsOf(std::vector<const Entry*>& es, Less less) {
  ParallelSort(es, less);
  return actorsIn(es, [](const Entry* e) { return e; });
}

// Largest first. The sizes are copied beside the entries first: the opaque
// list can hold most of a tree, and reading each size from its entry at
// every comparison costs more than the sort.
std::vector<Actor> bySizeDown(const std::vector<const Entry*>& es) {
  std::vector<std::pair<int64_t, const Entry*>> keyed;
  keyed.reserve(es.size());
  for (const Entry* e : es) keyed.emplace_back(e->Size, e);
  ParallelSort(keyed, [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  return actorsIn(keyed, [](const auto& k) { return k.second; });
}

// A container inside a walked folder carries no container flag, but its
// members carry its path as their label (a package's payloads and the
// images of a saved image file: its path, " :: " and more): one whose
// members were read is not opaque. Nor is a member whose content was read
// as a member of its own (a compressed member, decoded under its
// container's label, " :: " and its name).
void leaveOutReadContainers(const Inventory& inv, std::vector<const Entry*>& opaque) {
  if (opaque.empty()) return;
  std::unordered_set<std::string_view> read;
  std::string_view last;
  for (const Entry& e : inv.Entries) {
    if (e.Archive.empty() || e.Archive == last) continue;
    last = e.Archive;
    read.insert(last);
    if (const size_t k = last.find(" :: "); k != std::string_view::npos) read.insert(last.substr(0, k));
  }
  if (read.empty()) return;
  std::erase_if(opaque, [&](const Entry* e) {
    if (e->Archive.empty()) return read.count(e->Path) > 0;
    std::string label(e->Archive);
    label.append(" :: ").append(e->Path);
    return read.count(label) > 0;
  });
}

// The key under which an entry stands out at most once: archive, NUL, path.
std::string standoutKey(const Entry& e) {
  std::string k;
  k.reserve(e.Archive.size() + 1 + e.Path.size());
  k.append(e.Archive).push_back('\0');
  k.append(e.Path);
  return k;
}

// Standouts for combinations of powers, after those of the rules: one per
// entry not already standing out, named after its first combination.
void addShapeStandouts(const Inventory& inv, std::vector<Picks::Standout>& standout) {
  const std::vector<ShapeAt> shapes = ShapesAt(inv);
  if (shapes.empty()) return;
  std::unordered_set<std::string> seen;
  for (const Picks::Standout& s : standout) seen.insert(standoutKey(*s.e));
  for (const ShapeAt& s : shapes) {
    const Entry& e = inv.Entries[s.Index];
    if (!seen.insert(standoutKey(e)).second) continue;
    standout.push_back({&e, shapeTable()[s.Row].Name, true});
  }
}

void writeActors(json::Writer& w, const std::vector<Actor>& v) {
  if (v.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& a : v) {
    w.BeginObject();
    if (!a.Archive.empty()) {
      w.Key("Archive");
      w.String(a.Archive);
    }
    if (!a.SHA256.empty()) {
      w.Key("SHA256");
      w.String(a.SHA256.str());
    }
    w.Key("Path");
    w.String(a.Path);
    w.Key("Format");
    w.String(a.Format);
    w.Key("Caps");
    json::WriteStringsOrNull(w, a.Caps);
    w.Key("Size");
    w.Int(a.Size);
    w.Key("Note");
    w.String(a.Note);
    w.Key("Powers");
    w.Bool(a.Powers);
    w.EndObject();
  }
  w.EndArray();
}

struct PendingRow {
  std::string_view name, kind, suffix, unlocks;
  int priority;
};

constexpr std::array<PendingRow, 7> kPending = {{
    {"NSIS installer", "", ".exe", "a large share of Windows setup executables", 2},
    {"InstallShield", "", ".hdr", "older industrial and enterprise Windows installers", 2},
    {"cramfs", "", ".cramfs", "older embedded device firmware", 3},
    {"jffs2", "", ".jffs2", "flash filesystems in industrial controllers", 3},
    {"ubifs", "", ".ubi", "newer flash filesystems in industrial controllers", 3},
    {"DMG and HFS+", "", ".dmg", "macOS installers", 3},
    {"WIM", "", ".wim", "Windows imaging files used in deployment", 3},
}};

}  // namespace

std::pair<std::string, bool> standoutReason(const Entry& e) {
  if (AgentInstruction(e.Path)) return {"an AI coding assistant reads this and follows it", false};
  if (!e.Link.empty() && LinkEscapes(e.Path, e.Link)) {
    return {"a shortcut pointing at " + e.Link + ", outside what was checked", false};
  }
  if ((e.Mode & 3) != 0) return {"it runs with its owner's privileges, not yours", false};
  // The cheap test first: most entries have no power that counts.
  if (anyPowerCounts(e.Caps) && IsEntryPoint(e.Path)) return {"this runs during a build or an install", true};
  if (!e.Container && std::any_of(e.Caps.begin(), e.Caps.end(), [](const std::string& c) { return alwaysReport(c); })) {
    return {"", true};
  }
  return {"", false};
}

Profile BuildProfile(const Inventory& inv) {
  // Sorting entries into lists is the costly part on a large tree: it runs
  // over ranges in parallel, and the ranges are joined in entry order.
  const std::vector<size_t> bounds = SplitRanges(inv.Entries.size(), kEntriesPerRange);
  std::vector<Picks> parts(bounds.size() - 1);
  RunRanges(bounds, [&](size_t part, size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) pick(inv.Entries[i], parts[part]);
  });
  Picks all;
  auto join = [](std::vector<const Entry*>& to, const std::vector<const Entry*>& from) {
    to.insert(to.end(), from.begin(), from.end());
  };
  std::unordered_map<std::string_view, int64_t> formats;
  for (Picks& part : parts) {
    all.files += part.files;
    for (const auto& [format, n] : part.formats) formats[format] += n;
    join(all.compiled, part.compiled);
    join(all.text, part.text);
    join(all.opaque, part.opaque);
    join(all.unread, part.unread);
    join(all.partial, part.partial);
    for (auto& s : part.standout) all.standout.push_back(std::move(s));
  }
  addShapeStandouts(inv, all.standout);
  leaveOutReadContainers(inv, all.opaque);

  Profile p;
  p.Files = all.files;
  for (const auto& [format, n] : formats) p.Formats.emplace(std::string(format), n);
  p.Compiled = actorsOf(all.compiled, byPowers);
  p.Text = actorsOf(all.text, byPowers);
  p.Opaque = bySizeDown(all.opaque);
  p.Unread = actorsOf(all.unread, byPath);
  for (size_t i = 0; i < p.Unread.size(); ++i) p.Unread[i].Caps = {all.unread[i]->Sealed};
  p.Partial = actorsIn(all.partial, [](const Entry* e) { return e; });
  for (size_t i = 0; i < p.Partial.size(); ++i) {
    const std::vector<std::string>& stages = all.partial[i]->Partial;
    for (size_t k = 0; k < stages.size(); ++k) {
      if (k > 0) p.Partial[i].Note += ", ";
      p.Partial[i].Note += stages[k];
    }
  }
  // Stable: a combination's standout goes after a rule's of equal keys.
  std::stable_sort(all.standout.begin(), all.standout.end(), [](const Picks::Standout& a, const Picks::Standout& b) {
    if (a.e->Caps.size() != b.e->Caps.size()) return a.e->Caps.size() > b.e->Caps.size();
    return a.e->Path < b.e->Path;
  });
  p.Standout.reserve(all.standout.size());
  for (Picks::Standout& s : all.standout) {
    Actor a = actorOf(*s.e);
    a.Note = std::move(s.note);
    a.Powers = s.powers;
    p.Standout.push_back(std::move(a));
  }
  return p;
}

void WriteProfile(json::Writer& w, const Profile& p) {
  w.BeginObject();
  w.Key("Files");
  w.Int(p.Files);
  w.Key("Compiled");
  writeActors(w, p.Compiled);
  w.Key("Text");
  writeActors(w, p.Text);
  w.Key("Opaque");
  writeActors(w, p.Opaque);
  w.Key("Unread");
  writeActors(w, p.Unread);
  w.Key("Partial");
  writeActors(w, p.Partial);
  w.Key("Formats");
  w.BeginObject();
  for (const auto& [k, v] : p.Formats) {
    w.Key(k);
    w.Int(v);
  }
  w.EndObject();
  w.Key("Standout");
  writeActors(w, p.Standout);
  w.EndObject();
}

Result<std::vector<FirstSeen>> Timeline(const std::vector<const Inventory*>& invs,
                                        const std::vector<std::string>& labels) {
  if (labels.size() != invs.size()) {
    return Error(fmt::format("timeline: {} labels for {} inventories", labels.size(), invs.size()));
  }
  std::vector<FirstSeen> out;
  if (invs.size() < 2) return out;
  struct Seen {
    int64_t count = 0;
    std::unordered_set<std::string> powers;
  };
  std::unordered_map<std::string, Seen> byKey;
  const std::vector<KeyRoot> roots = KeyRoots(invs);
  for (size_t i = 0; i < invs.size(); ++i) {
    const Keyer keyOf(roots[i]);
    for (const Entry& e : invs[i]->Entries) {
      const std::string key = keyOf.view(e).str();
      Seen& seen = byKey[key];
      ++seen.count;
      for (const std::string& power : e.Caps) {
        if (!seen.powers.insert(power).second || i == 0) continue;
        out.push_back({showKey(key), power, labels[i], seen.count - 1});
      }
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const FirstSeen& a, const FirstSeen& b) {
    if (a.Absent != b.Absent) return a.Absent > b.Absent;
    return a.Path < b.Path;
  });
  return out;
}

Result<std::vector<FirstSeen>> Timeline(const std::vector<Inventory>& invs, const std::vector<std::string>& labels) {
  std::vector<const Inventory*> ptrs;
  ptrs.reserve(invs.size());
  for (const Inventory& inv : invs) ptrs.push_back(&inv);
  return Timeline(ptrs, labels);
}

std::vector<Pending> MissingFormats() {
  std::vector<Pending> out;
  for (const PendingRow& r : kPending) {
    if (!r.kind.empty() && decoderFor(std::string(r.kind), nullptr)) continue;
    if (!r.suffix.empty() && containerFor(std::string(r.suffix), nullptr)) continue;
    out.push_back({std::string(r.name), std::string(r.kind), std::string(r.suffix), std::string(r.unlocks),
                   r.priority});
  }
  std::stable_sort(out.begin(), out.end(), [](const Pending& a, const Pending& b) {
    if (a.Priority != b.Priority) return a.Priority < b.Priority;
    return a.Name < b.Name;
  });
  return out;
}

}  // namespace ravo::compare
