// The structure tests of data files over any bytes: pictures, fonts,
// catalogs and PDFs answer without reading past the content.
#include <cstdint>
#include <string_view>

#include "detect/classify.h"
#include "detect/media.h"
#include "detect/mo.h"
#include "detect/pdf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)ravo::detect::validMedia(in);
  (void)ravo::detect::validICO(in);
  (void)ravo::detect::validSfnt(in);
  (void)ravo::detect::validMO(in);
  (void)ravo::detect::validPDF(in);
  for (const char* name : {"a.mo", "a.pdf", "a.png"}) (void)ravo::detect::readsAsData(name, in.substr(0, 8192), in);
  return 0;
}
