// Names looked up at run time: the finders on hand-assembled code (register
// tracking, distances, calling conventions, hostile names), and on code the
// real compilers made, with the stubs and slots taken from objdump and
// readelf and the expected names from the C source.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "detect/lookups.h"
#include "detect/lookups_arm.h"
#include "exec_fixture.h"
#include "formats/elffile.h"

namespace ravo::detect {

using namespace ravo::inv;
using namespace ravo::formats;

namespace {

using Names = std::vector<std::string>;

// Memory as a loader would map it: regions by start address; a read gives the
// bytes of the region holding the address, up to its end.
struct Mem {
  // Keyed by start address; the string's length is the region's size, embedded NULs included.
  // Regions must not overlap, since a read looks at just one of them.
  std::map<uint64_t, std::string> regions;
  // Finds the last region starting at or before addr by stepping back from upper_bound. A read
  // running past the region's end still succeeds with fewer than n bytes, so callers must check
  // the length they got; an address outside the regions gives false and an empty out.
  bool read(uint64_t addr, size_t n, std::string* out) const {
    out->clear();
    auto it = regions.upper_bound(addr);
    if (it == regions.begin()) return false;
    --it;
    if (addr - it->first >= it->second.size()) return false;
    *out = it->second.substr(addr - it->first, n);
    return true;
  }
  // The callback holds a pointer to this Mem, so the Mem must stay alive and in place while a
  // finder uses it.
  AddrBytes bytes() const {
    return [this](uint64_t a, size_t n, std::string* out) { return read(a, n, out); };
  }
};

// The lookup keeps a reference to m and hands out pointers into it, so m must be a named map that
// outlives the call, not a temporary.
AddrNames namesOf(const std::map<uint64_t, std::string>& m) {
  return [&m](uint64_t a) -> const std::string* {
    auto it = m.find(a);
    return it == m.end() ? nullptr : &it->second;
  };
}

// ---- x86-64 code, assembled by hand -----------------------------------------

constexpr uint64_t kText = 0x1000;
constexpr uint64_t kData = 0x8000;  // strings
constexpr uint64_t kStub = 0x500;   // dlsym's stub
constexpr uint64_t kSlot = 0x9000;  // dlsym's import slot (GetProcAddress's for Windows code)

// Builds code that is assumed to sit at kText. Addresses follow from how many bytes have been
// emitted so far, so the order of the chained calls is the order and the placement of the
// instructions.
struct X86 {
  std::string code;
  void le32(int64_t v) {
    for (int i = 0; i < 4; ++i) code.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  // x86 displacements count from the end of the instruction, hence len, the instruction's full
  // length. This has to run before its bytes are appended: a LEA of 0x8000 as the first
  // instruction gives 0x8000 - (0x1000 + 0 + 7) = 0x6FF9.
  int64_t rel(size_t len, uint64_t target) const {
    return static_cast<int64_t>(target) - static_cast<int64_t>(kText + code.size() + len);
  }
  // LEA reg, [rip + target]
  X86& lea(int reg, uint64_t target) {
    const int64_t d = rel(7, target);
    // 0x48 is REX.W for a 64-bit operand; adding 4 sets REX.R, the fourth bit of the register
    // number, which the three-bit ModRM field can't hold.
    code += static_cast<char>(0x48 | (reg >= 8 ? 4 : 0));
    code += '\x8D';
    // Mode 00 with r/m 5 means RIP plus a 32-bit displacement in 64-bit code.
    code += static_cast<char>(((reg & 7) << 3) | 5);
    le32(d);
    return *this;
  }
  // MOV dst, src (89 /r)
  X86& mov(int dst, int src) {
    // With opcode 89 the source is in the reg field and the destination in r/m, so src extends
    // through REX.R (4) and dst through REX.B (1). Swapping them would reverse the move.
    code += static_cast<char>(0x48 | (src >= 8 ? 4 : 0) | (dst >= 8 ? 1 : 0));
    code += '\x89';
    code += static_cast<char>(0xC0 | ((src & 7) << 3) | (dst & 7));
    return *this;
  }
  // MOV reg, [rip + target]
  X86& load(int reg, uint64_t target) {
    const int64_t d = rel(7, target);
    code += static_cast<char>(0x48 | (reg >= 8 ? 4 : 0));
    code += '\x8B';
    code += static_cast<char>(((reg & 7) << 3) | 5);
    le32(d);
    return *this;
  }
  X86& call(uint64_t target) {
    const int64_t d = rel(5, target);
    code += '\xE8';
    le32(d);
    return *this;
  }
  // FF 15 calls through the pointer stored at a RIP-relative address, so the target here is the
  // slot and not the function.
  X86& callSlot(uint64_t slot) {
    const int64_t d = rel(6, slot);
    code += "\xFF\x15";
    le32(d);
    return *this;
  }
  // FF /2 in register form; registers from R8 up need the REX.B prefix 41, which makes the
  // instruction three bytes instead of two.
  X86& callReg(int reg) {
    if (reg >= 8) code += '\x41';
    code += '\xFF';
    code += static_cast<char>(0xD0 | (reg & 7));
    return *this;
  }
  // One-byte NOPs, so n is exactly the distance added between two instructions.
  X86& pad(size_t n) {
    code.append(n, '\x90');
    return *this;
  }
};

// These are the hardware register numbers; the builder puts them straight into the ModRM and REX
// fields.
enum { RAX = 0, RCX = 1, RDX = 2, RBX = 3, RSI = 6, RDI = 7, R8 = 8 };

struct X86Fixture {
  Mem mem;
  std::map<uint64_t, std::string> stubs{{kStub, "dlsym"}, {kStub + 16, "puts"}};
  std::map<uint64_t, std::string> slots{{kSlot, "dlsym"}, {kSlot + 8, "GetProcAddress"}, {kSlot + 16, "puts"}};
  X86Fixture() {
    // The explicit lengths keep the terminating NULs, which a plain literal conversion would drop.
    // "execve" takes 7 bytes, so "SSL_read" starts at kData + 7.
    std::string data = std::string("execve\0", 7) + std::string("SSL_read\0", 9);
    data.resize(0x100, '\0');
    mem.regions[kData] = data;
  }
  Names run(const X86& x, bool windows = false) {
    // Stands in for the caller's stub resolver: it names direct E8 calls and E9 jumps whose target
    // is a known stub, and returns an empty string for the rest.
    CallNames calls = [this](const x86Inst& in, uint64_t off) -> std::string {
      if (in.opMap != 0 || (in.op != 0xE8 && in.op != 0xE9)) return {};
      // The stub lies below the code, so the displacement is negative and the unsigned sum wraps
      // back to it. For a call at offset 7: 0x1000 + 7 + 5 - 0xB0C = 0x500.
      auto it = stubs.find(kText + off + static_cast<uint64_t>(in.len) + static_cast<uint64_t>(in.imm));
      return it == stubs.end() ? std::string() : it->second;
    };
    return findLookups(x.code, kText, windows, namesOf(slots), calls, mem.bytes());
  }
};

TEST(FindLookups, RegisterTrackingAndDistance) {
  struct Case {
    const char* name;
    X86 code;
    Names want;
  };
  const uint64_t s = kData, t = kData + 7;
  // Distance runs from the start of the LEA to the start of the call: its own 7 bytes plus the
  // padding, so 353 gives 360 and 393 gives 400. The expectations place the limit somewhere
  // between those two. The register cases check that a write to a register replaces what was known
  // about it, whether that was a string address or a function name.
  std::vector<Case> cases = {
      {"lea then call of the stub", X86().lea(RSI, s).call(kStub), {"execve"}},
      {"lea 353 bytes before the call (360 at the call)", X86().lea(RSI, s).pad(353).call(kStub), {"execve"}},
      {"lea 393 bytes before (400 at the call)", X86().lea(RSI, s).pad(393).call(kStub), {}},
      {"the address moved to RSI", X86().lea(RBX, t).mov(RSI, RBX).call(kStub), {"SSL_read"}},
      {"a move from a register holding nothing", X86().lea(RSI, s).mov(RSI, RBX).call(kStub), {}},
      {"the first argument register is not the name's", X86().lea(RDI, s).call(kStub), {}},
      {"a call of another stub", X86().lea(RSI, s).call(kStub + 16), {}},
      {"a call through the slot", X86().lea(RSI, t).callSlot(kSlot), {"SSL_read"}},
      {"a call through a register loaded from the slot", X86().load(RAX, kSlot).lea(RSI, s).callReg(RAX),
       {"execve"}},
      {"a register loaded from another slot", X86().load(RAX, kSlot + 16).lea(RSI, s).callReg(RAX), {}},
      {"the slot's name copied to R8", X86().load(RAX, kSlot).mov(R8, RAX).lea(RSI, t).callReg(R8),
       {"SSL_read"}},
      {"a LEA over the loaded register drops its name", X86().load(RAX, kSlot).lea(RAX, s).lea(RSI, s).callReg(RAX),
       {}},
      {"two calls, names sorted", X86().lea(RSI, t).call(kStub).lea(RSI, s).call(kStub), {"SSL_read", "execve"}},
  };
  for (auto& c : cases) {
    // A fresh fixture per case, and EXPECT rather than ASSERT, so one failing row doesn't hide the
    // others.
    X86Fixture f;
    EXPECT_EQ(f.run(c.code), c.want) << c.name;
  }
}

TEST(FindLookups, WindowsConventionReadsTheSecondArgumentFromRDX) {
  X86Fixture f;
  const uint64_t gpa = kSlot + 8;
  // Windows x64 passes the first two arguments in RCX and RDX, System V in RDI and RSI. The three
  // checks pair the flag with the right register, then the flag with RSI, then RDX without the
  // flag; just the first may yield a name.
  EXPECT_EQ(f.run(X86().lea(RDX, kData).callSlot(gpa), true), Names{"execve"});
  EXPECT_EQ(f.run(X86().lea(RSI, kData).callSlot(gpa), true), Names{});
  EXPECT_EQ(f.run(X86().lea(RDX, kData).callSlot(gpa), false), Names{});
}

TEST(LookupNames, OnlyWholeNamesOfTheAllowedBytes) {
  const std::string long127(127, 'a');
  const std::string long128(128, 'b');
  struct Case {
    const char* name;
    std::string region;
    std::optional<std::string> want;
  };
  // The regions are built with explicit lengths so that the NUL is part of them. The "execve" row
  // leaves it out on purpose: the name then runs to the region's end unterminated and must be
  // refused. The longest accepted name is 127 bytes, not counting the NUL.
  const std::vector<Case> cases = {
      {"plain", std::string("SSL_read\0", 9), "SSL_read"},
      {"every allowed byte", std::string("a.Z_0@9\0", 8), "a.Z_0@9"},
      {"a hyphen", std::string("a-b\0", 4), std::nullopt},
      {"a space", std::string("a b\0", 4), std::nullopt},
      {"a high byte", std::string("caf\xC3\xA9\0", 6), std::nullopt},
      {"empty", std::string("\0abc\0", 5), std::nullopt},
      {"127 bytes", long127 + '\0', long127},
      {"128 bytes", long128 + '\0', std::nullopt},
      {"no NUL before the region's end", "execve", std::nullopt},
  };
  for (const auto& c : cases) {
    Mem m;
    m.regions[kData] = c.region;
    EXPECT_EQ(readLookupName(m.bytes(), kData), c.want) << c.name;
  }
  Mem m;
  m.regions[kData] = std::string("x\0", 2);
  // The region holds 2 bytes, so offset 2 is the first address outside it; 0x10 lies below the
  // first region and takes the other failing path in Mem::read.
  EXPECT_EQ(readLookupName(m.bytes(), kData + 2), std::nullopt) << "past the region";
  EXPECT_EQ(readLookupName(m.bytes(), 0x10), std::nullopt) << "outside every region";
}

TEST(LookupFuncs, OneLeadingUnderscoreAndExactCase) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"dlsym", 2}, {"_dlsym", 2}, {"dlvsym", 2}, {"GetProcAddress", 2}, {"_GetProcAddress", 2},
      {"__dlsym", 0}, {"DLSYM", 0}, {"getprocaddress", 0}, {"dlsym@GLIBC_2.34", 0}, {"", 0}, {"_", 0},
  };
  // The result is the 1-based position of the name argument, with 0 for a function that is no
  // lookup. Dropping one underscore from "_" leaves an empty name, which must give 0 too.
  for (const auto& [name, want] : cases) EXPECT_EQ(lookupArgPosition(name), want) << name;
  // The underscored spellings are accepted by the matching and don't count as functions of their
  // own.
  EXPECT_EQ(lookupFuncs().size(), 3u);
}

// ---- i386 -----------------------------------------------------------------------

constexpr uint64_t kGot = 0x4000;

struct I386 {
  std::string code;
  void le32(int64_t v) {
    for (int i = 0; i < 4; ++i) code.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  // ModRM mode 10 with r/m 3 is EBX plus a 32-bit displacement. Position-independent i386 code
  // reaches its data this way, with EBX holding the GOT's address.
  I386& leaGot(int reg, int32_t d) {  // LEA reg, [EBX + d32]
    code += '\x8D';
    code += static_cast<char>(0x80 | (reg << 3) | 3);
    le32(d);
    return *this;
  }
  I386& push(int reg) {
    code += static_cast<char>(0x50 + reg);
    return *this;
  }
  I386& pushImm(uint32_t v) {
    code += '\x68';
    le32(v);
    return *this;
  }
  I386& pushImm8(int8_t v) {
    code += '\x6A';
    code += static_cast<char>(v);
    return *this;
  }
  // In 32-bit code A1 carries a bare 4-byte address and no ModRM byte. A decoder that got its
  // length wrong would lose step with the instructions after it.
  I386& movMoffs(uint32_t at) {  // MOV EAX, [at]
    code += '\xA1';
    le32(at);
    return *this;
  }
  I386& pushLocal() {  // PUSH [EBP + 8]
    code += "\xFF\x75\x08";
    return *this;
  }
  I386& call(uint64_t target) {
    // Taken before the opcode is appended; the 5 is the whole call, opcode and displacement.
    const int64_t d = static_cast<int64_t>(target) - static_cast<int64_t>(kText + code.size() + 5);
    code += '\xE8';
    le32(d);
    return *this;
  }
};

enum { EAX = 0, ESI = 6 };

// i386 C calls push arguments right to left, so the name, as second argument, is pushed before the
// handle and is the second value from the top at the call.
TEST(FindLookups386, PushedNameArgument) {
  Mem mem;
  std::string data = std::string("execve\0", 7);
  data.resize(0x40, '\0');
  mem.regions[kData] = data;
  const std::map<uint64_t, std::string> stubs = {{kStub, "dlsym"}, {kStub + 16, "puts"}};
  // 0x8000 - 0x4000 = 0x4000, the string's distance from the GOT. No emitted instruction sets EBX;
  // the finder is told the base through its kGot argument.
  const auto off = static_cast<int32_t>(kData) - static_cast<int32_t>(kGot);
  struct Case {
    const char* name;
    I386 code;
    Names want;
  };
  // A push of an unknown value still takes up an argument position. In the long case the last call
  // sees string, local, local, so the string is the third argument and the second is unknown;
  // skipping memory pushes would wrongly report "execve".
  std::vector<Case> cases = {
      {"GOT-relative string, then the handle", I386().leaGot(EAX, off).push(EAX).push(ESI).call(kStub), {"execve"}},
      {"absolute string address", I386().pushImm(kData).push(ESI).call(kStub), {"execve"}},
      {"a NULL handle pushed as a byte", I386().leaGot(EAX, off).push(EAX).pushImm8(0).call(kStub), {"execve"}},
      {"the name pushed last is the first argument", I386().push(ESI).leaGot(EAX, off).push(EAX).call(kStub), {}},
      {"a handle pushed from memory", I386().leaGot(EAX, off).push(EAX).pushLocal().call(kStub), {"execve"}},
      {"a string pushed before the handle from memory is not the handle",
       I386().leaGot(EAX, off).push(EAX).push(EAX).pushLocal().call(kStub + 16).leaGot(EAX, off).push(EAX)
           .pushLocal().pushLocal().call(kStub),
       {}},
      {"a load from an absolute address takes 4 bytes of offset",
       I386().movMoffs(0x4010).pushImm(kData).push(EAX).call(kStub), {"execve"}},
      {"one value pushed", I386().leaGot(EAX, off).push(EAX).call(kStub), {}},
      {"a call between forgets the pushes", I386().leaGot(EAX, off).push(EAX).call(kStub + 16).push(ESI).call(kStub),
       {}},
      {"a call between forgets the registers",
       I386().leaGot(EAX, off).call(kStub + 16).push(EAX).push(ESI).call(kStub), {}},
  };
  for (auto& c : cases)
    EXPECT_EQ(findLookups386(c.code.code, kText, kGot, namesOf(stubs), mem.bytes()), c.want) << c.name;
}

// ---- ARM and Thumb -----------------------------------------------------------

std::string words(const std::vector<uint32_t>& ws) {
  std::string s;
  for (uint32_t w : ws)
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((w >> (8 * i)) & 0xFF));
  return s;
}
std::string halves(const std::vector<uint16_t>& hs) {
  std::string s;
  for (uint16_t h : hs) {
    s.push_back(static_cast<char>(h & 0xFF));
    s.push_back(static_cast<char>(h >> 8));
  }
  return s;
}

// An ARM BL (or B with cond) from at to target.
uint32_t armBranch(uint32_t cond, bool link, uint64_t at, uint64_t target) {
  // In ARM state PC reads as the instruction's address plus 8, and the field counts words. From
  // 0x3008 to 0x500 the offset is -0x2B10, or -0xAC4 words, which masks to 0xFFF53C.
  const auto off = static_cast<int64_t>(target) - static_cast<int64_t>(at + 8);
  return cond << 28 | 0x0A000000 | (link ? 1u << 24 : 0) | (static_cast<uint32_t>(off / 4) & 0xFFFFFF);
}

// A Thumb BL from at to target, as two halfwords.
std::vector<uint16_t> thumbBL(uint64_t at, uint64_t target) {
  // In Thumb state PC reads as the instruction's address plus 4.
  const auto off = static_cast<uint32_t>(static_cast<int64_t>(target) - static_cast<int64_t>(at + 4));
  const uint32_t s = (off >> 24) & 1, i1 = (off >> 23) & 1, i2 = (off >> 22) & 1;
  // The encoding stores bits 23 and 22 of the offset inverted and XORed with the sign. From 0x2004
  // to 0x500 the offset is -0x1B08, all three bits are 1, so j1 and j2 are 1 and the halfwords are
  // F7FE FA7C.
  const uint32_t j1 = (~i1 ^ s) & 1, j2 = (~i2 ^ s) & 1;
  return {static_cast<uint16_t>(0xF000 | s << 10 | ((off >> 12) & 0x3FF)),
          static_cast<uint16_t>(0xD000 | j1 << 13 | j2 << 11 | ((off >> 1) & 0x7FF))};
}

TEST(FindLookupsARM32, ThumbLiteralPlusPC) {
  // 0: LDR R1, [PC, #8] (literal at 12); 2: ADD R1, PC; 4: BL stub; 8, 10:
  // padding; 12: the literal.
  Mem mem;
  const uint64_t at = 0x2000;
  const uint64_t str = kData;
  // The ADD sits at at + 2 and reads PC as 4 more, so the literal is 0x8000 - 0x2006 = 0x5FFA.
  const uint32_t literal = static_cast<uint32_t>(str - (at + 2 + 4));
  std::string code = halves({0x4902, 0x4479});
  code += halves(thumbBL(at + 4, kStub));
  code += halves({0xBF00, 0xBF00});
  code += words({literal});
  mem.regions[kData] = std::string("execve\0", 7);
  const std::map<uint64_t, std::string> stubs = {{kStub, "dlsym"}};
  EXPECT_EQ(findLookupsARM32(code, at, namesOf(stubs), mem.bytes()), Names{"execve"});

  // The literal copied to R1 by MOV from another register first.
  std::string viaR3 = halves({0x4B02, 0x447B, 0x4619});  // LDR R3, [PC, #8]; ADD R3, PC; MOV R1, R3
  // The extra MOV shifts the BL to offset 6, so one padding halfword instead of two keeps the
  // literal at 12, where the LDR expects it.
  viaR3 += halves(thumbBL(at + 6, kStub));
  viaR3 += halves({0xBF00});
  viaR3 += words({static_cast<uint32_t>(str - (at + 2 + 4))});
  EXPECT_EQ(findLookupsARM32(viaR3, at, namesOf(stubs), mem.bytes()), Names{"execve"});

  // A literal past the section's end gives nothing.
  std::string cut = halves({0x49FF, 0x4479});
  // The load's immediate of 255 words points 1024 bytes past the start, while the code is 8 bytes
  // long.
  cut += halves(thumbBL(at + 4, kStub));
  EXPECT_EQ(findLookupsARM32(cut, at, namesOf(stubs), mem.bytes()), Names{});
}

TEST(FindLookupsARM32, ArmLiteralPlusPCAndConditionalCalls) {
  Mem mem;
  mem.regions[kData] = std::string("connect\0", 8);
  const std::map<uint64_t, std::string> stubs = {{kStub, "dlsym"}, {kStub + 12, "puts"}};
  const uint64_t at = 0x3000;
  // 0: LDR R1, [PC, #8] (literal at 16); 4: ADD R1, PC, R1; 8: BL; 12: NOP; 16: literal.
  auto prog = [&](uint32_t branch) {
    // The ADD at offset 4 reads PC as at + 12, so the literal is 0x8000 - 0x300C = 0x4FF4.
    const uint32_t literal = static_cast<uint32_t>(kData - (at + 4 + 8));
    return words({0xE59F1008, 0xE08F1001, branch, 0xE320F000, literal});
  };
  struct Case {
    const char* name;
    uint32_t branch;
    Names want;
  };
  // A plain B to the stub counts because a tail call passes the same arguments. Condition 1111
  // isn't a condition in this encoding but turns the word into BLX.
  const std::vector<Case> cases = {
      {"BL", armBranch(0xE, true, at + 8, kStub), {"connect"}},
      {"BLNE", armBranch(0x1, true, at + 8, kStub), {"connect"}},
      {"B", armBranch(0xE, false, at + 8, kStub), {"connect"}},
      {"BL to another stub", armBranch(0xE, true, at + 8, kStub + 12), {}},
      {"condition 1111 is BLX, not a call here", armBranch(0xF, true, at + 8, kStub), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(findLookupsARM32(prog(c.branch), at, namesOf(stubs), mem.bytes()), c.want) << c.name;

  // A literal below the code (a string before .text) wraps at 32 bits.
  Mem low;
  low.regions[0x100] = std::string("execve\0", 7);
  // 0x100 - 0x300C becomes 0xFFFFD0F4. Adding PC back must be done in 32 bits to reach 0x100; a
  // 64-bit sum would be 0x100000100, outside the region.
  const uint32_t back = static_cast<uint32_t>(0x100 - (at + 4 + 8));
  const std::string code =
      words({0xE59F1008, 0xE08F1001, armBranch(0xE, true, at + 8, kStub), 0xE320F000, back});
  EXPECT_EQ(findLookupsARM32(code, at, namesOf(stubs), low.bytes()), Names{"execve"});
}

// ---- AArch64 -------------------------------------------------------------------

uint32_t adrp(int rd, uint64_t at, uint64_t target) {
  // ADRP counts 4 KiB pages, ignoring the low 12 bits of both addresses. From 0x10000 to 0x21230
  // that is 0x11 pages; the low two bits (1) go to bit 29 and the rest (4) to bit 5.
  const int64_t pages = static_cast<int64_t>(target >> 12) - static_cast<int64_t>(at >> 12);
  const auto imm = static_cast<uint32_t>(pages) & 0x1FFFFF;
  return 0x90000000 | (imm & 3) << 29 | (imm >> 2) << 5 | static_cast<uint32_t>(rd);
}
// The immediate must stay below 0x1000, or it would spill into the neighbouring shift field.
uint32_t addImm(int rd, int rn, uint32_t imm) { return 0x91000000 | imm << 10 | static_cast<uint32_t>(rn) << 5 | static_cast<uint32_t>(rd); }
// The 64-bit load scales its immediate by 8, so off must be a multiple of 8.
uint32_t ldrSlot(int rt, int rn, uint32_t off) { return 0xF9400000 | (off / 8) << 10 | static_cast<uint32_t>(rn) << 5 | static_cast<uint32_t>(rt); }
// Register MOV is ORR with the zero register as first operand.
uint32_t movReg(int rd, int rm) { return 0xAA0003E0 | static_cast<uint32_t>(rm) << 16 | static_cast<uint32_t>(rd); }
uint32_t bl(uint64_t at, uint64_t target, bool link = true) {
  // Unlike on 32-bit ARM, the offset counts from the branch itself, with nothing added for PC.
  const auto off = static_cast<uint32_t>((static_cast<int64_t>(target) - static_cast<int64_t>(at)) / 4);
  return (link ? 0x94000000 : 0x14000000) | (off & 0x3FFFFFF);
}
uint32_t blr(int rn) { return 0xD63F0000 | static_cast<uint32_t>(rn) << 5; }
constexpr uint32_t kNop = 0xD503201F;

TEST(FindLookupsARM64, PagePlusOffsetWithin96Bytes) {
  const uint64_t at = 0x10000;
  const uint64_t str = 0x21230;  // page 0x21000, offset 0x230
  Mem mem;
  mem.regions[str] = std::string("execve\0", 7);
  const std::map<uint64_t, std::string> stubs = {{0x500, "dlsym"}};
  const std::map<uint64_t, std::string> slots = {{0x31008, "GetProcAddress"}};
  // ADRP X1; ADD X1, X1, #0x230; nops; then the call at the end.
  auto prog = [&](size_t nops, auto call) {
    std::vector<uint32_t> w = {adrp(1, at, str), addImm(1, 1, 0x230)};
    w.insert(w.end(), nops, kNop);
    // The call's address is worked out once, before the loop appends, so it is that of the first
    // word the callback returns.
    for (uint32_t c : call(at + 4 * w.size())) w.push_back(c);
    return words(w);
  };
  auto blStub = [&](uint64_t a) { return std::vector<uint32_t>{bl(a, 0x500)}; };
  auto bStub = [&](uint64_t a) { return std::vector<uint32_t>{bl(a, 0x500, false)}; };
  // ADRP X16, slot page; LDR X16, [X16, #8]; BLR X16: the only form an ARM64
  // PE file yields.
  auto blrSlot = [&](uint64_t a) {
    return std::vector<uint32_t>{adrp(16, a, 0x31008), ldrSlot(16, 16, 8), blr(16)};
  };
  auto find = [&](const std::string& code) {
    return findLookupsARM64(code, at, namesOf(slots), namesOf(stubs), mem.bytes());
  };
  // The distance counts from the ADD at offset 4, which completes the address. With 23 NOPs the
  // call is word 25, at offset 100, so 96 bytes away and still accepted; one more NOP makes it
  // 100.
  EXPECT_EQ(find(prog(0, blStub)), Names{"execve"});
  EXPECT_EQ(find(prog(23, blStub)), Names{"execve"}) << "96 bytes after the ADD";
  EXPECT_EQ(find(prog(24, blStub)), Names{}) << "100 bytes after the ADD";
  EXPECT_EQ(find(prog(0, bStub)), Names{}) << "B is no call";
  EXPECT_EQ(find(prog(0, blrSlot)), Names{"execve"});
  // MOV X1, X19 carries the offset at which X19 was formed.
  std::vector<uint32_t> w = {adrp(19, at, str), addImm(19, 19, 0x230)};
  w.insert(w.end(), 22, kNop);
  w.push_back(movReg(1, 19));
  w.push_back(kNop);
  // Two words, 22 NOPs, the MOV and a NOP put the BL at offset 104, 100 bytes after the ADD,
  // though the MOV is just 8 bytes before it.
  w.push_back(bl(at + 4 * w.size(), 0x500));
  EXPECT_EQ(find(words(w)), Names{}) << "formed 100 bytes before the call, moved just before";
  w.erase(w.begin() + 2, w.begin() + 4);
  // Dropping two NOPs moves the BL to offset 96, 92 bytes after the ADD. It is PC-relative and
  // must be encoded again; the minus one is because it is already in the vector.
  w.back() = bl(at + 4 * (w.size() - 1), 0x500);
  EXPECT_EQ(find(words(w)), Names{"execve"});
}

// ---- Code the compilers made ---------------------------------------------------

// Looks up three functions by constant name, one of them with a version and
// one with the default handle.
constexpr const char* kLookupSource = R"(#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
typedef int (*fn)(void);
int run(void *h) {
  fn a = (fn)dlsym(h, "execve");
  fn b = (fn)dlvsym(h, "SSL_read", "OPENSSL_3.0.0");
  fn c = (fn)dlsym(RTLD_DEFAULT, "connect");
  return (a ? a() : 0) + (b ? b() : 0) + (c ? c() : 0);
}
int main(void) { return run(NULL); }
)";

struct Toolchain {
  const char* name;
  const char* cc;       // compiler and flags
  const char* objdump;  // its disassembler
};

const std::vector<Toolchain>& toolchains() {
  static const std::vector<Toolchain> t = {
      {"x86-64", "gcc -O2", "objdump"},
      {"x86-64 -O0", "gcc -O0", "objdump"},
      {"i386 PIC", "i686-linux-gnu-gcc -O2 -fPIC", "i686-linux-gnu-objdump"},
      {"i386 PIE -O0", "i686-linux-gnu-gcc -O0 -fPIE -pie", "i686-linux-gnu-objdump"},
      {"AArch64", "aarch64-linux-gnu-gcc -O2", "aarch64-linux-gnu-objdump"},
      {"ARM", "arm-linux-gnueabihf-gcc -O2 -marm", "arm-linux-gnueabihf-objdump"},
      {"Thumb", "arm-linux-gnueabihf-gcc -O2 -mthumb", "arm-linux-gnueabihf-objdump"},
  };
  return t;
}

// The PLT stubs as the disassembler labels them: "<name@plt>".
std::map<uint64_t, std::string> peerStubs(const std::string& dir, const std::string& objdump, const std::string& file) {
  std::map<uint64_t, std::string> out;
  // Names holding a dot or a further @ don't match and are left out of the map.
  static const std::regex label(R"(^([0-9a-f]+) <([A-Za-z_][A-Za-z0-9_]*)@plt>:)");
  std::istringstream in(execfx::sh(dir, objdump + " -d " + file));
  std::string l;
  std::smatch m;
  while (std::getline(in, l))
    if (std::regex_search(l, m, label)) out[std::stoull(m[1], nullptr, 16)] = m[2];
  return out;
}

TEST(FindLookupsCompiled, NamesFromTheSourceOnEveryProcessor) {
  if (!execfx::have("gcc")) GTEST_SKIP() << "gcc missing";
  execfx::TempDir d;
  d.write("lk.c", kLookupSource);
  // Sorted by byte value, capitals first, because it is compared with the contents of a std::set.
  const Names want = {"SSL_read", "connect", "execve"};
  for (const auto& t : toolchains()) {
    // The first word of cc is the program to look for; the flags follow it.
    const std::string cc = std::string(t.cc).substr(0, std::string(t.cc).find(' '));
    if (!execfx::have(cc) || !execfx::have(t.objdump)) {
      // A missing cross compiler fails the test but lets the remaining toolchains run, whereas a
      // missing native gcc skips it altogether.
      ADD_FAILURE() << t.name << ": " << cc << " missing (scripts/install-deps --test)";
      continue;
    }
    execfx::sh(d.path(), std::string(t.cc) + " -o lk lk.c");
    const std::string bytes = d.read("lk");
    BytesAt r(bytes);
    auto f = elf::ElfFile::Parse(r);
    ASSERT_TRUE(f) << t.name;
    const auto stubs = peerStubs(d.path(), t.objdump, "lk");
    // Checks the disassembler's labels first: without a dlsym stub the finders would come back
    // empty and the failure would look like theirs.
    ASSERT_EQ(std::count_if(stubs.begin(), stubs.end(), [](auto& s) { return s.second == "dlsym"; }), 1)
        << t.name;
    AddrBytes at = [&](uint64_t a, size_t n, std::string* out) { return elfBytesAt(*f, r, a, n, out); };
    // With no slots, x86-64 and AArch64 names can come from calls of the stubs alone. It is a
    // named map because namesOf keeps a reference.
    const std::map<uint64_t, std::string> noSlots;
    std::set<std::string> found;
    for (size_t i = 0; i < f->sections().size(); ++i) {
      const auto& s = f->sections()[i];
      if (s.name != ".text") continue;
      auto code = f->Data(i, 1 << 24);
      ASSERT_TRUE(code) << t.name;
      Names got;
      // ELF machine numbers. ARM and Thumb builds share 40, so one finder has to handle both
      // instruction sets. A machine without a case leaves got empty and fails the final
      // comparison.
      switch (f->machine()) {
        case 62: {
          CallNames calls = [&](const x86Inst& in, uint64_t off) -> std::string {
            if (in.opMap != 0 || (in.op != 0xE8 && in.op != 0xE9)) return {};
            auto it = stubs.find(s.addr + off + static_cast<uint64_t>(in.len) + static_cast<uint64_t>(in.imm));
            return it == stubs.end() ? std::string() : it->second;
          };
          got = findLookups(*code, s.addr, false, namesOf(noSlots), calls, at);
          break;
        }
        case 3:
          got = findLookups386(*code, s.addr, gotBaseOf(*f), namesOf(stubs), at);
          break;
        case 183:
          got = findLookupsARM64(*code, s.addr, namesOf(noSlots), namesOf(stubs), at);
          break;
        case 40:
          got = findLookupsARM32(*code, s.addr, namesOf(stubs), at);
          break;
      }
      found.insert(got.begin(), got.end());
    }
    EXPECT_EQ(Names(found.begin(), found.end()), want) << t.name;
  }
}

}  // namespace
}  // namespace ravo::detect
