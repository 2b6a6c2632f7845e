// The finders of run-time lookups over arbitrary bytes: LookedUpPowers on the
// whole input (ELF, Mach-O thin or universal, or PE, by its magic), and each
// finder on the input taken as one code section, with every address naming a
// lookup function and every read served from the input itself.
#include <cstdint>
#include <string>
#include <string_view>

#include "detect/lookups.h"
#include "detect/lookups_arm.h"
#include "util/readerat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ravo;
  using namespace ravo::inv;
  using namespace ravo::detect;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  BytesAt src(bytes);
  LookedUpPowers(src, static_cast<int64_t>(size));

  static const std::string kDlsym = "dlsym";
  const uint64_t base = 0x1000;
  const AddrNames any = [](uint64_t a) -> const std::string* { return (a & 3) == 0 ? &kDlsym : nullptr; };
  const AddrBytes at = [&](uint64_t a, size_t n, std::string* out) {
    out->clear();
    if (a < base || a - base >= bytes.size()) return false;
    out->assign(bytes.substr(a - base, n));
    return true;
  };
  const CallNames calls = [](const x86Inst& in, uint64_t) {
    return in.opMap == 0 && in.op == 0xE8 ? kDlsym : std::string();
  };
  findLookups(bytes, base, size & 1, any, calls, at);
  findLookups386(bytes, base, base, any, at);
  findLookupsARM32(bytes, base, any, at);
  findLookupsARM64(bytes, base, any, any, at);
  return 0;
}
