// The printed report of one comparison: one verdict line that says in plain
// words what the comparison found, one item per loud file with the sentences
// that explain why it is loud, short notes on what could not be read, on
// folders whose clocks moved and on the disk journal, and last the coverage
// summary. It reads a Decision and decides nothing. The headline and reason
// lines are shared with the machine-readable and HTML reports, so a person and
// a program read the same sentences.
//
// Layout: verdict lines in column 1, notes indented 2 spaces, lines under a
// note 4, reason lines 11. Every text that came from scanned data is passed
// through screenSafe before it is printed.
#pragma once

#include <string>
#include <vector>

#include "cmd/decide/decide.h"

namespace ravo::cmd {

// Prints the whole report; the coverage summary always comes last, with the
// --coverage-out advice unless coverageHint is false.
void printReport(const Decision& d, bool coverageHint = true);

// When every file is the same but something came and went (Churn or Came):
// prints that verdict line and returns true; else prints nothing, false.
bool cameAndWentVerdict(const Decision& d);

// The one-clause summary of the loud files ("Something changed" when none).
std::string headline(const Decision& d);

// The reason lines of one loud finding, in order; the first line carries the
// label word ("NEW FILE." / "CHANGED.") that the item line takes off.
std::vector<std::string> reasons(const Decision& d, const compare::Finding& f);

// The note on CouldNotRead, as the verdict or as a note below another one.
void couldNotReadNote(const Decision& d, bool asVerdict);
// The notes on folders whose clocks moved.
void churnNote(const Decision& d);
void listDirs(const std::vector<compare::Churn>& dirs);
// The note on files the disk journal saw come and go, or on a journal that
// could not be asked.
void cameNote(const Decision& d);

// "" for no gone file, else ", %d file(s) gone" (a container compared alone
// left out); when nothing pairs, "; nothing pairs with the old version: %d
// file(s) new, %d file(s) gone" with the scan line's numbers.
std::string goneNote(const Decision& d);
// At most the first 5 hosts joined by ", ", then " and %d more".
std::string someHosts(const std::vector<std::string>& hosts);

// The text with its first character upper-cased.
std::string upperFirst(std::string s);

}  // namespace ravo::cmd
