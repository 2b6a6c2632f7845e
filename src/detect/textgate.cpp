// The literal gate of the text rules.
#include "detect/textgate.h"

#include <hs/hs.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>

#include "detect/aliascall.h"
#include "detect/assembled.h"
#include "detect/hexname.h"
#include "detect/hsprebuilt.h"
#include "detect/hsscan.h"
#include "detect/markerobf.h"
#include "detect/psfold.h"
#include "detect/sourcekind.h"
#include "detect/sourcepatterns.h"
#include "detect/trustanchor.h"

namespace ravo::detect {

namespace {

std::atomic<size_t> nextGateId{0};

bool ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// The pattern as Hyperscan is to read it, so that it matches whatever RE2
// matches over Latin-1 bytes (or more): nothing when that cannot be written.
// Both read every construct alike over ASCII but these: Unicode classes,
// which RE2 reads over all of Latin-1 and Hyperscan over ASCII (refused, as
// is any byte outside ASCII); and "\s", which holds the vertical tab in
// Hyperscan and not in RE2, so "\S", or "\s" in a negated class, would
// refuse a vertical tab that RE2 takes. "\s" and "\S" are written out as
// RE2's own class; "\S" inside a class, which has no written-out form there,
// is refused.
std::optional<std::string> hsForm(std::string_view p) {
  if (!ascii(p) || p.find('\0') != std::string_view::npos) return std::nullopt;
  static constexpr std::string_view kSpaces = "\\t\\n\\f\\r\\x20";  // RE2's "\s"
  std::string out;
  out.reserve(p.size() + 32);
  bool inClass = false;
  for (size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      const char e = p[++i];
      // \Q..\E quotes: its bytes are no escapes; not worth reading here.
      if (e == 'p' || e == 'P' || e == 'C' || e == 'X' || e == 'Q') return std::nullopt;
      if (e == 's') {
        if (inClass) {
          out += kSpaces;
        } else {
          out += '[';
          out += kSpaces;
          out += ']';
        }
      } else if (e == 'S') {
        if (inClass) return std::nullopt;
        out += "[^";
        out += kSpaces;
        out += ']';
      } else {
        out += c;
        out += e;
      }
      continue;
    }
    out += c;
    if (!inClass && c == '[') {
      inClass = true;
      if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
      if (i + 1 < p.size() && p[i + 1] == ']') out += p[++i];  // a "]" first is a member
    } else if (inClass && c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      const size_t end = p.find(":]", i + 2);
      if (end != std::string_view::npos) {
        out.append(p.substr(i + 1, end + 1 - i));
        i = end + 1;
      }
    } else if (inClass && c == ']') {
      inClass = false;
    }
  }
  return out;
}

constexpr unsigned kFlags = HS_FLAG_PREFILTER | HS_FLAG_SINGLEMATCH;

}  // namespace

struct PatternGate::Impl {
  std::vector<bool> gated;  // per pattern: in the database
  hs_database_t* db = nullptr;
  size_t id = nextGateId++;

  ~Impl() {
    if (db) hs_free_database(db);
  }

  // This thread's scratch space for db.
  hs_scratch_t* scratch() const {
    struct Holder {
      std::vector<hs_scratch_t*> s;
      ~Holder() {
        for (auto* p : s)
          if (p) hs_free_scratch(p);
      }
    };
    thread_local Holder h;
    if (h.s.size() <= id) h.s.resize(id + 1, nullptr);
    if (!h.s[id] && hs_alloc_scratch(db, &h.s[id]) != HS_SUCCESS)
      stopOnBrokenTable("cannot allocate the text gate's scratch space");
    return h.s[id];
  }
};

PatternGate::PatternGate(const std::vector<std::string>& patterns, const std::vector<bool>* include)
    : impl_(std::make_unique<Impl>()), n_(patterns.size()) {
  impl_->gated.assign(n_, false);
  std::vector<std::string> forms(n_);  // per gated pattern: as Hyperscan reads it
  for (size_t i = 0; i < n_; ++i) {
    if (include && !(*include)[i]) continue;
    if (auto form = hsForm(patterns[i])) {
      impl_->gated[i] = true;
      forms[i] = std::move(*form);
    }
  }
  // One database of them all; a pattern Hyperscan refuses is named by the
  // error, left out, and the rest compiled again.
  for (;;) {
    HsCompileInput in;
    for (size_t i = 0; i < n_; ++i)
      if (impl_->gated[i]) {
        in.exprs.push_back(forms[i]);
        in.ids.push_back(static_cast<unsigned>(i));
        in.flags.push_back(kFlags);
      }
    if (in.exprs.empty()) return;
    hs_compile_error_t* err = nullptr;
    if (HsDatabase(in, &impl_->db, &err) == HS_SUCCESS) return;
    const int bad = err ? err->expression : -1;
    hs_free_compile_error(err);
    if (bad < 0 || static_cast<size_t>(bad) >= in.ids.size()) {
      // Not one pattern's fault: no gate at all, every pattern runs.
      impl_->gated.assign(n_, false);
      impl_->db = nullptr;
      return;
    }
    impl_->gated[in.ids[static_cast<size_t>(bad)]] = false;
  }
}

PatternGate::~PatternGate() = default;

bool PatternGate::Gated(size_t index) const { return index < n_ && impl_->gated[index]; }

std::vector<bool> PatternGate::Scan(std::string_view text) const {
  std::vector<bool> may(n_, true);
  const Impl& im = *impl_;
  // Hyperscan takes lengths below 4 GiB; a text rule reads at most 8 MiB,
  // and a longer text is simply not gated.
  if (!im.db || text.empty() || text.size() >= (size_t{1} << 32)) return may;
  std::vector<bool> hit(n_, false);
  auto onMatch = [](unsigned id, unsigned long long, unsigned long long, unsigned, void* ctx) -> int {
    (*static_cast<std::vector<bool>*>(ctx))[id] = true;
    return 0;
  };
  if (hsScanBlock(im.db, text, im.scratch(), onMatch, &hit) != HS_SUCCESS)
    return may;
  for (size_t i = 0; i < n_; ++i)
    if (im.gated[i]) may[i] = hit[i];
  return may;
}

// ---- The chain's gate ---------------------------------------------------------

namespace {

constexpr int kKinds = 6;

int kindSlot(TextKind k) { return __builtin_ctz(static_cast<unsigned>(k)); }

// How the gate looks for one pattern beside the shared pass (GatedPattern).
enum class Way {
  Shared,   // in the shared pass only
  Alone,    // in its own database only, over the texts that pass its quick test
  Split,    // its rest in the shared pass, its held part as Alone
  StandIn,  // its stand-in in the shared pass, then itself where that is found
};

// The gate of one kind of text: the shared database, and a database of its
// own for each pattern looked for otherwise than in the shared pass only.
struct KindGate {
  std::unique_ptr<PatternGate> shared;
  struct Own {
    size_t index;
    Way way;
    bool (*mayHold)(std::string_view);
    std::unique_ptr<PatternGate> gate;
  };
  std::vector<Own> own;

  std::vector<bool> Scan(std::string_view text) const {
    std::vector<bool> may = shared->Scan(text);
    for (const Own& o : own) {
      std::vector<bool>::reference m = may[o.index];
      const bool gated = o.gate->Gated(o.index);
      switch (o.way) {
        case Way::Alone:
          // Left out of the shared pass, which therefore said true.
          if (gated) m = o.mayHold(text) && o.gate->Scan(text)[o.index];
          break;
        case Way::Split:
          if (!m) m = !gated || (o.mayHold(text) && o.gate->Scan(text)[o.index]);
          break;
        case Way::StandIn:
          if (m && gated) m = o.gate->Scan(text)[o.index];
          break;
        case Way::Shared: break;
      }
    }
    return may;
  }
};

struct ChainGate {
  std::map<std::pair<GateGroup, std::string>, int, std::less<>> index;
  std::vector<std::string> patterns;
  std::vector<unsigned> kinds;  // per pattern
  std::vector<GatedPattern> ways;  // per pattern: how it is looked for
  // The patterns as the shared databases and the own ones read them.
  std::vector<std::string> sharedForms, ownForms;
  // One gate per kind of text, each compiled on the first text of its kind.
  mutable std::once_flag once[kKinds];
  mutable KindGate gate[kKinds];

  Way wayOf(size_t i) const {
    const GatedPattern& w = ways[i];
    if (w.mayHold) return w.rest.empty() ? Way::Alone : Way::Split;
    return w.standIn.empty() ? Way::Shared : Way::StandIn;
  }

  std::vector<bool> kindPatterns(TextKind k) const {
    std::vector<bool> include(patterns.size());
    for (size_t i = 0; i < patterns.size(); ++i) include[i] = (kinds[i] & k) != 0;
    return include;
  }

  // The patterns of each database of kind k's gate: the shared one first,
  // then one per pattern looked for otherwise, with that pattern's index.
  std::vector<std::pair<size_t, std::vector<bool>>> databases(TextKind k) const {
    std::vector<bool> shared = kindPatterns(k);
    std::vector<std::pair<size_t, std::vector<bool>>> own;
    for (size_t i = 0; i < patterns.size(); ++i) {
      if (!shared[i] || wayOf(i) == Way::Shared) continue;
      if (wayOf(i) == Way::Alone) shared[i] = false;
      std::vector<bool> alone(patterns.size(), false);
      alone[i] = true;
      own.emplace_back(i, std::move(alone));
    }
    std::vector<std::pair<size_t, std::vector<bool>>> out;
    out.emplace_back(patterns.size(), std::move(shared));
    for (auto& o : own) out.push_back(std::move(o));
    return out;
  }

  const KindGate& gateFor(TextKind k) const {
    const int s = kindSlot(k);
    std::call_once(once[s], [&] {
      KindGate& g = gate[s];
      for (const auto& [index, include] : databases(k)) {
        if (index == patterns.size()) {
          g.shared = std::make_unique<PatternGate>(sharedForms, &include);
        } else {
          g.own.push_back(
              {index, wayOf(index), ways[index].mayHold, std::make_unique<PatternGate>(ownForms, &include)});
        }
      }
    });
    return gate[s];
  }
};

const ChainGate& chainGate() {
  // Built in place: its once-flags cannot move. It lives as long as the
  // program.
  static const ChainGate& g = *[] {
    auto* owned = new ChainGate;
    ChainGate& c = *owned;
    auto add = [&](GateGroup group, const std::vector<GatedPattern>& patterns) {
      for (const auto& p : patterns) {
        auto [it, fresh] = c.index.emplace(std::make_pair(group, p.pattern), static_cast<int>(c.patterns.size()));
        if (fresh) {
          c.patterns.push_back(p.pattern);
          c.kinds.push_back(p.kinds);
          c.ways.push_back(p);
        } else {
          const auto at = static_cast<size_t>(it->second);
          c.kinds[at] |= p.kinds;
          // A way other than the shared pass serves a pattern only when
          // every use names the same.
          GatedPattern& w = c.ways[at];
          if (w.mayHold != p.mayHold || w.held != p.held || w.rest != p.rest || w.standIn != p.standIn)
            w = GatedPattern{p.pattern};
        }
      }
    };
    auto everywhere = [](const std::vector<std::string>& patterns) {
      std::vector<GatedPattern> out;
      for (const auto& p : patterns) out.push_back({p, kAnyText});
      return out;
    };
    add(GateGroup::SourceRules, gaps_detail::GatedPatterns());
    add(GateGroup::TrustAnchors, everywhere(trust_detail::GatedPatterns()));
    add(GateGroup::AliasCall, {{.pattern = aliasCallPattern(), .standIn = aliasCallStandIn()}});
    add(GateGroup::DecoderCall, everywhere({decoderCallPattern()}));
    add(GateGroup::PowerShell, everywhere(psGatePatterns()));
    c.sharedForms = c.ownForms = c.patterns;
    for (size_t i = 0; i < c.patterns.size(); ++i) {
      const GatedPattern& w = c.ways[i];
      if (c.wayOf(i) == Way::Split) {
        c.sharedForms[i] = w.rest;
        c.ownForms[i] = w.held;
      } else if (c.wayOf(i) == Way::StandIn) {
        c.sharedForms[i] = w.standIn;
      }
    }
    return owned;
  }();
  return g;
}

thread_local const TextGateScope* activeScope = nullptr;
thread_local std::string_view activeText;

}  // namespace

int ChainGateIndex(GateGroup group, std::string_view pattern) {
  const auto& idx = chainGate().index;
  auto it = idx.find(std::make_pair(group, std::string(pattern)));
  return it == idx.end() ? -1 : it->second;
}

TextKind TextKindOf(std::string_view path) {
  if (isNativeSource(path)) return kNativeText;
  if (isJSFile(path)) return kScriptText;
  if (isPyFile(path)) return kPythonText;
  switch (ieLangFor(path)) {
    case IeLang::kPHP: return kPhpText;
    case IeLang::kPerl: return kPerlText;
    default: return kOtherText;
  }
}

TextGateScope::TextGateScope(std::string_view text, std::string_view path) : text_(text), outer_(activeScope) {
  plain_ = textrules_testing::Plain();
  // An outer scope of the same text answers for this one: a pattern its
  // kind does not look for is never ruled out there.
  if (outer_ && activeText.data() == text.data() && activeText.size() == text.size()) {
    may_ = outer_->may_;
    plain_ = outer_->plain_;
  } else if (!plain_) {
    own_ = chainGate().gateFor(path.empty() ? kOtherText : TextKindOf(path)).Scan(text);
  }
  activeScope = this;
  activeText = text;
}

TextGateScope::~TextGateScope() {
  activeScope = outer_;
  activeText = outer_ ? outer_->text_ : std::string_view();
}

const TextGateScope* ActiveTextGate(std::string_view text) {
  if (activeScope && activeText.data() == text.data() && activeText.size() == text.size()) return activeScope;
  return nullptr;
}

void StartupTextGate() { chainGate(); }

void BuildAllTextGates() {
  for (int s = 0; s < kKinds; ++s) chainGate().gateFor(static_cast<TextKind>(1u << s));
}

namespace textgate_testing {
const std::vector<std::string>& ChainPatterns() { return chainGate().patterns; }
std::vector<bool> KindPatterns(TextKind kind) { return chainGate().kindPatterns(kind); }
std::vector<std::pair<std::vector<std::string>, std::vector<bool>>> KindDatabases(TextKind kind) {
  const ChainGate& c = chainGate();
  std::vector<std::pair<std::vector<std::string>, std::vector<bool>>> out;
  for (auto& [index, include] : c.databases(kind))
    out.emplace_back(index == c.patterns.size() ? c.sharedForms : c.ownForms, std::move(include));
  return out;
}
}  // namespace textgate_testing

}  // namespace ravo::detect
