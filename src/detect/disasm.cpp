#include "detect/disasm.h"

#include <array>
#include <atomic>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ravo::detect {

namespace {

// Per-opcode flags.
enum : uint16_t {
  fModRM = 0x001,  // a ModRM byte follows the opcode
  fImm1 = 0x002,   // 1-byte immediate
  fImm2 = 0x004,   // 2-byte immediate
  fImmZ = 0x008,   // 2 bytes with 66, else 4
  fImmV = 0x010,   // 8 bytes with REX.W, else 2 with 66, else 4
  fMoffs = 0x020,  // address-sized offset: 4 bytes with 67, else 8
  fImm3 = 0x040,   // ENTER: a 2-byte and a 1-byte value
  fGrp3 = 0x080,   // F6/F7: an immediate only for reg 0 and 1
  fBad = 0x100,    // invalid in 64-bit mode
};

constexpr int kMaxPrefixes = 14;
constexpr size_t kMaxLen = 15;

// The one-byte map. Prefix, REX and VEX bytes reach their entries only right
// after a REX byte, where they count as opcodes; 0F's entry is never used.
constexpr std::array<uint16_t, 256> kOneByte = {
    // 0     1      2      3      4      5      6      7      8      9      A      B      C      D      E      F
    0x001, 0x001, 0x001, 0x001, 0x002, 0x008, 0x100, 0x100, 0x001, 0x001, 0x001, 0x001, 0x002, 0x008, 0x100, 0x000,  // 0
    0x001, 0x001, 0x001, 0x001, 0x002, 0x008, 0x100, 0x100, 0x001, 0x001, 0x001, 0x001, 0x002, 0x008, 0x100, 0x100,  // 1
    0x001, 0x001, 0x001, 0x001, 0x002, 0x008, 0x100, 0x100, 0x001, 0x001, 0x001, 0x001, 0x002, 0x008, 0x100, 0x100,  // 2
    0x001, 0x001, 0x001, 0x001, 0x002, 0x008, 0x100, 0x100, 0x001, 0x001, 0x001, 0x001, 0x002, 0x008, 0x100, 0x100,  // 3
    0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x000,  // 4
    0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x000,  // 5
    0x100, 0x100, 0x100, 0x001, 0x000, 0x000, 0x000, 0x000, 0x008, 0x009, 0x002, 0x003, 0x000, 0x000, 0x000, 0x000,  // 6
    0x002, 0x002, 0x002, 0x002, 0x002, 0x002, 0x002, 0x002, 0x002, 0x002, 0x002, 0x002, 0x002, 0x002, 0x002, 0x002,  // 7
    0x003, 0x009, 0x100, 0x003, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001,  // 8
    0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x100, 0x000, 0x000, 0x000, 0x000, 0x000,  // 9
    0x020, 0x020, 0x020, 0x020, 0x000, 0x000, 0x000, 0x000, 0x002, 0x008, 0x000, 0x000, 0x000, 0x000, 0x000, 0x000,  // A
    0x002, 0x002, 0x002, 0x002, 0x002, 0x002, 0x002, 0x002, 0x010, 0x010, 0x010, 0x010, 0x010, 0x010, 0x010, 0x010,  // B
    0x003, 0x003, 0x004, 0x000, 0x000, 0x000, 0x003, 0x009, 0x040, 0x000, 0x004, 0x000, 0x000, 0x002, 0x100, 0x000,  // C
    0x001, 0x001, 0x001, 0x001, 0x100, 0x100, 0x100, 0x000, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001,  // D
    0x002, 0x002, 0x002, 0x002, 0x002, 0x002, 0x002, 0x002, 0x008, 0x008, 0x100, 0x002, 0x000, 0x000, 0x000, 0x000,  // E
    0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x081, 0x081, 0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x001, 0x001,  // F
};

// The 0F map. INVD (08), WBINVD (09) and EMMS (77) take no ModRM: with one,
// the byte after them would be swallowed. The entries of 38 and 3A are never
// used: those bytes open the three-byte maps (flags 001 and 003 throughout).
constexpr std::array<uint16_t, 256> k0F = {
    // 0     1      2      3      4      5      6      7      8      9      A      B      C      D      E      F
    0x001, 0x001, 0x001, 0x001, 0x001, 0x000, 0x000, 0x000, 0x000, 0x000, 0x001, 0x000, 0x001, 0x001, 0x000, 0x003,  // 0
    0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001,  // 1
    0x001, 0x001, 0x001, 0x001, 0x100, 0x100, 0x100, 0x100, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001,  // 2
    0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x100, 0x100, 0x000, 0x100, 0x000, 0x100, 0x100, 0x100, 0x100, 0x100,  // 3
    0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001,  // 4
    0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001,  // 5
    0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001,  // 6
    0x003, 0x003, 0x003, 0x003, 0x001, 0x001, 0x001, 0x000, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001,  // 7
    0x008, 0x008, 0x008, 0x008, 0x008, 0x008, 0x008, 0x008, 0x008, 0x008, 0x008, 0x008, 0x008, 0x008, 0x008, 0x008,  // 8
    0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001,  // 9
    0x000, 0x000, 0x000, 0x001, 0x003, 0x001, 0x100, 0x100, 0x000, 0x000, 0x000, 0x001, 0x003, 0x001, 0x001, 0x001,  // A
    0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x003, 0x001, 0x001, 0x001, 0x001, 0x001,  // B
    0x001, 0x001, 0x003, 0x001, 0x003, 0x003, 0x003, 0x001, 0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x000,  // C
    0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001,  // D
    0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001,  // E
    0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x100,  // F
};

constexpr bool isLegacyPrefix(uint8_t b) {
  switch (b) {
    case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65: case 0x66: case 0x67:
    case 0xF0: case 0xF2: case 0xF3:
      return true;
    default:
      return false;
  }
}

constexpr std::array<bool, 256> kLegacyPrefix = [] {
  std::array<bool, 256> t{};
  for (int b = 0; b < 256; ++b) t[b] = isLegacyPrefix(static_cast<uint8_t>(b));
  return t;
}();

// Little-endian loads, whatever the host's byte order.
int32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return static_cast<int32_t>(v);
}

uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// Reads the ModRM byte, the SIB byte and the displacement at *pos.
bool readModRM(x86Inst* in, const uint8_t* p, size_t n, size_t* pos, uint16_t flags, bool adsz) {
  if (!(flags & fModRM)) return true;
  size_t i = *pos;
  if (i >= n) return false;
  const uint8_t m = p[i++];
  in->modrm = m;
  in->hasModRM = true;
  if (m >= 0xC0) {
    *pos = i;
    return true;
  }
  const unsigned mod = m >> 6;
  const unsigned rm = m & 7;
  size_t disp = 0;
  if (rm == 4) {
    if (i >= n) return false;
    const uint8_t sib = p[i++];
    if (mod == 0 && (sib & 7) == 5) disp = 4;
  } else if (mod == 0 && rm == 5) {
    disp = 4;
    in->ripRel = !adsz;
  }
  if (mod == 1) disp = 1;
  if (mod == 2) disp = 4;
  if (n - i < disp) return false;
  if (disp == 1) in->disp = static_cast<int8_t>(p[i]);
  if (disp == 4) in->disp = load32(p + i);
  *pos = i + disp;
  return true;
}

// Reads the immediate at *pos.
bool readImm(x86Inst* in, const uint8_t* p, size_t n, size_t* pos, uint16_t flags, bool opsz, bool adsz) {
  size_t size = 0;
  if (flags & fGrp3) {
    if (in->hasModRM && ((in->modrm >> 3) & 7) <= 1) size = in->op == 0xF6 ? 1 : opsz ? 2 : 4;
  } else if (flags & fImm1) {
    size = 1;
  } else if (flags & fImm2) {
    size = 2;
  } else if (flags & fImm3) {
    size = 3;
  } else if (flags & fImmZ) {
    size = opsz ? 2 : 4;
  } else if (flags & fImmV) {
    size = (in->rex & 8) ? 8 : opsz ? 2 : 4;
  } else if (flags & fMoffs) {
    size = adsz ? 4 : 8;
  }
  if (size == 0) return true;
  const size_t i = *pos;
  if (n - i < size) return false;
  in->hasImm = true;
  switch (size) {
    case 1:
      in->imm = static_cast<int8_t>(p[i]);
      break;
    case 2:
      in->imm = static_cast<int16_t>(static_cast<uint16_t>(p[i] | p[i + 1] << 8));
      break;
    case 4:
      in->imm = load32(p + i);
      break;
    case 8:
      in->imm = static_cast<int64_t>(load64(p + i));
      break;
    default:  // ENTER's two values are not kept
      break;
  }
  *pos = i + size;
  return true;
}

bool finish(x86Inst* in, size_t len) {
  if (len == 0 || len > kMaxLen) return false;
  in->len = static_cast<int>(len);
  return true;
}

// The flags of a VEX map 1 opcode.
constexpr uint16_t vexMap1(uint8_t op) {
  switch (op) {
    case 0x70: case 0x71: case 0x72: case 0x73: case 0xC2: case 0xC4: case 0xC5: case 0xC6:
      return fModRM | fImm1;
    case 0x77:  // VZEROUPPER, VZEROALL: no ModRM
      return 0;
    default:
      return fModRM;
  }
}

// A VEX instruction whose C4 or C5 byte stands at pos.
bool decodeVEX(const uint8_t* p, size_t n, size_t pos, x86Inst* in, bool opsz, bool adsz) {
  unsigned map = 1;
  if (p[pos] == 0xC5) {
    if (n - pos < 2) return false;
    pos += 2;
  } else {
    if (n - pos < 3) return false;
    map = p[pos + 1] & 0x1F;
    if (p[pos + 2] & 0x80) in->rex = 0x08;
    pos += 3;
  }
  if (pos >= n) return false;
  const uint8_t op = p[pos++];
  uint16_t flags;
  switch (map) {
    case 1:
      flags = vexMap1(op);
      break;
    case 2:
      flags = fModRM;
      break;
    case 3:
      flags = fModRM | fImm1;
      break;
    default:
      return false;
  }
  in->op = op;
  in->opMap = static_cast<uint8_t>(map);
  if (!readModRM(in, p, n, &pos, flags, adsz) || !readImm(in, p, n, &pos, flags, opsz, adsz)) return false;
  return finish(in, pos);
}

// The decoder as the flag tables read, for any window.
bool decodePlain(const uint8_t* p, size_t n, uint64_t addr, x86Inst* out) {
  *out = x86Inst{};
  out->addr = addr;
  size_t i = 0;
  bool opsz = false;
  bool adsz = false;
  for (;;) {
    if (i >= n) return false;
    const uint8_t b = p[i];
    if (!kLegacyPrefix[b]) break;
    if (i == kMaxPrefixes) return false;
    opsz |= b == 0x66;
    adsz |= b == 0x67;
    ++i;
  }
  uint8_t b = p[i];
  if (b == 0xC4 || b == 0xC5) return decodeVEX(p, n, i, out, opsz, adsz);
  if ((b & 0xF0) == 0x40) {
    out->rex = b;
    if (++i >= n) return false;
    b = p[i];
  }
  uint16_t flags;
  if (b != 0x0F) {
    out->op = b;
    flags = kOneByte[b];
    i += 1;
  } else {
    if (n - i < 2) return false;
    const uint8_t b2 = p[i + 1];
    if (b2 == 0x38 || b2 == 0x3A) {
      if (n - i < 3) return false;
      out->op = p[i + 2];
      out->opMap = b2 == 0x38 ? 2 : 3;
      flags = b2 == 0x38 ? fModRM : fModRM | fImm1;
      i += 3;
    } else {
      out->op = b2;
      out->opMap = 1;
      flags = k0F[b2];
      i += 2;
    }
  }
  if (flags & fBad) return false;
  if (!readModRM(out, p, n, &i, flags, adsz) || !readImm(out, p, n, &i, flags, opsz, adsz)) return false;
  return finish(out, i);
}

// ---- The fast path ----
//
// Most instructions have no legacy prefix: at most a REX byte, an opcode of
// the one-byte or 0F map, a ModRM byte and what it implies, and an immediate
// whose size the opcode (and REX.W, and for F6/F7 the ModRM reg field) fixes.
// With a whole 16-byte window every byte such an instruction can hold is
// there, so its length comes from a few table lookups on one 8-byte load,
// without the plain path's chain of branches. Whatever else (legacy prefixes,
// VEX, the three-byte maps, ENTER, invalid opcodes) goes the plain way; both
// give the same record.

// Per (REX.W, map, opcode): bit 0 ModRM, bits 4-7 the immediate's size with
// ModRM reg 0 or 1 (or no ModRM), bits 8-11 with reg 2-7; kSlow for the plain path.
constexpr uint16_t kSlow = 0x8000;

constexpr uint16_t fastEntry(uint16_t flags, unsigned op, bool w) {
  if (flags & (fBad | fImm3)) return kSlow;
  unsigned lo = 0, hi = 0;
  if (flags & fGrp3) {
    lo = op == 0xF6 ? 1 : 4;
  } else if (flags & fImm1) {
    lo = hi = 1;
  } else if (flags & fImm2) {
    lo = hi = 2;
  } else if (flags & fImmZ) {
    lo = hi = 4;
  } else if (flags & fImmV) {
    lo = hi = w ? 8 : 4;
  } else if (flags & fMoffs) {
    lo = hi = 8;
  }
  return static_cast<uint16_t>((flags & fModRM) | lo << 4 | hi << 8);
}

constexpr std::array<uint16_t, 1024> kFast = [] {
  std::array<uint16_t, 1024> t{};
  for (unsigned i = 0; i < 1024; ++i) {
    const unsigned op = i & 0xFF;
    const bool map1 = i & 0x100;
    const bool w = i & 0x200;
    if (map1 && (op == 0x38 || op == 0x3A)) {
      t[i] = kSlow;
      continue;
    }
    t[i] = fastEntry(map1 ? k0F[op] : kOneByte[op], op, w);
  }
  return t;
}();

// First bytes that need the plain path: legacy prefixes and VEX.
constexpr std::array<bool, 256> kPlainStart = [] {
  std::array<bool, 256> t = kLegacyPrefix;
  t[0xC4] = t[0xC5] = true;
  return t;
}();

// Per ModRM byte: the ModRM and SIB bytes it takes, and its displacement's
// size (a SIB with base 101 under mod 00 adds 4 more).
constexpr std::array<uint8_t, 256> kModRMHead = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned m = 0; m < 256; ++m) t[m] = (m < 0xC0 && (m & 7) == 4) ? 2 : 1;
  return t;
}();
constexpr std::array<uint8_t, 256> kModRMDisp = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned m = 0; m < 256; ++m) {
    const unsigned mod = m >> 6;
    t[m] = mod == 1 ? 1 : mod == 2 ? 4 : (mod == 0 && (m & 7) == 5) ? 4 : 0;
  }
  return t;
}();

// The record of a fast-path instruction at p (16 bytes readable), whose
// kFast entry d is not kSlow.
inline void fastFields(const uint8_t* p, uint64_t addr, uint64_t w, unsigned rex, unsigned map, uint64_t v,
                       unsigned op, uint16_t d, x86Inst* out) {
  // Computed as if a ModRM byte were there, then masked: no branch to mispredict.
  const unsigned b0 = w & 0xFF;
  const unsigned hasM = d & 1;
  const unsigned m = (v >> 8) & 0xFF;
  const unsigned sibBase5 = ((m & 0xC7) == 0x04) & (((v >> 16) & 7) == 5);
  const unsigned head = kModRMHead[m] * hasM;
  const unsigned dsz = (kModRMDisp[m] + 4 * sibBase5) * hasM;
  const unsigned regAbove1 = ((m & 0x30) != 0) & hasM;
  const unsigned isz = (d >> (4 + 4 * regAbove1)) & 0xF;
  const unsigned start = 1 + rex + map;  // where ModRM stands
  const unsigned len = start + head + dsz + isz;

  out->addr = addr;
  out->len = static_cast<int>(len);
  out->op = static_cast<uint8_t>(op);
  out->opMap = static_cast<uint8_t>(map);
  out->modrm = static_cast<uint8_t>(m * hasM);
  out->rex = static_cast<uint8_t>(b0 * rex);
  out->hasModRM = hasM;
  out->ripRel = hasM & ((m & 0xC7) == 0x05);
  // Sign-extend the low n bytes of x; 0 for n == 0.
  auto low = [](uint64_t x, unsigned n) {
    const unsigned shift = (64 - 8 * n) & 63;
    return static_cast<int64_t>(x << shift) >> shift & -static_cast<int64_t>(n != 0);
  };
  out->disp = static_cast<int32_t>(low(load64(p + start + head), dsz));  // ModRM ends by byte 5
  // The immediate: at most 8 bytes from byte 8 on stay in the 16-byte window.
  const unsigned immAt = len - isz;
  const unsigned base = immAt > 8 ? 8 : immAt;
  out->imm = low(load64(p + base) >> (8 * (immAt - base)), isz);
  out->hasImm = isz != 0;
}

// The fast path over a window of at least 16 bytes; false sends the
// instruction the plain way.
inline bool decodeFast(const uint8_t* p, uint64_t addr, x86Inst* out) {
  const uint64_t w = load64(p);
  const unsigned b0 = w & 0xFF;
  if (kPlainStart[b0]) return false;
  const unsigned rex = (b0 & 0xF0) == 0x40;
  const uint64_t v1 = w >> (8 * rex);
  const unsigned map = (v1 & 0xFF) == 0x0F;
  const uint64_t v = v1 >> (8 * map);
  const unsigned op = v & 0xFF;
  const unsigned rexW = rex & (b0 >> 3);
  const uint16_t d = kFast[op | map << 8 | rexW << 9];
  if (d & kSlow) return false;
  fastFields(p, addr, w, rex, map, v, op, d, out);
  return true;
}

// ---- Lengths of many offsets at once ----
//
// For each of a block of consecutive offsets, the length of the instruction
// that starts there when it takes a common form: at most one legacy prefix
// other than 67, then a REX byte and an opcode of the one-byte or 0F map, or
// a two-byte VEX (C5) whose opcode has the 0F map's form. Where an invalid
// opcode leaves the plain decoder without an instruction, a mark says so.
// Else 0 (67, two prefixes, C4, the three-byte maps, ENTER; in i386 code
// also A0-A3, whose length the walk shortens). Beside it the opcode, map,
// ModRM and where the displacement and immediate stand. No offset waits for
// another, so the work is a few dozen vector operations per 64 bytes, and a
// walk then follows the lengths with one load per step.

constexpr size_t kBlock = X86Walk::kBlock;
constexpr size_t kBlockReads = kBlock + 16;  // whole windows for every offset

// Per opcode: bits 0-3 the immediate's size (with ModRM reg 0 or 1 under
// kOpGrp3), kOpModRM, kOpImmW (8 bytes, not 4, with REX.W), kOpGrp3 (no
// immediate with reg 2-7), kOpSlow, kOpBad (no instruction; it holds
// kOpSlow's bit).
enum : uint8_t { kOpModRM = 0x10, kOpImmW = 0x20, kOpGrp3 = 0x40, kOpSlow = 0x80, kOpBad = 0xC0 };
// In the 0F map's entries (where kOpImmW is free): VEX map 1 gives that
// opcode another form.
constexpr uint8_t kOfVexOther = kOpImmW;
constexpr uint8_t kFirstPrefix = 0x01, kFirst66 = 0x02;

constexpr uint8_t blockEntry(uint16_t flags, unsigned op) {
  if (flags & fBad) return kOpBad;
  if (flags & fImm3) return kOpSlow;
  uint8_t e = (flags & fModRM) ? kOpModRM : 0;
  if (flags & fGrp3) return e | kOpGrp3 | (op == 0xF6 ? 1 : 4);
  if (flags & fImm1) return e | 1;
  if (flags & fImm2) return e | 2;
  if (flags & fImmZ) return e | 4;
  if (flags & fImmV) return e | kOpImmW | 4;
  if (flags & fMoffs) return e | 8;
  return e;
}

struct BlockTables {
  // The first byte: kFirstPrefix for a legacy prefix that leaves the length
  // alone (all but 67), kFirst66 also for 66; kOpSlow for 67 and C4.
  alignas(64) std::array<uint8_t, 256> first;
  alignas(64) std::array<uint8_t, 256> one;
  alignas(64) std::array<uint8_t, 256> one386;
  alignas(64) std::array<uint8_t, 256> of;
  alignas(64) std::array<uint8_t, 256> kind;   // X86Kind of a map-0 opcode, and 80
};

constexpr BlockTables kBlockTables = [] {
  BlockTables t{};
  for (unsigned b = 0; b < 256; ++b) {
    t.first[b] = b == 0x67 || b == 0xC4 ? uint8_t{kOpSlow}
                 : b == 0x66              ? uint8_t{kFirstPrefix | kFirst66}
                 : kLegacyPrefix[b]       ? uint8_t{kFirstPrefix}
                                          : uint8_t{0};
    t.one[b] = t.one386[b] = blockEntry(kOneByte[b], b);
    t.of[b] = (b == 0x38 || b == 0x3A) ? uint8_t{kOpSlow} : blockEntry(k0F[b], b);
    if (blockEntry(vexMap1(static_cast<uint8_t>(b)), b) != t.of[b]) t.of[b] |= kOfVexOther;
    t.kind[b] = b == 0xE8 || b == 0xE9                              ? uint8_t{kX86CallRel | 0x80}
                : b == 0xFF                                         ? uint8_t{kX86Grp5 | 0x80}
                : b == 0x89 || b == 0x8B                            ? uint8_t{kX86MovReg | 0x80}
                : b == 0x8D                                         ? uint8_t{kX86Lea | 0x80}
                : (b >= 0x50 && b <= 0x57) || b == 0x68 || b == 0x6A ? uint8_t{kX86Push | 0x80}
                                                                    : uint8_t{0x80};
  }
  for (unsigned b = 0xA0; b <= 0xA3; ++b) t.one386[b] = kOpSlow;
  return t;
}();

// Per ModRM form, at (mod << 3 | r/m), twice (bit 5 is left to chance): the
// ModRM, SIB and displacement bytes (bits 0-2), a SIB (kFormSib), a SIB
// whose base 101 may add a disp32 (kFormSib5), RIP-relative (kFormRip),
// between registers (kFormReg).
enum : uint8_t { kFormSib = 0x08, kFormSib5 = 0x10, kFormRip = 0x20, kFormReg = 0x40 };
alignas(64) constexpr std::array<uint8_t, 64> kModRMForm = [] {
  std::array<uint8_t, 64> t{};
  for (unsigned i = 0; i < 64; ++i) {
    const unsigned mod = (i >> 3) & 3, rm = i & 7, m = mod << 6 | rm;
    t[i] = static_cast<uint8_t>(kModRMHead[m] + kModRMDisp[m]);
    if (mod != 3 && rm == 4) t[i] |= kFormSib;
    if (mod == 0 && rm == 4) t[i] |= kFormSib5;
    if (mod == 0 && rm == 5) t[i] |= kFormRip;
    if (mod == 3) t[i] |= kFormReg;
  }
  return t;
}();

#if defined(__x86_64__)
#define RAVO_VBMI __attribute__((target("avx512f,avx512bw,avx512vbmi")))

struct Lut {
  __m512i q[4];
};

RAVO_VBMI inline void loadLut(const std::array<uint8_t, 256>& t, Lut* l) {
  for (int i = 0; i < 4; ++i) l->q[i] = _mm512_load_si512(t.data() + 64 * i);
}

RAVO_VBMI inline __m512i set(int c) { return _mm512_set1_epi8(static_cast<char>(c)); }

// t[idx] in each byte: two 128-entry lookups, picked by the index's top bit.
RAVO_VBMI inline __m512i lookup(const Lut& t, __m512i idx) {
  const __m512i lo = _mm512_permutex2var_epi8(t.q[0], idx, t.q[1]);
  const __m512i hi = _mm512_permutex2var_epi8(t.q[2], idx, t.q[3]);
  return _mm512_mask_blend_epi8(_mm512_movepi8_mask(idx), lo, hi);
}

struct BlockOut {
  uint8_t* lens;    // 0 not known, 1 also where there is no instruction (kinds 0)
  uint8_t* pairs;
  uint8_t* quads;
  uint8_t* ops;
  uint8_t* modrms;
  uint8_t* flags;   // bit 0 the 0F map, bit 1 ModRM, bit 2 ripRel, bits 3-7 REX
  uint8_t* dispAt;  // the displacement's place and (bits 4-7) size
  uint8_t* immAt;   // the immediate's
  uint8_t* kinds;   // X86Kind bits and 80
};

// kBlock offsets from p on; p[0, kBlockReads) is readable.
RAVO_VBMI void blockLengthsVBMI(const uint8_t* p, bool i386, const BlockOut& o) {
  Lut one, of, firstT, kindT;
  loadLut(i386 ? kBlockTables.one386 : kBlockTables.one, &one);
  loadLut(kBlockTables.of, &of);
  loadLut(kBlockTables.first, &firstT);
  const __m512i modrmForm = _mm512_load_si512(kModRMForm.data());
  loadLut(kBlockTables.kind, &kindT);
  const __m512i lane1 = _mm512_set_epi8(64, 63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45,
                                        44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25,
                                        24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3,
                                        2, 1);
  __m512i lens[kBlock / 64 + 1];
  lens[kBlock / 64] = _mm512_setzero_si512();  // past the block: no second step
  // The first table's entry of each byte, for the next 64 bytes too (of
  // those past the block, 16 are readable).
  __m512i first = lookup(firstT, _mm512_loadu_si512(p));
  for (size_t at = 0; at < kBlock; at += 64) {
    const uint8_t* q = p + at;
    static_assert(kBlockReads - kBlock == 16);
    const __m512i firstNext =
        lookup(firstT, _mm512_maskz_loadu_epi8(at + 64 < kBlock ? ~__mmask64{0} : __mmask64{0xFFFF}, q + 64));
    const __m512i a0 = _mm512_loadu_si512(q);
    const __m512i a1 = _mm512_loadu_si512(q + 1);
    const __m512i a2 = _mm512_loadu_si512(q + 2);
    const __m512i a3 = _mm512_loadu_si512(q + 3);
    const __m512i a4 = _mm512_loadu_si512(q + 4);
    const __m512i a5 = _mm512_loadu_si512(q + 5);
    // One legacy prefix other than 67 moves everything one on (a second
    // prefix, 67 or C4 after it goes the plain way), a REX byte or C5 one
    // more, 0F (or C5's payload byte) one more.
    const __mmask64 pfx = _mm512_test_epi8_mask(first, set(kFirstPrefix));
    const __mmask64 opsz = _mm512_test_epi8_mask(first, set(kFirst66));
    const __m512i b0 = _mm512_mask_blend_epi8(pfx, a0, a1);
    const __m512i b1 = _mm512_mask_blend_epi8(pfx, a1, a2);
    const __m512i b2 = _mm512_mask_blend_epi8(pfx, a2, a3);
    const __m512i b3 = _mm512_mask_blend_epi8(pfx, a3, a4);
    const __m512i b4 = _mm512_mask_blend_epi8(pfx, a4, a5);
    // The entry of b0: of the byte after a prefix, or first itself.
    const __m512i firstB0 = _mm512_mask_permutex2var_epi8(first, pfx, lane1, firstNext);
    const __mmask64 plain = _kor_mask64(_mm512_test_epi8_mask(firstB0, set(kOpSlow)),
                                        _mm512_mask_test_epi8_mask(pfx, firstB0, set(kFirstPrefix)));
    const __mmask64 rex = _mm512_cmpeq_epi8_mask(_mm512_and_si512(b0, set(0xF0)), set(0x40));
    const __mmask64 vex = _mm512_cmpeq_epi8_mask(b0, set(0xC5));
    const __mmask64 one1 = _kor_mask64(rex, vex);
    const __m512i o1 = _mm512_mask_blend_epi8(one1, b0, b1);
    const __m512i o2 = _mm512_mask_blend_epi8(one1, b1, b2);
    const __m512i o3 = _mm512_mask_blend_epi8(one1, b2, b3);
    const __m512i o4 = _mm512_mask_blend_epi8(one1, b3, b4);
    const __mmask64 map1 = _kor_mask64(_mm512_cmpeq_epi8_mask(o1, set(0x0F)), vex);
    const __m512i op = _mm512_mask_blend_epi8(map1, o1, o2);
    const __m512i modrm = _mm512_mask_blend_epi8(map1, o2, o3);
    const __m512i sib = _mm512_mask_blend_epi8(map1, o3, o4);

    const __m512i of0F = lookup(of, op);
    const __mmask64 vexOther = _mm512_mask_test_epi8_mask(vex, of0F, set(kOfVexOther));
    const __m512i d =
        _mm512_mask_blend_epi8(map1, lookup(one, op), _mm512_and_si512(of0F, set(0xFF & ~kOfVexOther)));
    const __mmask64 hasM = _mm512_test_epi8_mask(d, set(kOpModRM));
    const __mmask64 rexW = _mm512_mask_test_epi8_mask(rex, b0, set(0x08));

    // Every 4-byte immediate is 2 bytes with 66, but REX.W's 8 wins.
    __m512i imm = _mm512_and_si512(d, set(0x0F));
    imm = _mm512_mask_mov_epi8(imm, opsz & _mm512_cmpeq_epi8_mask(imm, set(4)), set(2));
    imm = _mm512_mask_mov_epi8(imm, rexW & _mm512_test_epi8_mask(d, set(kOpImmW)), set(8));
    const __mmask64 noImm =
        _mm512_test_epi8_mask(d, set(kOpGrp3)) & hasM & _mm512_test_epi8_mask(modrm, set(0x30));
    imm = _mm512_maskz_mov_epi8(~noImm, imm);

    // The ModRM's form by mod and r/m: mod moved next to r/m (the 16-bit
    // shift's bits from the next byte are masked off).
    const __m512i form = _mm512_maskz_permutexvar_epi8(  // the unmasked form trips -Wuninitialized
        ~__mmask64{0}, _mm512_ternarylogic_epi32(set(0x18), _mm512_srli_epi16(modrm, 3), modrm, 0xCA), modrmForm);
    const __mmask64 sibBase5 =
        _mm512_mask_cmpeq_epi8_mask(_mm512_test_epi8_mask(form, set(kFormSib5)), _mm512_and_si512(sib, set(0x07)),
                                    set(0x05));
    const __m512i m = _mm512_mask_add_epi8(_mm512_and_si512(form, set(0x07)), sibBase5,
                                           _mm512_and_si512(form, set(0x07)), set(4));

    // After the opcode: ModRM and SIB, the displacement, the immediate.
    __m512i opEnd = _mm512_set1_epi8(1);
    opEnd = _mm512_mask_add_epi8(opEnd, pfx, opEnd, set(1));
    opEnd = _mm512_mask_add_epi8(opEnd, one1, opEnd, set(1));
    opEnd = _mm512_mask_add_epi8(opEnd, map1, opEnd, set(1));
    const __mmask64 hasSib = _mm512_test_epi8_mask(form, set(kFormSib));
    __m512i dispAt = _mm512_add_epi8(opEnd, set(1));
    dispAt = _mm512_mask_add_epi8(dispAt, hasSib, dispAt, set(1));
    const __m512i dispSize = _mm512_maskz_sub_epi8(hasM, _mm512_sub_epi8(m, _mm512_maskz_mov_epi8(hasSib, set(1))), set(1));
    const __m512i len = _mm512_add_epi8(_mm512_mask_add_epi8(opEnd, hasM, opEnd, m), imm);
    _mm512_storeu_si512(o.dispAt + at, _mm512_or_si512(dispAt, _mm512_slli_epi16(dispSize, 4)));
    _mm512_storeu_si512(o.immAt + at, _mm512_or_si512(_mm512_sub_epi8(len, imm), _mm512_slli_epi16(imm, 4)));
    // Not known (0): the plain way above, a slow opcode, a VEX opcode whose
    // form the 0F map's does not give. No instruction (1, and kinds 0): an
    // invalid opcode.
    const __mmask64 unknown = _kor_mask64(plain, vexOther);
    const __mmask64 none =
        _kandn_mask64(unknown, _mm512_cmpeq_epi8_mask(_mm512_and_si512(d, set(kOpBad)), set(kOpBad)));
    lens[at / 64] = _mm512_mask_mov_epi8(
        _mm512_maskz_mov_epi8(_knot_mask64(_kor_mask64(unknown, _mm512_test_epi8_mask(d, set(kOpSlow)))), len), none,
        set(1));
    _mm512_storeu_si512(o.lens + at, lens[at / 64]);
    _mm512_storeu_si512(o.ops + at, op);
    _mm512_storeu_si512(o.modrms + at, _mm512_maskz_mov_epi8(hasM, modrm));
    const __mmask64 rip = _mm512_mask_test_epi8_mask(hasM, form, set(kFormRip));
    __m512i f = _mm512_maskz_mov_epi8(map1, set(1));
    f = _mm512_mask_add_epi8(f, hasM, f, set(2));
    f = _mm512_mask_add_epi8(f, rip, f, set(4));
    // REX's low nibble fits bits 3-6 of each byte: the 16-bit shift moves
    // nothing across bytes.
    const __m512i rexBits = _mm512_or_si512(_mm512_slli_epi16(_mm512_and_si512(b0, set(0x0F)), 3), set(0x80));
    f = _mm512_or_si512(f, _mm512_maskz_mov_epi8(rex, rexBits));
    _mm512_storeu_si512(o.flags + at, f);
    // Map 0's kinds by opcode (89 and 8B only between registers), RIP-relative
    // in any map; none where there is no instruction.
    __m512i kind = _mm512_mask_blend_epi8(map1, lookup(kindT, op), set(0x80));
    kind = _mm512_mask_mov_epi8(kind, _mm512_testn_epi8_mask(form, set(kFormReg)),
                                _mm512_and_si512(kind, set(0xFF & ~kX86MovReg)));
    kind = _mm512_or_si512(kind, _mm512_maskz_mov_epi8(rip, set(kX86RipRel)));
    _mm512_storeu_si512(o.kinds + at, _mm512_maskz_mov_epi8(_knot_mask64(none), kind));
    first = firstNext;
  }
  // The length of two steps: the second's length is at lane + len, in this
  // vector or the next.
  const __m512i lane = _mm512_set_epi8(63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45, 44,
                                       43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24,
                                       23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2,
                                       1, 0);
  constexpr size_t kChunks = kBlock / 64;
  __m512i pairs[kChunks + 1];
  pairs[kChunks] = _mm512_setzero_si512();
  for (size_t c = 0; c < kChunks; ++c) {
    const __m512i second = _mm512_permutex2var_epi8(lens[c], _mm512_add_epi8(lane, lens[c]), lens[c + 1]);
    const __mmask64 both = _mm512_test_epi8_mask(lens[c], lens[c]) & _mm512_test_epi8_mask(second, second);
    pairs[c] = _mm512_maskz_add_epi8(both, lens[c], second);
    _mm512_storeu_si512(o.pairs + 64 * c, pairs[c]);
  }
  // And of four, the same way from the pairs (at most 30 lanes on).
  for (size_t c = 0; c < kChunks; ++c) {
    const __m512i second = _mm512_permutex2var_epi8(pairs[c], _mm512_add_epi8(lane, pairs[c]), pairs[c + 1]);
    const __mmask64 both = _mm512_test_epi8_mask(pairs[c], pairs[c]) & _mm512_test_epi8_mask(second, second);
    _mm512_storeu_si512(o.quads + 64 * c, _mm512_maskz_add_epi8(both, pairs[c], second));
  }
}

bool haveVBMI() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vbmi");
}
const bool kHaveBlocks = haveVBMI();
#else
constexpr bool kHaveBlocks = false;
struct BlockOut {
  uint8_t *lens, *pairs, *quads, *ops, *modrms, *flags, *dispAt, *immAt, *kinds;
};
void blockLengthsVBMI(const uint8_t*, bool, const BlockOut&) {}
#endif

std::atomic<bool> gUseBlocks{kHaveBlocks};  // off only in tests

// Where the decoder reads a 64-bit offset (A0-A3), i386 code holds 4 bytes
// (2 after 67).
void shorten386(const uint8_t* p, x86Inst* in) {
  if (in->opMap != 0 || in->op < 0xA0 || in->op > 0xA3) return;
  bool addr16 = false;
  for (int k = 0; k < in->len && kLegacyPrefix[p[k]]; ++k) addr16 |= p[k] == 0x67;
  in->len -= addr16 ? 2 : 4;
}

}  // namespace

bool decodeX86(std::string_view window, uint64_t addr, x86Inst* out) {
  const auto* p = reinterpret_cast<const uint8_t*>(window.data());
  if (window.size() >= 16 && decodeFast(p, addr, out)) return true;
  return decodePlain(p, window.size(), addr, out);
}

X86Walk::X86Walk(std::string_view buf, uint64_t bufAddr, size_t from, size_t to, bool i386)
    : p_(reinterpret_cast<const uint8_t*>(buf.data())), n_(buf.size()), addr_(bufAddr), to_(to), i386_(i386),
      blocks_(gUseBlocks.load(std::memory_order_relaxed)), base_(from) {}

bool X86Walk::decodeAt(size_t pos, x86Inst* out) const {
  const size_t w = pos >= n_ ? 0 : n_ - pos < 16 ? n_ - pos : 16;
  const bool ok = w >= 16 ? decodeFast(p_ + pos, addr_ + pos, out) || decodePlain(p_ + pos, w, addr_ + pos, out)
                          : decodePlain(p_ + pos, w, addr_ + pos, out);
  if (ok && i386_) shorten386(p_ + pos, out);
  return ok;
}

x86Inst X86Walk::Inst(size_t at) const {
  x86Inst in;
  decodeAt(at, &in);
  return in;
}

// Everything ForEach does not do inline: an offset whose length the block did
// not give, the next block, and the walk one by one where there are no
// blocks (near the end of buf, or on a processor without them).
X86Walk::Next X86Walk::nextSlow(X86Step* s) {
  for (;;) {
    const size_t pos = base_ + k_;
    if (k_ >= end_) {
      if (pos >= to_) return kDone;
      base_ = pos;
      k_ = 0;
      end_ = 0;
      if (blocks_ && pos < n_ && n_ - pos >= kBlockReads) {
        blockLengthsVBMI(p_ + pos, i386_,
                         BlockOut{lens_.data(), pairs_.data(), quads_.data(), ops_.data(), modrms_.data(), flags_.data(),
                                  dispAt_.data(), immAt_.data(), kinds_.data()});
        end_ = to_ - pos < kBlock ? to_ - pos : kBlock;
        return kNewBlock;
      }
    }
    if (k_ < end_ && afterPrefixes(s)) return kDecoded;
    const size_t len = decodeStep(pos, s);
    if (len == 0) {
      ++k_;
      continue;
    }
    k_ += len;
    return kDecoded;
  }
}

// Most offsets the block leaves open in compiled code start a run of
// prefixes (66 ... 2E before a long NOP), and the block knows the
// instruction after the run: that instruction, the run in front, is the
// step (a 66 in the run makes a 4-byte immediate 2). False, with nothing
// done, for any other offset.
bool X86Walk::afterPrefixes(X86Step* s) {
  constexpr size_t kRun = 8;  // longer runs leave no room for much of an instruction
  const uint8_t* b = p_ + base_ + k_;  // kBlockReads bytes readable from base_
  size_t run = 0;
  bool opsz = false;
  while (run < kRun && (kBlockTables.first[b[run]] & kFirstPrefix)) opsz |= b[run++] == 0x66;
  const size_t j = k_ + run;
  if (run == 0 || run == kRun || j >= kBlock || lens_[j] == 0 || kinds_[j] == 0) return false;
  unsigned len = lens_[j] + static_cast<unsigned>(run), imm = immAt_[j] >> 4;
  if (opsz && imm == 4) {
    imm = 2;
    len -= 2;
  }
  if (len > kMaxLen) return false;
  *s = stepAt(base_, j, len);
  s->at = base_ + k_;
  s->src = b;
  s->dispAt = static_cast<uint8_t>(dispAt_[j] + run);  // places stay below 16 in 15 bytes
  s->immAt = static_cast<uint8_t>(((immAt_[j] & 15) + run) | imm << 4);
  k_ += len;
  return true;
}

size_t X86Walk::decodeStep(size_t pos, X86Step* s) {
  x86Inst in;
  if (!decodeAt(pos, &in)) return 0;
  s->at = pos;
  s->len = in.len;
  s->op = in.op;
  s->opMap = in.opMap;
  s->modrm = in.modrm;
  s->rex = in.rex;
  s->hasModRM = in.hasModRM;
  s->ripRel = in.ripRel;
  // Stored little-endian, as Disp and Imm read code.
  uint64_t disp = static_cast<uint32_t>(in.disp), imm = static_cast<uint64_t>(in.imm);
  if constexpr (std::endian::native == std::endian::big) {
    disp = __builtin_bswap64(disp);
    imm = __builtin_bswap64(imm);
  }
  std::memcpy(values_.data(), &disp, 8);
  std::memcpy(values_.data() + 8, &imm, 8);
  s->src = values_.data();
  s->dispAt = 4 << 4;
  s->immAt = 8 | 8 << 4;
  return static_cast<size_t>(in.len);
}


namespace testing {
bool DecodeX86Plain(std::string_view window, uint64_t addr, x86Inst* out) {
  return decodePlain(reinterpret_cast<const uint8_t*>(window.data()), window.size(), addr, out);
}

bool X86BlockLengths(const uint8_t* p, bool i386, uint8_t* lens) {
  if (!kHaveBlocks) return false;
  uint8_t pairs[kBlock], quads[kBlock], ops[kBlock], modrms[kBlock], flags[kBlock], dispAt[kBlock], immAt[kBlock],
      kinds[kBlock];
  blockLengthsVBMI(p, i386, BlockOut{lens, pairs, quads, ops, modrms, flags, dispAt, immAt, kinds});
  for (size_t k = 0; k < kBlock; ++k)
    if (lens[k] == 1 && kinds[k] == 0) lens[k] = kX86BlockNoInst;
  return true;
}

void UseX86Blocks(bool on) { gUseBlocks.store(on && kHaveBlocks, std::memory_order_relaxed); }
}  // namespace testing

}  // namespace ravo::detect
