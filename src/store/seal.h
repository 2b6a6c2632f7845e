// Seals: one release folded into a few hashes (what went in, what came out,
// the exact record of the output inventory) and the id of the seal before it,
// so that a folder of seals forms a chain anybody holding it can test.
//
// A seal file is one JSON object, two-space indent, final newline:
//   {"release", "release_hex" (only when the release is not UTF-8), "inputs",
//    "output", "files", "prev" (left out when empty), "height", "record"
//    (left out when empty), "id"}
// The release is its own bytes: its text has U+FFFD for each byte that is not
// UTF-8, so such a release is also written in hex, which a reader prefers.
// Every digest and id is a whole SHA-256 in lower-case hex. A ledger is a
// folder of seal files. A release may carry its own seal at ".ravo/seal.json"
// (in a folder, a zip-family file or a plain or gzip-compressed tar file).
//
// The checks report through Finding records filled in three fields only:
// Entry.Path holds a release name (or "<build output>"), Entry.SHA256 a seal
// id or digest, and Reason the sentence. They never print.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compare/reconcile.h"
#include "inv/inventory.h"
#include "util/result.h"

namespace ravo::store {

struct Seal {
  std::string Release;
  std::string Inputs;
  std::string Output;
  int64_t Files = 0;
  std::string Prev;
  int64_t Height = 0;
  std::string Record;
  std::string ID;

  // The id this seal's fields give: SHA-256 over release, inputs, output,
  // prev and record, each followed by a NUL byte, then "files|height".
  std::string computeID() const;

  bool operator==(const Seal&) const = default;
};

// The path of the seal shipped inside a release.
inline constexpr std::string_view kShippedSealPath = ".ravo/seal.json";

// True when path is exactly ".ravo/seal.json" or ends in "/.ravo/seal.json".
bool isSeal(std::string_view path);

// Content digest: the distinct SHA-256 fields of every entry (shipped seal
// excluded), sorted, each hashed with a "\n". No entries: SHA-256 of nothing.
std::string Digest(const std::vector<const inv::Inventory*>& invs);
std::string Digest(const inv::Inventory& inv);

// Record digest of one inventory: one sorted line per entry, folder stamp and
// journal position. nullptr gives the empty string.
std::string RecordDigest(const inv::Inventory* inv);

// "power=n,..." in byte order; empty for no counts.
std::string countLine(const std::map<std::string, int64_t>& counts);

// A new seal of output, caused by causes, after previous (nullptr: first).
Seal NewSeal(const std::string& release, const inv::Inventory& output,
             const std::vector<const inv::Inventory*>& causes, const Seal* previous);

// Chain checks over seals in height order: own-id and broken-link findings.
std::vector<compare::Finding> VerifyChain(const std::vector<Seal>& seals);
// Ledger check over seals sorted by height: the missing-seals finding alone,
// or the findings of VerifyChain.
std::vector<compare::Finding> CheckLedger(const std::vector<Seal>& seals);
// One finding when the inputs stayed the same and the output changed.
std::vector<compare::Finding> CompareSeals(const Seal& previous, const Seal& current);
// A download against its shipped seal and, when not empty, a ledger. A
// download that is one archive whose members were read is judged by its
// members: the archive's own entry is the packaging, not a released file.
std::vector<compare::Finding> Audit(const inv::Inventory& download, const Seal& shipped,
                                    const std::vector<Seal>& ledger);

// Every ".json" file (not a folder) of a ledger folder, sorted by height (ties
// by file name). A missing folder gives no seals; the first unreadable seal
// stops the load with "PATH: reason". followLinks false reads no seal file
// through a link (a record folder's own seals).
Result<std::vector<Seal>> LoadLedger(const std::string& dir, bool followLinks = true);

// The seal's JSON text, as WriteSeal writes it.
std::string EncodeSeal(const Seal& seal);
Result<Seal> DecodeSeal(std::string_view text);

// Writes the seal file whole ("-": standard output). New files 0644; an
// existing file keeps its mode.
Status WriteSeal(const Seal& seal, const std::string& path);

// A read failure comes back unchanged; a decoding failure is "PATH: reason".
Result<Seal> LoadSeal(const std::string& path);

// The seal shipped inside a release folder or archive; none when it has none.
Result<std::optional<Seal>> EmbeddedSeal(const std::string& path);

// The first member (of a zip-family or plain/gzip tar file, by suffix) whose
// name passes test, at most 1 MiB of it; none when no member passes or the
// archive does not open.
Result<std::optional<std::string>> memberBytes(const std::string& path,
                                               const std::function<bool(std::string_view)>& test);

// "%d %s" with singular or plural text.
std::string plural(int64_t n, std::string_view singular, std::string_view pluralText);

}  // namespace ravo::store
