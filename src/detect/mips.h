// MIPS code for the call-site counts: the global part of the GOT, whose slots
// the dynamic tags DT_MIPS_LOCAL_GOTNO, DT_MIPS_GOTSYM and DT_MIPS_SYMTABNO tie
// to dynamic symbols, and the loads of t9 from those slots through gp
// (LW or LD t9, off(gp)) that precede each call of an imported function.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "detect/callsites.h"

namespace ravo::detect {

struct MipsGot {
  AddrMap slots;
  uint64_t gp = 0;  // .got's address + 0x7FF0
};

// The GOT slots of a MIPS ELF file; nullopt when .got, one of the three tags
// or the dynamic symbols are missing.
std::optional<MipsGot> mipsSlots(const formats::elf::ElfFile& f);

// mipsCalls over the start offsets [from, to) of buf; returns the offset
// where the walk goes on.
size_t mipsCallsIn(std::string_view buf, size_t from, size_t to, uint64_t gp, bool bigEndian, const AddrMap& slots,
                   CallCounts& counts);

}  // namespace ravo::detect
