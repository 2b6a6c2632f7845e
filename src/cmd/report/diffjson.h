// The diff record: the one machine-readable form of a comparison, a versioned
// JSON document that `diff --json` and the hook check print, that the HTML
// page carries and that every SARIF result is built from.
//
// The record, keys in this order (two-space indent, final newline):
//   {"format": "ravo-diff", "format_version": 1, "target", "files_now",
//    "files_before", "verdict": "HEADS UP" | "OK", "exit_code": 0 | 1 | 5,
//    "findings": [finding...] or null, "deleted_loud"*, "shrank"*,
//    "churn_folders"*, "came_and_went"*, "denied"*, "record_problem"*,
//    "could_not_read"*}                      (* left out when empty or false)
//   finding: {"path", "software"*, "software_kind"*, "part"*, "archive"*,
//    "new", "loudness", "sha256"*, "size", "capability_gained"*,
//    "capability_gained_raw"*, "talks_to"*, "reasons"*}
// A version 1 reader sees no change from the two last keys: they only say
// that the record itself was damaged and which changed files nothing read.
// A hook check that compared nothing prints, in its place, {"format",
// "format_version", "target", "compared": false, "why"}: no verdict, exit
// code or findings that could read as a clean comparison.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/decide/decide.h"
#include "inv/inventory.h"
#include "util/result.h"

namespace ravo::cmd {

struct DiffFinding {
  std::string Path;
  std::string Software;
  std::string SoftwareKind;
  std::string Part;
  std::string Archive;
  bool New = false;
  std::string Loudness;
  std::string SHA256;
  int64_t Size = 0;
  std::vector<std::string> CapabilityGained;     // phrases
  std::vector<std::string> CapabilityGainedRaw;  // power names
  std::vector<std::string> TalksTo;
  std::vector<std::string> Reasons;
};

struct DiffGone {
  std::string Path;
  std::string Why;
};

struct DiffCame {
  std::string Name;
  std::string Dir;
};

struct DiffDenied {
  std::string Path;
  std::string Archive;
  std::string Capability;
  std::string Rule;
};

struct DiffUnread {
  std::string Path;
  std::string Archive;
};

struct DiffRecord {
  std::string Target;
  int64_t FilesNow = 0;
  int64_t FilesBefore = 0;
  std::string Verdict;
  int ExitCode = 0;
  std::vector<DiffFinding> Findings;
  std::vector<DiffGone> DeletedLoud;
  bool Shrank = false;
  std::vector<std::string> ChurnFolders;
  std::vector<DiffCame> CameAndWent;
  std::vector<DiffDenied> Denied;
  bool RecordProblem = false;
  std::vector<DiffUnread> CouldNotRead;
};

// The record of a decision for a target label, with the process-wide deny
// hits (exit code 5 when there are any).
DiffRecord buildDiffJSON(const Decision& d, const std::string& target);

// The record's JSON text, final newline included: whole, or handed to sink
// in consecutive parts.
std::string encodeDiffJSON(const DiffRecord& r);
void encodeDiffJSON(const DiffRecord& r, const std::function<void(std::string)>& sink);

// Prints the record on standard output. A record that cannot be written
// prints "ravo: %v" on standard error and ends the process with exit code 2.
void writeDiffJSON(const Decision& d, const std::string& target);

// Prints, in place of a record, the document of a check that compared
// nothing: the record's first fields, "compared": false and "why", with no
// verdict, so that nothing reads it as a clean check. A failed write ends the
// process as writeDiffJSON does.
void writeNotComparedJSON(const std::string& target, const std::string& why);

// "high", "medium" or "low" for one loud finding of the decision.
std::string_view loudness(const Decision& d, const compare::Finding& f);


// Writes text whole to standard output; an error when it could not be.
Status writeDocument(std::string_view text);

}  // namespace ravo::cmd
