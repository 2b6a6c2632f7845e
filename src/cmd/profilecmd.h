// Two commands that read software without a history. `profile` reads one
// copy (a folder, an archive or a file) and gives a starting picture of what
// it can do: the files that hold a combination of powers worth review, the
// compiled files and what they call the system to do, readable files with
// command or network markers, what could not be opened and the opaque files.
// `timeline` reads several versions of the same software, oldest first, and
// tells when each power first appeared in each file. Neither keeps a record
// nor raises the exit code. Every path, member name and version name reaches
// the terminal escaped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "detect/shapes.h"
#include "util/result.h"

namespace ravo::cmd {

Status profile(std::vector<std::string> args);
Status timeline(std::vector<std::string> args);

// The combination section of a profile: the findings grouped by shape, in
// the order their shapes first occur, with the total number of files.
void printShapes(const std::vector<detect::ShapeFinding>& findings, int64_t total);

// The words of text re-wrapped at width bytes; every line after the first
// begins with indent (not counted). A word longer than width stands alone.
std::string wrapAt(std::string_view text, size_t width, std::string_view indent);

// Version order: runs of digits compare as numbers (leading zeros ignored),
// everything else byte by byte; so 1.9 < 1.10, app2 < app10, a < ab.
bool naturalLess(std::string_view a, std::string_view b);

// naturalLess, with names it finds equal (app01, app1) ordered by bytes: a
// strict total order for sorting.
bool versionOrder(std::string_view a, std::string_view b);

}  // namespace ravo::cmd
