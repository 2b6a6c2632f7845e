// The decision engine: two inventories of one target (this run's and the one
// kept from the last run) become one judgement. Changed files are sorted into
// loud (LookHere, ordered so the file an attacker most likely used comes
// first), quiet and could-not-read; gone files that protected the release are
// loud on their own; a target that lost more than half of over 20 files is a
// removal. The engine judges no file good or bad and uses no list of known bad
// software: it asks what a file can do now that it could not do before, and
// whether anything about the change hides from that question.
//
// Every per-file lookup is keyed by the file's container label and path
// (FileKey), never by path alone: two archives holding files of the same name
// keep their own reasons. `known` and `signedGone` hold path keys.
//
// A Decision is built once (decide, or by a caller when every file is the
// same) and only read afterwards; every reader treats an absent map as empty.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "compare/profile.h"
#include "compare/imagechanges.h"
#include "compare/reconcile.h"
#include "compare/splice.h"
#include "compare/vanished.h"
#include "containers/imagesettings.h"
#include "inv/inventory.h"
#include "journal/journal.h"

namespace ravo::cmd {

using compare::FileKey;

// Code slipped into an otherwise unchanged packed text file.
using compare::SpliceNote;

struct Decision {
  std::string CoverageBasis;
  compare::Profile Coverage;
  std::vector<compare::Finding> LookHere;
  std::vector<compare::Finding> Quiet;
  std::vector<compare::Finding> CouldNotRead;
  std::vector<compare::Gone> GoneLoud;
  std::vector<compare::Gone> Gone;
  bool Shrank = false;
  bool Tampered = false;
  std::vector<compare::Churn> Churn;
  std::vector<journal::Gone> Came;
  journal::Status CameStatus = journal::kRead;

  std::map<FileKey, std::vector<std::string>> gained;
  std::map<FileKey, std::string> hashes;
  std::map<FileKey, bool> arrivedWith;
  std::map<FileKey, SpliceNote> spliced;
  std::map<FileKey, std::vector<std::string>> newDests;
  std::map<FileKey, std::vector<std::string>> modeGain;  // also a new file's setuid or setgid bit
  std::map<FileKey, std::vector<std::string>> countJumps;
  std::map<FileKey, compare::LinkNote> movedLinks;
  std::map<FileKey, std::vector<std::string>> sections;
  std::map<FileKey, std::vector<std::string>> settings;
  std::set<std::string> signedGone;  // path keys (CompareKey) of files signed before and not now
  std::set<std::string> known;       // every path key of the previous inventory
  std::set<std::string> knownHosts;  // every destination named in the previous inventory
  compare::KeyRoot curRoot;
  int64_t prevFiles = 0;
  int64_t curFiles = 0;
  // The files new and gone by path key, as the scan line counts them.
  compare::PathCounts paths;
  std::string dispRoot;
  std::string dispRootPrev;
  std::string root;
  std::string rootPrev;

  // LookHere, GoneLoud, Churn or Came hold anything, or Shrank.
  bool Loud() const;
  // Entries of LookHere, GoneLoud, Churn and Came; 1 when that is 0 and Shrank.
  int64_t findingCount() const;
  // The path joined under root (unchanged when root is empty or path is absolute).
  std::string onDisk(const std::string& path) const;
  // The file's path key is not among the previous keys.
  bool arrived(const compare::Finding& f) const;
  // Was this file signed before and is not now.
  bool lostSignature(const compare::Finding& f) const;
  // Higher first: reach 2, run 2, a new place 3, all three 5 more, and 1 each
  // for gained powers, a lost signature, a mode gain and a splice.
  int attackerScore(const compare::Finding& f) const;
  // For a new lock file or package-source setting: its hosts no previous entry named.
  std::vector<std::string> strangeSource(bool arrived, const compare::Finding& f) const;
  // The file can do something it could not do before.
  bool canDoMore(const compare::Finding& f) const;
  // An opaque file (not inert, not text, not empty) that arrived or has no hashed sections.
  bool unreadable(const compare::Finding& f) const;
  // The file's compiled sections were read and hashed: a program the
  // executable readers parsed, whatever it holds.
  bool parsed(const compare::Finding& f) const;
  // The disk journal question: answered only for two identical inventories
  // that both carry a journal position (no journal reader exists: status 1).
  void askTheDisk(const inv::Inventory& cur, const inv::Inventory& prev);

  // Lookups that treat an absent key as empty.
  const std::vector<std::string>& listAt(const std::map<FileKey, std::vector<std::string>>& m,
                                         const inv::Entry& e) const;
};

// The files of an inventory as every verdict counts them, on the screen and
// in the record, the log and the page alike: its entries less the container
// a walk of that one file was made of (what it holds is counted).
int64_t FilesIn(const inv::Inventory& inv);

// Compares the current inventory with the previous one.
// samePaths, when given, is what compare::SamePaths(cur, prev) answered the
// caller, so it is not asked again.
Decision decide(const inv::Inventory& cur, const inv::Inventory& prev, std::optional<bool> samePaths = std::nullopt);

// The reach powers (fetch, shell-pipe, blockchain-c2, network-shell) and the
// run powers (exec, decode-run, shell-pipe, network-shell, encoded-command).
bool reachCaps(const std::vector<std::string>& caps);
bool runCaps(const std::vector<std::string>& caps);

}  // namespace ravo::cmd
