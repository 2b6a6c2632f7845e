// PDF documents as data files.
#include "detect/pdf.h"

#include "detect/capscan.h"

namespace ravo::detect {

bool validPDF(std::string_view d) {
  if (!looksLikePDF(d.substr(0, 1024))) return false;
  const size_t eof = d.rfind("%%EOF");
  if (eof == std::string_view::npos) return false;
  // Searching from the last marker lets a document hold earlier ones, as incrementally updated
  // PDFs do; 5 is the marker's length.
  for (char c : d.substr(eof + 5)) {
    if (c != '\0' && c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != ' ') return false;
  }
  return true;
}

}  // namespace ravo::detect
