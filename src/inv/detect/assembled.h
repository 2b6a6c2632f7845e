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

namespace ravo::inv {

// Texts longer than this are not examined by the text rules of this file and
// deobfuscate.h.
inline constexpr size_t kAsmTextLimit = 8 << 20;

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

// Lower-cases ASCII letters.
std::string asciiLower(std::string_view s);

// Builds the start-up tables of this file (the plain patterns, the namespace
// hosts, the URL-host pattern); later calls do nothing. Every operation also
// builds them on first use.
void StartupAssembledTables();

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
// Makes every rule of this file and deobfuscate.h run each pattern over the
// whole text with RE2, without the literal gates and hand-written matchers:
// the plain chain that the fast one must equal.
void SetPlain(bool on);
bool Plain();
}  // namespace textrules_testing

}  // namespace ravo::inv
