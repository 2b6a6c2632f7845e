/*
 * Resolves AArch64 PLT stubs to import slots and counts the code that reaches imports, either by
 * branching to a stub or by loading a slot directly. adrpPage serves both the stub reader and the
 * slot-load walk, where a page address from one instruction is completed by the offset of a later
 * load.
 */
#include "detect/arm64.h"

#include "detect/codewalk.h"

namespace ravo::detect {

namespace {

bool isLdr64(uint32_t w) { return (w & 0xFFC00000) == 0xF9400000; }  // LDR Xt, [Xn, #imm12 * 8]
// The 12-bit field counts 8-byte units: 0xF9400A11 holds 2, so the offset is 16.
uint64_t ldrOffset(uint32_t w) { return uint64_t{(w >> 10) & 0xFFF} * 8; }

}  // namespace

std::optional<uint64_t> adrpPage(uint32_t w, uint64_t addr) {
  if ((w & 0x9F000000) != 0x90000000) return std::nullopt;
  const uint32_t imm = ((w >> 5) & 0x7FFFF) << 2 | ((w >> 29) & 3);
  const int64_t pages = static_cast<int32_t>(imm << 11) >> 11;  // 21 bits, sign-extended
  // The page count is relative to the instruction's own page: 3 pages from 0x10234 gives 0x13000.
  return (addr & ~uint64_t{0xFFF}) + static_cast<uint64_t>(pages) * 4096;
}

void arm64Stubs(std::string_view plt, uint64_t addr, const AddrMap& slots, AddrMap& out) {
  for (size_t s = 0; s + 16 <= plt.size(); s += 16) {
    std::optional<uint64_t> page;
    for (size_t o = s; o < s + 16; o += 4) {
      const uint32_t w = le32(plt, o);
      if (auto p = adrpPage(w, addr + o)) {
        page = p;
      } else if (page && isLdr64(w)) {
        // The key is the start of the 16 bytes, even when the ADRP is not the first word. The
        // first load after it settles the stub, whether or not its slot is known.
        if (auto it = slots.find(*page + ldrOffset(w)); it != slots.end()) out[addr + s] = it->second;
        break;
      }
    }
  }
}

size_t arm64CallsIn(std::string_view buf, uint64_t bufAddr, size_t from, size_t to, const AddrMap& stubs,
                    CallCounts& counts) {
  const StubRange range(stubs);
  size_t o = from;
  for (; o < to && o + 4 <= buf.size(); o += 4) {
    const uint32_t w = le32(buf, o);
    const uint32_t top = w & 0xFC000000;
    if (top != 0x94000000 && top != 0x14000000) continue;  // BL, B
    // 0x97FFFFFF gives -4, the instruction before; unlike in ARM state, the base is the branch's
    // own address.
    const int64_t imm = static_cast<int32_t>(w << 6) >> 4;  // 26 bits, times 4
    range.count(bufAddr + o + static_cast<uint64_t>(imm), counts);
  }
  return o;
}

void arm64Calls(std::string_view code, uint64_t addr, const AddrMap& stubs, CallCounts& counts) {
  arm64CallsIn(code, addr, 0, code.size(), stubs, counts);
}

size_t arm64SlotUsesIn(std::string_view buf, uint64_t bufAddr, size_t from, size_t to, const AddrMap& slots,
                       Arm64Pages& pages, CallCounts& counts) {
  if (slots.empty()) return to;
  const StubRange range(slots);
  size_t o = from;
  for (; o < to && o + 4 <= buf.size(); o += 4) {
    const uint32_t w = le32(buf, o);
    if (auto p = adrpPage(w, bufAddr + o)) {
      pages.page[w & 0x1F] = p;
    } else if (isLdr64(w)) {
      // A base register that has had no ADRP yet is passed over.
      if (const auto& base = pages.page[(w >> 5) & 0x1F]) range.count(*base + ldrOffset(w), counts);
    }
  }
  return o;
}

void arm64SlotUses(std::string_view code, uint64_t addr, const AddrMap& slots, CallCounts& counts) {
  // Starts with no known pages; a walk in pieces must hand the same object on, in address order,
  // so that an ADRP ending one piece serves a load in the next.
  Arm64Pages pages;
  arm64SlotUsesIn(code, addr, 0, code.size(), slots, pages, counts);
}

}  // namespace ravo::detect
