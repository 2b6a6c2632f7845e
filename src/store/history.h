// The history store: in a target's record folder the list of runs with their
// inventories and seals, and the last answer given about the target; in the
// per-user folder one anchor per target (the highest run this account saw),
// kept apart from the record so a deleted or rewritten record is noticed.
//
// Files of a record folder (two-space JSON, final newline, written whole):
//   history.json      {"target", "runs": [{"height","when","target","file",
//                      "seal","files"}]}   mode RecordMode of the folder
//   run-%04d.json     the run's inventory (0644)
//   seals/seal-%04d.json  the run's seal (0644)
//   last-answer.json  {"when","height","accepted" (left out when 0),"scheduled",
//                      "failed" (left out when empty)}
// Per-user folder: anchors.json {tag: {"height","seal","target"}} (0644),
// changed under its own lock (anchors.lock).
//
// A target is held with its own bytes. Its written text has U+FFFD for each
// byte that is not UTF-8, so wherever "target" loses bytes it is followed by
// "target_hex", the bytes in hex, which a reader prefers. A history without
// it whose target text is that of this target's bytes is this target's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inv/inventory.h"
#include "inv/loadopen.h"
#include "store/seal.h"
#include "util/result.h"
#include "util/timefmt.h"

namespace ravo::store {

struct Target;  // record.h

struct Run {
  int64_t Height = 0;
  Time When;
  std::string Target;
  std::string File;  // "run-%04d.json"
  std::string Seal;  // seal id, empty when the run has none
  int64_t Files = 0;
  bool operator==(const Run&) const = default;
};

class History {
 public:
  std::string Target;     // absolute path of the target
  std::vector<Run> Runs;  // sorted by height (stable)
  std::string Dir;        // the record folder (not written)

  // The last listed run, or nullptr.
  const Run* Last() const;

  // Record problems in this order: gaps ("run %d is gone from the record"),
  // missing run files, missing seal files, heights listed twice.
  std::vector<std::string> Damage() const;

  // The run's inventory from the record folder.
  Result<inv::Inventory> LoadInventory(const Run& run) const;
  // The same read brief (see inv::LoadOpen), the record file left open in
  // file for inv::FillDetail.
  Result<inv::Inventory> LoadInventory(const Run& run, inv::Brief* brief, std::optional<File>* file) const;

  // Adds the next run: its inventory file, then its seal (when given), then
  // history.json. Refuses when the run file already exists. When any write
  // fails, the files this call wrote are removed and the list is unchanged.
  Result<Run> Append(const inv::Inventory& inventory, const store::Seal* seal, const Time& when);
  // The same with the seal asked for once the inventory file is written, so
  // that it can be made while the file is; a null seal writes none.
  Result<Run> Append(const inv::Inventory& inventory, const std::function<const store::Seal*()>& sealOnceWritten,
                     const Time& when);

  // Settles an Append that was stopped part way (a killed run): a run file
  // and seal of a height history.json does not list are removed, so no seal
  // that no run names is ever chained from. Call with the record's lock held,
  // before the seals are read; what cannot be removed is returned.
  Status Settle() const;

  // Moves the record's runs, seals and history.json into a new folder
  // "set-aside-<unix seconds>" of the record folder, so a new chain can start
  // at run 1 while the old record is kept; the list of runs is then empty.
  // Gives the folder, or the first failure.
  Result<std::string> SetAside(const Time& when);

  // The seals of the "seals" folder sorted by height; none when it is missing.
  Result<std::vector<store::Seal>> Seals() const;
};

// Loads the history of target from the record folder. No history.json gives
// an empty history; bad JSON is "the history file is damaged: %w"; a history
// of another target gives an empty history for this one.
Result<History> Load(const std::string& dir, const std::string& target);
Result<History> Load(const std::string& dir, const Target& target);

// "history.json" in a record folder.
std::string HistoryPath(const std::string& dir);
// "run-%04d.json" / "seal-%04d.json" of a height.
std::string RunFileName(int64_t height);
std::string SealFileName(int64_t height);

// Writes last-answer.json: this time and height, keeping the accepted height,
// the scheduled time and its failure; a scheduled run sets the scheduled time
// and its failure (why it ended with an error after answering, empty when it
// did not), which other runs keep.
Status StampAnswer(const std::string& dir, const Time& when, int64_t height, bool scheduled,
                   std::string_view failed = {});

// Raises the accepted height (never lowers it).
Status MarkAccepted(const std::string& dir, int64_t height);

struct LastAnswerInfo {
  Time When;
  int64_t Height = 0;
  bool Found = false;
};
// The last answer, else the last run listed in history.json (file order).
LastAnswerInfo LastAnswer(const std::string& dir);
// The accepted height; 0 without an answer.
int64_t Accepted(const std::string& dir);
// The time of the last scheduled answer, when one is kept.
std::optional<Time> LastScheduled(const std::string& dir);
// Why the last scheduled run failed after it answered; empty when it did not,
// or when there is no scheduled answer.
std::string LastScheduledFailure(const std::string& dir);

// First 8 hex digits of the SHA-256 of the absolute target path (of the path
// unchanged when it cannot be made absolute).
std::string Tag(const std::string& target);

struct Anchor {
  int64_t Height = 0;
  std::string Seal;
  std::string Target;
  bool operator==(const Anchor&) const = default;
};
// The anchor kept for the target's tag; a missing or damaged file is empty.
std::optional<Anchor> ReadAnchor(const std::string& target);
std::optional<Anchor> ReadAnchor(const Target& target);
// Raises (or sets) the target's anchor; nothing without a home folder.
Status WriteAnchor(const std::string& target, int64_t height, const std::string& seal);
Status WriteAnchor(const Target& target, int64_t height, const std::string& seal);
// Removes the target's anchor; nothing without a home folder.
Status ForgetAnchor(const std::string& target);

namespace testing {
// Called inside Append after each step: 1 run file written, 2 seal written,
// 3 history.json written (nullptr: none).
void SetAppendHook(void (*hook)(int stage));
}  // namespace testing

}  // namespace ravo::store
