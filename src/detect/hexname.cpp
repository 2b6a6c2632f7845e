// Encoded command names.
#include "detect/hexname.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>

#include "detect/assembled.h"
#include "detect/deobfuscate.h"
#include "detect/markerobf.h"
#include "detect/textgate.h"
#include "detect/threadre.h"
#include "util/startup.h"

namespace ravo::detect {

namespace {

struct HexNameTables {
  std::unique_ptr<ThreadRe> literal;
  // Whether the stored literal pattern is the one forEachLiteral matches by
  // hand; any other is run with RE2.
  bool handMatched = false;
  std::set<std::string, std::less<>> commands;
};

// The literal pattern the hand-written matcher below gives the matches of:
// a quote of any kind, 4 or more base64 or hexadecimal characters and up to
// two "=" (group 1), then a quote of any kind.
constexpr std::string_view kHexLiteral = R"re([\"'`]([A-Za-z0-9+/]{4,}={0,2})[\"'`])re";

constexpr size_t kNone = std::string_view::npos;

bool isQuote(char c) { return c == '"' || c == '\'' || c == '`'; }
bool isDigitChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The matches of kHexLiteral as RE2's find-all gives them: fn(content) for
// each, left to right, until fn returns false. From a quote the characters
// run as far as they go (a shorter run is followed by another character,
// never by "=" or a quote), then at most two "=" (the most there are: with
// fewer, an "=" stands where the closing quote must), then the closing
// quote. A failed start leaves no quote before the first byte the run did
// not take.
template <class Fn>
void forEachLiteral(std::string_view t, Fn&& fn) {
  // The next quote of each kind at or after a place.
  const char quotes[3] = {'"', '\'', '`'};
  size_t next[3] = {0, 0, 0};
  bool known = false;
  auto nextQuote = [&](size_t from) {
    size_t best = kNone;
    for (int k = 0; k < 3; ++k) {
      if (!known || (next[k] != kNone && next[k] < from)) {
        const void* p = from < t.size() ? std::memchr(t.data() + from, quotes[k], t.size() - from) : nullptr;
        next[k] = p ? static_cast<size_t>(static_cast<const char*>(p) - t.data()) : kNone;
      }
      best = std::min(best, next[k]);
    }
    known = true;
    return best;
  };
  size_t q = nextQuote(0);
  while (q != kNone) {
    size_t p = q + 1;
    while (p < t.size() && isDigitChar(t[p])) ++p;
    size_t from = p;
    if (p - (q + 1) >= 4) {
      size_t e = p;
      while (e < t.size() && e - p < 2 && t[e] == '=') ++e;
      if (e < t.size() && isQuote(t[e])) {
        if (!fn(t.substr(q + 1, e - (q + 1)))) return;
        from = e + 1;
      }
    }
    q = nextQuote(std::max(from, q + 1));
  }
}


// Built over two start-up steps: the literal pattern, then the names.
HexNameTables* g_draft = nullptr;
StartupTable<HexNameTables> g_tables;

const HexNameTables& hexNameTables() { return *g_tables; }

// The decoder-call pattern, built on first use, with its index in the text
// gate.
struct DecoderCall {
  std::unique_ptr<ThreadRe> re;
  int gate = -1;
};
const DecoderCall& decoderCall() {
  static const DecoderCall d = [] {
    noteFirstUse("decoderCall");
    return DecoderCall{std::make_unique<ThreadRe>(decoderCallPattern()),
                       ChainGateIndex(GateGroup::DecoderCall, decoderCallPattern())};
  }();
  return d;
}

std::optional<std::string> hexDecode(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 2);
  auto val = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); i += 2) {
    const int hi = val(s[i]), lo = val(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::string_view trimmed(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

template <class Fn>
void forEachLiteralMatch(const HexNameTables& t, std::string_view text, Fn&& fn) {
  if (textrules_testing::Plain() || !t.handMatched) {
    forEachMatch(t.literal->get(), text, 1, [&](size_t, size_t, const re2::StringPiece* g) {
      return fn(std::string_view(g[0].data(), g[0].size()));
    });
    return;
  }
  forEachLiteral(text, fn);
}

}  // namespace

const std::string& decoderCallPattern() {
  static const std::string pattern = [] {
    std::string name;
    for (auto& g : storedTable("decoderCallName"))
      if (!g.items.empty()) name = g.items[0];
    if (name.empty()) stopOnBrokenTable("the stored decoder name is missing");
    return R"((?:Buffer\s*\.\s*from\s*\([^)]*["'](?:hex|base64)["']|atob\s*\(|unhexlif[y]\s*\(|\.fromhe[x]\s*\(|b64deco[d]e\s*\(|b16deco[d]e\s*\(|)" +
           name + R"(\s*\(|hex2bin\s*\(|base64_decode\s*\(|)" + R"(decodeHex\s*\(|hexToString\s*\())";
  }();
  return pattern;
}

void StartupHexNameLiteral() {
  g_draft = new HexNameTables;
  for (auto& g : storedTable("assembledPatterns"))
    if (g.label == "hexliteral" && !g.items.empty()) g_draft->literal = std::make_unique<ThreadRe>(g.items[0]);
  if (!g_draft->literal || g_draft->literal->groups() < 1)
    stopOnBrokenTable("the stored literal pattern of encoded names is broken");
  g_draft->handMatched = g_draft->literal->pattern() == kHexLiteral;
  noteStartupBuilt(0, 1, 0);
}

void StartupCommandNames() {
  if (g_draft == nullptr) startupOrderFault();
  for (auto& g : storedTable("commandNames")) {
    g_draft->commands.insert(g.items.begin(), g.items.end());
    noteStartupBuilt(0, 0, static_cast<int>(g.items.size()));
  }
  g_tables.adopt(g_draft);
  g_draft = nullptr;
}

std::vector<std::string> hexNameCaps(std::string_view text) {
  if (text.empty() || text.size() > kAsmTextLimit) return {};
  // The chain's gate pass, when one holds this text, answers for the
  // decoder call at no cost: it goes first. Without one, the words are
  // looked for before a pass is made.
  const DecoderCall& dc = decoderCall();
  const TextGateScope* gate = ActiveTextGate(text);
  if (gate && !gate->May(dc.gate)) return {};
  if (!holdsBytes(text, "hex") && !holdsBytes(text, "base64") && !holdsBytes(text, "atob"))
    return {};
  if (!gate && !TextGateScope(text).May(dc.gate)) return {};
  if (!re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), dc.re->get())) return {};
  const HexNameTables& t = hexNameTables();
  bool found = false;
  int seen = 0;
  auto test = [&](std::string_view content) {
    for (int way = 0; way < 3 && !found; ++way) {
      std::optional<std::string> d = way == 0 ? hexDecode(content) : base64Decode(content, false, way == 1);
      if (!d || d->empty()) continue;
      const std::string_view name = trimmed(*d);
      if (name.size() >= 3 && t.commands.count(name)) found = true;
    }
    return !found && ++seen < kHexNameLiterals;
  };
  forEachLiteralMatch(t, text, test);
  if (!found) return {};
  return {"encoded-command"};
}

namespace hexname_testing {
std::vector<std::string_view> literals(std::string_view text, bool plain) {
  std::vector<std::string_view> out;
  const bool was = textrules_testing::Plain();
  textrules_testing::SetPlain(plain);
  forEachLiteralMatch(hexNameTables(), text, [&](std::string_view c) {
    out.push_back(c);
    return true;
  });
  textrules_testing::SetPlain(was);
  return out;
}
bool HandMatched() { return hexNameTables().handMatched; }
}  // namespace hexname_testing

}  // namespace ravo::detect
