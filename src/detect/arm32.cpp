/*
 * Counts calls to imported functions in ARM and Thumb code without knowing which state a byte runs
 * in. arm32Stubs must first turn a PLT section into a map from stub address to slot value;
 * arm32CallsIn then computes branch targets, and StubRange counts those that are stubs.
 */
#include "detect/arm32.h"

#include "detect/codewalk.h"

namespace ravo::detect {

uint32_t armImmediate(uint32_t word) {
  const uint32_t v = word & 0xFF;
  const uint32_t rot = ((word >> 8) & 0xF) * 2;
  // A zero rotation is returned apart, since shifting 32 bits by 32 is undefined. Low bits 0xC12
  // give 0x12 rotated right by 24, or 0x1200.
  return rot == 0 ? v : (v >> rot) | (v << (32 - rot));
}

void arm32Stubs(std::string_view plt, uint64_t addr, const AddrMap& slots, AddrMap& out) {
  bool inStub = false;
  uint64_t start = 0, running = 0;
  for (size_t o = 0; o + 4 <= plt.size(); o += 4) {
    const uint32_t w = le32(plt, o);
    const uint64_t at = addr + o;
    if ((w & 0xFFFFF000) == 0xE28FC000) {  // ADD ip, pc, #imm
      inStub = true;
      start = at;
      // In ARM state pc reads as the instruction's own address plus 8.
      running = at + 8 + armImmediate(w);
    } else if (inStub && (w & 0xFFFFF000) == 0xE28CC000) {  // ADD ip, ip, #imm
      running += armImmediate(w);
    } else if (inStub && (w & 0xFFFFF000) == 0xE5BCF000) {  // LDR pc, [ip, #off]!
      if (auto it = slots.find(running + (w & 0xFFF)); it != slots.end()) out[start] = it->second;
      inStub = false;
    } else {
      // Any other word ends the sequence, so a stub's words must be adjacent.
      inStub = false;
    }
  }
}

std::optional<uint64_t> thumbBranchTarget(uint16_t first, uint16_t second, uint64_t addr) {
  if ((first & 0xF800) != 0xF000) return std::nullopt;
  const bool bl = (second & 0xD000) == 0xD000;
  const bool blx = (second & 0xD001) == 0xC000;
  if (!bl && !blx) return std::nullopt;
  const uint32_t s = (first >> 10) & 1;
  const uint32_t j1 = (second >> 13) & 1, j2 = (second >> 11) & 1;
  // The encoding stores J1 and J2 as the inverted XOR of offset bits 23 and 22 with the sign.
  const uint32_t i1 = ~(j1 ^ s) & 1, i2 = ~(j2 ^ s) & 1;
  uint32_t v = (s << 24) | (i1 << 23) | (i2 << 22) | (uint32_t{first & 0x3FFu} << 12) | (uint32_t{second & 0x7FFu} << 1);
  // Sign-extend the 25-bit offset.
  const int64_t off = static_cast<int32_t>(v << 7) >> 7;
  if (bl) return addr + 4 + static_cast<uint64_t>(off);
  // BLX enters ARM state, so its base is rounded down to a word.
  return ((addr + 4) & ~uint64_t{3}) + static_cast<uint64_t>(off);
}

size_t arm32CallsIn(std::string_view buf, uint64_t bufAddr, size_t from, size_t to, const AddrMap& stubs,
                    CallCounts& counts) {
  const StubRange range(stubs);
  size_t o = from;
  while (o < to && o + 4 <= buf.size()) {
    const uint64_t at = bufAddr + o;
    // ARM state: B or BL, any condition but 1111.
    if (o % 4 == 0) {
      const uint32_t w = le32(buf, o);
      if ((w & 0x0E000000) == 0x0A000000 && (w >> 28) != 0xF) {
        // 0xEBFFFFFE gives -8, which cancels the +8 below: a branch to itself.
        const int64_t imm = static_cast<int32_t>(w << 8) >> 6;  // 24 bits, times 4
        if (range.count(at + 8 + static_cast<uint64_t>(imm), counts)) {
          o += 4;  // the second halfword is not read again
          continue;
        }
      }
    }
    // Thumb state: BL or BLX (immediate).
    if (auto t = thumbBranchTarget(le16(buf, o), le16(buf, o + 2), at); t && range.count(*t & ~uint64_t{1}, counts)) {
      o += 4;
      continue;
    }
    o += 2;
  }
  // Can lie 2 bytes past to, when a counted branch straddles it.
  return o;
}

void arm32Calls(std::string_view code, uint64_t addr, const AddrMap& stubs, CallCounts& counts) {
  arm32CallsIn(code, addr, 0, code.size(), stubs, counts);
}

}  // namespace ravo::detect
