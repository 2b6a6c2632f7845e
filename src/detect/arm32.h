// 32-bit ARM code for the call-site counts: the PLT stubs a linker writes in
// ARM state (ADD ip, pc; ADD ip, ip; LDR pc, [ip, #off]!), and the calls of
// those stubs from ARM (B, BL) and Thumb (BL, BLX) code. Instructions are
// read as little-endian words and halfwords; nothing is decoded beyond the
// fixed encodings matched here.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "detect/callsites.h"

namespace ravo::detect {

// The ARM modified immediate of a data-processing word: the low 8 bits
// rotated right by twice bits 11 to 8.
uint32_t armImmediate(uint32_t word);

// The stubs of one PLT section at addr whose LDR pc reaches a slot of the
// map, added to out (a later one replaces an earlier one).
void arm32Stubs(std::string_view plt, uint64_t addr, const AddrMap& slots, AddrMap& out);

// arm32Calls over the start offsets [from, to) of buf (whose first byte is at
// bufAddr; to <= buf.size()); returns the offset where the walk goes on.
size_t arm32CallsIn(std::string_view buf, uint64_t bufAddr, size_t from, size_t to, const AddrMap& stubs,
                    CallCounts& counts);

}  // namespace ravo::detect
