/*
 * Builds the command's coloured lines, item blocks and plain phrases, and sends the printed ones
 * through writeStdout, where the discard switch can drop them. initUI has to run before the first
 * painted text: until then g_colour is false and paint hands text back bare. Escaping comes before
 * colouring, because screenSafe would also escape the codes that paint adds. The phrase functions
 * build on each other: explain joins what meanings selects, and meanings asks phraseOf about each
 * power it keeps.
 */
#include "cmd/console/ui.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "util/utf8.h"

namespace ravo::cmd {

namespace {

// Set inside the call_once of initUI, and afterwards only by testing::SetColour; paint reads it on
// every call without a lock.
bool g_colour = false;
std::once_flag g_initOnce;

// Built once at start-up, read-only afterwards.
const std::map<std::string_view, std::string_view>& phraseTable() {
  // Keys and phrases are views of string literals, so a view returned by phraseOf stays valid for
  // the whole run. Each phrase is a verb clause without a subject, which lets explain join several
  // into one sentence part.
  static const std::map<std::string_view, std::string_view> table = {
      {"fetch", "downloads from the internet"},
      {"shell-pipe", "downloads code and runs it"},
      {"exec", "runs other programs"},
      {"encoded-command", "runs a hidden, encoded command"},
      {"network-shell", "opens a shell to a remote machine"},
      {"websocket", "holds a two-way line open to a server"},
      {"decode-run", "scrambles or unscrambles data"},
      {"run-script", "runs another script from this project"},
      {"install-hook", "runs a command on its own when it is installed"},
      {"secrets", "reads saved passwords and access keys"},
      {"user-files", "reads your personal files"},
      {"wallet", "handles crypto keys"},
      {"mining", "mines cryptocurrency"},
      {"persistence", "restarts itself after a reboot"},
      {"self-publish", "publishes packages with a saved token"},
      {"recon", "profiles this machine and its user"},
      {"blockchain-c2", "takes its orders from a blockchain"},
      {"hidden-text", "contains invisible characters"},
      {"code-hidden", "hides its own code from any reader"},
      {"permission", "changes file permissions"},
      {"hijack-loader", "makes another program load its code"},
      {"code-inject", "writes into another running program"},
      {"doc-autorun", "runs code when the document opens"},
      {"hidden-url", "hides a web address in encoded text"},
      {"url", "contains a web address"},
      {"magic-gate", "opens a shell for whoever knows one hidden word"},
      {"input-exec", "runs whatever a stranger sends it"},
      {"auth-bypass", "accepts a second password that was built in"},
      {"priv-assign", "grants itself permission inside a test"},
      {"runaway-loop", "starts a loop that never finishes"},
      {"toolchain-downgrade", "asks to be built with an older compiler"},
      {"trust-changed", "trusts a different key or certificate"},
  };
  return table;
}

// Checked at the moment of writing, so text written before the switch went on is not taken back,
// and text dropped meanwhile is not kept for later.
bool g_discard = false;

void writeStdout(std::string_view s) {
  if (!s.empty() && !g_discard) std::fwrite(s.data(), 1, s.size(), stdout);
}

}  // namespace

bool isTerminal(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

bool wantColour() {
  const char* nc = std::getenv("NO_COLOR");
  // An empty NO_COLOR counts as unset; any other value, even "0", turns colour off.
  if (nc != nullptr && *nc != '\0') return false;
  const char* term = std::getenv("TERM");
  // A missing TERM does not turn colour off; only the exact value "dumb" does.
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  return isTerminal(STDOUT_FILENO);
}

void initUI() {
  // Later calls skip the whole block, so a change to the environment or to standard output after
  // the first call has no effect on colour.
  std::call_once(g_initOnce, [] {
    g_colour = wantColour();
    (void)phraseTable();
  });
}

bool colourOn() { return g_colour; }

std::string paint(std::string_view code, std::string_view text) {
  if (!g_colour) return std::string(text);
  std::string s;
  s.reserve(code.size() + text.size() + kReset.size());
  s.append(code).append(text).append(kReset);
  return s;
}
std::string bold(std::string_view t) { return paint(kBold, t); }
std::string dim(std::string_view t) { return paint(kDim, t); }
std::string green(std::string_view t) { return paint(kGreen, t); }
std::string red(std::string_view t) { return paint(kRed, t); }
std::string amber(std::string_view t) { return paint(kAmber, t); }

void out(std::string_view text) { writeStdout(text); }

void discardOutput(bool on) { g_discard = on; }

void rule() {
  std::string line = "  ";
  for (int i = 0; i < 68; ++i) line += "\u2500";
  writeStdout(dim(line) + "\n");
}

void verdictLine(std::string_view label, std::string_view colour, std::string_view sentence) {
  writeStdout(fmt::format("{}  {}\n", paint(colour, label), sentence));
}

// Control characters, and the bidirectional controls that make a name read
// in another order than its bytes (U+202E turns "report\u202efdp.sh" into
// what looks like "reporths.pdf").
bool unsafeOnScreen(uint32_t cp) {
  // Line feed and tab fall below 32 and count too, so an escaped name cannot break out of its
  // line. The range 128 to 159 holds the C1 controls, some of which terminals may treat like an
  // escape sequence.
  if (cp < 32 || cp == 127 || (cp >= 128 && cp <= 159)) return true;
  return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E || cp == 0x200F ||
         cp == 0x061C;
}

std::string screenSafe(std::string_view text) {
  // One scan first: most texts have nothing to escape and come back as they are.
  bool any = false;
  for (size_t i = 0; i < text.size();) {
    size_t n = 0;
    uint32_t cp = utf8::DecodeRune(text.substr(i), &n);
    // The length tells two cases apart: a stray byte decodes to the error rune with length 1,
    // while a real U+FFFD in the text takes three bytes and passes.
    if (unsafeOnScreen(cp) || (cp == utf8::kRuneError && n == 1)) {
      any = true;
      break;
    }
    i += n;
  }
  if (!any) return std::string(text);
  std::string s;
  // The 16 spare bytes cover a few escapes, as a one-byte control grows to four characters; the
  // string still grows by itself when there are more.
  s.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size();) {
    size_t n = 0;
    uint32_t cp = utf8::DecodeRune(text.substr(i), &n);
    if (cp == utf8::kRuneError && n == 1) {
      // A byte that is not UTF-8 is shown as the byte it is: as U+FFFD it
      // would look like any other such byte and like a real U+FFFD, and two
      // names would show as one.
      s += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
    } else if (unsafeOnScreen(cp)) {
      // A control byte as \xNN; a bidirectional control, beyond one byte, as \uNNNN.
      s += cp <= 0xFF ? fmt::format("\\x{:02x}", cp) : fmt::format("\\u{:04x}", cp);
    } else {
      utf8::AppendRune(s, cp);
    }
    i += n;
  }
  return s;
}

void itemCleanTail(std::string_view title, std::string_view detail,
                   std::vector<std::string> reasons) {
  // Stays empty when the first reason opens with none of the three words; the title then starts at
  // the left edge without padding.
  std::string label;
  if (!reasons.empty()) {
    for (std::string_view word : {"NEW FILE.", "CHANGED.", "GONE."}) {
      std::string_view first = reasons.front();
      if (first.substr(0, word.size()) == word) {
        // The label drops the full stop that the match needed: "CHANGED. It now runs curl" gives
        // the label "CHANGED" and leaves the reason "It now runs curl".
        label = std::string(word.substr(0, word.size() - 1));
        std::string_view rest = first.substr(word.size());
        size_t b = rest.find_first_not_of(" \t\r\n\v\f");
        size_t e = rest.find_last_not_of(" \t\r\n\v\f");
        // Has to be a copy: rest points into reasons.front(), which is overwritten or erased just
        // below.
        std::string kept = b == std::string_view::npos ? std::string() : std::string(rest.substr(b, e - b + 1));
        if (kept.empty()) {
          reasons.erase(reasons.begin());
        } else {
          reasons.front() = kept;
        }
        break;
      }
    }
  }
  std::string line = bold(screenSafe(title));
  if (!detail.empty()) line += dim("  \u00b7  " + screenSafe(detail));
  std::string s = "\n";
  if (!label.empty()) {
    // Pads the label to 11 columns, the indent of the reasons below, so title and reasons line up:
    // "NEW FILE" gets 3 spaces, "CHANGED" 4 and "GONE" 7. It is worked out from the bare label,
    // since colour codes take bytes but no columns.
    int pad = 11 - static_cast<int>(label.size());
    if (pad < 1) pad = 1;
    s += amber(label);
    s.append(static_cast<size_t>(pad), ' ');
  }
  s += line;
  s += "\n";
  for (const auto& r : reasons) {
    if (r.empty()) continue;
    s += "           ";
    s += r;
    s += "\n";
  }
  writeStdout(s);
}

std::string_view phraseOf(std::string_view power) {
  const auto& t = phraseTable();
  auto it = t.find(power);
  return it == t.end() ? std::string_view() : it->second;
}

std::vector<std::string> meanings(const std::vector<std::string>& powers) {
  // Gathered in a pass of its own so that order does not matter: "fetch" is dropped whether it
  // stands before or after "shell-pipe", whose phrase already says that code is downloaded.
  std::set<std::string_view> implied;
  for (const auto& p : powers) {
    if (p == "shell-pipe") implied.insert("fetch");
    if (p == "encoded-command") implied.insert("decode-run");
  }
  std::vector<std::string> outList;
  for (const auto& p : powers) {
    if (implied.count(p) != 0) continue;
    // Counts the list as given, including powers that are implied or have no phrase, so "url"
    // speaks only when it is the sole entry.
    if (p == "url" && powers.size() >= 2) continue;
    std::string_view ph = phraseOf(p);
    if (ph.empty()) continue;
    outList.emplace_back(ph);
  }
  return outList;
}

std::string explain(const std::vector<std::string>& powers) {
  auto ph = meanings(powers);
  if (ph.empty()) return {};
  if (ph.size() == 1) return ph[0];
  std::string s;
  // Stops before the last phrase, which is joined by "and" instead of a comma; with two phrases
  // the loop runs once and gives "a and b".
  for (size_t i = 0; i + 1 < ph.size(); ++i) {
    if (i > 0) s += ", ";
    s += ph[i];
  }
  s += " and ";
  s += ph.back();
  return s;
}

std::string_view plural(int64_t n, std::string_view one, std::string_view many) {
  return n == 1 ? one : many;
}

std::string trim(std::string_view path, size_t width) {
  // A width below 3 has no room for the dots, and width - 3 would wrap around as an unsigned
  // number, so the path comes back whole.
  if (path.size() <= width || width < 3) return std::string(path);
  size_t from = path.size() - (width - 3);
  // Never from inside a character: its cut bytes would show as bytes that
  // are not UTF-8, which a name may really hold.
  for (size_t back = 1; back <= 3 && back <= from; ++back) {
    size_t n = 0;
    utf8::DecodeRune(path.substr(from - back), &n);
    // A character that starts back bytes before the cut and is longer than back straddles it, so
    // the cut moves forward to its end. With a two-byte character cut in its middle, back is 1 and
    // n is 2, and from moves on by 1. Moving forward keeps the result within width.
    if (n > back) {
      from += n - back;
      break;
    }
  }
  return "..." + std::string(path.substr(from));
}

namespace testing {
void SetColour(bool on) {
  // Uses up the one-time decision first; otherwise a later initUI would overwrite the forced
  // value.
  initUI();
  g_colour = on;
}
}  // namespace testing

}  // namespace ravo::cmd
