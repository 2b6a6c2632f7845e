// GNU translation catalogs (.mo, .gmo): a 28-byte header (magic DE 12 04 95
// little-endian or 95 04 12 DE big-endian, revision, string count n, the
// offsets of the tables of originals and of translations) and two tables of
// n (length, offset) records, every string within the file. Sums are taken in
// 64 bits, so no record can wrap its test around.
#pragma once

#include <string_view>

namespace ravo::detect {

// Whether the catalog's header and both tables, and every string they point
// to, lie within the content. A catalog of 0 strings is valid whatever
// follows its header.
bool validMO(std::string_view content);

}  // namespace ravo::detect
