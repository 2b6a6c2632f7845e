/*
 * Turns deny rule texts into a policy, tests an inventory against it and prints what broke a rule.
 * Texts gathered from flags and files go through parsePolicy, and armPolicy stores the result in
 * one shared RunState. runPolicy then checks the inventory with those rules and leaves its hits
 * and unread count in the same state, where runHits, runUnread and policyCode read them. So
 * armPolicy has to come before runPolicy, and policyCode changes an exit code only once hits have
 * been stored.
 */
#include "cmd/decide/policy.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "cmd/console/flags.h"
#include "cmd/console/process.h"
#include "cmd/console/ui.h"
#include "compare/reconcile.h"
#include "detect/caps.h"
#include "inv/glob.h"
#include "util/file.h"
#include "util/utf8.h"

namespace ravo::cmd {

namespace {

// A deny-list larger than this is no hand-written policy.
constexpr int64_t kMaxPolicyFile = 16 << 20;
// Hits listed under one power before the rest is counted.
constexpr size_t kHitsShown = 20;

// The result is a view into the caller's text, so it must not outlive it. The whitespace set is
// fixed ASCII and does not depend on the locale.
std::string_view trimSpace(std::string_view s) {
  auto space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string joined(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out.append(sep);
    out += v[i];
  }
  return out;
}

// Built on first use and kept for the life of the process, which lets parsePolicy hold string
// views into it.
const std::vector<std::string>& nameable() {
  static const std::vector<std::string> kNames = [] {
    std::vector<std::string> v;
    for (const auto& c : detect::KnownCaps()) v.emplace_back(c);
    return v;
  }();
  return kNames;
}

// The run's rules and hits: set once per command, then only read.
struct RunState {
  // Unset until armPolicy runs, so "no policy armed" stays distinct from an empty one.
  std::optional<policy> rules;
  std::vector<policyHit> hits;
  int64_t unread = 0;  // files of the inventory checked that were not read in full
};
RunState& state() {
  static RunState s;
  return s;
}

}  // namespace

// Rules from a file are inserted where its flag stands: `--deny a --deny-from f --deny b` yields
// a, the rules of f, then b.
Result<denyFlags> takeDenyFlags(const std::vector<std::string>& args) {
  static const Error kNeedCap("--deny needs a capability, like --deny network-shell");
  static const Error kNeedFile("--deny-from needs a file to read");
  denyFlags out;
  auto readFile = [&](const std::string& name) -> Status {
    auto texts = loadPolicyFile(name);
    if (!texts) return texts.error();
    out.rules.insert(out.rules.end(), texts->begin(), texts->end());
    return Ok();
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--deny") {
      if (i + 1 >= args.size()) return kNeedCap;
      out.rules.push_back(args[++i]);
    } else if (a.rfind("--deny=", 0) == 0) {
      // 7 is the length of "--deny=". A "--deny-from=" argument cannot land here, since it has '-'
      // where this prefix has '='.
      std::string v = a.substr(7);
      if (v.empty()) return kNeedCap;
      out.rules.push_back(std::move(v));
    } else if (a == "--deny-from") {
      if (i + 1 >= args.size() || args[i + 1].empty()) return kNeedFile;
      if (Status s = readFile(args[++i]); !s) return s.error();
    } else if (a.rfind("--deny-from=", 0) == 0) {
      std::string v = a.substr(12);
      if (v.empty()) return kNeedFile;
      if (Status s = readFile(v); !s) return s.error();
    } else {
      out.rest.push_back(a);
    }
  }
  return out;
}

Result<std::vector<std::string>> loadPolicyFile(const std::string& path) {
  auto data = ReadFileFollow(path, kMaxPolicyFile);
  if (!data) return Error::Wrap(fmt::format("cannot read the deny-list at {}", path), data.error());
  std::vector<std::string> out;
  // Lines are cut as views into data and copied only when kept, so data must stay alive through
  // the loop.
  std::string_view rest = *data;
  for (;;) {
    size_t nl = rest.find('\n');
    std::string_view line = trimSpace(rest.substr(0, nl));
    if (!line.empty() && line[0] != '#') out.emplace_back(line);
    // Tested after the line is handled, so a last line without a newline still counts.
    // "a\n\n#x\nb" gives a and b.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (out.empty())
    return Error(fmt::format(
        "{} holds no rules, so nothing would be denied. An empty deny-list is almost always a mistake", path));
  return out;
}

Result<std::vector<std::string>> ruleTexts(const std::vector<std::string>& rules,
                                           const std::vector<std::string>& files) {
  // Unlike takeDenyFlags, this puts all flag values ahead of all file rules. Duplicates stay in;
  // parsePolicy drops them.
  std::vector<std::string> all = rules;
  for (const auto& f : files) {
    auto more = loadPolicyFile(f);
    if (!more) return more.error();
    all.insert(all.end(), more->begin(), more->end());
  }
  return all;
}

std::string capsHint(const std::string& word) {
  const auto& names = nameable();
  size_t best = SIZE_MAX;
  std::string nearest;
  for (const auto& n : names) {
    size_t d = editDistance(word, n);
    // Strict comparison keeps the first name on a tie. A nearest name up to 3 edits away is
    // suggested; from 4 on only the list is shown.
    if (d < best) {
      best = d;
      nearest = n;
    }
  }
  if (best > 3) return "The capabilities are: " + joined(names, ", ");
  return "Did you mean " + nearest + "?\nThe full list: " + joined(names, ", ");
}

// The first bad rule ends the parse with an error, so no partial policy gets out. An empty list of
// texts is no error and gives an empty policy.
Result<policy> parsePolicy(const std::vector<std::string>& texts) {
  const auto& names = nameable();
  std::set<std::string_view> known(names.begin(), names.end());
  policy p;
  for (const auto& text : texts) {
    std::string_view rest = text;
    for (;;) {
      // Commas split before colons do, so a glob cannot contain one: "exec:a,b" is the rule exec:a
      // followed by a capability named b. Empty pieces, as in "a,,b", are skipped.
      size_t comma = rest.find(',');
      std::string_view piece = trimSpace(rest.substr(0, comma));
      if (!piece.empty()) {
        std::string_view capPart = piece, globPart;
        bool colon = false;
        // Only the first colon separates; later ones belong to the glob.
        if (size_t c = piece.find(':'); c != std::string_view::npos) {
          colon = true;
          capPart = trimSpace(piece.substr(0, c));
          globPart = trimSpace(piece.substr(c + 1));
        }
        // Only the capability is lowered; the glob keeps its case.
        std::string cap = inv::lowerText(capPart);
        if (cap.empty()) return Error(fmt::format("--deny {} names no capability", utf8::Quoted(piece)));
        // The two texts of several lines are the program's own (the word given
        // is quoted and escaped), so they print as lines.
        if (cap == "?" || cap == "list" || cap == "help")
          return ownLines("the capabilities you can deny are:\n  " + joined(names, "\n  "));
        if (!known.count(cap))
          return ownLines(
              fmt::format("{} is not a capability ravo reads.\n{}", screenSafe(utf8::Quoted(cap)), capsHint(cap)));
        // The colon flag tells "exec:" from "exec", which both leave the glob empty but must not
        // mean the same.
        if (colon && globPart.empty())
          return Error(fmt::format(
              "--deny {} ends at the colon, so it names no path. Drop the colon to deny {} everywhere", utf8::Quoted(piece),
              cap));
        policyRule r{cap, std::string(globPart), std::string(piece)};
        // Raw is left out of the comparison, so "Exec" and "exec" are one rule and a file is not
        // reported twice for it. The first spelling stays.
        bool seen = std::any_of(p.Rules.begin(), p.Rules.end(),
                                [&](const policyRule& x) { return x.Cap == r.Cap && x.Glob == r.Glob; });
        if (!seen) p.Rules.push_back(std::move(r));
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // Rules that parse to nothing would let a gate answer "fine" having tested
  // nothing: refuse them like an empty deny-list.
  if (!texts.empty() && p.Rules.empty())
    return Error("the deny rules name no capability, so nothing would be denied. An empty deny-list is almost always a mistake");
  return p;
}

std::vector<policyHit> policy::check(const inv::Inventory& inv, const std::string& root) const {
  std::vector<policyHit> hits;
  if (Rules.empty()) return hits;
  for (const auto& e : inv.Entries) {
    std::string stripped = root.empty() ? e.Path : compare::StripRoot(e.Path, root);
    for (const auto& r : Rules) {
      // The glob may match the path with or without the common root, so a rule can be written
      // either way.
      if (!r.Glob.empty() && !inv::PathMatches(r.Glob, stripped) && !inv::PathMatches(r.Glob, e.Path)) continue;
      if (std::find(e.Caps.begin(), e.Caps.end(), r.Cap) == e.Caps.end()) continue;
      hits.push_back(policyHit{stripped, e.Archive, r});
    }
  }
  // printPolicy needs hits of one capability side by side. The stable sort keeps inventory order
  // for equal paths, such as the same member in two containers.
  std::stable_sort(hits.begin(), hits.end(), [](const policyHit& a, const policyHit& b) {
    if (a.Rule.Cap != b.Rule.Cap) return a.Rule.Cap < b.Rule.Cap;
    return a.Path < b.Path;
  });
  return hits;
}

// Replaces the rules only; hits and unread stay as they are until runPolicy stores new ones.
void armPolicy(policy p) { state().rules = std::move(p); }

// Points into the shared state, so a later armPolicy changes what the caller sees. Null until
// rules are armed.
const policy* armedPolicy() { return state().rules ? &*state().rules : nullptr; }

std::vector<policyHit> runPolicy(const inv::Inventory& inv) {
  RunState& s = state();
  // Leaves the stored hits and unread count untouched.
  if (!s.rules || s.rules->empty()) return {};
  // The common top folder is left out only when every file on disk lies
  // under it; else a path at the top and one below could read the same.
  std::string root = compare::CommonRoot(inv);
  if (!root.empty()) {
    for (const auto& e : inv.Entries) {
      // The slash check stops a mere name prefix from passing: with root "app", "app2/x" starts
      // with the same letters but clears the root. Container members are not tested.
      if (e.Archive.empty() && !(e.Path.size() > root.size() && e.Path.compare(0, root.size(), root) == 0 &&
                                 e.Path[root.size()] == '/')) {
        root.clear();
        break;
      }
    }
  }
  s.hits = s.rules->check(inv, root);
  // Counts across the whole inventory, whether or not a rule's glob covers the entry.
  s.unread = std::count_if(inv.Entries.begin(), inv.Entries.end(), [](const inv::Entry& e) { return !e.Sealed.empty(); });
  return s.hits;
}

const std::vector<policyHit>& runHits() { return state().hits; }

int64_t runUnread() { return state().unread; }

void printPolicy(const std::vector<policyHit>& hits, const policy& p, int64_t unread) {
  if (p.empty()) return;
  std::string text;
  if (hits.empty()) {
    std::vector<std::string> forms;
    for (const auto& r : p.Rules) forms.push_back(r.String());
    std::string nothing = fmt::format("your deny-list ({}) matched nothing here", joined(forms, ", "));
    // Nothing is said of bytes that were never read: a rule may hold there.
    if (unread > 0)
      nothing += fmt::format(", but {} {} not read in full", unread, unread == 1 ? "file was" : "files were");
    text += "  " + dim(nothing) + "\n\n";
    out(text);
    return;
  }
  // Files, not paths: the same member path in two containers is two files.
  std::set<std::pair<std::string, std::string>> paths;
  // A file that broke two rules is listed twice below but counted once here.
  for (const auto& h : hits) paths.insert({h.Archive, h.Path});
  text += "  " + red("YOUR RULE") + "  " +
          bold(fmt::format("{} {} a capability you said must never ship here.", paths.size(),
                           paths.size() == 1 ? "file holds" : "files hold")) +
          "\n\n";
  size_t i = 0;
  // Each pass prints one run of equal capabilities, from i up to end, which relies on the order
  // set by check.
  while (i < hits.size()) {
    const std::string& cap = hits[i].Rule.Cap;
    size_t end = i;
    while (end < hits.size() && hits[end].Rule.Cap == cap) ++end;
    text += "    " + bold(cap) + "\n";
    for (size_t k = i; k < end; ++k) {
      // With 25 hits, 20 are listed and the line says "and 5 more"; with exactly 20 the loop ends
      // first and no such line appears.
      if (k - i == kHitsShown) {
        text += "      " + dim(fmt::format("and {} more", end - k)) + "\n";
        break;
      }
      const policyHit& h = hits[k];
      text += "      " + screenSafe(h.Path);
      if (!h.Archive.empty()) text += dim("  (inside " + screenSafe(h.Archive) + ")");
      // The rule is shown only when it has a glob, since the heading already names the capability.
      if (!h.Rule.Glob.empty()) text += dim("  [" + screenSafe(h.Rule.String()) + "]");
      text += "\n";
    }
    text += "\n";
    i = end;
  }
  text += "  " + dim("this is your rule, not a ravo verdict. ravo ships no list of bad capabilities.") + "\n\n";
  out(text);
}

int policyCode(int code) {
  // Other codes pass through, so the 2 that failWith returns for an error is not hidden behind a
  // broken rule.
  if (!state().hits.empty() && (code == 0 || code == 1 || code == 3)) return 5;
  return code;
}

}  // namespace ravo::cmd
