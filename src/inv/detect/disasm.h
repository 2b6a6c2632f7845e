// The x86 instruction length decoder the call-site counters and the finder of
// run-time lookups walk code with. It reads one instruction at the start of a
// byte window and gives its length and the few parts those walkers look at
// (opcode and map, ModRM, REX, displacement, immediate); it gives no mnemonics
// and no operand lists.
//
// It follows the 64-bit-mode encoding: legacy prefixes (at most 14), one REX
// byte (40-4F) right before the opcode, the one-byte, 0F, 0F 38 and 0F 3A maps,
// and two- and three-byte VEX (maps 1-3). EVEX (62) is not decoded: in 64-bit
// mode 62 is flagged invalid. The same decoder serves i386 code: 40-4F are
// still taken as REX, the opcodes invalid in 64-bit mode fail, and ripRel
// marks the absolute disp32 form (mod 00, r/m 101) there.
//
// The flag tables are constants; the decoder allocates nothing and keeps no
// state, so any number of threads call it at once. A whole 16-byte window
// whose instruction has no legacy prefix and no VEX (most of them) takes a
// branch-light path of table lookups; every other window is decoded step by
// step from the flag tables. Both give the same record.
#pragma once

#include <cstdint>
#include <string_view>

namespace ravo::inv {

struct x86Inst {
  uint64_t addr = 0;      // as the caller gave it
  int len = 0;            // 1 to 15
  uint8_t op = 0;         // the opcode byte within its map
  uint8_t opMap = 0;      // 0 one-byte, 1 0F, 2 0F 38, 3 0F 3A; for VEX the prefix's map
  uint8_t modrm = 0;      // when hasModRM
  uint8_t rex = 0;        // the REX byte; 08 for a three-byte VEX with W set; else 0
  int32_t disp = 0;       // 1-byte displacements sign-extended
  bool hasModRM = false;
  bool ripRel = false;    // mod 00, r/m 101, no SIB, no 67 prefix
  int64_t imm = 0;        // 1, 2 and 4 bytes sign-extended; 8 as they stand; not set for ENTER's 3
  bool hasImm = false;
};

// Decodes the instruction at the start of window (nothing past the window is
// read; callers pass at most 16 bytes). Returns false, with *out unspecified,
// when the window holds no whole valid instruction: it ends inside the
// instruction, a fifteenth prefix, an invalid opcode, a VEX map other than 1-3,
// or a length above 15.
bool decodeX86(std::string_view window, uint64_t addr, x86Inst* out);

namespace testing {
// The step-by-step decoder alone, without the fast path for whole windows;
// tests and the fuzzer hold decodeX86 to its answers.
bool DecodeX86Plain(std::string_view window, uint64_t addr, x86Inst* out);
}  // namespace testing

}  // namespace ravo::inv
