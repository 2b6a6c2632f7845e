// The capability scanner reads every byte of every file: any bytes must scan
// without a crash, and the same bytes must give the same evidence whatever
// sizes they are written in. Input: one byte choosing the write size, then
// the content.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <tuple>

#include "inv/detect/capscan.h"

namespace {

auto evidence(ravo::inv::CapScanner& s) {
  return std::make_tuple(s.caps(), s.counts(), s.triggers(), s.firstHits(), s.hosts, s.override, s.zeroWide,
                         s.zeroRun, s.hiddenBytes, s.nonASCII, s.bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 97;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  ravo::inv::CapScanner whole;
  whole.WriteLast(in);
  ravo::inv::CapScanner pieces;
  for (size_t i = 0; i < in.size(); i += piece) pieces.Write(in.substr(i, piece));
  if (evidence(whole) != evidence(pieces)) std::abort();
  return 0;
}
