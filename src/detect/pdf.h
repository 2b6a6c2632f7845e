// PDF documents as data files: a document begins with "%PDF-" within its
// first 1,024 bytes and ends at its last "%%EOF", followed by nothing but NUL,
// tab, line feed, form feed, carriage return or space.
#pragma once

#include <string_view>

namespace ravo::detect {

bool validPDF(std::string_view content);

}  // namespace ravo::detect
