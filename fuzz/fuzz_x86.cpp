// The x86 length decoder on exact-size windows of 0 to 16 bytes: nothing past
// the window is read (a sanitizer would see it), a decoded length fits the
// window and 15, once a window holds an instruction every longer window
// decodes it to the same record, and the fast path for whole windows answers
// as the plain decoder.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "inv/detect/disasm.h"

namespace {

bool same(const ravo::inv::x86Inst& a, const ravo::inv::x86Inst& b) {
  return a.addr == b.addr && a.len == b.len && a.op == b.op && a.opMap == b.opMap && a.modrm == b.modrm &&
         a.rex == b.rex && a.disp == b.disp && a.hasModRM == b.hasModRM && a.ripRel == b.ripRel &&
         a.imm == b.imm && a.hasImm == b.hasImm;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  ravo::inv::x86Inst first{};
  bool found = false;
  for (size_t k = 0; k <= 16 && k <= size; ++k) {
    // A copy of exactly k bytes, so that a read past it is caught.
    auto* w = static_cast<char*>(std::malloc(k ? k : 1));
    for (size_t i = 0; i < k; ++i) w[i] = in[i];
    ravo::inv::x86Inst got;
    const bool ok = ravo::inv::decodeX86(std::string_view(w, k), 0x1000, &got);
    std::free(w);
    if (!ok) {
      ravo::inv::x86Inst plain;
      if (found || ravo::inv::testing::DecodeX86Plain(in.substr(0, k), 0x1000, &plain)) std::abort();
      continue;
    }
    if (got.len < 1 || got.len > 15 || static_cast<size_t>(got.len) > k || got.addr != 0x1000) std::abort();
    if (found && !same(got, first)) std::abort();
    ravo::inv::x86Inst plain;
    if (!ravo::inv::testing::DecodeX86Plain(std::string_view(in.data(), k), 0x1000, &plain) || !same(got, plain))
      std::abort();
    if (!found && static_cast<size_t>(got.len) != k) std::abort();  // the shortest window is the instruction
    first = got;
    found = true;
  }
  return 0;
}
