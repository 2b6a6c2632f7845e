// Call-site counts: CalledPowers over the bytes as a whole file (ELF, Mach-O
// or PE by its magic), held equal to CallsAndLookups, and each code scanner over the bytes as code, with a
// slot and a stub map that cover the code's own addresses, so the scanners'
// bounds are reached without a valid file around them.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "detect/arm32.h"
#include "detect/arm64.h"
#include "detect/callsites.h"
#include "detect/lookups.h"
#include "detect/mips.h"
#include "util/readerat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ravo;
  using namespace ravo::inv;
  using namespace ravo::detect;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  BytesAt src(bytes);
  // Asked together, the answers are those asked apart.
  const CalledAnswer called = CalledPowers(src, static_cast<int64_t>(size));
  const auto looked = LookedUpPowers(src, static_cast<int64_t>(size));
  const ExecCalls both = CallsAndLookups(src, static_cast<int64_t>(size));
  if (both.called.powers != called.powers || both.called.ok != called.ok || both.called.partial != called.partial ||
      both.lookedUp != looked)
    std::abort();

  constexpr uint64_t kAddr = 0x1000;
  AddrMap map;
  for (uint64_t a = 0; a < 64; a += 4) map[kAddr + a] = a % 8 ? "execve" : "connect";
  map[0xFFFFFFFFFFFFFFF0] = "system";
  CallCounts counts;
  countCalls(bytes, kAddr, map, map, counts);
  count386Calls(bytes, kAddr, map, map, counts);
  arm32Calls(bytes, kAddr, map, counts);
  arm64Calls(bytes, kAddr, map, counts);
  arm64SlotUses(bytes, kAddr, map, counts);
  mipsCalls(bytes, kAddr + 0x7FF0, size % 2 == 0, map, counts);
  countPECalls(bytes, kAddr, map, counts, size % 2 == 0);
  AddrMap stubs;
  arm32Stubs(bytes, kAddr, map, stubs);
  arm64Stubs(bytes, kAddr, map, stubs);
  return 0;
}
