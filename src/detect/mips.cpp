/*
 * Call counting for MIPS runs in two steps. mipsSlots pairs each named global GOT slot's address
 * with its symbol name and works out the gp value; mipsCallsIn then walks code four bytes at a
 * time, turns every load of t9 through gp into an address and hands it to the counter built from
 * those slots. The gp and the slots must come from the same file, or the addresses will not meet.
 */
#include "detect/mips.h"

#include "detect/codewalk.h"
#include "formats/elffile.h"

namespace ravo::detect {

using namespace ravo::formats;

namespace {

constexpr int64_t kDtMipsLocalGotno = 0x7000000A;
constexpr int64_t kDtMipsSymtabno = 0x70000011;
constexpr int64_t kDtMipsGotsym = 0x70000013;
constexpr uint32_t kOpLw = 35, kOpLd = 55;
constexpr uint32_t kRegGp = 28, kRegT9 = 25;

}  // namespace

std::optional<MipsGot> mipsSlots(const elf::ElfFile& f) {
  const elf::SectionHeader* got = nullptr;
  for (const auto& s : f.sections()) {
    if (s.name == ".got") {
      got = &s;
      break;
    }
  }
  if (!got) return std::nullopt;
  auto tags = f.DynamicTags();
  if (!tags) return std::nullopt;
  std::optional<uint64_t> local, gotsym, symtabno;
  for (const auto& t : *tags) {
    if (t.tag == kDtMipsLocalGotno) local = t.value;
    if (t.tag == kDtMipsGotsym) gotsym = t.value;
    if (t.tag == kDtMipsSymtabno) symtabno = t.value;
  }
  if (!local || !gotsym || !symtabno) return std::nullopt;
  auto syms = f.DynamicSymbols();
  if (!syms) return std::nullopt;

  MipsGot out;
  out.gp = got->addr + 0x7FF0;
  const uint64_t width = f.is64() ? 8 : 4;
  // A section size that would wrap past the top of the address space is cut there, so the bound
  // below still holds.
  const uint64_t gotEnd = got->size > UINT64_MAX - got->addr ? UINT64_MAX : got->addr + got->size;
  // Symbol j (from 1; syms holds no null entry) fills GOT entry
  // j + LOCAL_GOTNO - GOTSYM. Indices past the symbol table name nothing, so
  // the walk ends there whatever SYMTABNO says.
  const uint64_t last = std::min<uint64_t>(*symtabno, syms->size() + 1);
  for (uint64_t j = *gotsym; j < last; ++j) {
    // With LOCAL_GOTNO 10 and GOTSYM 5, symbol 5 fills entry 10, at .got + 40 in a 32-bit file,
    // and its name is (*syms)[4].
    const uint64_t entry = j - *gotsym + *local;
    // An entry below *local means the sum wrapped; the second test keeps entry * width from
    // wrapping.
    if (entry < *local || entry > (UINT64_MAX - got->addr) / width) break;  // overflow
    const uint64_t slot = got->addr + entry * width;
    if (slot >= gotEnd) break;
    // Index 0 is the null symbol, for which j - 1 would wrap.
    if (j == 0) continue;
    const std::string& name = (*syms)[j - 1].name;
    if (!name.empty()) out.slots[slot] = name;
  }
  if (out.slots.empty()) return std::nullopt;
  return out;
}

size_t mipsCallsIn(std::string_view buf, size_t from, size_t to, uint64_t gp, bool bigEndian, const AddrMap& slots,
                   CallCounts& counts) {
  const StubRange range(slots);
  size_t o = from;
  // A word that starts before to may end past it, and the returned offset stays on the four-byte
  // step: from 0 to 10 in a long buffer returns 12.
  for (; o < to && o + 4 <= buf.size(); o += 4) {
    const uint32_t w = bigEndian ? be32(buf, o) : le32(buf, o);
    const uint32_t op = w >> 26;
    if ((op != kOpLw && op != kOpLd) || ((w >> 21) & 0x1F) != kRegGp || ((w >> 16) & 0x1F) != kRegT9) continue;
    // The offset is signed: with .got at 0x10000, gp is 0x17FF0, and a low half of 0x8030 means
    // -0x7FD0, which gives slot 0x10020.
    range.count(gp + static_cast<uint64_t>(int64_t{static_cast<int16_t>(w & 0xFFFF)}), counts);
  }
  return o;
}

void mipsCalls(std::string_view code, uint64_t gp, bool bigEndian, const AddrMap& slots, CallCounts& counts) {
  mipsCallsIn(code, 0, code.size(), gp, bigEndian, slots, counts);
}

}  // namespace ravo::detect
