// Encoded command names.
#include "inv/detect/hexname.h"

#include <memory>
#include <set>

#include "inv/detect/assembled.h"
#include "inv/detect/deobfuscate.h"
#include "inv/detect/markerobf.h"
#include "inv/detect/textgate.h"
#include "inv/detect/threadre.h"
#include "inv/startup.h"

namespace ravo::inv {

namespace {

// Flags text that calls a decoder and also holds a quoted literal which decodes to a known command
// name. Two start-up steps fill one shared draft, first the literal pattern and then the names,
// and the second step publishes it for lookups. A scan goes from cheap byte checks to the
// decoder-call pattern, and only then decodes literals one by one until a name matches or a limit
// is reached.
struct HexNameTables {
  std::unique_ptr<ThreadRe> literal;
  // The transparent comparison lets a string_view be looked up without building a string.
  std::set<std::string, std::less<>> commands;
};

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

// Odd length or a non-hex character rejects the whole input, while empty input gives an empty
// string. For "6c73", 6 * 16 + 12 = 108 and 7 * 16 + 3 = 115, which is "ls".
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

// The result points into the argument, so the decoded string must outlive it.
std::string_view trimmed(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

const std::string& decoderCallPattern() {
  static const std::string pattern = [] {
    std::string name;
    // The last group that has items supplies the name.
    for (auto& g : storedTable("decoderCallName"))
      if (!g.items.empty()) name = g.items[0];
    if (name.empty()) stopOnBrokenTable("the stored decoder name is missing");
    // The stored name is spliced in unescaped, so it is read as pattern syntax.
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
  noteStartupBuilt(0, 1, 0);
}

void StartupCommandNames() {
  // The draft is null before the literal step has run, and again once this step has finished.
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
  if (!holdsBytes(text, "hex") && !holdsBytes(text, "base64") && !holdsBytes(text, "atob"))
    return {};
  const DecoderCall& dc = decoderCall();
  if (!TextGateScope(text).May(dc.gate)) return {};
  if (!re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), dc.re->get())) return {};
  const HexNameTables& t = hexNameTables();
  bool found = false;
  int seen = 0;
  forEachMatch(t.literal->get(), text, 1, [&](size_t, size_t, const re2::StringPiece* g) {
    const std::string_view content(g[0].data(), g[0].size());
    for (int way = 0; way < 3 && !found; ++way) {
      // Hex comes first, then base64 with its last flag set and then clear. A literal such as
      // "636174" fits both alphabets, so a decode that yields no known name moves on to the next
      // way.
      std::optional<std::string> d = way == 0 ? hexDecode(content) : base64Decode(content, false, way == 1);
      if (!d || d->empty()) continue;
      const std::string_view name = trimmed(*d);
      // Length counts after trimming: " ls\n" shrinks to two characters and is passed over.
      if (name.size() >= 3 && t.commands.count(name)) found = true;
    }
    // With a limit of 3, the third literal is still tested before this returns false.
    return !found && ++seen < kHexNameLiterals;
  });
  if (!found) return {};
  return {"encoded-command"};
}

}  // namespace ravo::inv
