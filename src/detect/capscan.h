// The capability scanner of one file: a byte sink that the per-file analysis
// and member recording write a file's whole content into, beside the SHA-256,
// as it streams past once. It cuts what it is given into fixed windows of its
// own (kChunkSize bytes, each scanned with the last kTailSize bytes of the
// previous one in front), so every result depends on the bytes only, never on
// how the caller cut them.
//
// Over every window it looks for the markers of the capability rule table
// (caps.h) in byte and UTF-16LE form, runs the scanner detectors and the host
// extraction, and counts the markers of the counted powers over the first
// 2 MiB. Afterwards it gives the powers found (in rule-table order), the
// destination hosts, per-power counts, per-power triggers (the marker texts or
// detector tags that gave each power), each power's first-hit stream offset and
// the figures of the hidden-character test.
//
// All byte forms are found in one pass of a Hyperscan literal database built
// once for the process (loaded from the build's store when it fits,
// hsprebuilt.h), over the window's runs of printable bytes packed together
// where the processor can pack them (every form is printable ASCII), else
// over the whole window. UTF-16LE forms are found in a second, small pass over
// the window's UTF-16LE runs (a printable byte, then a zero, repeated), copied
// out as plain bytes; a window without a zero byte has none. The exact match
// tests (boundaries, word ends, flags, command positions, gaps before "(")
// then run only on the occurrences recorded, and only for rules not yet found.
// A scanner belongs to one file and one thread; the tables it reads are shared.
#pragma once

#include <array>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ravo::detect {

struct HsCompileInput;  // hsprebuilt.h

// Builds the scanner's tables on a thread of its own while the caller gets a
// walk ready, so the walk's workers do not wait for them at their first file;
// the destructor waits for them.
class ScannerWarmup {
 public:
  ScannerWarmup();
  ~ScannerWarmup();
  ScannerWarmup(const ScannerWarmup&) = delete;
  ScannerWarmup& operator=(const ScannerWarmup&) = delete;

 private:
  std::future<void> ready_;
};

class CapScanner {
 public:
  // Bytes of the previous window carried in front of the next one.
  static constexpr size_t kTailSize = 640;
  // Bytes of new input in every window but the last.
  static constexpr size_t kChunkSize = 64 << 10;
  // Counting covers windows that start below this stream offset.
  static constexpr int64_t kCountLimit = int64_t{2} << 20;
  // The most rules the table may hold: each has a bit in 32-bit masks.
  static constexpr size_t kMaxRules = 32;

  CapScanner();
  ~CapScanner();
  CapScanner(const CapScanner&) = delete;
  CapScanner& operator=(const CapScanner&) = delete;

  // Takes a chunk of any size (also empty); returns its length. Never fails.
  size_t Write(std::string_view chunk);

  // Write, where the carried bytes just before chunk in memory are the last
  // bytes written before it (a caller that reads a stream into one buffer):
  // full windows are then scanned in place, without a copy. With held, the
  // bytes of chunk (and those carried) stay where they are, unchanged, until
  // the next Write or Flush: a window they do not fill is then scanned there
  // too, at the Flush, instead of being copied to wait for more.
  size_t Write(std::string_view chunk, size_t carried, bool held = false);

  // Writes the rest of the stream and flushes. On a fresh scanner the
  // windows are scanned in place in data, without a copy; the results are
  // those of Write. No Write may follow.
  void WriteLast(std::string_view data);

  // Scans the bytes held back for a full window. Every reader below calls it;
  // call it before reading the public fields directly.
  void Flush();

  // The caller found from the stream's head that it is not text, and will
  // read neither its counts nor its hidden-character figures, which count
  // only for text: from here on they are not kept (counts() answers none;
  // bytes still grows). Powers, triggers, first hits and hosts are as before.
  void NotText() { notText_ = true; }

  // Counts the held-back end of the stream; runs once.
  void finish();

  // Runs finish; per counted power, the markers counted; empty when none.
  std::map<std::string, int64_t> counts();

  // The powers found, in rule-table order.
  std::vector<std::string> caps();

  // Per power, its triggers sorted in byte order; empty when none.
  std::map<std::string, std::vector<std::string>> triggers();

  // Per power, the stream offset of its first marker hit (detector-only powers
  // have none).
  std::map<std::string, int64_t> firstHits();

  // Whether the power was found (after Flush).
  bool has(std::string_view power) const;

  // Records a power found by a detector with its tag; offset < 0 records no
  // first hit. Unknown powers are ignored.
  void addFinding(std::string_view power, std::string_view tag, int64_t offset = -1);

  // The manifest narrowing: after this scanner was fed the narrowed bytes, it
  // takes over the whole file's hosts and hidden-character figures, and forgets
  // its first hits.
  void adoptWholeFileEvidence(CapScanner& whole);

  // Destination hosts found so far (the host extraction fills it).
  std::set<std::string> hosts;
  // Hidden-character figures (the hidden-character accounting fills them).
  bool override = false;   // a bidirectional control was seen
  int64_t zeroWide = 0;     // zero-width sequences seen
  int64_t zeroRun = 0;      // longest run of back-to-back invisible sequences
  int64_t hiddenBytes = 0;  // bytes of invisible sequences
  int64_t nonASCII = 0;     // bytes of value 0x80 or more
  int64_t bytes = 0;        // bytes scanned

 // What one pass of the marker database saw in a window (capscan.cpp).
  struct Hits;

 private:
  void scanWindow(std::string_view win, int64_t winOff, std::string_view chunk);
  void tryRules(std::string_view win, int64_t winOff, const Hits& hits);
  void countHits(Hits& hits);
  void keepEndCounts(Hits& hits);
  bool hasRule(int r) const;
  void addRule(int r, std::string_view tag, int64_t offset = -1);
  void takeKeptTail();

  std::string buf_;  // the tail, then the input not yet scanned
  // Else, when not empty, the tail and the input not yet scanned, where the
  // caller holds them (Write with held).
  std::string_view held_;
  // Else, when tailKept_, the tail of a held window after its Flush: most
  // files end with that window, and buf_ would take a heap block for it.
  bool tailKept_ = false;
  std::array<char, kTailSize> kept_;
  size_t tailLen_ = 0;
  int64_t seen_ = 0;      // bytes scanned as window input
  int64_t countPos_ = 0;  // stream offset up to which counting is done
  bool done_ = false;
  bool notText_ = false;
  bool hostsHeld_ = false;  // the last window was full: a host at its end waits for the next
  uint32_t found_ = 0;  // bit per rule index
  // Per rule, in arrays sized for the most rules the table may hold, so a
  // scanner, made for every file and member, allocates nothing up front.
  size_t rules_ = 0;
  std::array<int64_t, kMaxRules> firstHit_;          // -1 when none
  // Each rule's triggers as (rule, tag), once each: a file has few, and a
  // scanner is made for every file and member.
  std::vector<std::pair<uint8_t, std::string>> trig_;
  std::array<int64_t, kMaxRules> count_{};
  uint32_t counted_ = 0;  // bit per rule: something was added
  // What finish counts, worked out by the last window scanned (endCounted_).
  bool endCounted_ = false;
  uint32_t endRules_ = 0;  // bit per rule with a count in endCount_
  std::array<uint16_t, kMaxRules> endCount_;
};

// The powers one fresh scanner finds in the bytes, in rule-table order.
std::vector<std::string> scanCaps(std::string_view bytes);

// True when "%PDF-" lies wholly inside the first 1,024 bytes of the head.
bool looksLikePDF(std::string_view head);

// The powers unchanged for a PDF head; else without doc-autorun.
std::vector<std::string> gateDocAutorun(std::vector<std::string> powers, std::string_view head);

namespace capscan_testing {
// Makes every scanner look for markers only, without the detectors, the hosts
// and the hidden-character figures: the benchmark's split of the costs.
void SetMarkersOnly(bool on);
// Makes the byte database scan every window as it is (off) instead of its
// packed printable runs where the processor allows (on, the default).
void SetPacking(bool on);
// The window offset of every byte the byte database would scan when packing
// the window's runs of at least run (1..3) printable bytes, from the
// window's marks or without them; none when the processor cannot pack.
// Holds SIZE_MAX where a packed byte is not the window's byte it stands for.
// With shortLeads and fromMarks (and run 3), runs of just three bytes are
// packed only when they start with a "|" or a "/" or are "iex" in any case.
std::optional<std::vector<size_t>> PackedRunOffsets(std::string_view win, unsigned run, bool fromMarks,
                                                    bool shortLeads = false);
// What the scanner's two literal databases are compiled from: over the
// window's bytes, then over its narrowed UTF-16LE runs.
std::vector<HsCompileInput> DatabaseInputs();
}  // namespace capscan_testing

// Exposed for tests: the exact match tests over one window.
namespace capmatch {
enum class Mode { Byte, Utf16 };
bool containsAtCmd(std::string_view win, std::string_view marker);
bool containsWordEnd(std::string_view win, std::string_view form);
bool containsAtFlag(std::string_view win, std::string_view form);
bool containsMarker(std::string_view win, std::string_view marker, Mode mode, bool boundary, bool noDot);
std::string utf16Form(std::string_view marker);
}  // namespace capmatch

}  // namespace ravo::detect
