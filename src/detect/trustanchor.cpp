#include "detect/trustanchor.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "detect/assembled.h"
#include "detect/bytesearch.h"
#include "detect/markerobf.h"
#include "detect/rulematch.h"
#include "detect/textgate.h"
#include "detect/threadre.h"
#include "util/ascii.h"
#include "util/hash.h"
#include "util/paths.h"
#include "util/startup.h"

namespace ravo::detect {

namespace {

using rules::Match;

// A compiled pattern, shared by the walk's workers (see ThreadRe); gate is
// its index in the text gate.
struct Pat {
  std::unique_ptr<ThreadRe> re;
  int gate = -1;
  const re2::RE2& operator*() const { return re->get(); }
};

struct Tables {
  Pat pem, pin, ssh, constKey, hexKey, keyContext;
  std::vector<RulePattern> all;
};

const std::map<std::string, std::string>& stored() {
  static const auto s = rules::storedPatterns("trustAnchorRules");
  return s;
}

StartupTable<Tables> g_tables;

const Tables& tables() { return *g_tables; }

}  // namespace

void StartupTrustAnchorPatterns() {
  g_tables.set([] {
    Tables t;
    auto take = [&](const char* role, int groups) {
      auto it = stored().find(role);
      if (it == stored().end()) stopOnBrokenTable(std::string("the trust-anchor rules lack the pattern ") + role);
      Pat p{std::make_unique<ThreadRe>(it->second), ChainGateIndex(GateGroup::TrustAnchors, it->second)};
      t.all.push_back({role, &p.re->get(), groups});
      return p;
    };
    t.pem = take("pem", 2);
    t.pin = take("pin", 1);
    t.ssh = take("ssh", 2);
    t.constKey = take("constKey", 2);
    t.hexKey = take("hexKey", 2);
    t.keyContext = take("keyContext", 0);
    return t;
  }());
  noteStartupBuilt(0, static_cast<int>(tables().all.size()), 0);
}

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string withoutBlanks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (!isBlank(c)) out += c;
  return out;
}

bool isAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
// The characters of a PEM label as the stored pattern takes them.
bool isLabelChar(char c) { return isAlnum(c) || c == ' ' || c == '\t' || c == '-'; }

constexpr std::string_view kPemBegin = "-----BEGIN ";
constexpr std::string_view kPemEnd = "-----END ";
constexpr std::string_view kPemDashes = "-----";
// Characters of a label: the first and last alphanumeric, 2 to 64 in all;
// of the closing label: 1 to 64.
constexpr size_t kPemLabelMax = 64;

// The label and body (groups 1 and 2 of the PEM pattern) of a match m of it,
// read from the match's layout when the layout leaves one way to read them:
// "-----BEGIN ", the label, "-----", the body, "-----END ", the closing label,
// "-----". A parse of m must split it at a place where that layout holds, so
// when only one place for the label's end and one for the body's end qualify,
// they are RE2's groups. False when more than one qualifies (dashes and
// "-----END " inside labels): RE2 reads the groups then. Finding the groups
// by RE2 runs its slow engine over the whole block (most of a millisecond for
// one certificate); finding the match alone runs its fast one.
bool pemGroups(std::string_view m, std::string_view& label, std::string_view& body) {
  const size_t s = kPemBegin.size();
  if (m.substr(0, s) != kPemBegin || m.size() < s + 2 || !isAlnum(m[s])) return false;
  size_t labelEnd = 0;
  int found = 0;
  for (size_t g = s + 1; g <= s + kPemLabelMax && g + kPemDashes.size() <= m.size(); ++g) {
    if (!isLabelChar(m[g - 1])) break;
    if (g - s >= 2 && isAlnum(m[g - 1]) && m.substr(g, kPemDashes.size()) == kPemDashes) {
      labelEnd = g;
      ++found;
    }
  }
  if (found != 1) return false;
  const size_t bodyFrom = labelEnd + kPemDashes.size();
  if (m.size() < bodyFrom + kPemEnd.size() + 1 + kPemDashes.size() ||
      m.substr(m.size() - kPemDashes.size()) != kPemDashes)
    return false;
  const size_t closeEnd = m.size() - kPemDashes.size();  // end of the closing label
  size_t bodyEnd = 0;
  found = 0;
  for (size_t n = 1; n <= kPemLabelMax; ++n) {  // n: the closing label's length
    if (closeEnd < bodyFrom + kPemEnd.size() + n) break;
    if (!isLabelChar(m[closeEnd - n])) break;
    const size_t p = closeEnd - n - kPemEnd.size();
    if (m.substr(p, kPemEnd.size()) == kPemEnd) {
      bodyEnd = p;
      ++found;
    }
  }
  if (found != 1) return false;
  label = m.substr(s, labelEnd - s);
  body = m.substr(bodyFrom, bodyEnd - bodyFrom);
  return true;
}

// Calls f for each match of the PEM pattern re in text, as rules::each
// would: its matches all begin with "-----BEGIN ", so only those places are
// tried, and its groups come from pemGroups where it can tell them.
template <class F>
void eachPem(const re2::RE2& re, std::string_view text, F&& f) {
  const re2::StringPiece t(text.data(), text.size());
  re2::StringPiece subs[3];
  size_t pos = 0;
  while (pos <= text.size()) {
    const size_t at = findBytes(text, kPemBegin, pos);
    if (at == std::string_view::npos) return;
    if (!re.Match(t, at, text.size(), re2::RE2::ANCHOR_START, subs, 1)) {
      pos = at + 1;
      continue;
    }
    Match m;
    m.g[0] = std::string_view(subs[0].data(), subs[0].size());
    m.begin = at;
    m.end = at + m.g[0].size();
    if (!pemGroups(m.g[0], m.g[1], m.g[2])) {
      // The same match, its groups read by RE2.
      if (!re.Match(t, at, text.size(), re2::RE2::ANCHOR_START, subs, 3)) return;  // cannot be: one is there
      for (size_t i = 1; i < 3; ++i)
        m.g[i] = subs[i].data() ? std::string_view(subs[i].data(), subs[i].size()) : std::string_view();
    }
    f(static_cast<const Match&>(m));
    pos = m.end > m.begin ? m.end : m.end + 1;
  }
}

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

bool trustExempt(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  asciiLowerInPlace(p);
  static constexpr std::string_view kFolders[] = {"/test/",        "/tests/",   "/testdata/", "/spec/",
                                                  "/fixture",      "/__tests__/", "/example", "/sample",
                                                  "/demo/",        "/benchmark", "/vendor/"};
  static constexpr std::string_view kParts[] = {"self_test", "selftest", "test_data",    "testvec",  "test_vec",
                                                "_kat",      "kat_",     "known_answer", "vectors"};
  static constexpr std::string_view kBundles[] = {"cacerts",      "cert.pem",      "cacert.crt",    "cacert.pem",
                                                  "certdata.txt", "ca-bundle.crt", "ca-bundle.pem", "ca-certificates.crt"};
  static constexpr std::string_view kEnds[] = {"_test.go", ".test.js", "_test.py", "spec.js"};
  for (auto f : kFolders)
    if (p.find(f) != std::string::npos) return true;
  for (auto f : kParts)
    if (p.find(f) != std::string::npos) return true;
  const std::string_view base = baseName(p);
  for (auto b : kBundles)
    if (base == b) return true;
  for (auto e : kEnds)
    if (endsWith(base, e)) return true;
  return false;
}

std::string anchorDigest(std::string_view bytes) { return Sha256Hex(bytes).substr(0, 16); }

std::vector<std::string> trustAnchors(std::string_view path, std::string_view content) {
  const Tables& t = tables();
  const TextGateScope g(content, path);
  const bool plain = textrules_testing::Plain();
  // Every kind needs a match of its pattern in the content: a text the gate
  // rules them all out of needs no look at its path.
  if (!plain && !g.May(t.pem.gate) && !g.May(t.pin.gate) && !g.May(t.ssh.gate) && !g.May(t.constKey.gate) &&
      !g.May(t.hexKey.gate))
    return {};
  if (trustExempt(path)) return {};
  auto each = [&](const Pat& p, auto&& f) { return g.May(p.gate) && rules::each(*p, content, f); };
  std::map<std::string, std::string> found;
  auto note = [&](std::string key, std::string_view value) { found[std::move(key)] = anchorDigest(value); };
  auto pem = [&](const Match& m) {
    std::string label(m.g[1]);
    std::replace_if(label.begin(), label.end(), isBlank, '-');
    note("pem/" + asciiLower(label), withoutBlanks(m.g[2]));
    return false;
  };
  // Each kind needs a literal that its pattern always holds; the gate's
  // answer, known already, is asked first.
  if (plain) {
    each(t.pem, pem);
  } else if (g.May(t.pem.gate)) {
    eachPem(*t.pem, content, pem);
  }
  if (plain || (g.May(t.pin.gate) && holdsBytes(content, "sha256")))
    each(t.pin, [&](const Match& m) {
      note("pin", m.g[1]);
      return false;
    });
  if (plain || (g.May(t.ssh.gate) && holdsBytes(content, "AAAA")))
    each(t.ssh, [&](const Match& m) {
      note("ssh/" + std::string(m.g[1]), m.g[2]);
      return false;
    });
  // A constant's name holds one of these words in some letter case, so a text
  // with none of them needs no key-context test.
  static constexpr std::string_view kNameWords[] = {"key", "Key", "KEY", "cert", "Cert", "CERT", "ROOT", "Root",
                                                    "fingerprint", "Fingerprint", "FINGERPRINT", "pin", "Pin", "PIN"};
  const bool named = plain || ((g.May(t.constKey.gate) || g.May(t.hexKey.gate)) &&
                               std::any_of(std::begin(kNameWords), std::end(kNameWords), [&](std::string_view w) {
                                 return holdsBytes(content, w);
                               }));
  // The path is no part of the text: its test is never gated.
  if (named && ((g.May(t.keyContext.gate) && rules::found(*t.keyContext, content)) ||
                rules::found(*t.keyContext, path))) {
    each(t.constKey, [&](const Match& m) {
      // Material written only in hex digits is the hex kind's.
      auto material = withoutBlanks(m.g[2]);
      if (!std::all_of(material.begin(), material.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        note("const/" + std::string(m.g[1]), material);
      return false;
    });
    each(t.hexKey, [&](const Match& m) {
      note("hex/" + std::string(m.g[1]), asciiLower(m.g[2]));
      return false;
    });
  }
  std::vector<std::string> out;
  out.reserve(found.size());
  for (const auto& [key, digest] : found) out.push_back("trust-anchor:" + key + "=" + digest);
  std::sort(out.begin(), out.end());
  return out;
}

namespace trust_detail {
std::vector<std::string> GatedPatterns() {
  // The key-context words are in most texts: it gains nothing.
  std::vector<std::string> out;
  for (const auto& [role, text] : stored())
    if (role != "keyContext") out.push_back(text);
  return out;
}
}  // namespace trust_detail

std::vector<RulePattern> trustAnchorPatterns() { return tables().all; }

}  // namespace ravo::detect
