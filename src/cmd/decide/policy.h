// Deny rules: powers the operator says must never be present in a target,
// everywhere or under a path glob. The one check that reports a file for what
// it holds rather than for what changed. Rules come from --deny (repeatable,
// comma lists) and --deny-from (a file, one or more rules a line, "#" lines
// and blank lines skipped); they are parsed before anything is walked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "inv/inventory.h"
#include "util/result.h"

namespace ravo::cmd {

struct policyRule {
  std::string Cap;   // a nameable power, lower case
  std::string Glob;  // a path glob as written, trimmed; empty means everywhere
  std::string Raw;   // the rule as written, trimmed
  // "cap" or "cap:glob": what every report shows.
  std::string String() const { return Glob.empty() ? Cap : Cap + ":" + Glob; }
  bool operator==(const policyRule&) const = default;
};

struct policyHit {
  std::string Path;     // the entry's path without the inventory's common root
  std::string Archive;  // the container label; empty for a file on disk
  policyRule Rule;
  bool operator==(const policyHit&) const = default;
};

struct policy {
  std::vector<policyRule> Rules;
  bool empty() const { return Rules.empty(); }
  // The hits of the rules on an inventory, paths stripped of root (may be empty),
  // sorted by power, then path.
  std::vector<policyHit> check(const inv::Inventory& inv, const std::string& root) const;
};

struct denyFlags {
  std::vector<std::string> rest;   // arguments left, in order
  std::vector<std::string> rules;  // rule texts in command-line order
};

// Takes --deny, --deny=, --deny-from and --deny-from= out of args (all of
// them, also after a lone "--"), reading rule files at once.
Result<denyFlags> takeDenyFlags(const std::vector<std::string>& args);

// The rule texts of a rule file, in file order.
Result<std::vector<std::string>> loadPolicyFile(const std::string& path);
// The rule texts of a command line: the --deny values, then the rules of
// every --deny-from file in the order given; the first file that cannot be
// read is the error.
Result<std::vector<std::string>> ruleTexts(const std::vector<std::string>& rules,
                                           const std::vector<std::string>& files);

// Parses rule texts into a policy. Texts that give no rule at all are an
// error too, so a gate never answers having tested nothing.
Result<policy> parsePolicy(const std::vector<std::string>& texts);

// The hint for a word that is no nameable power.
std::string capsHint(const std::string& word);

// The run's rules and hits, set once per command.
void armPolicy(policy p);
const policy* armedPolicy();
std::vector<policyHit> runPolicy(const inv::Inventory& inv);
const std::vector<policyHit>& runHits();
// How many files of the inventory runPolicy checked were not read in full.
int64_t runUnread();

// Prints the deny result on standard output; nothing for an empty policy.
// With no hit it says too how many files (unread) were not read in full,
// since a rule may hold in what was not read.
void printPolicy(const std::vector<policyHit>& hits, const policy& p, int64_t unread);

// 5 when the run's hits are not empty and code is 0, 1 or 3; else code.
int policyCode(int code);

}  // namespace ravo::cmd
