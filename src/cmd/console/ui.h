// The terminal vocabulary of the command: the one colour decision, the colour
// wrappers, the rule line, the five verdict lines, the item line that titles a
// reported file, the escaping of every text taken from scanned data
// (screenSafe), and the plain phrases that stand for powers.
//
// Everything printed here goes to standard output. Colour is used only when
// standard output is a character device, NO_COLOR is empty and TERM is not
// "dumb"; the decision is made once at start-up (initUI) and never changes.
//
// Any text that came from a scanned file, a container, a manifest or an
// inventory (paths, member names, notes, link targets, settings lines) must
// pass through screenSafe before it reaches a terminal: a file name can
// otherwise move the cursor and rewrite the verdict above it.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ravo::cmd {

// Escape codes.
inline constexpr std::string_view kReset = "\x1b[0m";
inline constexpr std::string_view kBold = "\x1b[1m";
inline constexpr std::string_view kDim = "\x1b[2m";
inline constexpr std::string_view kGreen = "\x1b[1m\x1b[32m";
inline constexpr std::string_view kRed = "\x1b[1m\x1b[31m";
inline constexpr std::string_view kAmber = "\x1b[1m\x1b[33m";

// Start-up: decides colour once and fills the phrase table. Called by main
// before the command line is read; safe to call again (keeps the decision).
void initUI();

// The colour decision itself (NO_COLOR, TERM, standard output a terminal).
bool wantColour();

// Whether colour is on for this process.
bool colourOn();

// Whether a descriptor is a terminal: its status can be read and it is a
// character device.
bool isTerminal(int fd);

// code + text + reset when colour is on, else text unchanged.
std::string paint(std::string_view code, std::string_view text);
std::string bold(std::string_view text);
std::string dim(std::string_view text);
std::string green(std::string_view text);
std::string red(std::string_view text);
std::string amber(std::string_view text);

// Writes text to standard output as it stands.
void out(std::string_view text);

// While on, everything written through this layer is dropped: a road whose
// screen output must not reach standard output (under --sarif the log stands
// alone there, also when the null device cannot be opened).
void discardOutput(bool on);

// Two spaces and 68 "─", dim, and a line end.
void rule();

// A verdict line: the coloured label, two spaces, the sentence, a line end.
// The sentence is neither escaped nor wrapped: callers pass scanned texts
// through screenSafe themselves.
void verdictLine(std::string_view label, std::string_view colour, std::string_view sentence);

template <class... A>
void verdictOK(fmt::format_string<A...> f, A&&... a) {
  verdictLine("OK", kGreen, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void verdictLook(fmt::format_string<A...> f, A&&... a) {
  verdictLine("HEADS UP", kRed, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void verdictAlarm(fmt::format_string<A...> f, A&&... a) {
  verdictLine("ALARM", kAmber, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void verdictHold(fmt::format_string<A...> f, A&&... a) {
  verdictLine("COULD NOT READ", kAmber, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void verdictNoHistory(fmt::format_string<A...> f, A&&... a) {
  verdictLine("NO HISTORY", kAmber, fmt::format(f, std::forward<A>(a)...));
}

// Detail lines below a verdict are indented this many spaces.
inline constexpr int kVerdictIndent = 13;

// The text with every character below 32, 127 and 128..159, and each byte
// that is not part of valid UTF-8, written as "\xNN" (two lower-case hex
// digits); a real U+FFFD stays itself. A text with nothing to escape comes
// back byte for byte.
std::string screenSafe(std::string_view text);

// True for a code point that must never reach a terminal raw.
bool unsafeOnScreen(uint32_t cp);

// One item: a blank line, then the label (NEW FILE, CHANGED, GONE) in amber
// when the first reason begins with "NEW FILE.", "CHANGED." or "GONE.", the
// escaped bold title, the escaped dim detail after "  ·  ", then each
// non-empty reason indented 11 spaces. Reasons are printed unchanged.
void itemCleanTail(std::string_view title, std::string_view detail,
                   std::vector<std::string> reasons);

// The phrases of a list of powers, in its order (implied powers, "url" among
// two or more, and powers without a phrase are left out).
std::vector<std::string> meanings(const std::vector<std::string>& powers);

// The phrases as one clause: "a, b and c"; empty for none.
std::string explain(const std::vector<std::string>& powers);

// The phrase of one power, empty when it has none.
std::string_view phraseOf(std::string_view power);

// one when n is exactly 1, else many.
std::string_view plural(int64_t n, std::string_view one, std::string_view many);

// A path longer than width bytes as "..." and its last width-3 bytes.
std::string trim(std::string_view path, size_t width);

namespace testing {
// Forces the colour flag (tests only).
void SetColour(bool on);
}  // namespace testing

}  // namespace ravo::cmd
