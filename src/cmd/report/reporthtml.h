// The pieces every HTML page of the tool shares: the escaping of texts taken
// from data, the one style sheet, the head lines that keep a page from
// loading or running anything, and the facts list and verdict box that the
// report page (and later the fleet pages) build with.
//
// Escaping: & < > " ' become "&amp;" "&lt;" "&gt;" "&#34;" "&#39;"; a control
// character (C0, DEL, C1) and a byte that is not part of valid UTF-8 are
// shown as a visible "\x0a"-style escape and a bidirectional control
// (U+202A-U+202E, U+2066-U+2069, U+200E, U+200F, U+061C) as a "\u202e"-style
// one, as on the terminal: a name can never display reversed, and two names
// that differ only in a control or in such a byte never look the same (a
// newline or an ESC would otherwise show as a blank or as nothing, and every
// bad byte as the same U+FFFD, which a real U+FFFD keeps showing as).
// Attributes carry only fixed words of the caller and are always
// double-quoted.
#pragma once

#include <string>
#include <string_view>

namespace ravo::cmd {

// The text made safe to stand as HTML text or inside a double-quoted attribute.
std::string htmlEscape(std::string_view s);
// The same, appended to out.
void appendEscaped(std::string& out, std::string_view s);

// The style sheet of every page (one line, no line feed, loads nothing).
std::string_view reportStylesheet();

// The head lines that forbid every load but the page's own style element:
// "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none';
// style-src 'unsafe-inline'\">".
std::string_view reportPolicyMeta();

// Appends "<dt>TERM</dt><dd[ class="mono"]>VALUE</dd>\n", both escaped.
void reportFact(std::string& page, std::string_view term, std::string_view value, bool mono);

// Appends a verdict panel. cls is a fixed word of the caller ("loud", "hold",
// "quiet") and is written as given; heading and sentence are escaped.
void reportVerdict(std::string& page, std::string_view cls, std::string_view heading, std::string_view sentence);

}  // namespace ravo::cmd
