// The steps of the per-file analysis (per_file.cpp) that member recording
// shares: the text test, the evidence kept from a scanner, the text rules
// with their chain of producers, the executable filter, and the small tests
// of the inert check. addFile and hashMember call these, so a file on disk
// and the same bytes inside a container give the same powers.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "inv/inventory.h"

namespace ravo::detect {
class CapScanner;
struct ExecFacts;
}

namespace ravo::analysis {

using detect::CapScanner;
using detect::ExecFacts;

// Bytes of a file kept as its head.
inline constexpr size_t kHeadSize = 8192;
// Files up to this size are read once into one buffer that every pass shares;
// also the bound of the manifest narrowing and the text rules.
inline constexpr int64_t kWholeFileLimit = 8 << 20;
// Data files are parsed up to (not including) this size.
inline constexpr int64_t kDataFileLimit = int64_t{128} << 20;
// Binary property lists are read up to this size.
inline constexpr int64_t kPlistLimit = int64_t{16} << 20;
// A text with a line longer than this is minified.
inline constexpr size_t kMinifiedLine = 5000;

// Files at most this large may have their digests made two at a time.
inline constexpr int64_t kPairedHashLimit = 256 << 10;

// The text test of a head: empty is text; a NUL byte is not; otherwise fewer
// than 30% control bytes (1-8, 14-31).
bool IsText(std::string_view head);

// Clears the powers, counts, triggers and bands of the type declarations
// that have powers and flags them CannotRun (source maps are judged with their
// content as they are read: analysis/cannotrun.h).
void quietenFilesThatCannotRun(inv::Inventory& inv);

// ---- Evidence kept from a scanner -----------------------------------------

// For text, the scanner's counts; otherwise the scanner is finished and no
// counts are kept.
std::map<std::string, int64_t> keptCounts(CapScanner& sc, bool text);

// The scanner's trigger lists of these powers only (empty lists left out).
std::map<std::string, std::vector<std::string>> keptTriggers(CapScanner& sc, const std::vector<std::string>& powers);

// Per power with a first hit b, 0 <= b < size: "start" when 3b < size, else
// "middle" when 3b < 2*size, else "end". Empty when size is 0.
std::map<std::string, std::string> keptBands(CapScanner& sc, const std::vector<std::string>& powers, int64_t size);

// Adds powers to the entry through mergeCaps (which sorts), only when there
// are any: an entry whose powers all came from the scanner keeps their order.
void addCaps(inv::Entry& e, const std::vector<std::string>& powers);
// Adds destinations through mergeHosts, only when there are any.
void addDests(inv::Entry& e, const std::vector<std::string>& hosts);

// ---- Text rules -------------------------------------------------------------

// The longest run of bytes without a line feed (the last line included).
size_t maxLineLen(std::string_view text);
// Whether maxLineLen(text) > limit, without measuring every line.
bool hasLineLongerThan(std::string_view text, size_t limit);

// canReach (gained.h: fetch, websocket, shell-pipe, blockchain-c2 or
// network-shell), or exec, or decode-run.
bool reachesForAssembly(const std::vector<std::string>& powers);

// The text rules of one text: the two package-manifest rules on the whole
// content (when it was read), then the chain of producers on the narrowed
// text when there is one, else on the whole content (when it was read). Each
// producer that finds something is merged into the entry; one that finds
// nothing changes nothing.
void runTextRules(inv::Entry& e, std::string_view rel, std::optional<std::string_view> whole,
                  std::optional<std::string_view> narrowed);

// ---- Executables ------------------------------------------------------------

// What the executable readers answered for one file or member.
struct BinaryFacts {
  bool accepted = false;                 // the readers accepted it as an executable
  std::vector<inv::Section> sections;
  std::vector<std::string> partial;      // partial-read markers
  std::vector<std::string> importPowers; // powers of its imports
  std::optional<std::map<std::string, int64_t>> calledCounts;  // call-site counts, when answered
  std::vector<std::string> lookedUp;     // powers of run-time lookups
};

// The facts of what the executable readers answered. Of an accepted
// executable, the call-site counts become calledCounts when they answer, and
// a table they could not read whole adds its partial marker (once).
BinaryFacts binaryFacts(ExecFacts&& x);

// Never kept on an accepted executable from text markers: shell-pipe, run-script.
const std::set<std::string>& neverKeptFromText();
// Kept on an accepted executable only with proof: fetch, exec, decode-run,
// code-inject, permission, persistence.
const std::set<std::string>& keptOnlyWithProof();

// The executable steps on an entry whose scanner evidence is in place: for an
// accepted executable, sections and partial markers, import powers merged,
// call-site counts replacing the counts, looked-up powers merged, each
// non-empty partial marker counted in cov, then gateBinaryTextCaps.
void applyBinaryFacts(inv::Entry& e, const BinaryFacts& b, inv::Coverage& cov);

// The filter of text powers on an accepted executable; the proof is the import
// powers, the powers with a call count above 0 and the looked-up powers.
// Dropped powers lose their triggers and bands; counts stay.
void gateBinaryTextCaps(inv::Entry& e, const BinaryFacts& b);

// Removes powers with their triggers and bands.
void dropCaps(inv::Entry& e, const std::set<std::string>& dropped);

// ---- The inert check --------------------------------------------------------

// The first bytes are a Mach-O, universal/Java class, WebAssembly, ELF or dex
// magic, or "MZ".
bool runnableMagic(std::string_view head);

// The format when known; else "empty", "text-like" (> 85% printable),
// "packed-or-encrypted" (< 30%) or "binary-data".
std::string guessShape(std::string_view head, const std::string& format);

// "elf", "macho", "pe", "wasm", "java-class", "dex", "container-magic".
const std::vector<std::string>& missedRunnable();

// Start-up steps (startup/steps.cpp), each building its tables.
void StartupProofPowers();
void StartupTextOnlyPowers();

}  // namespace ravo::analysis
