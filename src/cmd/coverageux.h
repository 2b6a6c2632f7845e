// Coverage outputs: the summary printed under every report of a walk, the
// coverage file (--coverage-out), the coverage section of the HTML pages, the
// incomplete-scan page and file of a run that ends without a verdict, and the
// setup review page of a first look. Pages and the coverage file are written
// through a temporary ".ravo-report-*" file in the destination folder and a
// rename, so they keep its owner-only mode 0600 and a failed write leaves the
// old file untouched.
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

#include "inv/inventory.h"
#include "util/result.h"

namespace ravo::cmd {

// One entry as a profile shows it. The texts taken from the entry are views
// into the inventory, which must outlive the profile and stay unchanged: a
// profile of a large tree then copies no paths.
struct Actor {
  std::string_view Archive;
  std::string_view SHA256;
  std::string_view Path;
  std::string_view Format;
  std::vector<std::string> Caps;
  int64_t Size = 0;
  std::string Note;
  bool Powers = false;
};

// What one copy can do, the lists as the profile builder fills them; a list it
// never filled is written as null.
struct Profile {
  int64_t Files = 0;
  std::vector<Actor> Compiled, Text, Opaque, Unread, Partial;
  std::map<std::string, int64_t> Formats;
  std::vector<Actor> Standout;
};

// The profile of an inventory (its actors view inv's entries): the looked-at entries (containers whose
// content was read are left out: their members stand for them), the format
// counts, the compiled, text, opaque, unread and partial actors, and the
// standouts. Combinations of powers do not add standouts here.
Profile profileOf(const inv::Inventory& inv);

// The coverage summary on standard output.
void printCoverage(const Profile& p);

// Writes the coverage file when a coverage path was given; else nothing.
Status saveCoverage(const inv::Inventory& inv, const std::string& basis = {});

// The coverage file's text (exposed for tests).
std::string coverageJSON(const inv::Inventory& inv, const Profile& p, const std::string& basis);

// The coverage section of the HTML pages.
std::string coverageHTML(const std::string& basis, const Profile& p);

// Writes the incomplete-scan page and coverage file asked for; failures are
// printed on standard error, never returned.
void incompleteReport(const Error& err);

// Writes the setup review page of a first look.
Status writeSetupReport(const std::string& path, const inv::Inventory& inv,
                        std::optional<bool> failed = std::nullopt);

// Replaces the file at path with data through ".ravo-report-*" and a rename.
Status writeUXFile(const std::string& path, std::string_view data);

// The five-character HTML escaping of texts taken from data.
std::string htmlEscape(std::string_view s);

// The stylesheet the setup review page shares with the HTML report page.
std::string_view reportStylesheet();

}  // namespace ravo::cmd
