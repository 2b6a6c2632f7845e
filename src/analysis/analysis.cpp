// The analysis steps that a file on disk and a member of a container share:
// the text chain, the kept counts, triggers and bands, the executable
// readers' facts and the gate they put on text powers, and the inert check.
#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "analysis/analysis.h"
#include "detect/aliascall.h"
#include "detect/assembled.h"
#include "detect/buildrun.h"
#include "detect/callsites.h"
#include "detect/caps.h"
#include "detect/capscan.h"
#include "detect/deobfuscate.h"
#include "detect/depsource.h"
#include "detect/detectors.h"
#include "detect/gaps_rules.h"
#include "detect/hexname.h"
#include "detect/hosts.h"
#include "detect/installhook.h"
#include "detect/lookups.h"
#include "detect/psfold.h"
#include "detect/splitcall.h"
#include "detect/textgate.h"
#include "util/startup.h"
#include "util/timeup.h"

namespace ravo::analysis {

using namespace ravo::detect;
using namespace ravo::inv;

namespace {

// ---- The text chain -----------------------------------------------------------

struct TextCtx {
  Entry& e;
  std::string_view rel;
  std::string_view text;
  // The assembled-string view built by the split-call step, read again by the
  // assembled-hosts step.
  std::shared_ptr<void> view;
};

struct TextStep {
  const char* producer;
  void (*run)(TextCtx&);
};

void stepMinified(TextCtx& c) {
  if (hasLineLongerThan(c.text, kMinifiedLine)) c.e.Minified = true;
}

void stepHiddenURLs(TextCtx& c) {
  auto hosts = hiddenURLHosts(c.text);
  if (hosts.empty()) return;
  addDests(c.e, hosts);
  addCaps(c.e, {"hidden-url"});
}

void stepUnescaped(TextCtx& c) { addCaps(c.e, unescapedCaps(c.text)); }

void stepPsFolded(TextCtx& c) { addCaps(c.e, psFoldedCaps(c.rel, c.text)); }

// The view lives in the context from the split-call step to the
// assembled-hosts step; a null holder is the view of no text.
using ViewHolder = std::optional<asmView>;
const ViewHolder& viewOf(const TextCtx& c) {
  static const ViewHolder none;
  return c.view ? *static_cast<const ViewHolder*>(c.view.get()) : none;
}

void stepSplitCall(TextCtx& c) {
  c.view = std::make_shared<ViewHolder>(newAsmView(c.text));
  addCaps(c.e, splitCallCapsIn(c.text, viewOf(c)));
}

void stepAlias(TextCtx& c) { addCaps(c.e, aliasCaps(c.text)); }

void stepHexName(TextCtx& c) { addCaps(c.e, hexNameCaps(c.text)); }

void stepAssembledHosts(TextCtx& c) {
  if (reachesForAssembly(c.e.Caps)) addDests(c.e, assembledHostsIn(viewOf(c)));
}

void stepGapCaps(TextCtx& c) { addCaps(c.e, gapCaps(c.rel, c.text)); }
void stepBuildRun(TextCtx& c) { addCaps(c.e, buildRunCaps(c.rel, c.text)); }

// The chain, in order. A null step is a producer that has not landed yet: it
// answers nothing.
const TextStep kTextChain[] = {
    {"maxLineLen", stepMinified},
    {"hiddenURLHosts", stepHiddenURLs},  // hosts into Dests, and hidden-url
    {"psFoldedCaps", stepPsFolded},      // powers
    {"splitCallCapsIn", stepSplitCall},  // newAsmView of the text into view, then powers
    {"aliasCaps", stepAlias},            // powers
    {"buildRunCaps", stepBuildRun},
    {"hexNameCaps", stepHexName},        // powers
    {"unescapedCaps", stepUnescaped},     // powers
    {"gapCaps", stepGapCaps},       // powers and internal power tokens
    {"assembledHostsIn", stepAssembledHosts},  // hosts of the view, only when reachesForAssembly(e.Caps)
};

}  // namespace

// ---- Shared steps -------------------------------------------------------------

bool IsText(std::string_view head) {
  if (head.empty()) return true;
  if (std::memchr(head.data(), 0, head.size())) return false;
  // Bytes 1-8 and 14-31, tested on byte-wide differences.
  const int64_t control = countBytesWhere(head, [](unsigned char b) {
    const auto low = static_cast<unsigned char>(b - 1), mid = static_cast<unsigned char>(b - 14);
    return static_cast<unsigned char>((low < 8) | (mid < 18));
  });
  return static_cast<double>(control) / static_cast<double>(head.size()) < 0.3;
}

std::map<std::string, int64_t> keptCounts(CapScanner& sc, bool text) {
  if (!text) {
    sc.finish();
    return {};
  }
  return sc.counts();
}

std::map<std::string, std::vector<std::string>> keptTriggers(CapScanner& sc, const std::vector<std::string>& powers) {
  std::map<std::string, std::vector<std::string>> out;
  auto all = sc.triggers();
  for (const auto& p : powers) {
    auto it = all.find(p);
    if (it != all.end() && !it->second.empty()) out[p] = std::move(it->second);
  }
  return out;
}

std::map<std::string, std::string> keptBands(CapScanner& sc, const std::vector<std::string>& powers, int64_t size) {
  std::map<std::string, std::string> out;
  if (size <= 0) return out;
  const auto hits = sc.firstHits();
  for (const auto& p : powers) {
    auto it = hits.find(p);
    if (it == hits.end()) continue;
    const int64_t b = it->second;
    if (b < 0 || b >= size) continue;
    // 3b and 2*size stay far below the 64-bit range for any real file.
    if (3 * b < size) {
      out[p] = "start";
    } else if (3 * b < 2 * size) {
      out[p] = "middle";
    } else {
      out[p] = "end";
    }
  }
  return out;
}

void addCaps(Entry& e, const std::vector<std::string>& powers) {
  if (!powers.empty()) e.Caps = mergeCaps(e.Caps, powers);
}

void addDests(Entry& e, const std::vector<std::string>& hosts) {
  if (!hosts.empty()) e.Dests = mergeHosts(e.Dests, hosts);
}

bool hasLineLongerThan(std::string_view text, size_t limit) {
  // From a line start, the next limit + 1 bytes hold a line end unless the
  // line is longer; the line after the last end among them is the next
  // start. Long steps instead of a search per line.
  size_t pos = 0;
  while (text.size() - pos > limit) {
    const void* end = memrchr(text.data() + pos, '\n', limit + 1);
    if (!end) return true;
    pos = static_cast<size_t>(static_cast<const char*>(end) - text.data()) + 1;
  }
  return false;
}

size_t maxLineLen(std::string_view text) {
  size_t longest = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const size_t len = nl == std::string_view::npos ? text.size() : nl;
    longest = std::max(longest, len);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return longest;
}

bool reachesForAssembly(const std::vector<std::string>& powers) {
  if (canReach(powers)) return true;
  for (const auto& p : powers)
    if (p == "exec" || p == "decode-run") return true;
  return false;
}

void runTextRules(Entry& e, std::string_view rel, std::optional<std::string_view> whole,
                  std::optional<std::string_view> narrowed) {
  if (whole) {
    auto deps = depSources(rel, *whole);
    if (!deps.empty()) {
      addDests(e, deps);
      addCaps(e, {"fetch"});
    }
    if (!installHooks(rel, *whole).empty()) addCaps(e, {"install-hook"});
  }
  const std::optional<std::string_view> text = narrowed ? narrowed : whole;
  if (!text) return;
  // One pass of the literal gate serves every producer below.
  const TextGateScope gate(*text, rel);
  TextCtx ctx{e, rel, *text, nullptr};
  for (const auto& step : kTextChain) {
    if (StopForTime()) return;
    if (step.run) step.run(ctx);
  }
}

namespace {
StartupTable<std::set<std::string>> g_keptOnlyWithProof, g_neverKeptFromText;
}  // namespace

const std::set<std::string>& neverKeptFromText() { return *g_neverKeptFromText; }
const std::set<std::string>& keptOnlyWithProof() { return *g_keptOnlyWithProof; }

void StartupProofPowers() {
  g_keptOnlyWithProof.set({"fetch", "exec", "decode-run", "code-inject", "permission", "persistence"});
}
void StartupTextOnlyPowers() { g_neverKeptFromText.set({"shell-pipe", "run-script"}); }

void dropCaps(Entry& e, const std::set<std::string>& dropped) {
  if (dropped.empty()) return;
  std::vector<std::string> kept;
  for (auto& p : e.Caps)
    if (!dropped.count(p)) kept.push_back(p);
  e.Caps = std::move(kept);
  for (const auto& p : dropped) {
    e.Triggers.erase(p);
    e.Bands.erase(p);
  }
}

void gateBinaryTextCaps(Entry& e, const BinaryFacts& b) {
  if (!b.accepted) return;
  std::set<std::string> proof(b.importPowers.begin(), b.importPowers.end());
  if (b.calledCounts)
    for (const auto& [p, n] : *b.calledCounts)
      if (n > 0) proof.insert(p);
  proof.insert(b.lookedUp.begin(), b.lookedUp.end());
  std::set<std::string> dropped;
  for (const auto& p : e.Caps) {
    if (neverKeptFromText().count(p) || (keptOnlyWithProof().count(p) && !proof.count(p))) dropped.insert(p);
  }
  dropCaps(e, dropped);
}

BinaryFacts binaryFacts(ExecFacts&& x) {
  BinaryFacts b;
  b.accepted = x.binary.ok;
  b.sections = std::move(x.binary.sections);
  b.partial = std::move(x.binary.partial);
  b.importPowers = std::move(x.binary.powers);
  if (!b.accepted) return b;
  const CalledAnswer& called = x.calls.called;
  for (const auto& m : called.partial)
    if (std::find(b.partial.begin(), b.partial.end(), m) == b.partial.end()) b.partial.push_back(m);
  if (called.ok) b.calledCounts = called.powers;
  if (x.calls.lookedUp) b.lookedUp = std::move(*x.calls.lookedUp);
  return b;
}

void applyBinaryFacts(Entry& e, const BinaryFacts& b, Coverage& cov) {
  if (!b.accepted) return;
  e.Sections = b.sections;
  e.Partial = b.partial;
  // Always merged, so the list becomes sorted even when no import gave a power.
  e.Caps = mergeCaps(e.Caps, b.importPowers);
  for (const auto& m : b.partial)
    if (!m.empty()) cov.partial(m);
  if (b.calledCounts) e.Counts = *b.calledCounts;
  addCaps(e, b.lookedUp);
  gateBinaryTextCaps(e, b);
}

bool runnableMagic(std::string_view head) {
  if (head.size() >= 2 && head[0] == 'M' && head[1] == 'Z') return true;
  if (head.size() < 4) return false;
  static const char* const kMagic[] = {"\xCE\xFA\xED\xFE", "\xCF\xFA\xED\xFE", "\xFE\xED\xFA\xCE", "\xFE\xED\xFA\xCF",
                                       "\xCA\xFE\xBA\xBE", "\x00\x61\x73\x6D", "\x7F\x45\x4C\x46", "\x64\x65\x78\x0A"};
  for (const char* m : kMagic)
    if (std::equal(m, m + 4, head.begin())) return true;
  return false;
}

std::string guessShape(std::string_view head, const std::string& format) {
  if (!format.empty()) return format;
  if (head.empty()) return "empty";
  size_t printable = 0;
  for (unsigned char c : head)
    if (c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0x7E)) ++printable;
  const double share = static_cast<double>(printable) / static_cast<double>(head.size());
  if (share > 0.85) return "text-like";
  if (share < 0.3) return "packed-or-encrypted";
  return "binary-data";
}

const std::vector<std::string>& missedRunnable() {
  static const std::vector<std::string> v{"elf", "macho", "pe", "wasm", "java-class", "dex", "container-magic"};
  return v;
}

}  // namespace ravo::analysis
