/*
 * Builds HTML fragments by appending to a string the caller owns, so a page grows in the order of
 * the calls. Terms, values, headings and sentences go through appendEscaped, which handles ASCII
 * byte by byte and the rest one decoded character at a time; the class word of a verdict is the
 * one text argument written raw. The style sheet and the policy line are constants handed out as
 * views. No call leaves state behind for the next, so threads that each have their own output
 * string can work side by side.
 */
#include "cmd/report/reporthtml.h"

#include <cstdint>

#include <fmt/format.h>

#include "util/utf8.h"

namespace ravo::cmd {
namespace {

// Controls that reorder the text around them: shown, never obeyed.
bool bidiControl(uint32_t r) {
  // The ranges are the embeddings and overrides with their pop, and the isolates with theirs; the
  // single values are the left-to-right, right-to-left and Arabic letter marks. appendEscaped asks
  // only about code points above 0x9f, because its earlier branches take the lower ones.
  return (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069) || r == 0x200E || r == 0x200F ||
         r == 0x061C;
}

// Written by hand from the page's design: custom properties for the colours,
// the facts grid, verdict panels, rank tags, the findings table, the lists,
// the footer, narrow screens and print. It names no font file, image or other
// sheet, so the page never reaches outside itself. Long names break anywhere
// inside their column instead of widening the page.
constexpr std::string_view kStylesheet =
    ":root{--ink:#101828;--ink-2:#344054;--ink-3:#667085;--rule:#e4e7ec;--rule-2:#d0d5dd;--panel:#f9fafb;"
    "--bad:#b42318;--bad-bg:#fef3f2;--warn:#b54708;--warn-bg:#fffaeb;--good:#067647;--good-bg:#ecfdf3}"
    "*{box-sizing:border-box}"
    "html{-webkit-text-size-adjust:100%;text-size-adjust:100%}"
    "body{margin:0;background:#fff;color:var(--ink);"
    "font:14.5px/1.55 system-ui,-apple-system,\"Segoe UI\",Roboto,\"Helvetica Neue\",Arial,sans-serif}"
    ".wrap{max-width:48rem;margin:0 auto;padding:3rem 1.5rem 4rem}"
    ".doctype{margin:0 0 .35rem;font-size:.72rem;font-weight:600;letter-spacing:.08em;text-transform:uppercase;"
    "color:var(--ink-3)}"
    "h1{margin:0 0 1.25rem;font-size:1.35rem;font-weight:600;line-height:1.3;overflow-wrap:anywhere}"
    "p{margin:.5rem 0}"
    "code,.mono,.path,.hash,details ul{font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,"
    "\"Liberation Mono\",monospace}"
    "code{font-size:.9em;overflow-wrap:anywhere}"
    "small{color:var(--ink-3)}"
    ".facts{display:grid;grid-template-columns:9.5rem minmax(0,1fr);margin:0 0 1.5rem;"
    "border-top:1px solid var(--rule)}"
    ".facts dt,.facts dd{margin:0;padding:.4rem 0;border-bottom:1px solid var(--rule)}"
    ".facts dt{padding-right:1rem;color:var(--ink-3)}"
    ".facts dd{overflow-wrap:anywhere;word-break:break-all}"
    ".facts .mono{font-size:.88em}"
    ".verdict{margin:1.5rem 0;padding:.85rem 1.1rem;border-left:4px solid var(--rule-2);"
    "border-radius:0 6px 6px 0;background:var(--panel)}"
    ".verdict h2{margin:0 0 .2rem;padding:0;border:0;font-size:1rem;letter-spacing:0;text-transform:none}"
    ".verdict p{margin:0;color:var(--ink-2)}"
    ".verdict.loud{border-color:var(--bad);background:var(--bad-bg)}.verdict.loud h2{color:var(--bad)}"
    ".verdict.hold{border-color:var(--warn);background:var(--warn-bg)}.verdict.hold h2{color:var(--warn)}"
    ".verdict.quiet{border-color:var(--good);background:var(--good-bg)}.verdict.quiet h2{color:var(--good)}"
    "h2{margin:2.25rem 0 .75rem;padding-bottom:.35rem;border-bottom:1px solid var(--rule);font-size:.78rem;"
    "font-weight:600;letter-spacing:.06em;text-transform:uppercase;color:var(--ink-3)}"
    "h2 .count{font-weight:400}"
    "table{width:100%;border-collapse:collapse;table-layout:fixed}"
    "th{padding:.4rem .5rem;border-bottom:1px solid var(--rule-2);font-size:.72rem;font-weight:600;"
    "letter-spacing:.05em;text-align:left;text-transform:uppercase;color:var(--ink-3)}"
    "th:nth-child(1){width:2.25rem}th:nth-child(2){width:5.5rem}th:nth-child(3){width:40%}"
    "td{padding:.6rem .5rem;border-bottom:1px solid var(--rule);vertical-align:top;overflow-wrap:anywhere}"
    "td.n{color:var(--ink-3);font-variant-numeric:tabular-nums}"
    ".sev-tag{font-size:.7rem;font-weight:700;letter-spacing:.05em;text-transform:uppercase}"
    ".sev-high{color:var(--bad)}.sev-medium{color:var(--warn)}.sev-low{color:var(--ink-3)}"
    "td.file{width:40%}"
    ".owner{display:block;font-weight:600}"
    ".path{display:block;font-size:.88em;word-break:break-all}"
    ".owner+.path{font-size:.8em;color:var(--ink-3)}"
    ".state{display:block;margin-top:.2rem;font-size:.7rem;letter-spacing:.05em;text-transform:uppercase;"
    "color:var(--ink-3)}"
    ".state .name{letter-spacing:normal;text-transform:none}"
    ".hash{display:block;font-size:.75rem;color:var(--ink-3)}"
    "td.what p,td.what ul{margin:0}td.what ul{padding-left:1.1rem}"
    ".note{margin:.25rem 0 .75rem;color:var(--ink-2)}"
    "details{margin:.5rem 0;border:1px solid var(--rule);border-radius:6px;background:var(--panel)}"
    "summary{padding:.5rem .75rem;cursor:pointer;font-weight:600;color:var(--ink-2);overflow-wrap:anywhere}"
    "details ul{margin:0;padding:.25rem .75rem .75rem 2rem;columns:2;column-gap:2rem;font-size:.8rem}"
    "details li{margin:.1rem 0;break-inside:avoid;word-break:break-all}"
    "footer{margin-top:3rem;padding-top:1rem;border-top:1px solid var(--rule);font-size:.8rem;"
    "color:var(--ink-3)}"
    "footer strong{color:var(--ink-2)}"
    "@media (max-width:640px){"
    ".wrap{padding:1.5rem 1rem 2.5rem}"
    ".facts{grid-template-columns:minmax(0,1fr)}.facts dt{padding-bottom:0;border-bottom:0}"
    ".facts dd{padding-top:.05rem}"
    "table,tbody,tr,td{display:block;width:auto}thead,td.n{display:none}"
    "tr{padding:.6rem 0;border-bottom:1px solid var(--rule)}td{padding:.15rem 0;border:0}td.file{width:auto}"
    "details ul{columns:1}}"
    "@media print{"
    "body{font-size:10.5pt}.wrap{max-width:none;padding:0}"
    "details,.verdict{padding:0;border:0;background:none}details[open]>summary{font-weight:700}"
    "details ul{columns:2}tr{break-inside:avoid}h2{break-after:avoid}}";

}  // namespace

// What out already holds is kept. The view s must not point into out, because growing out can move
// its buffer. For example a<b followed by a line feed is appended as a&lt;b\x0a.
void appendEscaped(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Where char is signed, a byte such as 0xe2 would be negative and pass the test below as a
    // control; as unsigned it is 226 and goes on to the decoder.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    // An ASCII byte is a whole character in UTF-8, so it needs no decoding. Both kinds of quote
    // are replaced, which lets one function serve element text and attributes.
    if (c < 0x80) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        default: out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    size_t n = 0;
    const uint32_t r = utf8::DecodeRune(s.substr(i), &n);
    // The length tells a bad byte from a real U+FFFD: the real one is three bytes long, so n is 3
    // and it is copied as it stands, while a stray 0xff gives n = 1 and is shown as \xff.
    if (r == utf8::kRuneError && n == 1) {
      // The byte itself, as on the terminal: two names that differ only in
      // bytes that are not UTF-8 never show alike.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if (r <= 0x9f) {
      // Only C1 controls get here, since ASCII was handled above. The two bytes c2 85 decode to
      // 0x85, print as one \x85, and i then moves on by 2.
      out += fmt::format("\\x{:02x}", r);
    } else if (bidiControl(r)) {
      out += fmt::format("\\u{:04x}", r);
    } else {
      out.append(s.substr(i, n));
    }
    // Steps over the whole character, so its continuation bytes are never looked at alone and
    // taken for bad bytes.
    i += n;
  }
}

std::string htmlEscape(std::string_view s) {
  std::string o;
  // The output is never shorter than the input, so this is the least it needs; text without
  // anything to escape fits in this one allocation.
  o.reserve(s.size());
  appendEscaped(o, s);
  return o;
}

std::string_view reportStylesheet() { return kStylesheet; }

// A policy in a meta element governs only what the parser meets after it, so this line has to
// stand in the head before the style element. 'unsafe-inline' is needed because the style sheet is
// embedded in the page; without it the page would show unstyled.
std::string_view reportPolicyMeta() {
  return "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">";
}

// The pair is valid only inside a dl element, which the caller opens and closes.
void reportFact(std::string& page, std::string_view term, std::string_view value, bool mono) {
  page += "<dt>";
  appendEscaped(page, term);
  page += mono ? "</dt><dd class=\"mono\">" : "</dt><dd>";
  appendEscaped(page, value);
  page += "</dd>\n";
}

// The style sheet has colours for loud, hold and quiet; another word would leave the panel in its
// neutral grey.
void reportVerdict(std::string& page, std::string_view cls, std::string_view heading, std::string_view sentence) {
  page += "<div class=\"verdict ";
  page += cls;
  page += "\">\n<h2>";
  appendEscaped(page, heading);
  page += "</h2>\n<p>";
  appendEscaped(page, sentence);
  page += "</p>\n</div>\n";
}

}  // namespace ravo::cmd
