// Assembled strings and the URL-host pattern, markup test and namespace
// exclusion shared with the encoded-run rules.
#include "inv/detect/assembled.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "inv/detect/markerobf.h"
#include "inv/detect/threadre.h"
#include "util/utf8.h"

namespace ravo::inv {

namespace {

// Per thread, so a check can run the fast and the plain chain side by side.
thread_local bool plainRules = false;

// Well-known XML and document-schema namespaces: an address of one names a
// vocabulary, not a place the code talks to.
const std::set<std::string, std::less<>>& namespaceHosts() {
  // The transparent comparator lets count() take a string_view without building a string first.
  static const std::set<std::string, std::less<>> s{
      "schemas.xmlsoap.org", "schemas.openxmlformats.org", "schemas.microsoft.com", "purl.org",
      "ns.adobe.com",        "xmlns.com",                  "schemas.android.com",   "www.apple.com"};
  return s;
}
// The schema-publishing domain: it and every name under it.
constexpr std::string_view kSchemaDomain = "w3.org";

struct SharedTables {
  std::unique_ptr<ThreadRe> urlHost;
};

// Built once, on first use or at start-up, and read-only afterwards. It also calls
// namespaceHosts(), so that a start-up call leaves no table to be built later.
const SharedTables& shared() {
  static const SharedTables t = [] {
    SharedTables s;
    namespaceHosts();
    for (auto& g : storedTable("assembledPatterns"))
      if (g.label == "urlhost") s.urlHost = std::make_unique<ThreadRe>(g.items.at(0));
    if (!s.urlHost) stopOnBrokenTable("the stored URL-host pattern is missing");
    // The host is read from group 1 of each match, so a pattern without a capture group would
    // leave visitURLHosts nothing to hand on.
    if (s.urlHost->groups() < 1) stopOnBrokenTable("the stored URL-host pattern has no host group");
    return s;
  }();
  return t;
}

}  // namespace

namespace textrules_testing {
void SetPlain(bool on) { plainRules = on; }
bool Plain() { return plainRules; }
}  // namespace textrules_testing

// ---- The assembled view -------------------------------------------------------

namespace {

// The plain patterns of the view, exactly as the rules define them.
constexpr const char* kPiece = R"((?:"(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'|[A-Za-z_$][A-Za-z0-9_$]*))";
constexpr const char* kQuoted = R"((?:"(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'))";

// The members are initialised in declaration order, and assignment is built from value, so value
// must stay first. A dot chain must open with two quoted literals, otherwise plain member access
// such as a.b.c would count as one; later pieces may be names. An assignment's value must be
// followed by a closing mark, a newline or the end of the text, so x = "a" + f(1) does not match
// with "a" alone as its value.
struct ViewPatterns {
  std::string value;  // one piece or a "+" chain of them
  ThreadRe plusChain, dotChain, piece, assignment, concatChain;
  ViewPatterns()
      : value(std::string(kPiece) + R"((?:\s*\+\s*)" + kPiece + ")*"),
        plusChain(std::string(kPiece) + R"((?:\s*\+\s*)" + kPiece + ")+"),
        dotChain(std::string(kQuoted) + R"(\s*\.\s*)" + kQuoted + R"((?:\s*\.\s*)" + kPiece + ")*"),
        piece(kPiece),
        assignment(R"((?:(?:const|let|var)\s+)?([A-Za-z_$][A-Za-z0-9_$]*)\s*[:=]\s*()" + value +
                   R"()\s*(?:[;,)\]}\n]|$))"),
        concatChain(std::string(kPiece) + R"((?:\s*\.\s*concat\s*\(\s*)" + kPiece + R"((?:\s*,\s*)" + kPiece +
                    R"()*\s*\))+)") {}
};

const ViewPatterns& viewPatterns() {
  static const ViewPatterns p;
  return p;
}

// Looking at the first byte is enough for pieces cut out by kPiece: one that starts with a quote
// also ends with the same quote.
bool quoted(std::string_view piece) { return !piece.empty() && (piece[0] == '"' || piece[0] == '\''); }

// Hands fn the pieces of s from left to right until it returns false. A quoted literal is matched
// as a whole, so words and operators inside it are not taken for pieces.
template <class Fn>
void forEachPiece(std::string_view s, Fn&& fn) {
  forEachMatch(viewPatterns().piece.get(), s, 0, [&](size_t lo, size_t hi, const re2::StringPiece*) {
    return fn(s.substr(lo, hi - lo));
  });
}

}  // namespace

// Strips the first and last byte without checking that they are quotes, then undoes the escapes in
// one pass. The four characters \x41 become "A"; an escape that is not known just loses its
// backslash, so \q becomes "q".
std::string asmUnquote(std::string_view lit) {
  if (lit.size() < 2) return {};
  const std::string_view in = lit.substr(1, lit.size() - 2);
  if (in.find('\\') == std::string_view::npos) return std::string(in);
  std::string out;
  out.reserve(in.size());
  auto hexAt = [&](size_t i) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Reads exactly n hex digits at position at, and leaves *v alone when the text ends early or a
  // byte is not a digit, so the caller can fall back to the bare letter.
  auto hexRun = [&](size_t at, size_t n, uint32_t* v) {
    if (at + n > in.size()) return false;
    uint32_t x = 0;
    for (size_t k = 0; k < n; ++k) {
      const int d = hexAt(at + k);
      if (d < 0) return false;
      x = x * 16 + static_cast<uint32_t>(d);
    }
    *v = x;
    return true;
  };
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\') {
      out.push_back(in[i]);
      continue;
    }
    // A lone backslash at the end has nothing to escape and is kept; this also keeps the read of
    // the next byte in range.
    if (i + 1 == in.size()) {
      out.push_back('\\');
      break;
    }
    const char c = in[++i];
    uint32_t v = 0;
    switch (c) {
      case '0': out.push_back('\0'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u':
        if (hexRun(i + 1, 4, &v)) {
          // Surrogate halves are not valid code points on their own, so each becomes U+FFFD; a
          // pair written as two escapes gives two of them.
          utf8::AppendRune(out, v >= 0xD800 && v <= 0xDFFF ? 0xFFFD : v);
          i += 4;
        } else {
          out.push_back('u');
        }
        break;
      case 'x':
        if (hexRun(i + 1, 2, &v)) {
          // One raw byte is appended here, not an encoded code point, so values from 0x80 up can
          // leave the result invalid as UTF-8.
          out.push_back(static_cast<char>(v));
          i += 2;
        } else {
          out.push_back('x');
        }
        break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Finds the string value of each variable by repeated passes over the assignments. With b = a +
// "y" followed by a = "x", the first pass leaves b waiting and resolves a; the second gives b =
// "xy". Names that depend on themselves, or on something that is not a known string, never resolve
// and are left out of the result.
std::map<std::string, std::string, std::less<>> resolveConstStrings(std::string_view text) {
  // The pieces of each name's last assignment, the names in the order of
  // their first assignment.
  std::vector<std::string_view> order;
  // The keys and pieces are views into text and live only for this call; the returned map owns its
  // strings.
  std::unordered_map<std::string_view, std::vector<std::string_view>> pieces;
  forEachMatch(viewPatterns().assignment.get(), text, 2, [&](size_t, size_t, const re2::StringPiece* g) {
    const std::string_view name(g[0].data(), g[0].size());
    const std::string_view value(g[1].data(), g[1].size());
    const auto ins = pieces.try_emplace(name);
    if (ins.second) order.push_back(name);
    std::vector<std::string_view>& list = ins.first->second;
    // A later assignment replaces the earlier pieces, while the name keeps its place in order.
    list.clear();
    forEachPiece(value, [&](std::string_view p) {
      list.push_back(p);
      return true;
    });
    return true;
  });

  std::map<std::string, std::string, std::less<>> resolved;
  std::unordered_set<std::string_view> setAside;
  size_t total = 0;
  for (int pass = 0; pass < kAsmResolvePasses && total < kAsmResolveBudget; ++pass) {
    bool progress = false;
    for (std::string_view name : order) {
      if (resolved.count(name) || setAside.count(name)) continue;
      std::string v;
      bool done = true;
      for (std::string_view p : pieces[name]) {
        // In a concat call the method name matches the piece pattern too, but it adds nothing to
        // the value.
        if (p == "concat") continue;
        if (quoted(p)) {
          v += asmUnquote(p);
        } else if (auto it = resolved.find(p); it != resolved.end()) {
          v += it->second;
        } else {
          done = false;
          break;
        }
        // A value that grew too long is never tried again. Since it does not enter resolved
        // either, names built from it stay unresolved, which stops doubling chains such as b = a +
        // a, c = b + b from growing without bound.
        if (v.size() > kAsmValueLimit) {
          setAside.insert(name);
          done = false;
          break;
        }
      }
      if (!done) continue;
      total += v.size();
      resolved.emplace(std::string(name), std::move(v));
      progress = true;
      // The total is checked after every value, so it can pass the budget by at most one value,
      // itself no longer than kAsmValueLimit.
      if (total >= kAsmResolveBudget) return resolved;
    }
    // A pass that resolved nothing would repeat itself exactly, so further passes are pointless.
    if (!progress) break;
  }
  return resolved;
}

// Gathers the "+" chains first, then the "." chains, then the concat chains, each group in text
// order. The results are views into text, which must outlive them.
std::vector<std::string_view> asmChains(std::string_view text) {
  std::vector<std::string_view> chains;
  const auto& pats = viewPatterns();
  auto collect = [&](const re2::RE2& re, std::string_view in) {
    forEachMatch(re, in, 0, [&](size_t lo, size_t hi, const re2::StringPiece*) {
      chains.push_back(in.substr(lo, hi - lo));
      return true;
    });
  };
  const bool plain = textrules_testing::Plain();
  // A "+" chain holds a "+", a "." chain a quote.
  if (plain || text.find('+') != std::string_view::npos) collect(pats.plusChain.get(), text);
  if (text.find_first_of("\"'") != std::string_view::npos) collect(pats.dotChain.get(), text);
  size_t prevEnd = 0;
  for (size_t p = text.find("concat"); p != std::string_view::npos; p = text.find("concat", p + 6)) {
    // The concat pattern runs only on a window around each "concat". Starting no earlier than the
    // previous window's end keeps the windows apart, so no stretch is scanned twice and no chain
    // is reported twice by this loop.
    const size_t lo = std::max(p >= kConcatBefore ? p - kConcatBefore : 0, prevEnd);
    const size_t hi = std::min(p + kConcatAfter, text.size());
    if (lo < hi) {
      collect(pats.concatChain.get(), text.substr(lo, hi - lo));
      prevEnd = hi;
    }
    if (p + 6 >= text.size()) break;
  }
  return chains;
}

namespace {
// asmJoin, stopping with a failure once the joined string passes limit.
asmJoined joinUpTo(std::string_view chain, const std::map<std::string, std::string, std::less<>>& vars,
                   size_t limit) {
  asmJoined j;
  int64_t parts = 0;
  bool ok = true;
  forEachPiece(chain, [&](std::string_view p) {
    if (p == "concat") return true;
    if (quoted(p)) {
      j.text += asmUnquote(p);
    } else if (auto it = vars.find(p); it != vars.end()) {
      j.text += it->second;
    } else {
      // One unknown name spoils the whole chain: a join with a gap could show a name or address
      // the script never builds.
      ok = false;
      return false;
    }
    // Only pieces that gave text are counted, so 'ab'.concat('cd') joins to "abcd" with 2 parts.
    ++parts;
    if (j.text.size() > limit) ok = false;
    return ok;
  });
  // Failure is told by parts = -1 with an empty text, which callers asking for at least two parts
  // reject without a separate test.
  j.parts = ok ? parts : -1;
  if (!ok) j.text.clear();
  return j;
}
}  // namespace

asmJoined asmJoin(std::string_view chain, const std::map<std::string, std::string, std::less<>>& vars) {
  return joinUpTo(chain, vars, kAsmValueLimit);
}

// Gives no view for an empty or overlong text. The chains in the view point into text, so the
// caller must keep it alive as long as the view.
std::optional<asmView> newAsmView(std::string_view text) {
  if (text.empty() || text.size() > kAsmTextLimit) return std::nullopt;
  asmView v;
  v.chains = asmChains(text);
  // The variables are read only to join a chain that names one: without such
  // a chain they would change nothing.
  bool namesOne = textrules_testing::Plain();
  for (size_t i = 0; i < v.chains.size() && !namesOne; ++i)
    forEachPiece(v.chains[i], [&](std::string_view p) {
      // One named piece settles the question, so the walk stops there and the outer loop ends too.
      if (!quoted(p) && p != "concat") namesOne = true;
      return !namesOne;
    });
  if (namesOne) v.vars = resolveConstStrings(text);
  return v;
}

std::vector<std::string> assembledHostsIn(const std::optional<asmView>& view) {
  std::set<std::string> hosts;
  if (!view) return {};
  for (std::string_view chain : view->chains) {
    const asmJoined j = asmJoin(chain, view->vars);
    // Fewer than two parts means either a failed join (-1) or no real joining. Markup is skipped
    // because the addresses in it are often only namespace names.
    if (j.parts < 2 || isMarkup(j.text)) continue;
    forEachURLHost(j.text, [&](size_t, size_t, std::string_view host) {
      std::string h = asciiLower(host);
      // The host is lower-cased first because namespaceHost compares exactly. The set removes
      // duplicates and gives the result a sorted order.
      if (h.size() > 3 && !namespaceHost(h)) hosts.insert(std::move(h));
      return true;
    });
  }
  return {hosts.begin(), hosts.end()};
}

void StartupAssembledTables() {
  viewPatterns();
  shared();
}

// Other bytes, including those of multi-byte UTF-8 characters, stay as they are, so the length
// never changes and no locale plays a part.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool isMarkup(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
  const std::string_view t = text.substr(i);
  for (std::string_view p : {"<?", "<svg", "<html", "<!DOCTYPE", "<!doctype"})
    if (t.starts_with(p)) return true;
  return text.find("xmlns=") != std::string_view::npos;
}

bool namespaceHost(std::string_view host) {
  if (namespaceHosts().count(host)) return true;
  if (host == kSchemaDomain) return true;
  // The byte before the suffix must be a dot, so a host that merely ends in the same letters is
  // not excluded. For a host of 10 bytes and the domain's 6, that byte is host[3].
  return host.size() > kSchemaDomain.size() && host.ends_with(kSchemaDomain) &&
         host[host.size() - kSchemaDomain.size() - 1] == '.';
}

namespace asm_detail {

void visitURLHosts(std::string_view text, bool (*fn)(void*, size_t, size_t, std::string_view), void* ctx,
                   bool plain) {
  const re2::RE2& re = shared().urlHost->get();
  if (plain || textrules_testing::Plain()) {
    forEachMatch(re, text, 1, [&](size_t lo, size_t hi, const re2::StringPiece* g) {
      // Here g[0] is already group 1, the host; in the direct Match call below, sub[0] is the
      // whole match and sub[1] the host.
      return fn(ctx, lo, hi, std::string_view(g[0].data(), g[0].size()));
    });
    return;
  }
  // Every match holds exactly one "://", right after a scheme of at most 5
  // letters, and nothing before its host holds a "/": so the leftmost match
  // at or after the previous one's end is the first anchored match among the
  // 6 starts before each "://", taken in order. Only those places are tried.
  constexpr size_t kLongestScheme = 5;
  const re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece sub[2];
  size_t minStart = 0, from = 0;
  for (;;) {
    const size_t c = text.find("://", from);
    if (c == std::string_view::npos) return;
    // Steps back five bytes, but never before the previous match's end, and the comparison avoids
    // unsigned wrap-around. With "://" at 12 and minStart 0 the starts are 7 to 12; with it at 3
    // they are 0 to 3.
    const size_t first = c >= minStart + kLongestScheme ? c - kLongestScheme : minStart;
    for (size_t s = first; s <= c; ++s) {
      // The earliest start that matches wins, as in a find-all, so the starts must be tried in
      // ascending order.
      if (!re.Match(whole, s, text.size(), re2::RE2::ANCHOR_START, sub, 2)) continue;
      const size_t lo = static_cast<size_t>(sub[0].data() - text.data());
      const size_t hi = lo + sub[0].size();
      if (!fn(ctx, lo, hi, std::string_view(sub[1].data(), sub[1].size()))) return;
      minStart = hi;
      break;
    }
    // Moves past this "://" even when nothing matched, so the loop always advances; after a match
    // it resumes at the match's end.
    from = std::max(c + 1, minStart);
  }
}

}  // namespace asm_detail

}  // namespace ravo::inv
