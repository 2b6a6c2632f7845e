// The process-wide basics every command shares: how the process ends, the
// errors whose text is the program's own, the values the global options set
// (the walk budget, the coverage file, the report page), and the small parsers
// of the command line that several commands use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace ravo::cmd {

// Ends the process with the code, after flushing standard output and error.
[[noreturn]] void finish(int code);

// An error whose whole text, line breaks included, is the program's own (no
// data in it, or its data already escaped): failWith prints it as it stands.
Error ownLines(std::string text);
// Whether err is one made by ownLines.
bool isOwnLines(const Error& err);
// The error's text as a terminal may show it: an own text as it stands, any
// other with its control characters escaped.
std::string shownError(const Error& err);

// ---- process-wide values set from the command line ----

// The walk time budget in nanoseconds (0: no limit).
int64_t walkBudget();
void setWalkBudget(int64_t ns);
// The coverage file path (empty: none).
const std::string& coveragePath();
void setCoveragePath(std::string path);
// The report page path (empty: none).
const std::string& reportPath();
void armReportHTML(std::string path);

// "none" or "0": 0; else a non-negative duration (45m, 1h30m).
Result<int64_t> parseBudget(std::string_view text);
// "none" for 0 or less, else the duration text (45m0s).
std::string budgetWords(int64_t ns);

// Levenshtein distance of two byte strings.
size_t editDistance(std::string_view a, std::string_view b);

}  // namespace ravo::cmd
