// Assembled strings and the URL-host pattern, markup test and namespace
// exclusion shared with the encoded-run rules.
#include "inv/detect/assembled.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>

#include "inv/detect/markerobf.h"
#include "inv/detect/threadre.h"

namespace ravo::inv {

namespace {

std::atomic<bool> plainRules{false};

// Well-known XML and document-schema namespaces: an address of one names a
// vocabulary, not a place the code talks to.
const std::set<std::string, std::less<>>& namespaceHosts() {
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

const SharedTables& shared() {
  static const SharedTables t = [] {
    SharedTables s;
    namespaceHosts();
    for (auto& g : storedTable("assembledPatterns"))
      if (g.label == "urlhost") s.urlHost = std::make_unique<ThreadRe>(g.items.at(0));
    if (!s.urlHost) stopOnBrokenTable("the stored URL-host pattern is missing");
    if (s.urlHost->groups() < 1) stopOnBrokenTable("the stored URL-host pattern has no host group");
    return s;
  }();
  return t;
}

}  // namespace

namespace textrules_testing {
void SetPlain(bool on) { plainRules.store(on); }
bool Plain() { return plainRules.load(std::memory_order_relaxed); }
}  // namespace textrules_testing

void StartupAssembledTables() { shared(); }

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
  return host.size() > kSchemaDomain.size() && host.ends_with(kSchemaDomain) &&
         host[host.size() - kSchemaDomain.size() - 1] == '.';
}

namespace asm_detail {

void visitURLHosts(std::string_view text, bool (*fn)(void*, size_t, size_t, std::string_view), void* ctx,
                   bool plain) {
  const re2::RE2& re = shared().urlHost->get();
  if (plain || textrules_testing::Plain()) {
    forEachMatch(re, text, 1, [&](size_t lo, size_t hi, const re2::StringPiece* g) {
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
    const size_t first = c >= minStart + kLongestScheme ? c - kLongestScheme : minStart;
    for (size_t s = first; s <= c; ++s) {
      if (!re.Match(whole, s, text.size(), re2::RE2::ANCHOR_START, sub, 2)) continue;
      const size_t lo = static_cast<size_t>(sub[0].data() - text.data());
      const size_t hi = lo + sub[0].size();
      if (!fn(ctx, lo, hi, std::string_view(sub[1].data(), sub[1].size()))) return;
      minStart = hi;
      break;
    }
    from = std::max(c + 1, minStart);
  }
}

}  // namespace asm_detail

}  // namespace ravo::inv
