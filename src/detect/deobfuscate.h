// Encoded runs and hidden destinations. A script can hide an address or a
// call by writing it as a list of character codes, a run of "\x" or "\u"
// escapes, or base64 text, which a plain marker search does not see. These
// rules find such runs (four run patterns, stored scrambled in
// data/markers-deobfuscate.txt), decode them without running anything, and
// report:
//   - hiddenURLHosts: the hosts of URLs that exist only once a run is decoded,
//     inside the decoded run or where the decoded run, spliced back into the
//     text, completes a URL (the caller adds them and the power hidden-url);
//   - unescapedCaps: the powers of a second capability scan over a copy of the
//     text whose escapes spelling identifier characters are decoded in place.
//
// Everything is a pure function of the bytes; the run patterns are matched by
// hand-written scanners that give RE2's matches (the tests and the fuzz
// target compare them with RE2). Any thread may call these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravo::detect {

// One decoded run: [lo, hi) in the text, and the decoded text.
struct encRun {
  int64_t lo = 0;
  int64_t hi = 0;
  std::string text;
};

// A stretch [lo, hi) of the spliced text that came from a decoded run.
struct span {
  int64_t lo = 0;
  int64_t hi = 0;
};

// Base64 runs longer than this are not decoded.
inline constexpr size_t kLongestBase64Run = 1 << 20;
// How far before a base64 run the source-map markers are looked for.
inline constexpr size_t kSourceMapLookBack = 40;

// The lower-case hosts of URLs hidden in encoded runs, each once (sorted);
// nothing for a text of 0 or more than 8 MiB.
std::vector<std::string> hiddenURLHosts(std::string_view text);

// The powers a second capability scan finds once escapes that spell
// identifier characters are decoded in place, in rule-table order; nothing
// when no such escape stands next to identifier text.
std::vector<std::string> unescapedCaps(std::string_view text);

// The decoded runs of a text, sorted by lo, longer first among equal starts.
std::vector<encRun> encodedRuns(std::string_view text);

// The hosts (lower case, a host may repeat) of URL matches in the text with
// its runs spliced back that overlap a decoded stretch, namespace hosts left
// out; nothing when the spliced text is markup.
std::vector<std::string> splicedSchemeHosts(std::string_view text, const std::vector<encRun>& runs);

// A comma-separated list of codes 9 to 126, decimal or "0x" hexadecimal.
std::optional<std::string> decodeCharRun(std::string_view run);
// Groups of 4 ("\xHH"): one byte each; leftover characters are ignored.
std::string decodeHexRun(std::string_view run);
// Groups of 6 ("\uHHHH"): a byte for a value up to 127, nothing for larger.
std::string decodeUniRun(std::string_view run);
// Standard padded, standard unpadded, URL-safe padded, URL-safe unpadded, in
// that order (each skipping CR and LF); the first non-empty result.
std::optional<std::string> b64Decode(std::string_view run);
// One base64 variant (CR and LF skipped): padded input in whole groups of 4
// with "=" only at its end, unpadded input without "=" or a lone last
// character.
std::optional<std::string> base64Decode(std::string_view in, bool urlSafe, bool padded);
// Not empty, printable, not markup, and the URL-host pattern matches in it.
bool decodedIsURL(std::string_view decoded);
// Every byte a tab, LF, CR or 32 to 126.
bool printableText(std::string_view s);

// An escape ("\xHH", "\uHHHH") of an identifier character next to an
// identifier character.
bool hasIdentEscape(std::string_view text);
// The text with "\xHH" escapes made bytes and "\uHHHH" escapes made bytes (up
// to 127) or removed (above).
std::string unescapeInline(std::string_view text);

// Builds the run patterns (a start-up step, util/startup.h).
void StartupDeobfuscateTables();

namespace deobf_testing {
enum class RunKind { CharCode, HexEscape, UniEscape, Base64 };
// The matches [lo, hi) of one run pattern: by the hand-written scanner, or by
// RE2 over the stored pattern when plain is set.
std::vector<std::pair<size_t, size_t>> runMatches(RunKind kind, std::string_view text, bool plain);
// The stored pattern of one kind.
const std::string& runPattern(RunKind kind);
}  // namespace deobf_testing

}  // namespace ravo::detect
