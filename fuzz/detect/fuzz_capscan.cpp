// The capability scanner reads every byte of every file: any bytes must scan
// without a crash, and the same bytes must give the same evidence whatever
// sizes they are written in, whether the caller holds them in place, and
// whether the byte database scans the packed printable runs or the whole
// windows. Input: one byte choosing the write size and the packing of the
// pieces, then the content.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <tuple>

#include "detect/capscan.h"

namespace {

auto evidence(ravo::detect::CapScanner& s) {
  return std::make_tuple(s.caps(), s.counts(), s.triggers(), s.firstHits(), s.hosts, s.override, s.zeroWide,
                         s.zeroRun, s.hiddenBytes, s.nonASCII, s.bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 97;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  ravo::detect::CapScanner whole;
  whole.WriteLast(in);
  ravo::detect::capscan_testing::SetPacking(((data[0] / 97) & 1) == 0);
  ravo::detect::CapScanner pieces;
  for (size_t i = 0; i < in.size(); i += piece) pieces.Write(in.substr(i, piece));
  // As a reader of one buffer writes: every byte before a piece is in place,
  // and stays there until the next write.
  ravo::detect::CapScanner held;
  for (size_t i = 0; i < in.size(); i += piece) held.Write(in.substr(i, piece), i, true);
  const auto want = evidence(whole);
  const bool same = want == evidence(pieces) && want == evidence(held);
  ravo::detect::capscan_testing::SetPacking(true);
  if (!same) std::abort();
  return 0;
}
