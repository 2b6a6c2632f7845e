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
//
// X86Walk steps through a buffer of code as the call-site counters do. Each
// step of such a walk waits for the length of the instruction before, so one
// decodeX86 call per step is bound by the chain of its table lookups; the
// walk instead computes, with AVX-512 VBMI where the processor has it, the
// length of the instruction at each of a block of offsets at once (for the
// common forms: at most one legacy prefix other than 67, REX, the one-byte
// or 0F map, two-byte VEX; and where an invalid opcode leaves none), then
// only follows those lengths, decoding the rest one by one.
// It gives the instructions of the plain loop; elsewhere it is that loop.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace ravo::detect {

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

namespace x86detail {
inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}
// The low n bytes of x, sign-extended; 0 for n == 0.
inline int64_t low(uint64_t x, unsigned n) {
  const unsigned shift = (64 - 8 * n) & 63;
  return static_cast<int64_t>(x << shift) >> shift & -static_cast<int64_t>(n != 0);
}
}  // namespace x86detail

// One instruction of an X86Walk, valid while the walk's callback runs: where
// it starts and the parts walkers filter on; Disp and Imm read the rest only
// when asked, X86Walk::Inst gives the whole record.
struct X86Step {
  size_t at = 0;  // offset in the walk's buffer
  int len = 0;    // as x86Inst::len
  uint8_t op = 0;
  uint8_t opMap = 0;
  uint8_t modrm = 0;  // 0 without one
  uint8_t rex = 0;    // as x86Inst::rex
  bool hasModRM = false;
  bool ripRel = false;

  // As x86Inst::disp and x86Inst::imm.
  int32_t Disp() const { return static_cast<int32_t>(valueAt(dispAt)); }
  int64_t Imm() const { return valueAt(immAt); }

  // The instruction's bytes, or the walk's copy of a decoded record's values;
  // where in them the displacement and immediate stand (bits 0-3) and their
  // sizes (bits 4-7).
  const uint8_t* src = nullptr;
  uint8_t dispAt = 0;
  uint8_t immAt = 0;

 private:
  // The value placed as place says (dispAt, immAt), sign-extended.
  int64_t valueAt(uint8_t place) const {
    const unsigned where = place & 15, from = where > 8 ? 8 : where;  // 16 bytes readable at src
    return x86detail::low(x86detail::load64(src + from) >> (8 * (where - from)), place >> 4);
  }
};

// Kinds of instruction a walker may limit X86Walk::ForEach to (bits of its
// mask); kinds of map 0 unless said otherwise.
enum X86Kind : uint8_t {
  kX86CallRel = 0x01,  // E8, E9
  kX86Grp5 = 0x02,     // FF
  kX86MovReg = 0x04,   // 89, 8B between two registers (ModRM mod 11)
  kX86Lea = 0x08,      // 8D
  kX86Push = 0x10,     // 50-57, 68, 6A
  kX86RipRel = 0x20,   // a RIP-relative operand (X86Step::ripRel), any map
  kX86All = 0xFF,      // every instruction
};

// Walks the code in buf (whose first byte lies at bufAddr) from offset from
// as this loop does, and gives the same instructions:
//
//   for (i = from; i < to;) {
//     if (!decodeX86(buf.substr(i, 16), bufAddr + i, &in)) { ++i; continue; }
//     [i386: A0-A3 shortened, below]  give in;  i += in.len;
//   }
//
// Windows run to the end of buf, so an instruction that starts before `to`
// may end past it. With i386, MOV to or from an absolute offset (A0-A3) has a
// 4-byte offset (2 after 67) where the decoder reads the 64-bit form's 8 (4):
// its len is shortened, so the next instructions are not swallowed.
// Allocates nothing; one walk belongs to one thread.
class X86Walk {
 public:
  X86Walk(std::string_view buf, uint64_t bufAddr, size_t from, size_t to, bool i386 = false);

  // Calls f(const X86Step&) for each instruction, in order, until the walk
  // reaches `to`; returns where the walk goes on: the first offset at or
  // past `to` (past it when the last instruction ends there). With a mask of
  // X86Kind bits, f may be left out for instructions of none of those kinds
  // (it is still called for some): most instructions then cost the walk a
  // load, not a step record and a call.
  template <class F>
  size_t ForEach(F&& f, unsigned kinds = kX86All) {
    if (!blocks_) {
      // The plain loop, its position kept in a register.
      size_t pos = base_ + k_;
      while (pos < to_) {
        X86Step s;
        const size_t len = decodeStep(pos, &s);
        if (len == 0) {
          ++pos;
          continue;
        }
        f(static_cast<const X86Step&>(s));
        pos += len;
      }
      base_ = pos;
      k_ = end_ = 0;
      return pos;
    }
    for (;;) {
      // Locals, so that the step chain stays in registers whatever f does.
      const size_t base = base_, end = end_;
      size_t k = k_;
      // The offsets of the wanted steps are gathered first, without a branch
      // on their kinds (which no predictor guesses), then handed out.
      size_t n = 0;
      while (k < end) {
        const unsigned len = lens_[k];
        if (len == 0) break;
        // Four or two steps at a time where they are all known: the walk
        // then waits on one load per four (two) instructions.
        const unsigned four = quads_[k];
        const unsigned two = pairs_[k];
        const size_t k2 = k + len;
        wanted_[n] = static_cast<uint16_t>(k);
        n += (kinds_[k] & kinds) != 0;
        if (four != 0 && k + four <= end) {
          const size_t k3 = k + two, k4 = k3 + lens_[k3];
          wanted_[n] = static_cast<uint16_t>(k2);
          n += (kinds_[k2] & kinds) != 0;
          wanted_[n] = static_cast<uint16_t>(k3);
          n += (kinds_[k3] & kinds) != 0;
          wanted_[n] = static_cast<uint16_t>(k4);
          n += (kinds_[k4] & kinds) != 0;
          k += four;
        } else if (two != 0 && k2 < end) {
          wanted_[n] = static_cast<uint16_t>(k2);
          n += (kinds_[k2] & kinds) != 0;
          k += two;
        } else {
          k = k2;
        }
      }
      for (size_t i = 0; i < n; ++i) {
        const size_t at = wanted_[i];
        f(static_cast<const X86Step&>(stepAt(base, at, lens_[at])));
      }
      k_ = k;
      X86Step s;
      const Next next = nextSlow(&s);
      if (next == kDone) return base_ + k_;
      if (next == kDecoded) f(static_cast<const X86Step&>(s));
    }
  }
  // The whole record of the instruction a step of this walk gave at offset
  // at (its addr is bufAddr + at).
  x86Inst Inst(size_t at) const;

  static constexpr size_t kBlock = 512;

 private:
  // The step at offset k of the block at base, whose length is len.
  X86Step stepAt(size_t base, size_t k, unsigned len) const {
    const unsigned flags = flags_[k];
    X86Step s;
    s.at = base + k;
    s.len = static_cast<int>(len);
    s.op = ops_[k];
    s.modrm = modrms_[k];
    s.rex = static_cast<uint8_t>(((flags >> 3) & 0xF) | ((flags & 0x80) >> 1));
    s.opMap = static_cast<uint8_t>(flags & 1);
    s.hasModRM = (flags >> 1) & 1;
    s.ripRel = (flags >> 2) & 1;
    s.src = p_ + s.at;
    s.dispAt = dispAt_[k];
    s.immAt = immAt_[k];
    return s;
  }
  // Where ForEach's loop stops: the end, a step decoded into *s, or the
  // lengths of a new block.
  enum Next { kDone, kDecoded, kNewBlock };
  Next nextSlow(X86Step* s);
  bool afterPrefixes(X86Step* s);
  // Decodes the instruction at pos into *s; its length, or 0 when it fails.
  size_t decodeStep(size_t pos, X86Step* s);
  bool decodeAt(size_t pos, x86Inst* out) const;

  const uint8_t* p_;
  size_t n_;
  uint64_t addr_;
  size_t to_;
  bool i386_;
  bool blocks_;
  // The walk stands at base_ + k_; lengths and the rest of the offsets
  // [base_, base_ + end_) are known (length 0: decode that one plainly;
  // length 1 and kinds 0: no instruction there).
  size_t base_, k_ = 0, end_ = 0;
  alignas(64) std::array<uint8_t, kBlock> lens_;
  alignas(64) std::array<uint8_t, kBlock> pairs_;  // two steps' lengths; 0 where the second is not known
  alignas(64) std::array<uint8_t, kBlock> quads_;  // four steps' lengths; 0 where one is not known
  alignas(64) std::array<uint8_t, kBlock> ops_;
  alignas(64) std::array<uint8_t, kBlock> modrms_;
  // Bit 0 the 0F map, bit 1 ModRM, bit 2 ripRel, bits 3-6 REX's low four
  // bits and bit 7 a REX byte.
  alignas(64) std::array<uint8_t, kBlock> flags_;
  // Where the displacement and the immediate stand (bits 0-3) and their
  // sizes (bits 4-7).
  alignas(64) std::array<uint8_t, kBlock> dispAt_;
  alignas(64) std::array<uint8_t, kBlock> immAt_;
  // X86Kind bits, and 80 on every offset (for kX86All).
  alignas(64) std::array<uint8_t, kBlock> kinds_;
  // The offsets in the block of the steps ForEach hands out.
  std::array<uint16_t, kBlock> wanted_;
  // A decoded step's displacement (bytes 0-3) and immediate (8-15).
  alignas(8) std::array<uint8_t, 16> values_;
};

namespace testing {
// The step-by-step decoder alone, without the fast path for whole windows;
// tests and the fuzzer hold decodeX86 to its answers.
bool DecodeX86Plain(std::string_view window, uint64_t addr, x86Inst* out);
// The walk's lengths of the X86Walk::kBlock offsets from p on (kBlock + 16
// bytes readable): at each, 0, the length decodeX86 gives on the 16-byte
// window there, or kX86BlockNoInst where it gives none. False, with nothing
// written, when the processor lacks AVX-512 VBMI.
constexpr uint8_t kX86BlockNoInst = 0xFF;
bool X86BlockLengths(const uint8_t* p, bool i386, uint8_t* lens);
// Whether X86Walk uses block lengths where it can (default: when the
// processor has them); tests turn it off to check the other road.
void UseX86Blocks(bool on);
}  // namespace testing

}  // namespace ravo::detect
