/*
 * Reports the powers that entries hold now and did not hold before. GainedCaps pairs entries by
 * path key, takes the difference of their powers, passes it through the three resolve functions,
 * which turn internal tokens into reportable powers or drop them, and lets worthReading decide
 * whether a finding is made. GainedCapsExplained runs the same comparison and then subtracts what
 * other inventories already account for.
 */
#include "compare/gained.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <unordered_set>

namespace ravo::compare {

using namespace ravo::inv;
using namespace ravo::detect;

// The size is part of the type here and in the header, so adding a power means changing both. With
// fewer names than the size, the rest would be empty views, and alwaysReport would then accept an
// empty power.
const std::array<std::string_view, 23> alwaysReportPowers = {
    "shell-pipe",   "network-shell", "encoded-command", "user-files",  "secrets",
    "recon",        "blockchain-c2", "hidden-text",     "wallet",      "mining",
    "persistence",  "self-publish",  "hijack-loader",   "doc-autorun", "hidden-url",
    "install-hook", "magic-gate",    "input-exec",      "auth-bypass", "priv-assign",
    "runaway-loop", "toolchain-downgrade", "trust-changed",
};

namespace {

constexpr std::string_view kPinPrefix = "toolchain-pin:";
constexpr std::string_view kAnchorPrefix = "trust-anchor:";
constexpr std::string_view kHooksPathPrefix = "hooks-path:";
constexpr std::string_view kGitIncludePrefix = "git-include:";

bool holds(const std::vector<std::string>& caps, std::string_view power) {
  return std::find(caps.begin(), caps.end(), power) != caps.end();
}

bool holdsAny(const std::vector<std::string>& caps, std::initializer_list<std::string_view> powers) {
  for (auto p : powers) {
    if (holds(caps, p)) return true;
  }
  return false;
}

// The root must be followed by "/" and at least one character is left to it: with root "pkg-1",
// "pkg-1/bin/a" becomes "bin/a" but "pkg-10/a" stays whole. The result points into path, not into
// root.
std::string_view stripView(std::string_view path, std::string_view root) {
  if (!root.empty() && path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/') {
    return path.substr(root.size() + 1);
  }
  return path;
}

bool isInternal(std::string_view power) { return isToolchainPin(power) || isTrustAnchor(power) || isHooksPath(power); }

// A signed decimal 64-bit integer, the whole text ("+" or "-" allowed first).
std::optional<int64_t> parseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A digit must follow the optional sign, so "", "-" and "+-5" give nothing.
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  // Trailing characters, as in "12a", and a magnitude beyond 64 bits both give nothing.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (neg) {
    if (mag > kMax + 1) return std::nullopt;
    // The magnitude of INT64_MIN is one more than INT64_MAX, so it cannot be cast first and
    // negated afterwards.
    return mag == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(mag);
  }
  if (mag > kMax) return std::nullopt;
  return static_cast<int64_t>(mag);
}

}  // namespace

bool alwaysReport(std::string_view power) {
  return std::find(alwaysReportPowers.begin(), alwaysReportPowers.end(), power) != alwaysReportPowers.end();
}

bool isToolchainPin(std::string_view power) { return power.starts_with(kPinPrefix); }
bool isTrustAnchor(std::string_view power) { return power.starts_with(kAnchorPrefix); }
bool isHooksPath(std::string_view power) {
  return power.starts_with(kHooksPathPrefix) || power.starts_with(kGitIncludePrefix);
}

bool actionable(const std::vector<std::string>& caps) {
  for (const auto& c : caps) {
    if (c != "url" && !isInternal(c)) return true;
  }
  return false;
}

bool CanAct(const Entry& e) {
  if (!e.Sealed.empty() || !e.Sections.empty()) return true;
  if (!e.Text && e.Size > 0) return true;
  for (const auto& c : e.Caps) {
    if (alwaysReport(c)) return true;
  }
  return holdsAny(e.Caps, {"fetch", "websocket"});
}

// Runs as a cascade where the first test that decides wins. A document outside defaultWatch that
// gains only fetch falls through to the exec test and is turned down; the same gain on a file that
// is not a document is kept.
bool worthReading(const std::vector<std::string>& gained, const Entry& e) {
  // A build script runs programs by nature: exec alone is no news there.
  std::vector<std::string> real = gained;
  if (isBuildScript(e.Path)) std::erase(real, std::string("exec"));
  // Uses the list without exec: a build script gaining exec and url is left with url and stops
  // here, while one gaining exec and fetch goes on, with exec still in gained.
  if (!actionable(real)) return false;
  if (!e.Sections.empty()) return true;
  if (defaultWatch().match(e.Path)) return true;
  for (const auto& g : gained) {
    if (alwaysReport(g)) return true;
  }
  bool doc = isDoc(e.Path);
  if (!doc && holdsAny(gained, {"fetch", "websocket"})) return true;
  // Reach is looked up among all the powers held now, not just the gained ones, so a file that
  // could already reach the network counts once it gains a way to run something.
  if (canReach(e.Caps) && holdsAny(gained, {"exec", "decode-run", "encoded-command"})) return true;
  if (!holds(gained, "exec")) return false;
  // Even a document counts when it gains exec while holding a decoding power; otherwise exec alone
  // counts only outside documents.
  if (holdsAny(e.Caps, {"decode-run", "encoded-command"})) return true;
  return !doc;
}

std::optional<std::pair<std::string, int64_t>> splitPin(std::string_view power) {
  if (!isToolchainPin(power)) return std::nullopt;
  std::string_view rest = power.substr(kPinPrefix.size());
  // Split at the last slash, so the name may hold slashes itself: "toolchain-pin:a/b/3" gives
  // {"a/b", 3}.
  size_t k = rest.rfind('/');
  if (k == std::string_view::npos) return std::nullopt;
  auto v = parseInt(rest.substr(k + 1));
  if (!v) return std::nullopt;
  return std::make_pair(std::string(rest.substr(0, k)), *v);
}

std::optional<std::pair<std::string, std::string>> splitAnchor(std::string_view power) {
  if (!isTrustAnchor(power)) return std::nullopt;
  std::string_view rest = power.substr(kAnchorPrefix.size());
  size_t k = rest.rfind('=');
  if (k == std::string_view::npos) return std::nullopt;
  return std::make_pair(std::string(rest.substr(0, k)), std::string(rest.substr(k + 1)));
}

std::vector<std::string> resolveToolchainPins(const std::vector<std::string>& gained,
                                              const std::vector<std::string>& before) {
  std::vector<std::string> rest, pins;
  for (const auto& g : gained) (isToolchainPin(g) ? pins : rest).push_back(g);
  for (const auto& pin : pins) {
    auto now = splitPin(pin);
    if (!now) continue;
    for (const auto& b : before) {
      auto then = splitPin(b);
      // A pin going from 7 to 5 yields the power; going from 5 to 7 yields nothing, and the pin
      // itself is dropped either way. A new file has an empty before, so this never fires for it.
      if (then && then->first == now->first && then->second > now->second) rest.emplace_back("toolchain-downgrade");
    }
  }
  return rest;
}

std::vector<std::string> resolveTrustAnchors(const std::vector<std::string>& gained,
                                             const std::vector<std::string>& before, bool newFile) {
  std::vector<std::string> rest, anchors;
  for (const auto& g : gained) (isTrustAnchor(g) ? anchors : rest).push_back(g);
  if (newFile || anchors.empty()) return rest;
  std::unordered_map<std::string, std::string> was;
  for (const auto& b : before) {
    // When before holds several anchors of one kind, the last one is the value compared against.
    if (auto a = splitAnchor(b)) was.insert_or_assign(std::move(a->first), std::move(a->second));
  }
  for (const auto& g : anchors) {
    auto a = splitAnchor(g);
    if (!a) continue;
    auto it = was.find(a->first);
    // A kind not held before is no change and adds nothing. The break keeps the power to one
    // mention even when several kinds changed.
    if (it != was.end() && it->second != a->second) {
      rest.emplace_back("trust-changed");
      break;
    }
  }
  return rest;
}

std::vector<std::string> resolveHooksPaths(const std::vector<std::string>& gained, bool newFile) {
  std::vector<std::string> rest;
  bool moved = false;
  for (const auto& g : gained) {
    if (isHooksPath(g)) moved = true;
    else rest.push_back(g);
  }
  // A value not held before: git's hooks now come from another folder, set
  // where none was or changed from the one before, or from a file included
  // now, which may set it. A new file carries the power itself.
  if (moved && !newFile && !holds(rest, "hijack-loader")) rest.emplace_back("hijack-loader");
  return rest;
}

std::string joinWords(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += ", ";
    out += words[i];
  }
  return out;
}

std::vector<Finding> GainedCaps(const Watch& w, const Inventory& cur, const Inventory& prev) {
  auto [curRoot, prevRoot] = RootPair(cur, prev);
  EntryIndex before = indexEntries(prev, prevRoot);
  Keyer curKey(curRoot);

  static const std::vector<std::string> kNone;
  std::vector<Finding> out;
  for (const auto& e : cur.Entries) {
    if (e.Caps.empty() || !w.match(e.Path)) continue;
    const Entry* old = before.find(curKey(e));
    bool isNew = old == nullptr;
    // For a new entry the earlier powers are the empty list, so each power it holds counts as
    // gained.
    const auto& was = isNew ? kNone : old->Caps;
    if (std::all_of(e.Caps.begin(), e.Caps.end(), [&](const std::string& c) { return holds(was, c); })) continue;
    std::vector<std::string> raw;
    for (const auto& c : e.Caps) {
      if (!holds(was, c)) raw.push_back(c);
    }
    if (raw.empty()) continue;
    // Each step removes its own tokens and passes the rest on, so no internal token is left in
    // gained, and the powers they resolve to stand at the end. The pins and anchors need was,
    // since their verdict rests on the earlier value.
    auto gained = resolveHooksPaths(resolveTrustAnchors(resolveToolchainPins(raw, was), was, isNew), isNew);
    // gained can be empty although raw was not, for instance when the only difference was a raised
    // pin.
    if (gained.empty() || !worthReading(gained, e)) continue;
    Finding f;
    f.New = isNew;
    f.Entry = e;
    if (isNew) {
      std::vector<std::string> carried;
      for (const auto& c : e.Caps) {
        // The reason for a new file is built from the entry's own powers, so internal tokens have
        // to be filtered out again here.
        if (!isInternal(c)) carried.push_back(c);
      }
      f.Reason = "new file, carries " + joinWords(carried);
    } else {
      f.Reason = "gained " + joinWords(gained);
    }
    f.Gained = std::move(gained);
    out.push_back(std::move(f));
  }
  // Stable, so findings with the same path keep the order of their entries in the inventory.
  std::stable_sort(out.begin(), out.end(),
                   [](const Finding& a, const Finding& b) { return a.Entry.Path < b.Entry.Path; });
  return out;
}

std::vector<Finding> GainedCapsExplained(const Watch& w, const Inventory& cur, const Inventory& prev,
                                         const std::vector<const Inventory*>& explaining) {
  auto found = GainedCaps(w, cur, prev);
  if (explaining.empty()) return found;

  // Root-stripped path -> the power lists of the explaining entries there.
  std::unordered_map<std::string_view, std::vector<const std::vector<std::string>*>> powersAt;
  std::unordered_set<HexDigest> hashes;
  for (const Inventory* inv : explaining) {
    if (!inv) continue;
    std::string root = CommonRoot(*inv);
    for (const auto& e : inv->Entries) {
      if (!e.SHA256.empty()) hashes.insert(e.SHA256);
      // Both the key and the pointer refer into the explaining inventories, which must stay
      // unchanged until the findings have been filtered. The local root may go, since stripView
      // returns a part of the path.
      if (!e.Caps.empty()) powersAt[stripView(e.Path, root)].push_back(&e.Caps.get());
    }
  }

  // Each inventory loses its own root, so with roots "pkg-1" and "pkg-2" the files "pkg-1/a.js"
  // and "pkg-2/a.js" meet at "a.js".
  std::string curRoot = CommonRoot(cur);
  std::vector<Finding> out;
  for (auto& f : found) {
    // Equal content explains a finding wherever it lies. Empty hashes are kept out on both sides,
    // or all entries without a hash would explain one another.
    if (!f.Entry.SHA256.empty() && hashes.count(f.Entry.SHA256)) continue;
    auto it = powersAt.find(stripView(f.Entry.Path, curRoot));
    if (it != powersAt.end()) {
      std::erase_if(f.Gained, [&](const std::string& g) {
        for (const auto* caps : it->second) {
          // One explaining entry holding the power is enough, whichever inventory it came from.
          if (holds(*caps, g)) return true;
        }
        return false;
      });
      if (f.Gained.empty()) continue;
    }
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<Finding> GainedCapsExplained(const Watch& w, const Inventory& cur, const Inventory& prev,
                                         const std::vector<Inventory>& explaining) {
  // Only the addresses are gathered, so the inventories are not copied; they outlive the call
  // because the caller owns them.
  std::vector<const Inventory*> ptrs;
  ptrs.reserve(explaining.size());
  for (const auto& inv : explaining) ptrs.push_back(&inv);
  return GainedCapsExplained(w, cur, prev, ptrs);
}

}  // namespace ravo::compare
