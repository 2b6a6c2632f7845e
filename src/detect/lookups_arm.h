// Run-time lookups in 32-bit ARM (ARM and Thumb) and AArch64 code: the ARM
// counterparts of findLookups (lookups.h). They follow which register holds
// the address of a constant string, recognise a call of dlsym, dlvsym or
// GetProcAddress (lookupFuncs) and read the name the second argument register
// (R1 or X1) points to, by the rule of readLookupName. Each returns the names
// found in one section, de-duplicated and sorted in byte order. Register
// tables are per call.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "detect/lookups.h"

namespace ravo::detect {

// 32-bit ARM code: the section walked as Thumb code, then as ARM code, into
// one set. Strings are addressed PC-relative: a literal loaded from the pool
// (LDR Rt, [PC, #n]) plus the PC (ADD Rd, PC); a BL or BLX (Thumb) or a B or
// BL (ARM) to a lookup function's stub reads the string R1 holds.
std::vector<std::string> findLookupsARM32(std::string_view code, uint64_t addr, const AddrNames& stubs,
                                          const AddrBytes& bytes);
// The same over a section read twice from its source, once per walk.
std::vector<std::string> findLookupsARM32(const std::function<SectionBytes()>& section, uint64_t addr,
                                          const AddrNames& stubs, const AddrBytes& bytes);
void thumbLookups(std::string_view code, uint64_t addr, const AddrNames& stubs, const AddrBytes& bytes,
                  std::set<std::string>* found);
void armLookups(std::string_view code, uint64_t addr, const AddrNames& stubs, const AddrBytes& bytes,
                std::set<std::string>* found);

// Adds the name at r1 when called (one leading '_' dropped) is a lookup
// function; nothing when called is empty or r1 is 0 (R1 holds nothing).
void take(std::string_view called, uint64_t r1, const AddrBytes& bytes, std::set<std::string>* found);

// AArch64 code: strings addressed by ADRP and ADD; a BL to a lookup
// function's stub, or a BLR through a register loaded from its import slot
// (ADRP and LDR), reads the string X1 holds when X1 was formed at most 96
// bytes before the call. B is not taken as a call.
std::vector<std::string> findLookupsARM64(std::string_view code, uint64_t addr, const AddrNames& slots,
                                          const AddrNames& stubs, const AddrBytes& bytes);
std::vector<std::string> findLookupsARM64(SectionBytes& code, uint64_t addr, const AddrNames& slots,
                                          const AddrNames& stubs, const AddrBytes& bytes);

}  // namespace ravo::detect
