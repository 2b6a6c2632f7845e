/*
 * Holds the settings that the command line leaves for the commands, and converts durations and
 * errors to and from text. ownLines records a copy of each error it makes in one list, and
 * shownError looks an error up there by equality to choose between the raw text and the escaped
 * one. The setters overwrite plain variables, so a command sees a setting only once it has been
 * stored.
 */
#include "cmd/console/process.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "cmd/console/flags.h"
#include "cmd/console/ui.h"

namespace ravo::cmd {

namespace {

int64_t g_budget = 0;
std::string g_coverage;
std::string g_report;

std::vector<Error>& ownTexts() {
  static std::vector<Error> texts;
  return texts;
}

}  // namespace

int64_t walkBudget() { return g_budget; }
void setWalkBudget(int64_t ns) { g_budget = ns; }
const std::string& coveragePath() { return g_coverage; }
void setCoveragePath(std::string path) { g_coverage = std::move(path); }
const std::string& reportPath() { return g_report; }
void armReportHTML(std::string path) { g_report = std::move(path); }

[[noreturn]] void finish(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(code);
}

Error ownLines(std::string text) {
  Error e = Error::Named(std::move(text));
  ownTexts().push_back(e);
  return e;
}

bool isOwnLines(const Error& err) {
  return std::any_of(ownTexts().begin(), ownTexts().end(), [&](const Error& o) { return o == err; });
}

// An error can carry a name from the scanned tree: it reaches the terminal
// escaped. One of the program's own texts keeps its line breaks.
std::string shownError(const Error& err) { return isOwnLines(err) ? err.what() : screenSafe(err.what()); }

Result<int64_t> parseBudget(std::string_view text) {
  const Error bad("--budget needs a duration such as 45m, or none");
  if (text == "none" || text == "0") return int64_t{0};
  auto d = parseDuration(text);
  // A negative duration is refused with the same text as an unreadable one.
  if (!d || *d < 0) return bad;
  return *d;
}

std::string budgetWords(int64_t ns) {
  if (ns <= 0) return "none";
  return durationText(ns);
}

size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // prev is the finished row for i - 1 and cur the one being filled. For "ab" against "b" the
      // last cell of the rows goes 1, 1, 1, so the distance is 1.
      size_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

}  // namespace ravo::cmd
