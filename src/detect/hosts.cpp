#include "detect/hosts.h"

#include <utf8proc.h>

#include <array>
#include <cstring>
#include <unordered_set>

#include "detect/detectors.h"
#include "detect/tlds.h"
#include "inv/glob.h"
#include "util/ascii.h"
#include "util/utf8.h"

namespace ravo::detect {

namespace {

// Hosts of XML namespace, document-type and schema identifiers: they name a
// vocabulary, not a place the file talks to. Subdomains are not covered.
constexpr std::array<std::string_view, 16> kSchemaHosts = {
    "docs.oasis-open.org",     "java.sun.com",          "json-schema.org",
    "maven.apache.org",        "ns.adobe.com",          "purl.org",
    "schema.org",              "schemas.android.com",   "schemas.microsoft.com",
    "schemas.openxmlformats.org", "schemas.xmlsoap.org", "www.apple.com",
    "www.springframework.org", "www.w3.org",            "xmlns.com",
    "xmlns.jcp.org"};

// The scheme names without "://"; every prefix ends in "://", so a host can
// only follow a "://" that one of these names ends at.
constexpr std::array<std::string_view, 9> kSchemeNames = {"http", "https", "ftp",  "ftps", "sftp",
                                                          "ssh",  "git",   "ws",   "wss"};

constexpr std::array<bool, 256> makeDelimiters() {
  std::array<bool, 256> d{};
  for (int c = 0x00; c <= 0x2C; ++c) d[c] = true;
  d['/'] = true;
  for (int c = ';'; c <= '?'; ++c) d[c] = true;
  for (int c = '['; c <= '^'; ++c) d[c] = true;
  d['`'] = true;
  for (int c = '{'; c <= '}'; ++c) d[c] = true;
  d[0x7F] = true;
  return d;
}
constexpr std::array<bool, 256> kDelimiter = makeDelimiters();

inline unsigned char at(std::string_view w, size_t i) { return static_cast<unsigned char>(w[i]); }

// The length of the longest scheme name that ends just before index k, in byte
// form (step 1) or UTF-16LE form (step 2), ASCII letter case ignored; 0 for
// none. (Every name that ends there gives the same host.)
size_t schemeEndsAt(std::string_view w, size_t k, size_t step) {
  size_t best = 0;
  for (auto name : kSchemeNames) {
    const size_t span = name.size() * step;
    if (k < span) continue;
    const size_t s = k - span;
    bool ok = true;
    for (size_t i = 0; i < name.size() && ok; ++i) {
      ok = asciiLower(w[s + i * step]) == name[i] &&
           (step == 1 || at(w, s + i * step + 1) == 0);
    }
    if (ok && name.size() > best) best = name.size();
  }
  return best;
}

// Collects the raw host text that starts at index from, with the given step.
// Returns whether the text ran into the window's end.
bool collectText(std::string_view w, size_t from, size_t step, std::string& out) {
  out.clear();
  size_t i = from;
  size_t lastAt = std::string::npos;  // index in the whole run of the last '@'
  size_t runLen = 0;
  bool ranOut = false;
  std::string rest;  // the run beyond kMaxHostLen, only kept from its last '@'
  for (;;) {
    if (i >= w.size() || (step == 2 && (i + 1 >= w.size() || at(w, i + 1) != 0))) {
      ranOut = i >= w.size() || i + 1 >= w.size();
      break;
    }
    const unsigned char c = at(w, i);
    if (kDelimiter[c]) break;
    if (runLen < kMaxHostLen) {
      out.push_back(static_cast<char>(c));
    } else {
      // Past the cut: looked at only to find user information that ends
      // later, so what stands before an "@" is never taken for a host.
      if (c == '@') {
        lastAt = runLen;
        rest.clear();
      } else if (lastAt != std::string::npos && rest.size() < kMaxHostLen) {
        rest.push_back(static_cast<char>(c));
      }
    }
    ++runLen;
    i += step;
  }
  if (lastAt != std::string::npos) out = rest;
  return ranOut;
}

bool isLetter(uint32_t r) {
  const auto cat = utf8proc_category(static_cast<int32_t>(r));
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO;
}
bool isDigit(uint32_t r) {
  return utf8proc_category(static_cast<int32_t>(r)) == UTF8PROC_CATEGORY_ND;
}

// prefixAt is where the scheme starts. With more, a text that runs into the
// window's end is left to the next window when that window will hold the
// scheme too.
// The texts of one window already tested: files name the same host again
// and again, and the tests after collection cost more than a look-up.
using SeenTexts = std::unordered_set<std::string>;

void collectAt(std::string_view w, size_t prefixAt, size_t from, size_t step, bool more,
               HostSink sink, void* ctx, std::string& buf, SeenTexts& seen) {
  const bool ranOut = collectText(w, from, step, buf);
  if (more && ranOut && prefixAt + kCarriedTail >= w.size()) return;
  if (!seen.insert(buf).second) return;
  std::string host = acceptHost(buf);
  if (!host.empty()) sink(ctx, host);
}

}  // namespace

std::string acceptHost(std::string_view text) {
  size_t b = 0, e = text.size();
  auto trimmed = [](char c) { return c == '.' || c == '-' || c == ':'; };
  while (b < e && trimmed(text[b])) ++b;
  while (e > b && trimmed(text[e - 1])) --e;
  std::string h = inv::lowerText(text.substr(b, e - b));
  if (auto a = h.rfind('@'); a != std::string::npos) h.erase(0, a + 1);
  if (auto c = h.find(':'); c != std::string::npos && c >= 1) h.resize(h.rfind(':'));
  if (h.size() < 4 || h.size() > kMaxHostLen || h.find('.') == std::string::npos) return {};
  if (!isIPv4(h) && !(plausibleHost(h) && knownTLD(h))) return {};
  if (isSchemaHost(h)) return {};
  return h;
}

void collectHosts(std::string_view window, std::string_view prefix, int step, HostSink sink,
                  void* ctx) {
  std::string buf;
  SeenTexts seen;
  size_t start = 0;
  for (;;) {
    const long k = indexFrom(window, prefix, start);
    if (k < 0) break;
    start = static_cast<size_t>(k) + prefix.size();
    collectAt(window, static_cast<size_t>(k), start, static_cast<size_t>(step), false, sink, ctx,
              buf, seen);
  }
}

void hostsInTo(const WindowMarks& marks, HostSink sink, void* ctx, bool more) {
  const std::string_view w = marks.window();
  const size_t n = w.size();
  std::string buf;
  SeenTexts seen;
  const auto bits = marks.bits(WindowMarks::kColon);
  eachMark(bits, [&](size_t k) {
    size_t step = 0;
    if (k + 2 < n && at(w, k + 1) == '/' && at(w, k + 2) == '/') {
      step = 1;
    } else if (k + 5 < n && at(w, k + 1) == 0 && at(w, k + 2) == '/' && at(w, k + 3) == 0 &&
               at(w, k + 4) == '/' && at(w, k + 5) == 0) {
      step = 2;
    } else {
      return false;
    }
    const size_t nameLen = schemeEndsAt(w, k, step);
    if (nameLen > 0) collectAt(w, k - nameLen * step, k + 3 * step, step, more, sink, ctx, buf, seen);
    return false;
  });
}

void hostsInTo(std::string_view window, HostSink sink, void* ctx, bool more) {
  hostsInTo(WindowMarks(window, 1u << WindowMarks::kColon), sink, ctx, more);
}

long indexFrom(std::string_view bytes, std::string_view pattern, size_t start) {
  if (start >= bytes.size()) return -1;
  const size_t k = bytes.find(pattern, start);
  return k == std::string_view::npos ? -1 : static_cast<long>(k);
}

bool isIPv4(std::string_view host) {
  int parts = 0;
  size_t i = 0;
  for (;;) {
    size_t j = i;
    int value = 0;
    while (j < host.size() && host[j] >= '0' && host[j] <= '9' && j - i < 3) {
      value = value * 10 + (host[j] - '0');
      ++j;
    }
    if (j == i || value > 255) return false;
    ++parts;
    if (j == host.size()) return parts == 4;
    if (host[j] != '.' || parts == 4) return false;
    i = j + 1;
  }
}

bool plausibleHost(std::string_view host) {
  if (!utf8::Valid(host)) return false;
  size_t labels = 0;
  size_t labelStart = 0;
  bool lastAllLetters = true;
  for (size_t i = 0; i <= host.size();) {
    if (i == host.size() || host[i] == '.') {
      if (i == labelStart) return false;  // empty label
      ++labels;
      if (i == host.size()) break;
      ++i;
      labelStart = i;
      lastAllLetters = true;
      continue;
    }
    const unsigned char c = at(host, i);
    if (c < 0x80) {
      const bool lower = c >= 'a' && c <= 'z';
      if (!lower && !(c >= '0' && c <= '9') && c != '-') return false;
      if (!lower) lastAllLetters = false;
      ++i;
      continue;
    }
    size_t n = 0;
    const uint32_t r = utf8::DecodeRune(host.substr(i), &n);
    const bool letter = isLetter(r);
    if (!letter && !isDigit(r)) return false;
    if (!letter) lastAllLetters = false;
    i += n;
  }
  return labels >= 2 && lastAllLetters;
}

bool knownTLD(std::string_view host) {
  const size_t dot = host.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == host.size()) return false;
  const std::string_view tld = host.substr(dot + 1);
  for (unsigned char c : tld)
    if (c >= 0x80) return true;
  return isTLD(tld);
}

bool isSchemaHost(std::string_view host) {
  for (auto s : kSchemaHosts)
    if (s == host) return true;
  return false;
}

}  // namespace ravo::detect
