// Destination hosts: the hosts a file names in URLs. hostsIn finds the host
// after each of nine schemes ("http://", "https://", "ftp://", "ftps://",
// "sftp://", "ssh://", "git://", "ws://", "wss://"), written as plain bytes or
// as UTF-16LE text, and keeps it when it is an IPv4 address or a plausible
// name under a known top-level domain, and not the host of a well-known
// schema or namespace identifier. Hosts are stored lower case; user
// information (anything up to an "@") and ports are never kept.
//
// Everything here is stateless apart from read-only tables; safe from any
// thread.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace ravo::detect {

class WindowMarks;

// Longest host text collected after a scheme.
inline constexpr size_t kMaxHostLen = 253;

// The schemes, in the order they are tried.
inline constexpr std::string_view kSchemePrefixes[] = {
    "http://", "https://", "ftp://", "ftps://", "sftp://", "ssh://", "git://", "ws://", "wss://"};

// Receives each accepted host (lower case); a host may be given more than once.
using HostSink = void (*)(void* ctx, std::string_view host);

// Bytes of a window that the scanner carries into its next window.
inline constexpr size_t kCarriedTail = 640;

// Finds the hosts of window and hands each to sink. With more set, the caller
// will scan a following window that starts with the last kCarriedTail bytes
// of this one, so a host text that runs into the window's end is left to that
// window when it holds the scheme too, instead of being tested in its cut form.
void hostsInTo(std::string_view window, HostSink sink, void* ctx, bool more = false);

// The same over a window whose ":" places were marked (WindowMarks::kColon).
void hostsInTo(const WindowMarks& marks, HostSink sink, void* ctx, bool more = false);

// Adds the hosts of window to set (any set of std::string with emplace).
template <class Set>
void hostsIn(std::string_view window, Set& set, bool more = false) {
  hostsInTo(
      window, [](void* c, std::string_view h) { static_cast<Set*>(c)->emplace(h); }, &set, more);
}
template <class Set>
void hostsIn(const WindowMarks& marks, Set& set, bool more = false) {
  hostsInTo(
      marks, [](void* c, std::string_view h) { static_cast<Set*>(c)->emplace(h); }, &set, more);
}

// The hosts after every occurrence of one prefix; step 1 for plain bytes, 2
// for UTF-16LE (prefix then holds a zero after each byte). window must
// already be lower case in its ASCII letters.
void collectHosts(std::string_view window, std::string_view prefix, int step, HostSink sink,
                  void* ctx);

// Index of the first occurrence of pattern in bytes at or after start; -1 when
// there is none or start is at or past the end.
long indexFrom(std::string_view bytes, std::string_view pattern, size_t start);

// Exactly four "."-separated parts of 1 to 3 decimal digits, each at most 255.
bool isIPv4(std::string_view host);

// Valid UTF-8; at least two non-empty labels; every character a lower-case
// ASCII letter, a digit, "-" or a non-ASCII letter or digit; the last label
// only lower-case ASCII letters or non-ASCII letters.
bool plausibleHost(std::string_view host);

// The text after the last "." is a known top-level domain, or holds a byte of
// 0x80 or more.
bool knownTLD(std::string_view host);

// Whether host is one of the sixteen schema and namespace hosts.
bool isSchemaHost(std::string_view host);

// The tests after collection (trim, lower-case, drop user information and
// port, length, IPv4 or plausible name under a known TLD, not a schema host):
// the host to keep, or an empty string.
std::string acceptHost(std::string_view text);

// The members of set sorted in byte order, without duplicates; empty for an
// empty set.
template <class Set>
std::vector<std::string> sortedHosts(const Set& set) {
  std::vector<std::string> out(set.begin(), set.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace ravo::detect
