// The SARIF 2.1.0 log: the findings a person sees on the screen, for
// security tooling, as one log with one run. Every loud file becomes at least
// one result, so a pipeline reading the log sees everything the screen shows.
// The log is built from the diff record and the decision it came from, so
// deny hits are results too.
//
// Layout, keys in the order written (two-space indent, final newline):
//   {"$schema", "version": "2.1.0", "runs": [{
//     "tool": {"driver": {"name", "version", "informationUri", "rules": [18]}},
//     "invocations": [{"executionSuccessful", "exitCode",
//                      "toolExecutionNotifications"*}],
//     "results": [...], "properties"*: {filesBefore, filesNow, target, verdict},
//     "columnKind": "utf16CodeUnits", "automationDetails": {"id": "ravo/diff/"}}]}
// The invocation tells the truth about the process: its exit code, and a run
// that walked nothing is not a successful execution.
//
// A result's location is a file a reader can open from the working folder:
// in a walked folder the path under it; for a container member (and a deny
// hit inside one) the container, the member kept in the "archive" and
// "member" properties; and where the side is one file (a package given as
// --old or --new), that file. Each is joined to the side's root and written
// relative to the working folder when it lies below it, else as an absolute
// file: URI, so dist/b.sh never reads as the b.sh beside the working folder.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cmd/decide/decide.h"
#include "util/result.h"

namespace ravo::cmd {

struct sarifRule {
  std::string_view id;
  std::string_view name;
  std::string_view level;  // the default level
  std::string_view shortText;
  std::string_view fullText;
  std::string_view help;
};

// The 18 rules, in table order.
const std::vector<sarifRule>& sarifRules();
// The index of a rule id in the table; -1 for none.
int sarifAt(std::string_view id);

// A property value: a text, a yes-or-no, or a list of texts.
using sarifValue = std::variant<std::string, bool, std::vector<std::string>>;
using sarifProps = std::map<std::string, sarifValue>;

struct sarifResult {
  std::string ruleId;
  int ruleIndex = 0;
  std::string level;
  std::string message;
  std::string uri;  // empty: no location
  std::map<std::string, std::string> fingerprints;
  sarifProps properties;
};

struct sarifNotification {
  std::string level;
  std::string text;
};

struct sarifInvocation {
  bool executionSuccessful = true;
  int64_t exitCode = 0;
  std::vector<sarifNotification> notifications;
};

struct sarifLog {
  sarifInvocation invocation;
  std::vector<sarifResult> results;
  int64_t filesBefore = 0;
  int64_t filesNow = 0;
  std::string target;
  std::string verdict;
};

// The log of a decision for a target label (reads the process-wide deny
// hits through the diff record). The invocation's exit code is the record's.
sarifLog buildSARIF(const Decision& d, const std::string& target);

// The log's JSON text, final newline included: whole, or handed to sink in
// consecutive parts.
std::string encodeSARIF(const sarifLog& log);
void encodeSARIF(const sarifLog& log, const std::function<void(std::string)>& sink);

// Prints the log of a decision on standard output; a log that cannot be
// written prints "ravo: %v" on standard error and ends with exit code 2.
void writeSARIF(const Decision& d, const std::string& target);
void writeSARIFLog(const sarifLog& log);

// Appends one result; a place that is not empty becomes its one location.
void sarifAdd(std::vector<sarifResult>& results, std::string_view ruleId, std::string_view level,
              std::string message, const std::string& place, std::map<std::string, std::string> fingerprints = {},
              sarifProps properties = {});

// A path as a URI reference: "\" as "/", percent-encoded as a URI path (a
// ":" in the first segment too, so it never reads as a scheme), a leading
// "./" removed.
std::string sarifURI(std::string_view path);


}  // namespace ravo::cmd
