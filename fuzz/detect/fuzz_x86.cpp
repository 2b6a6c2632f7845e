// The x86 length decoder on exact-size windows of 0 to 16 bytes: nothing past
// the window is read (a sanitizer would see it), a decoded length fits the
// window and 15, once a window holds an instruction every longer window
// decodes it to the same record, and the fast path for whole windows answers
// as the plain decoder. Then X86Walk over the input tiled to a few blocks,
// in 64-bit and i386 walks, with and without its block lengths: every step
// and record as the plain decoder's loop gives them, and every block length
// at every offset 0, the plain decoder's, or marked where it finds none.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "detect/disasm.h"

namespace {

bool same(const ravo::detect::x86Inst& a, const ravo::detect::x86Inst& b) {
  return a.addr == b.addr && a.len == b.len && a.op == b.op && a.opMap == b.opMap && a.modrm == b.modrm &&
         a.rex == b.rex && a.disp == b.disp && a.hasModRM == b.hasModRM && a.ripRel == b.ripRel &&
         a.imm == b.imm && a.hasImm == b.hasImm;
}

bool isPrefix(uint8_t b) {
  switch (b) {
    case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65: case 0x66: case 0x67: case 0xF0: case 0xF2:
    case 0xF3: return true;
    default: return false;
  }
}

// X86Walk over code[from, to) against the loop it stands for.
void checkWalk(std::string_view code, size_t from, size_t to, bool i386) {
  struct Ref {
    size_t at;
    ravo::detect::x86Inst in;
  };
  std::vector<Ref> ref;
  size_t i = from;
  while (i < to) {
    ravo::detect::x86Inst in;
    const std::string_view w = i < code.size() ? code.substr(i, 16) : std::string_view();
    if (!ravo::detect::testing::DecodeX86Plain(w, 0x2000 + i, &in)) {
      ++i;
      continue;
    }
    if (i386 && in.opMap == 0 && in.op >= 0xA0 && in.op <= 0xA3) {
      bool addr16 = false;
      for (int k = 0; k < in.len && isPrefix(static_cast<uint8_t>(w[k])); ++k) addr16 |= w[k] == '\x67';
      in.len -= addr16 ? 2 : 4;
    }
    ref.push_back({i, in});
    i += static_cast<size_t>(in.len);
  }
  ravo::detect::X86Walk walk(code, 0x2000, from, to, i386);
  size_t n = 0;
  const size_t end = walk.ForEach([&](const ravo::detect::X86Step& s) {
    if (n >= ref.size()) std::abort();
    const Ref& r = ref[n++];
    if (s.at != r.at || s.len != r.in.len || s.op != r.in.op || s.opMap != r.in.opMap || s.modrm != r.in.modrm ||
        s.rex != r.in.rex || s.hasModRM != r.in.hasModRM || s.ripRel != r.in.ripRel || s.Disp() != r.in.disp ||
        s.Imm() != r.in.imm || !same(walk.Inst(s.at), r.in))
      std::abort();
  });
  if (n != ref.size() || end != i) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0) {
    // The input tiled past two blocks, so that the walk takes its block road.
    constexpr size_t kBlock = ravo::detect::X86Walk::kBlock;
    std::string code;
    while (code.size() < 2 * kBlock + 40) code.append(reinterpret_cast<const char*>(data), size);
    for (bool blocks : {true, false}) {
      ravo::detect::testing::UseX86Blocks(blocks);
      for (bool i386 : {false, true}) {
        checkWalk(code, 0, code.size(), i386);
        checkWalk(code, 1, code.size() - 20, i386);
      }
    }
    ravo::detect::testing::UseX86Blocks(true);
    uint8_t lens[kBlock];
    for (bool i386 : {false, true}) {
      for (size_t base : {size_t{0}, code.size() - kBlock - 16}) {
        if (!ravo::detect::testing::X86BlockLengths(reinterpret_cast<const uint8_t*>(code.data()) + base, i386, lens))
          break;
        for (size_t k = 0; k < kBlock; ++k) {
          if (lens[k] == 0) continue;
          ravo::detect::x86Inst in;
          const bool ok = ravo::detect::testing::DecodeX86Plain(std::string_view(code).substr(base + k, 16), 0, &in);
          if (lens[k] == ravo::detect::testing::kX86BlockNoInst ? ok
                                                               : !ok || in.len != lens[k] ||
                                                                     (i386 && in.opMap == 0 && in.op >= 0xA0 &&
                                                                      in.op <= 0xA3))
            std::abort();
        }
      }
    }
  }

  const std::string_view in(reinterpret_cast<const char*>(data), size);
  ravo::detect::x86Inst first{};
  bool found = false;
  for (size_t k = 0; k <= 16 && k <= size; ++k) {
    // A copy of exactly k bytes, so that a read past it is caught.
    auto* w = static_cast<char*>(std::malloc(k ? k : 1));
    for (size_t i = 0; i < k; ++i) w[i] = in[i];
    ravo::detect::x86Inst got;
    const bool ok = ravo::detect::decodeX86(std::string_view(w, k), 0x1000, &got);
    std::free(w);
    if (!ok) {
      ravo::detect::x86Inst plain;
      if (found || ravo::detect::testing::DecodeX86Plain(in.substr(0, k), 0x1000, &plain)) std::abort();
      continue;
    }
    if (got.len < 1 || got.len > 15 || static_cast<size_t>(got.len) > k || got.addr != 0x1000) std::abort();
    if (found && !same(got, first)) std::abort();
    ravo::detect::x86Inst plain;
    if (!ravo::detect::testing::DecodeX86Plain(std::string_view(in.data(), k), 0x1000, &plain) || !same(got, plain))
      std::abort();
    if (!found && static_cast<size_t>(got.len) != k) std::abort();  // the shortest window is the instruction
    first = got;
    found = true;
  }
  return 0;
}
