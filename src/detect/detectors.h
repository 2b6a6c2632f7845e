// The capability scanner's detectors and its hidden-character accounting.
//
// Over every window (the carried tail of the previous write followed by the
// new chunk) the scanner runs, besides its marker rules:
//   - scanMiningHash (mininghash.h)                  -> mining, "@mining-sig"
//   - pipeToShell, else shellDashCFetches            -> shell-pipe,
//                                     "@pipe-to-interpreter" / "@sh-c-fetch"
//   - iexRuns                                        -> exec, "@iex-argument"
//   - funcCtorDecodes         -> exec and decode-run, "@function-ctor-decode"
// Each test looks only at the bytes it is given and answers false when it runs
// out of window, so a finding that straddles a window edge is seen by the
// next window, which starts with the previous window's last 640 bytes.
//
// countHidden accounts chunk by chunk (not window by window, so no byte is
// counted twice) for invisible characters; hasHidden then decides whether a
// text hides content: a bidirectional override in nearly-ASCII text (the
// "Trojan Source" pattern), three or more invisible characters back to back,
// or any zero-width character in an agent instruction file, a build or
// install entry point or an image's settings.
//
// All tables are read-only after their first use; everything here is safe
// from any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "detect/mininghash.h"

namespace ravo::detect {

// Detector tags recorded as triggers.
inline constexpr std::string_view kTagMiningSig = "@mining-sig";
inline constexpr std::string_view kTagPipeToInterpreter = "@pipe-to-interpreter";
inline constexpr std::string_view kTagShCFetch = "@sh-c-fetch";
inline constexpr std::string_view kTagIexArgument = "@iex-argument";
inline constexpr std::string_view kTagFunctionCtorDecode = "@function-ctor-decode";

// The places of one window where a detector or the host search can fire,
// found in one vector pass: the detectors then test only those. Holds a view
// of the window, which must outlive it.
class WindowMarks {
 public:
  enum Kind {
    kBar,    // "|"
    kDashC,  // "-c"
    kIex,    // "iex" in any letter case
    kFunc,   // "Fun"
    kColon,  // ":" then "//", or ":" then "\0/" (UTF-16LE)
    kDelim,  // a byte that ends a shell word
    kSlash,  // "/"
    kPair,   // a printable ASCII byte followed by a zero byte (UTF-16LE text)
    kPrint,  // a printable ASCII byte (0x20..0x7E)
    kBarLead,  // "|" then a byte that can start the word of a piped command
    kKinds
  };
  // Marks the window when want asks for any kind (all by default); the kinds
  // are found together, so each is then marked.
  explicit WindowMarks(std::string_view window, unsigned want = (1u << kKinds) - 1);
  WindowMarks(const WindowMarks&) = delete;
  WindowMarks& operator=(const WindowMarks&) = delete;
  ~WindowMarks();

  std::string_view window() const { return w_; }
  // Bit i of word i / 64 is set for each marked position i (empty when
  // nothing was asked for).
  std::span<const uint64_t> bits(Kind k) const { return bits_[k]; }
  // True when the marking pass saw that every byte of the window is below
  // 0x80 (false when it could not tell).
  bool asciiOnly() const { return !mayHoldHigh_; }
  // The window's bytes 0x20..0x7E, or -1 when the marking pass did not count
  // them (without its widest vectors).
  int64_t printable() const { return printable_; }
  // Whether any byte is marked kPair: most windows of text hold none, and
  // the UTF-16LE search is then passed over.
  bool anyPair() const { return anyPair_; }

 private:
  std::string_view w_;
  std::unique_ptr<uint64_t[]> store_;  // when the thread's buffer was taken
  bool pooled_ = false;                // marks live in the thread's buffer
  bool mayHoldHigh_ = true;
  int64_t printable_ = -1;
  bool anyPair_ = false;
  std::span<const uint64_t> bits_[kKinds];
};

// Calls f(w, words[w]) for every word w that holds a mark, in order, until f
// returns true; whether one did. Marks are sparse: empty words are passed
// over eight at a time.
template <class F>
bool eachMarkWord(std::span<const uint64_t> words, F&& f) {
  const size_t n = words.size();
  for (size_t w = 0; w < n; ++w) {
    while (w + 8 <= n && (words[w] | words[w + 1] | words[w + 2] | words[w + 3] | words[w + 4] | words[w + 5] |
                          words[w + 6] | words[w + 7]) == 0)
      w += 8;
    if (w >= n) break;
    if (words[w] != 0 && f(w, words[w])) return true;
  }
  return false;
}

// Calls f(i) for every set bit i of words, in order, until f returns true;
// whether one did.
template <class F>
bool eachMark(std::span<const uint64_t> words, F&& f) {
  return eachMarkWord(words, [&](size_t w, uint64_t m) {
    for (; m; m &= m - 1)
      if (f(w * 64 + static_cast<size_t>(__builtin_ctzll(m)))) return true;
    return false;
  });
}

// A "|" (not the second bar of "||") followed by a command that runs an
// interpreter.
bool pipeToShell(std::string_view window);
bool pipeToShell(const WindowMarks& marks);

// Whether a command that runs an interpreter (python3, python, bash, fish,
// dash, zsh, sh) starts at pos, looking through at most four words of options
// and the wrappers sudo, env, command, nohup and exec. A word followed at once
// by "(" is a function call, not a command. Node, which runs a script read
// from its standard input just the same, counts too, unless it is the first
// word and stands right at pos (as in a pattern "text|node|comment").
bool runsInterpreter(std::string_view window, size_t pos);

// A shell name, whitespace and "-c", then within 200 bytes a "$(" or a
// backquote whose command downloads (curl or wget, optionally behind sudo,
// env and options).
bool shellDashCFetches(std::string_view window);
bool shellDashCFetches(const WindowMarks& marks);

// Whether a shell's name stands just before pos, after at least one space or
// tab.
bool shellPrecedes(std::string_view window, size_t pos);

// Whether a command that downloads starts at pos.
bool downloadsAt(std::string_view window, size_t pos);

// "iex" in any letter case, not after a flag character, then spaces or tabs
// and one of  " $ & ' . @  (PowerShell's Invoke-Expression given a value).
bool iexRuns(std::string_view window);
bool iexRuns(const WindowMarks& marks);

// "Function" (not inside an identifier), "(" and a decoding call, with line
// breaks, spaces, tabs and block comments allowed between them.
bool funcCtorDecodes(std::string_view window);
bool funcCtorDecodes(const WindowMarks& marks);

// Skips line feeds, carriage returns, spaces, tabs and "/* */" comments (an
// unclosed comment runs to the window's end), repeatedly.
size_t skipWideGap(std::string_view window, size_t pos);

// The six decoding calls that funcCtorDecodes looks for, descrambled from
// the stored tables once.
const std::vector<std::string>& ctorDecoderNames();

// The detectors' share of the start-up step (util/startup.h): descrambles
// ctorDecoderNames (the other tables here are constants).
void StartupDetectorTables();

// What countHidden found in one chunk.
struct HiddenDelta {
  bool override = false;    // a bidirectional override, embedding or isolate
  int64_t zeroWide = 0;     // zero-width sequences
  int64_t longestRun = 0;   // longest run of invisible sequences back to back
  int64_t hiddenBytes = 0;  // bytes of invisible sequences
  int64_t nonASCII = 0;     // bytes of value 0x80 or more
};

// The invisible sequences wholly inside chunk, which starts at stream offset
// offset (a byte-order mark at offset 0 opens the stream and is not counted),
// and its bytes of value 0x80 or more, found in the same pass. Runs are
// counted within the chunk.
HiddenDelta hiddenIn(std::string_view chunk, int64_t offset);

// The bytes b of bytes for which in(b) holds, without a branch per byte and
// in byte-wide counters summed every 240 bytes, so that the compiler counts
// in vectors of bytes (in must use byte-wide arithmetic for that).
template <class In>
int64_t countBytesWhere(std::string_view bytes, In in) {
  int64_t total = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (size_t i = 0, n = bytes.size(); i < n;) {
    const size_t end = std::min(n, i + 240);
    unsigned char part = 0;
    for (; i < end; ++i) part += static_cast<unsigned char>(in(p[i]));
    total += part;
  }
  return total;
}

// Bytes of value 0x80 or more.
int64_t countNonASCII(std::string_view bytes);

// The invisible-character figures of one scanned stream, for callers that
// keep them apart from a scanner.
struct HiddenText {
  bool override = false;
  int64_t zeroWide = 0;
  int64_t zeroRun = 0;
  int64_t hiddenBytes = 0;
  int64_t nonASCII = 0;
  int64_t bytes = 0;
};

// Adds one chunk's invisible sequences and non-ASCII bytes to s (anything
// with the fields of HiddenText, such as the capability scanner). The offset
// is s.bytes, so the caller adds the chunk to bytes afterwards (accountChunk
// does both).
template <class S>
void countHidden(S& s, std::string_view chunk) {
  const HiddenDelta d = hiddenIn(chunk, static_cast<int64_t>(s.bytes));
  if (d.override) s.override = true;
  s.zeroWide += d.zeroWide;
  if (d.longestRun > static_cast<int64_t>(s.zeroRun)) s.zeroRun = d.longestRun;
  s.hiddenBytes += d.hiddenBytes;
  s.nonASCII += d.nonASCII;
}

// countHidden, then the chunk's length.
template <class S>
void accountChunk(S& s, std::string_view chunk) {
  countHidden(s, chunk);
  s.bytes += static_cast<int64_t>(chunk.size());
}

// Whether the text hides content, from its figures; path is the entry's
// relative path.
bool hiddenByFigures(bool override, int64_t zeroWide, int64_t zeroRun, int64_t hiddenBytes,
                     int64_t nonASCII, int64_t bytes, std::string_view path);

template <class S>
bool hasHidden(const S& s, std::string_view path) {
  return hiddenByFigures(s.override, s.zeroWide, s.zeroRun, s.hiddenBytes, s.nonASCII, s.bytes,
                         path);
}

namespace detectors_testing {
// Makes the marking pass use vectors of the given width in bytes (0 for none,
// 32, 64), so tests reach every path; false when the processor lacks it. A
// width of 64 restores the widest the processor has.
bool UseMarkWidth(int width);
}  // namespace detectors_testing

}  // namespace ravo::detect
