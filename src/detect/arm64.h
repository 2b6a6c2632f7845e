// AArch64 code for the call-site counts: the 16-byte PLT stubs (ADRP, then
// LDR through the page), BL and B to a stub, and the loads of an import slot
// through the page the last ADRP into the base register gave (ARM64 PE code
// and arm64 Mach-O code). Words are read little-endian.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "detect/callsites.h"

namespace ravo::detect {

// The page of an ADRP word at addr, or nullopt when the word is no ADRP.
std::optional<uint64_t> adrpPage(uint32_t word, uint64_t addr);

// The stubs of one PLT section at addr, cut into 16-byte stubs, added to out.
void arm64Stubs(std::string_view plt, uint64_t addr, const AddrMap& slots, AddrMap& out);

// arm64Calls over the start offsets [from, to) of buf at bufAddr; returns the
// offset where the walk goes on.
size_t arm64CallsIn(std::string_view buf, uint64_t bufAddr, size_t from, size_t to, const AddrMap& stubs,
                    CallCounts& counts);

// The page each register last received from an ADRP; kept across the pieces
// of one section, never cleared within it.
struct Arm64Pages {
  std::array<std::optional<uint64_t>, 32> page;
};

// arm64SlotUses over the start offsets [from, to) of buf at bufAddr.
size_t arm64SlotUsesIn(std::string_view buf, uint64_t bufAddr, size_t from, size_t to, const AddrMap& slots,
                       Arm64Pages& pages, CallCounts& counts);

}  // namespace ravo::detect
