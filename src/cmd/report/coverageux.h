// Coverage outputs: the summary printed under every report of a walk, the
// coverage file (--coverage-out), the coverage section of the HTML pages, the
// incomplete-scan page and file of a run that ends without a verdict, and the
// setup review page of a first look. Pages and the coverage file are written
// through a temporary ".ravo-report-*" file in the destination folder and a
// rename, so a failed write leaves the old file untouched; they keep the
// owner-only mode 0600 (the report page alone is shared, see UXMode).
//
// The coverage file, keys in this order, two-space indent, final newline:
//   {"basis" (left out when empty), "complete": true, "scope": root,
//    "profile": {Files, Compiled, Text, Opaque, Unread, Partial, Formats, Standout},
//    "details": {UnreadFormats, PartialFailures, BytesScanned, BytesSkipped,
//                MembersUnopened, Unclassified}}
// The incomplete coverage file is one compact line with no final newline:
//   {"complete":false,"error":"..."}
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/report/reporthtml.h"
#include "compare/profile.h"
#include "inv/inventory.h"
#include "util/result.h"

namespace ravo::cmd {

// The profile and its actors live in the inventory library.
using compare::Actor;
using compare::Profile;

// The coverage summary on standard output. hint: end with where the last
// saveCoverage wrote the full lists, or, when none was asked for, the advice
// to use --coverage-out (nothing where a coverage file was asked for and
// failed).
void printCoverage(const Profile& p, bool hint = true);

// Writes the coverage file when a coverage path was given; else nothing.
// The path written is what printCoverage names.
Status saveCoverage(const inv::Inventory& inv, const std::string& basis = {});

// The coverage file's text (exposed for tests).
std::string coverageJSON(const inv::Inventory& inv, const Profile& p, const std::string& basis);

// The coverage section of the HTML pages.
std::string coverageHTML(const std::string& basis, const Profile& p);

// Writes the incomplete-scan page and coverage file asked for; failures are
// printed on standard error, never returned.
void incompleteReport(const Error& err);
// The same outputs for a run that ends without a verdict and is no failed
// scan: the page's failure is returned unprinted, for the run to name as its
// own; the coverage file's is printed as above.
Status incompleteOutputs(const Error& err);

// Writes the setup review page of a first look.
Status writeSetupReport(const std::string& path, const inv::Inventory& inv,
                        std::optional<bool> failed = std::nullopt);

// Who may read a file written by writeUXFile: its owner only (0600), or, for
// the report page, everyone the umask allows (0644 less the umask), an
// existing regular file at the path keeping its own mode. Either way a file
// written into the machine record takes that record's mode, 0644.
enum class UXMode { OwnerOnly, Shared };

// Replaces the file at path with data through ".ravo-report-*", fsync and a
// rename: a failure leaves the old file, and a link at the path is replaced,
// never followed.
Status writeUXFile(const std::string& path, std::string_view data, UXMode mode = UXMode::OwnerOnly);
// The same for data in consecutive pieces, written in order.
Status writeUXFile(const std::string& path, const std::vector<std::string_view>& pieces, UXMode mode);

}  // namespace ravo::cmd
