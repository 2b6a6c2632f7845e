// Assembled strings: names and addresses that a script builds at run time
// from pieces (literals joined by "+", ".", concat calls, variables holding
// halves of a name), undone without running anything. The assembled view of a
// text holds its string variables resolved from literal concatenations and
// its concatenation chains; the rules over it give the powers of function
// names that exist only once joined (splitcall.h) and the hosts of URLs that
// exist only once joined (assembledHostsIn).
//
// Also here, shared with the encoded-run rules (deobfuscate.h): the URL-host
// pattern, the markup test and the exclusion of XML and schema namespace
// hosts.
//
// Every operation is a pure function of the bytes given; the tables are built
// once and read-only, so any thread may call them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detect/bytesearch.h"

namespace ravo::detect {

// Texts longer than this are not examined by the text rules of this file and
// deobfuscate.h.
inline constexpr size_t kAsmTextLimit = 8 << 20;

// ---- The assembled view -------------------------------------------------------

// The assembled view of one text: its string variables resolved from literal
// concatenations, and its concatenation chains (views into the text, which
// must outlive it).
struct asmView {
  std::map<std::string, std::string, std::less<>> vars;
  std::vector<std::string_view> chains;
};

// Values and joined chains longer than this are dropped.
inline constexpr size_t kAsmValueLimit = 64 << 10;
// Variable resolution stops once this many bytes of values are resolved.
inline constexpr size_t kAsmResolveBudget = 2 << 20;
// Variable resolution runs at most this many passes.
inline constexpr int kAsmResolvePasses = 8;
// Concat chains are looked for from this far before to this far after each
// "concat".
inline constexpr size_t kConcatBefore = 256, kConcatAfter = 512;

// The view of a text; none for an empty text or one over 8 MiB.
std::optional<asmView> newAsmView(std::string_view text);

// Variable name to resolved value: assignments of literals, of resolved names
// and of "+" chains of them. Names are tried in the order of their first
// assignment, so the same text always resolves the same names.
std::map<std::string, std::string, std::less<>> resolveConstStrings(std::string_view text);

// The concatenation chains: "+" chains, then "." chains of two literals and
// more (only when the text holds a quote), then concat-call chains in windows
// around each "concat".
std::vector<std::string_view> asmChains(std::string_view text);

// Joins a chain: literals unquoted, names taken from vars. The joined string
// and the number of pieces joined; parts is -1 when a name has no value or
// the string grows past kAsmValueLimit.
struct asmJoined {
  std::string text;
  int64_t parts = -1;
};
asmJoined asmJoin(std::string_view chain, const std::map<std::string, std::string, std::less<>>& vars);

// The content of a quoted literal (first and last characters dropped) with
// its escapes decoded: \0 \n \r \t, \uHHHH as UTF-8 (surrogates as U+FFFD),
// \xHH as a byte, any other escaped character as itself.
std::string asmUnquote(std::string_view literal);

// The hosts of URLs in joined chains of at least 2 pieces that are not
// markup, lower case, longer than 3 characters and not namespace hosts;
// sorted, each once. Nothing without a view.
std::vector<std::string> assembledHostsIn(const std::optional<asmView>& view);

// ---- Shared with the encoded-run rules ----------------------------------------

// Calls fn(lo, hi, host) for every match of the URL-host pattern in text, left
// to right as RE2's find-all gives them: [lo, hi) is the whole match (scheme to
// the host's end), host is group 1 as written (not lower-cased). Stops when fn
// returns false.
template <class Fn>
void forEachURLHost(std::string_view text, Fn&& fn);

// The markup test: after leading spaces, tabs, CRs and LFs, text begins with
// "<?", "<svg", "<html", "<!DOCTYPE" or "<!doctype", or it holds "xmlns=".
bool isMarkup(std::string_view text);

// Whether host (lower case) is a namespace host, the schema-publishing domain
// or a name under it.
bool namespaceHost(std::string_view host);

// Built by the start-up step (util/startup.h): the plain patterns, the namespace
// hosts, the URL-host pattern); later calls do nothing. Every operation also
// builds them on first use.

namespace asm_detail {
// Visits URL-host matches; with plain set, by running RE2's find-all over the
// whole text instead of from each "://" (the tests compare the two).
void visitURLHosts(std::string_view text, bool (*fn)(void*, size_t, size_t, std::string_view), void* ctx,
                   bool plain);
}  // namespace asm_detail

template <class Fn>
void forEachURLHost(std::string_view text, Fn&& fn) {
  asm_detail::visitURLHosts(
      text,
      [](void* c, size_t lo, size_t hi, std::string_view host) { return (*static_cast<Fn*>(c))(lo, hi, host); },
      &fn, false);
}

namespace textrules_testing {
// Makes every rule of this file and deobfuscate.h, on the calling thread,
// run each pattern over the whole text with RE2, without the literal gates
// and hand-written matchers: the plain chain that the fast one must equal.
void SetPlain(bool on);
bool Plain();
}  // namespace textrules_testing

// Start-up steps (startup/steps.cpp), each building its tables.
void StartupAssembledPatterns();
void StartupNamespaceHosts();
void StartupURLHostPattern();

}  // namespace ravo::detect
