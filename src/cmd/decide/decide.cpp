#include "cmd/decide/decide.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "cmd/decide/owner.h"
#include "compare/binary.h"
#include "compare/dests.h"
#include "compare/gained.h"
#include "compare/reconcile.h"
#include "compare/vanished.h"
#include "containers/member.h"
#include "inv/glob.h"
#include "util/parallel.h"

namespace ravo::cmd {
namespace {

const std::vector<std::string> kEmptyList;

// The bits of a new file, in the words of a bit an existing file gained.
constexpr std::string_view kNewSetuid = "it runs as its owner whoever starts it (setuid)";
constexpr std::string_view kNewSetgid = "it runs as its group whoever starts it (setgid)";

bool hasAny(const std::vector<std::string>& caps, std::initializer_list<std::string_view> names) {
  for (const auto& c : caps)
    for (auto n : names)
      if (c == n) return true;
  return false;
}

template <class M>
bool holds(const M& m, const inv::Entry& e) {
  return m.find(compare::keyOf(e)) != m.end();
}

// The folder the report leaves off the front of paths: the common top folder,
// but only when every file lies under it. A top-level file beside it would
// otherwise make "src/tool" read as "tool".
std::string displayRoot(const inv::Inventory& v) {
  std::string root = compare::CommonRoot(v);
  if (root.empty()) return root;
  for (const auto& e : v.Entries) {
    const std::string& p = e.Archive.empty() ? e.Path : e.Archive.str();
    if (p.size() <= root.size() || p.compare(0, root.size(), root) != 0 || p[root.size()] != '/') return "";
  }
  return root;
}

// Whether a finding is a container's own entry: the walk of that one file,
// read (members were recorded from it and nothing stopped it).
bool ownContainer(const compare::Finding& f) {
  return f.Entry.Container && f.Entry.Archive.empty() && f.Entry.Sealed.empty();
}

// What the changed, new and gone members of a decision tell, gathered for the
// containers they lie in: the powers they hold or gained and the places they
// reach, and whether any member went.
struct MemberNews {
  std::vector<std::pair<std::string_view, const compare::Finding*>> changed;  // label, finding
  bool anyGone = false;
};

MemberNews changedMembers(const Decision& d) {
  MemberNews n;
  for (const auto* list : {&d.LookHere, &d.Quiet, &d.CouldNotRead}) {
    for (const auto& f : *list)
      if (!f.Entry.Archive.empty()) n.changed.emplace_back(f.Entry.Archive.view(), &f);
  }
  n.anyGone = std::any_of(d.Gone.begin(), d.Gone.end(), [](const compare::Gone& g) { return !g.Entry.Archive.empty(); });
  return n;
}

// One file is one count: a container compared alone is no file of its own,
// what it holds is (FilesIn). When members under it changed, came or went,
// its own change is theirs (a tar's bytes are its members'), and its finding
// goes; it stays when it tells something none of them does: a power or a
// place it gained that no changed member holds, its mode, its signature, a
// splice.
void foldContainers(Decision& d, const MemberNews& members) {
  auto toldByMembers = [&](const compare::Finding& f) {
    const auto& e = f.Entry;
    if (!d.listAt(d.modeGain, e).empty() || d.lostSignature(f) || d.spliced.count(compare::keyOf(e))) return false;
    const std::string label = e.Path;
    std::set<std::string_view> caps, dests;
    bool any = members.anyGone;
    for (const auto& [l, m] : members.changed) {
      if (l != label && !(l.size() > label.size() && l.starts_with(label) && l.substr(label.size()).starts_with(" :: ")))
        continue;
      any = true;
      for (const auto& c : m->Entry.Caps) caps.insert(c);
      for (const auto& c : d.listAt(d.gained, m->Entry)) caps.insert(c);
      for (const auto& h : m->Entry.Dests) dests.insert(h);
    }
    if (!any) return false;
    const auto& gained = d.listAt(d.gained, e);
    const auto& reach = d.listAt(d.newDests, e);
    return std::all_of(gained.begin(), gained.end(), [&](const std::string& c) { return caps.count(c) > 0; }) &&
           std::all_of(reach.begin(), reach.end(), [&](const std::string& h) { return dests.count(h) > 0; });
  };
  std::set<std::string> folded;  // the containers' paths
  for (const auto* list : {&d.LookHere, &d.Quiet, &d.CouldNotRead}) {
    for (const auto& f : *list)
      if (ownContainer(f) && toldByMembers(f)) folded.insert(f.Entry.Path);
  }
  if (folded.empty()) return;
  for (auto* list : {&d.LookHere, &d.Quiet, &d.CouldNotRead}) {
    std::erase_if(*list, [&](const compare::Finding& f) { return ownContainer(f) && folded.count(f.Entry.Path); });
  }
}

}  // namespace

bool reachCaps(const std::vector<std::string>& caps) {
  return hasAny(caps, {"fetch", "shell-pipe", "blockchain-c2", "network-shell"});
}
bool runCaps(const std::vector<std::string>& caps) {
  return hasAny(caps, {"exec", "decode-run", "shell-pipe", "network-shell", "encoded-command"});
}

bool Decision::Loud() const {
  return !LookHere.empty() || !GoneLoud.empty() || !Churn.empty() || !Came.empty() || Shrank;
}

int64_t Decision::findingCount() const {
  int64_t n = static_cast<int64_t>(LookHere.size() + GoneLoud.size() + Churn.size() + Came.size());
  return n == 0 && Shrank ? 1 : n;
}

std::string Decision::onDisk(const std::string& path) const {
  return underRoot(root, path);
}

const std::vector<std::string>& Decision::listAt(const std::map<FileKey, std::vector<std::string>>& m,
                                                 const inv::Entry& e) const {
  auto it = m.find(compare::keyOf(e));
  return it == m.end() ? kEmptyList : it->second;
}

bool Decision::arrived(const compare::Finding& f) const {
  return known.find(compare::CompareKey(curRoot, f.Entry)) == known.end();
}

bool Decision::lostSignature(const compare::Finding& f) const {
  return signedGone.count(compare::CompareKey(curRoot, f.Entry)) > 0;
}

std::vector<std::string> Decision::strangeSource(bool arrivedHere, const compare::Finding& f) const {
  std::vector<std::string> out;
  if (!arrivedHere || !inv::NamesAnInstallSource(f.Entry.Path)) return out;
  for (const auto& d : f.Entry.Dests)
    if (!knownHosts.count(d)) out.push_back(d);
  return out;
}

int Decision::attackerScore(const compare::Finding& f) const {
  const auto& caps = f.Entry.Caps;
  const bool reach = reachCaps(caps), run = runCaps(caps);
  const bool newPlace = !listAt(newDests, f.Entry).empty() || !strangeSource(arrived(f), f).empty();
  int score = 0;
  if (reach) score += 2;
  if (run) score += 2;
  if (newPlace) score += 3;
  if (reach && run && newPlace) score += 5;
  if (!listAt(gained, f.Entry).empty()) score += 1;
  if (lostSignature(f)) score += 1;
  if (!listAt(modeGain, f.Entry).empty()) score += 1;
  if (holds(spliced, f.Entry)) score += 1;
  return score;
}

bool Decision::canDoMore(const compare::Finding& f) const {
  return !listAt(gained, f.Entry).empty() || !listAt(newDests, f.Entry).empty() ||
         !listAt(modeGain, f.Entry).empty() || !listAt(countJumps, f.Entry).empty() || lostSignature(f) ||
         holds(spliced, f.Entry) || !strangeSource(arrived(f), f).empty() || holds(movedLinks, f.Entry);
}

bool Decision::unreadable(const compare::Finding& f) const {
  const auto& e = f.Entry;
  if (e.Inert || e.Text || e.Size < 1) return false;
  if (arrived(f)) return true;
  return !parsed(f);
}

bool Decision::parsed(const compare::Finding& f) const {
  const auto& e = f.Entry;
  return std::any_of(e.Sections.begin(), e.Sections.end(), [](const inv::Section& s) { return !s.SHA256.empty(); });
}

void Decision::askTheDisk(const inv::Inventory& cur, const inv::Inventory& prev) {
  if (cur.JournalID == 0 || prev.JournalID == 0) return;
  if (!LookHere.empty() || !Quiet.empty() || !Gone.empty() || !GoneLoud.empty()) return;
  if (!compare::SamePaths(cur, prev)) return;
  // No journal reader exists on this system: nothing can be listed.
  Came.clear();
  CameStatus = journal::kNoJournal;
}

int64_t FilesIn(const inv::Inventory& inv) {
  int64_t n = 0;
  for (const auto& e : inv.Entries) n += !e.Container;
  return n;
}

Decision decide(const inv::Inventory& cur, const inv::Inventory& prev, std::optional<bool> samePaths) {
  Decision d;
  d.Coverage = compare::BuildProfile(cur);
  d.prevFiles = FilesIn(prev);
  d.curFiles = FilesIn(cur);
  d.root = cur.Root;
  d.rootPrev = prev.Root;
  d.dispRoot = displayRoot(cur);
  d.dispRootPrev = displayRoot(prev);

  d.Shrank = d.prevFiles > 20 && 2 * d.curFiles < d.prevFiles;

  // The key roots and the previous entries by key, made once for the
  // comparisons below.
  const compare::PairIndex pair(cur, prev);
  const compare::KeyRoot& curRoot = pair.roots.first;
  const compare::KeyRoot& prevRoot = pair.roots.second;

  auto [changed, gone] = compare::ReconcilePaths(cur, prev, pair.roots);
  d.Gone = std::move(gone);
  d.paths = compare::PathDelta(cur, prev, pair.roots);

  static const inv::Watch everything = [] {
    std::vector<std::string> globs(inv::entryPointGlobs.begin(), inv::entryPointGlobs.end());
    globs.push_back("**");
    return inv::NewWatch(std::move(globs));
  }();
  for (auto& g : compare::GainedCaps(everything, cur, prev)) {
    const FileKey k = compare::keyOf(g.Entry);
    d.gained[k] = g.Gained;
    d.hashes[k] = g.Entry.SHA256;
    d.arrivedWith[k] = g.New;
  }

  d.sections = compare::SectionChanges(cur, prev);
  d.settings = compare::ImageSettingChanges(cur, prev);
  d.spliced = compare::SplicedPayloads(cur, prev);
  d.newDests = compare::NewDests(cur, prev);
  d.modeGain = compare::ModeGain(cur, pair);
  d.movedLinks = compare::LinkChanges(cur, prev, pair.roots);
  d.countJumps = compare::CountJumps(cur, pair);

  d.curRoot = curRoot;
  std::unordered_set<std::string> signedNow;
  for (const auto& e : cur.Entries)
    if (e.Signed) signedNow.insert(compare::CompareKey(curRoot, e));
  d.knownHosts = compare::KnownHosts(prev);
  for (const auto& e : prev.Entries) {
    if (!e.Signed) continue;
    std::string key = compare::CompareKey(prevRoot, e);
    if (!signedNow.count(key)) d.signedGone.insert(std::move(key));
  }
  // Every previous key, the distinct keys of the index: sorted first, so the
  // set is built in one pass.
  std::vector<std::string> keys;
  keys.reserve(pair.before.keys.size());
  for (size_t pos = 0; pos < pair.before.keys.size(); ++pos) keys.push_back(pair.before.keys.key(pos).str());
  ParallelSort(keys, std::less<std::string>());
  d.known = std::set<std::string>(std::make_move_iterator(keys.begin()), std::make_move_iterator(keys.end()));
  if (!cur.Dirs.empty() && !prev.Dirs.empty() &&
      (samePaths ? *samePaths : compare::SamePaths(cur, prev, pair.roots)))
    d.Churn = compare::VanishedSame(cur, prev, pair.roots);

  for (const auto& g : d.Gone)
    if (inv::IsIntegrityArtifact(g.Entry.Path) || inv::IsScheduledJob(g.Entry.Path)) d.GoneLoud.push_back(g);

  // A file that arrives with the setuid or setgid bit hands over the same
  // privileges as one that gained the bit: the same sentence and rank.
  for (const auto& f : changed) {
    const auto& e = f.Entry;
    if ((e.Mode & 3) == 0 || !d.arrived(f)) continue;
    auto& why = d.modeGain[compare::keyOf(e)];
    if (e.Mode & 1) why.emplace_back(kNewSetuid);
    if (e.Mode & 2) why.emplace_back(kNewSetgid);
  }

  // Whether a change is worth reading. With whole false, what a stream that
  // stopped says of its content is left aside: its note, and bytes that are
  // unreadable (what a cut stream's content is).
  auto loudness = [&d](const compare::Finding& f, bool whole) {
    const auto& e = f.Entry;
    const bool came = d.arrived(f);
    return (whole && (!e.Sealed.empty() || d.unreadable(f))) || !d.listAt(d.gained, e).empty() ||
           d.lostSignature(f) || !d.listAt(d.newDests, e).empty() || !d.listAt(d.modeGain, e).empty() ||
           !d.listAt(d.countJumps, e).empty() || inv::IsGitHook(e.Path) || holds(d.movedLinks, e) ||
           holds(d.spliced, e) || inv::AgentInstruction(e.Path) || (came && inv::RunsByItself(e.Path)) ||
           !d.strangeSource(came, f).empty() || e.Path == "(image)/settings";
  };
  for (auto& f : changed) {
    const auto& e = f.Entry;
    const bool loud = loudness(f, true);
    if (loud) {
      d.LookHere.push_back(std::move(f));
    } else if (e.Minified && reachCaps(e.Caps)) {
      d.CouldNotRead.push_back(std::move(f));
    } else {
      d.Quiet.push_back(std::move(f));
    }
  }

  // One damaged stream is one finding: a compressed stream whose own reading
  // stopped and the content it stopped with are one file. The content's
  // finding says the same stop; when it says nothing more (its bytes, cut,
  // are unreadable), the stream's finding tells both, else the content's.
  std::unordered_map<std::string, std::string> stopped;  // the label of such a stream: its path
  for (const auto& f : d.LookHere) {
    const auto& e = f.Entry;
    if (!e.Sealed.empty()) stopped.emplace(e.Archive.empty() ? e.Path : e.Archive.str() + " :: " + e.Path, e.Path);
  }
  if (!stopped.empty()) {
    std::unordered_set<std::string> toldByContent;  // labels of streams whose content tells more
    std::vector<compare::Finding> kept;
    kept.reserve(d.LookHere.size());
    for (auto& f : d.LookHere) {
      const auto& e = f.Entry;
      auto it = e.Archive.empty() ? stopped.end() : stopped.find(e.Archive.str());
      const bool withStream = it != stopped.end() && e.Path == containers::withoutLastExt(it->second) &&
                              std::string_view(e.Sealed).starts_with(containers::kMemberFailedNote);
      if (withStream && loudness(f, false)) toldByContent.insert(it->first);
      if (!withStream || loudness(f, false)) kept.push_back(std::move(f));
    }
    if (!toldByContent.empty()) {
      std::erase_if(kept, [&](const compare::Finding& f) {
        const auto& e = f.Entry;
        return toldByContent.count(e.Archive.empty() ? e.Path : e.Archive.str() + " :: " + e.Path) > 0;
      });
    }
    d.LookHere = std::move(kept);
  }
  foldContainers(d, changedMembers(d));

  std::vector<std::pair<int, size_t>> order;
  for (size_t i = 0; i < d.LookHere.size(); ++i) order.push_back({d.attackerScore(d.LookHere[i]), i});
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<compare::Finding> sorted;
  sorted.reserve(order.size());
  for (const auto& [score, i] : order) sorted.push_back(std::move(d.LookHere[i]));
  d.LookHere = std::move(sorted);

  d.askTheDisk(cur, prev);
  return d;
}

}  // namespace ravo::cmd
