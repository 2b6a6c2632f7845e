// X86Walk against the loop it stands for: decodeX86's plain decoder at each
// offset, one byte on after a failure. The walk follows lengths computed for
// many offsets at once, so every offset of real code sections and of dense
// synthetic code is checked: each length the block pass gives, each step of
// the walk and each record it hands out, with and without the block pass, in
// 64-bit and i386 walks, from and to anywhere.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "detect/disasm.h"
#include "testutil/tempdir.h"

namespace ravo::detect {

namespace {

bool isPrefix(uint8_t b) {
  switch (b) {
    case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65: case 0x66: case 0x67: case 0xF0: case 0xF2:
    case 0xF3: return true;
    default: return false;
  }
}

struct Ref {
  size_t at;
  x86Inst in;
};

// The loop X86Walk stands for, with the plain decoder.
std::vector<Ref> referenceWalk(std::string_view b, uint64_t addr, size_t from, size_t to, bool i386, size_t* end) {
  std::vector<Ref> out;
  size_t i = from;
  while (i < to) {
    x86Inst in;
    const std::string_view w = i < b.size() ? b.substr(i, 16) : std::string_view();
    if (!testing::DecodeX86Plain(w, addr + i, &in)) {
      ++i;
      continue;
    }
    if (i386 && in.opMap == 0 && in.op >= 0xA0 && in.op <= 0xA3) {
      bool addr16 = false;
      for (int k = 0; k < in.len && isPrefix(static_cast<uint8_t>(w[k])); ++k) addr16 |= w[k] == '\x67';
      in.len -= addr16 ? 2 : 4;
    }
    out.push_back({i, in});
    i += static_cast<size_t>(in.len);
  }
  *end = i;
  return out;
}

bool sameRecord(const x86Inst& a, const x86Inst& b) {
  return a.addr == b.addr && a.len == b.len && a.op == b.op && a.opMap == b.opMap && a.modrm == b.modrm &&
         a.rex == b.rex && a.disp == b.disp && a.hasModRM == b.hasModRM && a.ripRel == b.ripRel &&
         a.imm == b.imm && a.hasImm == b.hasImm;
}

std::string hexAt(std::string_view b, size_t at) {
  std::string s;
  for (size_t i = at; i < b.size() && i < at + 16; ++i) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02x ", static_cast<uint8_t>(b[i]));
    s += buf;
  }
  return s;
}

// The X86Kind bits of a decoded instruction, worked out apart from the walk.
unsigned kindsOf(const x86Inst& in) {
  unsigned k = in.ripRel ? kX86RipRel : 0;
  if (in.opMap != 0) return k;
  if (in.op == 0xE8 || in.op == 0xE9) k |= kX86CallRel;
  if (in.op == 0xFF) k |= kX86Grp5;
  if ((in.op == 0x89 || in.op == 0x8B) && in.modrm >= 0xC0) k |= kX86MovReg;
  if (in.op == 0x8D) k |= kX86Lea;
  if ((in.op >= 0x50 && in.op <= 0x57) || in.op == 0x68 || in.op == 0x6A) k |= kX86Push;
  return k;
}

// Walks b[from, to) both ways; the first difference, or "". With a mask of
// kinds the walk may leave out steps, but none of those kinds.
std::string compareWalk(std::string_view b, size_t from, size_t to, bool i386, unsigned kinds = kX86All) {
  const uint64_t addr = 0x401000;
  size_t refEnd = 0;
  const std::vector<Ref> ref = referenceWalk(b, addr, from, to, i386, &refEnd);
  X86Walk walk(b, addr, from, to, i386);
  size_t n = 0;
  std::string diff;
  auto skipTo = [&](size_t at) {
    for (; n < ref.size() && ref[n].at < at; ++n) {
      if (kinds == kX86All || (kindsOf(ref[n].in) & kinds)) {
        diff = "left out step at " + std::to_string(ref[n].at) + ": " + hexAt(b, ref[n].at);
        return;
      }
    }
  };
  const size_t end = walk.ForEach([&](const X86Step& s) {
    if (!diff.empty()) return;
    skipTo(s.at);
    if (!diff.empty()) return;
    if (n >= ref.size()) {
      diff = "extra step at " + std::to_string(s.at);
      return;
    }
    const Ref& r = ref[n++];
    const x86Inst got = walk.Inst(s.at);
    if (s.at != r.at || s.len != r.in.len || s.op != r.in.op || s.opMap != r.in.opMap || s.modrm != r.in.modrm ||
        s.rex != r.in.rex || s.hasModRM != r.in.hasModRM || s.ripRel != r.in.ripRel || s.Disp() != r.in.disp ||
        s.Imm() != r.in.imm || !sameRecord(got, r.in))
      diff = "step at " + std::to_string(s.at) + " (expected " + std::to_string(r.at) + "): " + hexAt(b, r.at) +
             "len " + std::to_string(s.len) + " expected " + std::to_string(r.in.len);
  }, kinds);
  if (diff.empty()) skipTo(refEnd);
  if (diff.empty() && end != refEnd) diff = "ends at " + std::to_string(end) + ", expected " + std::to_string(refEnd);
  return diff;
}

// Every length the block pass gives at every offset: 0, the plain decoder's
// on the 16-byte window there (never one the i386 walk shortens), or its
// mark where the plain decoder finds no instruction.
std::string compareBlockLengths(std::string_view b, bool i386) {
  const size_t block = X86Walk::kBlock;
  std::vector<uint8_t> lens(block);
  const auto* p = reinterpret_cast<const uint8_t*>(b.data());
  for (size_t base = 0; base + block + 16 <= b.size(); base += block) {
    if (!testing::X86BlockLengths(p + base, i386, lens.data())) return "";
    for (size_t k = 0; k < block; ++k) {
      if (lens[k] == 0) continue;
      x86Inst in;
      const bool ok = testing::DecodeX86Plain(b.substr(base + k, 16), 0, &in);
      if (lens[k] == testing::kX86BlockNoInst) {
        if (ok) return "offset " + std::to_string(base + k) + ": " + hexAt(b, base + k) + "block: none, plain " +
                       std::to_string(in.len);
        continue;
      }
      if (!ok || in.len != lens[k] || (i386 && in.opMap == 0 && in.op >= 0xA0 && in.op <= 0xA3))
        return "offset " + std::to_string(base + k) + ": " + hexAt(b, base + k) + "block " +
               std::to_string(lens[k]) + ", plain " + (ok ? std::to_string(in.len) : "fails");
    }
  }
  return "";
}

// The bytes of an ELF64 file's .text, or "" (the section table read plainly:
// these are the machine's own libraries).
std::string textOf(const std::string& path) {
  std::error_code ec;
  const auto real = std::filesystem::canonical(path, ec);
  if (ec) return {};
  const std::string f = testutil::readFile(real.string());
  auto le = [&](size_t off, size_t n) {
    uint64_t v = 0;
    if (off + n > f.size()) return v;
    for (size_t i = n; i-- > 0;) v = v << 8 | static_cast<uint8_t>(f[off + i]);
    return v;
  };
  if (f.size() < 64 || f.compare(0, 4, "\x7F" "ELF") != 0 || f[4] != 2) return {};
  const uint64_t shoff = le(0x28, 8), shentsize = le(0x3A, 2), shnum = le(0x3C, 2), shstrndx = le(0x3E, 2);
  if (shentsize < 64 || shstrndx >= shnum || shoff + shnum * shentsize > f.size()) return {};
  const uint64_t strOff = le(shoff + shstrndx * shentsize + 0x18, 8);
  for (uint64_t i = 0; i < shnum; ++i) {
    const uint64_t sh = shoff + i * shentsize;
    const uint64_t name = strOff + le(sh, 4);
    if (name >= f.size() || f.compare(name, 6, ".text\0", 6) != 0) continue;
    const uint64_t off = le(sh + 0x18, 8), size = le(sh + 0x20, 8);
    if (off > f.size() || f.size() - off < size) return {};
    return f.substr(off, size);
  }
  return {};
}

// Code dense in what the block pass must get right or leave alone: prefixes
// (one, runs of up to nine, 67), REX, 0F, the three-byte maps, VEX, ENTER,
// F6/F7, A0-A3, B8-BF, invalid opcodes, and ModRM/SIB forms with every
// displacement.
std::string denseCode(size_t n, uint64_t seed) {
  static const uint8_t kFirst[] = {0x66, 0x67, 0xF2, 0xF3, 0xF0, 0x2E, 0x64, 0x26, 0x48, 0x4C, 0x41, 0x40,
                                   0x0F, 0xC4, 0xC5, 0xC8, 0xF6, 0xF7, 0xA0, 0xA1, 0xA3, 0xB8, 0xBF, 0x62,
                                   0x06, 0x8D, 0xFF, 0xE8, 0x69, 0x6B, 0x80, 0x81, 0x83, 0xC7, 0x90, 0xC3};
  static const uint8_t kModRM[] = {0x00, 0x04, 0x05, 0x0C, 0x14, 0x15, 0x25, 0x3C, 0x44, 0x45,
                                   0x84, 0x85, 0xC0, 0x34, 0x35, 0xBC, 0x08, 0x38, 0x3A};
  static const uint8_t kPrefix[] = {0x66, 0x66, 0x66, 0x2E, 0xF2, 0xF3, 0xF0, 0x64, 0x26, 0x67};
  std::mt19937_64 rng(seed);
  std::string s;
  while (s.size() < n) {
    const unsigned pick = rng() % 16;
    if (pick < 4) s.push_back(static_cast<char>(kFirst[rng() % sizeof kFirst]));
    else if (pick < 8) s.push_back(static_cast<char>(kModRM[rng() % sizeof kModRM]));
    else if (pick == 8)  // a run of prefixes, as compilers pad with before a long NOP
      for (unsigned k = 2 + rng() % 8; k > 0; --k) s.push_back(static_cast<char>(kPrefix[rng() % sizeof kPrefix]));
    else s.push_back(static_cast<char>(rng()));
  }
  return s;
}

class X86WalkTest : public ::testing::Test {
 protected:
  void TearDown() override { testing::UseX86Blocks(true); }
};

TEST_F(X86WalkTest, RealCodeEveryOffsetAndAlongTheWalk) {
  size_t libs = 0;
  for (const char* path : {"/usr/lib/x86_64-linux-gnu/libc.so.6", "/usr/lib/x86_64-linux-gnu/libstdc++.so.6",
                           "/usr/lib/x86_64-linux-gnu/libcrypto.so.3"}) {
    std::string code = textOf(path);
    if (code.empty()) continue;
    ++libs;
    if (code.size() > (3u << 20)) code.resize(3u << 20);  // a large library's first 3 MiB
    for (bool i386 : {false, true}) {
      EXPECT_EQ(compareBlockLengths(code, i386), "") << path << (i386 ? " i386" : "");
      EXPECT_EQ(compareWalk(code, 0, code.size(), i386), "") << path << (i386 ? " i386" : "");
      // Started off the instruction boundaries: the walk falls into step another way.
      EXPECT_EQ(compareWalk(code, 3, code.size() - 5, i386), "") << path << (i386 ? " i386" : "");
      // Limited to the kinds the call counter and the lookup finders act on.
      for (unsigned kinds : {kX86CallRel | kX86Grp5, kX86CallRel | kX86Grp5 | kX86MovReg | kX86RipRel,
                             kX86Lea | kX86Push})
        EXPECT_EQ(compareWalk(code, 0, code.size(), i386, kinds), "") << path << " kinds " << kinds;
    }
  }
  if (libs == 0) GTEST_SKIP() << "no x86-64 libraries here";
}

TEST_F(X86WalkTest, DenseAndRandomCode) {
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    std::string code = denseCode(1 << 18, seed);
    if (seed > 4) {  // plain random bytes
      std::mt19937_64 rng(seed);
      for (char& c : code) c = static_cast<char>(rng());
    }
    for (bool i386 : {false, true}) {
      EXPECT_EQ(compareBlockLengths(code, i386), "") << "seed " << seed << (i386 ? " i386" : "");
      EXPECT_EQ(compareWalk(code, 0, code.size(), i386), "") << "seed " << seed << (i386 ? " i386" : "");
      for (unsigned kinds : {kX86CallRel | kX86Grp5, kX86MovReg | kX86RipRel, kX86Lea | kX86Push})
        EXPECT_EQ(compareWalk(code, 0, code.size(), i386, kinds), "") << "seed " << seed << " kinds " << kinds;
    }
  }
}

// From and to anywhere: where a block would pass `to`, near the end of the
// buffer where no block fits, an instruction running past `to`, an empty or
// inverted range; and the one-by-one walk of processors without blocks.
TEST_F(X86WalkTest, RangesAndTheWalkWithoutBlocks) {
  const std::string code = denseCode(4096, 99);
  std::mt19937_64 rng(7);
  for (bool blocks : {true, false}) {
    testing::UseX86Blocks(blocks);
    for (int t = 0; t < 300; ++t) {
      const size_t from = rng() % code.size();
      const size_t to = from + rng() % (code.size() - from + 1);
      const bool i386 = t & 1;
      const unsigned kinds = t % 3 == 0 ? kX86All : t % 3 == 1 ? kX86CallRel | kX86RipRel : kX86MovReg | kX86Push;
      ASSERT_EQ(compareWalk(code, from, to, i386, kinds), "")
          << "from " << from << " to " << to << (blocks ? "" : " without blocks") << (i386 ? " i386" : "");
    }
    for (size_t from : {size_t{0}, size_t{100}, code.size() - 1, code.size()}) {
      EXPECT_EQ(compareWalk(code, from, from, false), "");
      EXPECT_EQ(compareWalk(code, from, from / 2, false), "");
    }
  }
}

// The records a walk gives, end to end on a known stream: the call after a
// MOV from an absolute offset in i386 code, 66-prefixed immediates (one 66
// ahead of another prefix).
TEST_F(X86WalkTest, KnownStream) {
  const std::string code = std::string("\xA1\x10\x20\x30\x40", 5) +        // i386: mov eax, [0x40302010]
                           std::string("\xE8\x00\x01\x00\x00", 5) +        // call
                           std::string("\x66\x81\xC1\x34\x12", 5) +        // add cx, 0x1234
                           std::string("\x66\x48\xB8", 3) + std::string(8, '\x11') +  // REX.W wins over 66
                           std::string("\x66\x2E\x05\x34\x12", 5) +   // add ax, 0x1234
                           std::string(X86Walk::kBlock + 40, '\x90');  // room for a block
  for (bool blocks : {true, false}) {
    testing::UseX86Blocks(blocks);
    std::vector<std::pair<size_t, int>> steps;
    X86Walk walk(code, 0x1000, 0, 35, true);
    int64_t imm = 0;
    const size_t end = walk.ForEach([&](const X86Step& s) {
      steps.emplace_back(s.at, s.len);
      if (s.at == 26) imm = s.Imm();
    });
    const std::vector<std::pair<size_t, int>> want = {{0, 5},  {5, 5},  {10, 5}, {15, 11}, {26, 5},
                                                      {31, 1}, {32, 1}, {33, 1}, {34, 1}};
    EXPECT_EQ(steps, want) << (blocks ? "blocks" : "one by one");
    EXPECT_EQ(imm, 0x1234);
    EXPECT_EQ(end, 35u);
    EXPECT_EQ(walk.Inst(5).imm, 0x100);
    EXPECT_EQ(walk.Inst(5).addr, 0x1005u);
  }
}

}  // namespace
}  // namespace ravo::detect
