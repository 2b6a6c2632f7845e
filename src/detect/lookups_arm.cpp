/*
 * Walks ARM machine code one instruction at a time, keeping small per-register tables of what each
 * register holds, and reads the name string when a branch reaches a lookup function. The 32-bit
 * finders pass over the same bytes twice, as Thumb and as ARM, and gather both results in one set.
 * Their addresses form in two steps: a literal loaded from near the code, then PC added to it. The
 * AArch64 finder makes one pass, joining a page address with an offset and also tracking registers
 * loaded from import slots. In all three walks the string address is taken from register 1, the
 * second argument.
 */
#include "detect/lookups_arm.h"

#include <array>
#include <optional>

#include "detect/callsites.h"

namespace ravo::detect {

namespace {

// How far back (bytes of code) X1's string address still counts at an
// AArch64 lookup call.
constexpr uint64_t kHeldReachARM64 = 96;

// Each byte goes through uint8_t first, since a signed char of 0x80 or more would fill the upper
// bits with ones. The caller must have bytes i and i + 1; bytes 01 49 give 0x4901.
uint16_t half(std::string_view b, size_t i) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[i]) | static_cast<uint8_t>(b[i + 1]) << 8);
}

uint32_t word(std::string_view b) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[0])) | static_cast<uint32_t>(static_cast<uint8_t>(b[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[3])) << 24;
}

// Moves the field's sign bit up to bit 63 and shifts back arithmetically, which also drops
// whatever stood above the field. With bits 24, 0xFFFFFE gives -2. bits must be 1 to 64.
int64_t signExtend(uint64_t v, unsigned bits) {
  const unsigned shift = 64 - bits;
  return static_cast<int64_t>(v << shift) >> shift;
}

// A 32-bit value held in an ARM register, or nothing.
using Reg32 = std::optional<uint32_t>;

// The set is already ordered and free of duplicates, so copying it is enough.
std::vector<std::string> sorted(const std::set<std::string>& s) { return {s.begin(), s.end()}; }

void thumbWalk(SectionBytes& code, uint64_t addr, const AddrNames& stubs, const AddrBytes& bytes,
               std::set<std::string>* found) {
  // literal holds a word loaded from the code, which is no address yet; address holds the sum once
  // PC was added. Only address is read at a branch.
  std::array<Reg32, 16> literal{};
  std::array<Reg32, 16> address{};
  for (uint64_t o = 0; o + 2 <= code.size(); o += 2) {
    const std::string_view b = code.at(o, 4);
    if (b.size() < 2) break;
    const uint16_t h = half(b, 0);
    // ARM32 addresses are 32 bits wide: a literal below the code wraps.
    const auto pc = static_cast<uint32_t>(addr + o + 4);
    if ((h & 0xF800) == 0x4800) {  // LDR Rt, [PC, #imm8*4]
      const unsigned rt = (h >> 8) & 7;
      address[rt].reset();
      // PC is rounded down to 4 before the offset is added: 0x4903 at 0x1002 has PC 0x1006, so R1
      // loads from 0x1004 + 12 = 0x1010. A literal outside the section leaves the register empty.
      const uint64_t lit = (uint64_t{pc} & ~uint64_t{3}) + (h & 0xFFu) * 4;
      literal[rt].reset();
      if (lit >= addr && lit - addr <= code.size()) literal[rt] = code.word(lit - addr);
    } else if ((h & 0xFF78) == 0x4478) {  // ADD Rdn, PC
      const unsigned rdn = ((h >> 7) & 1) * 8 + (h & 7);
      // The sum wraps at 32 bits, so a string before the code works too: PC 0x2004 plus 0xFFFFF000
      // gives 0x1004.
      if (literal[rdn]) address[rdn] = pc + *literal[rdn];
      literal[rdn].reset();
    } else if ((h & 0xFF00) == 0x4600) {  // MOV Rd, Rm
      const unsigned rd = ((h >> 7) & 1) * 8 + (h & 7);
      const unsigned rm = (h >> 3) & 0xF;
      address[rd] = address[rm];
      literal[rd] = literal[rm];
    } else if (b.size() >= 4) {
      const auto target = thumbBranchTarget(h, half(b, 2), addr + o);
      if (!target) continue;
      // Bit 0 of a branch target marks Thumb state and is no part of the address, so it is cleared
      // before the stub is looked up.
      const std::string* called = stubs(*target & ~uint64_t{1});
      if (called) take(*called, address[1].value_or(0), bytes, found);
    }
  }
}

void armWalk(SectionBytes& code, uint64_t addr, const AddrNames& stubs, const AddrBytes& bytes,
             std::set<std::string>* found) {
  std::array<Reg32, 16> literal{};
  std::array<Reg32, 16> address{};
  for (uint64_t o = 0; o + 4 <= code.size(); o += 4) {
    const std::string_view b = code.at(o, 4);
    if (b.size() < 4) break;
    const uint32_t w = word(b);
    const auto pc = static_cast<uint32_t>(addr + o + 8);
    // The mask leaves out the condition and bit 23, which chooses between adding and subtracting
    // the offset. 0xE59F1008 at 0x1000 has PC 0x1008 and loads R1 from 0x1010.
    if ((w & 0x0F7F0000) == 0x051F0000) {  // LDR Rt, [PC, #+-imm12]
      const unsigned rt = (w >> 12) & 0xF;
      address[rt].reset();
      literal[rt].reset();
      const uint32_t imm = w & 0xFFF;
      const uint64_t lit = (w & (1u << 23)) ? uint64_t{pc} + imm : uint64_t{pc} - imm;
      if (lit >= addr && lit - addr <= code.size()) literal[rt] = code.word(lit - addr);
    } else if ((w & 0x0FFF0FF0) == 0x008F0000) {  // ADD Rd, PC, Rm
      const unsigned rd = (w >> 12) & 0xF;
      const unsigned rm = w & 0xF;
      if (literal[rm]) address[rd] = pc + *literal[rm];
      // Cleared only after literal[rm] was read, because Rd and Rm may be the same register.
      literal[rd].reset();
    } else if (((w >> 25) & 7) == 5 && (w >> 28) != 0xF) {  // B or BL
      // The link bit is not tested, so a tail call by plain B counts like BL. Condition 0xF is
      // kept out because it encodes a different instruction there.
      const uint64_t target = addr + o + 8 + static_cast<uint64_t>(signExtend(w & 0xFFFFFF, 24) * 4);
      if (const std::string* called = stubs(target)) take(*called, address[1].value_or(0), bytes, found);
    }
  }
}

}  // namespace

// An r1 of 0 stands for no address held. The argument position is only tested against 0: R1 is
// right because the listed lookup functions all take the name second, and one with another
// position would need its own register here.
void take(std::string_view called, uint64_t r1, const AddrBytes& bytes, std::set<std::string>* found) {
  if (called.empty() || r1 == 0 || lookupArgPosition(called) == 0) return;
  if (auto name = readLookupName(bytes, r1)) found->insert(std::move(*name));
}

void thumbLookups(std::string_view code, uint64_t addr, const AddrNames& stubs, const AddrBytes& bytes,
                  std::set<std::string>* found) {
  SectionBytes sec(code);
  thumbWalk(sec, addr, stubs, bytes, found);
}

void armLookups(std::string_view code, uint64_t addr, const AddrNames& stubs, const AddrBytes& bytes,
                std::set<std::string>* found) {
  SectionBytes sec(code);
  armWalk(sec, addr, stubs, bytes, found);
}

std::vector<std::string> findLookupsARM32(std::string_view code, uint64_t addr, const AddrNames& stubs,
                                          const AddrBytes& bytes) {
  std::set<std::string> found;
  thumbLookups(code, addr, stubs, bytes, &found);
  armLookups(code, addr, stubs, bytes, &found);
  return sorted(found);
}

std::vector<std::string> findLookupsARM32(const std::function<SectionBytes()>& section, uint64_t addr,
                                          const AddrNames& stubs, const AddrBytes& bytes) {
  std::set<std::string> found;
  {
    // Reads of a section only go forward, so each pass needs a fresh one. The inner scope frees
    // the first pass's buffer before the second section is opened.
    SectionBytes sec = section();
    thumbWalk(sec, addr, stubs, bytes, &found);
  }
  SectionBytes sec = section();
  armWalk(sec, addr, stubs, bytes, &found);
  return sorted(found);
}

std::vector<std::string> findLookupsARM64(std::string_view code, uint64_t addr, const AddrNames& slots,
                                          const AddrNames& stubs, const AddrBytes& bytes) {
  SectionBytes sec(code);
  return findLookupsARM64(sec, addr, slots, stubs, bytes);
}

std::vector<std::string> findLookupsARM64(SectionBytes& code, uint64_t addr, const AddrNames& slots,
                                          const AddrNames& stubs, const AddrBytes& bytes) {
  // The string address and the section offset of the ADD that formed it. A MOV copies both, so the
  // age counts from the ADD and not from the copy.
  struct Held {
    uint64_t addr = 0;
    uint64_t at = 0;
  };
  std::array<std::optional<uint64_t>, 32> page{};
  std::array<std::optional<Held>, 32> held{};
  // Borrowed pointers from slots, read again at a later BLR, so they must stay valid for the whole
  // walk.
  std::array<const std::string*, 32> name{};
  std::set<std::string> found;
  for (uint64_t o = 0; o + 4 <= code.size(); o += 4) {
    const std::string_view b = code.at(o, 4);
    if (b.size() < 4) break;
    const uint32_t w = word(b);
    const uint64_t at = addr + o;
    const unsigned rd = w & 0x1F;
    const unsigned rn = (w >> 5) & 0x1F;
    const std::string* called = nullptr;
    if ((w & 0x9F000000) == 0x90000000) {  // ADRP Xd, page
      // The low two bits of the page count sit apart at bits 29 and 30. A count of 2 at 0x401234
      // gives 0x401000 + 0x2000 = 0x403000.
      const uint64_t imm = ((w >> 5) & 0x7FFFF) << 2 | ((w >> 29) & 3);
      page[rd] = (at & ~uint64_t{0xFFF}) + static_cast<uint64_t>(signExtend(imm, 21) * 4096);
      held[rd].reset();
      name[rd] = nullptr;
    } else if ((w & 0xFF800000) == 0x91000000) {  // ADD Xd, Xn, #imm
      const uint64_t imm = uint64_t{(w >> 10) & 0xFFF} << ((w & (1u << 22)) ? 12 : 0);
      if (page[rn]) {
        // Done before page[rd] is cleared, since Xd and Xn are often the same register.
        held[rd] = Held{*page[rn] + imm, o};
      } else {
        held[rd].reset();
      }
      page[rd].reset();
    } else if ((w & 0xFFC00000) == 0xF9400000) {  // LDR Xt, [Xn, #imm12*8]
      // The offset field counts 8-byte units, so 3 means 24 bytes. The slot is looked up before
      // page[rd] is cleared, as the load may overwrite its own base register.
      const std::string* slot = page[rn] ? slots(*page[rn] + uint64_t{(w >> 10) & 0xFFF} * 8) : nullptr;
      held[rd].reset();
      name[rd] = slot;
      page[rd].reset();
    } else if ((w & 0xFFE0FFE0) == 0xAA0003E0) {  // MOV Xd, Xm
      const unsigned rm = (w >> 16) & 0x1F;
      held[rd] = held[rm];
      page[rd] = page[rm];
      name[rd] = name[rm];
    } else if ((w & 0xFFFFFC1F) == 0xD63F0000) {  // BLR Xn
      called = name[rn];
    } else if ((w & 0xFC000000) == 0x94000000) {  // BL
      called = stubs(at + static_cast<uint64_t>(signExtend(w & 0x3FFFFFF, 26) * 4));
    }
    // Instructions not decoded above leave the tables as they were, so the distance limit is what
    // drops an old X1. An ADD at offset 0x100 still counts for a call at 0x160, but not at 0x164.
    if (called && lookupArgPosition(*called) != 0 && held[1] && o - held[1]->at <= kHeldReachARM64) {
      if (auto s = readLookupName(bytes, held[1]->addr)) found.insert(std::move(*s));
    }
  }
  return sorted(found);
}

}  // namespace ravo::detect
