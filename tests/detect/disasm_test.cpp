// The x86 length decoder: a table of encodings with their lengths (from
// objdump and the manuals), the parts of the record the call-site walkers
// read, and code assembled and compiled at test time checked against objdump.
#include "detect/disasm.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "testutil/tempdir.h"

namespace ravo::detect {

namespace {

// Splits on whitespace and reads each token as one hex byte, so "ff 15" becomes two chars, 0xFF
// and 0x15. An empty text gives an empty string, and a token that is not hex makes stoul throw.
// Tokens must stay within two digits, because the cast keeps only the low byte.
std::string bytes(std::string_view hexText) {
  std::string out;
  std::istringstream in{std::string(hexText)};
  std::string tok;
  while (in >> tok) out.push_back(static_cast<char>(std::stoul(tok, nullptr, 16)));
  return out;
}

// The length decoded from a window holding exactly b; 0 for no instruction.
int lengthOf(const std::string& b) {
  // The record is read only when decodeX86 returns true, so the 0 for refused input does not
  // depend on what the decoder left in it.
  x86Inst in;
  return decodeX86(b, 0, &in) ? in.len : 0;
}

TEST(X86, Lengths) {
  // An x86 instruction may be at most 15 bytes long, and the rows built on this string probe both
  // sides of that limit: 14 prefixes and a one-byte nop make 15 and decode, one more 66 makes 16
  // and must be refused. In the 05 rows the 66 prefix also shrinks the immediate to two bytes, so
  // opcode and immediate take 3: 12 + 3 passes, 13 + 3 does not.
  const std::string p14(14, '\x66');
  struct Case {
    const char* name;
    std::string b;
    int len;  // 0: no instruction
  } cases[] = {
      {"empty window", "", 0},
      {"nop", bytes("90"), 1},
      {"syscall", bytes("0f 05"), 2},
      {"endbr64", bytes("f3 0f 1e fa"), 4},
      {"nopl 0(%rax,%rax)", bytes("0f 1f 44 00 00"), 5},
      {"nopw %cs:0(%rax,%rax)", bytes("66 66 2e 0f 1f 84 00 00 00 00 00"), 11},
      {"14 prefixes", p14 + bytes("90"), 15},
      {"15 prefixes", p14 + bytes("66 90"), 0},
      {"13 prefixes and 3 bytes: 16 long", std::string(13, '\x66') + bytes("05 34 12"), 0},
      {"12 prefixes and 3 bytes: 15 long", std::string(12, '\x66') + bytes("05 34 12"), 15},
      {"lock cmpxchg %rcx,(%rsi)", bytes("f0 48 0f b1 0e"), 5},
      // REX and operand sizes
      {"movabs $imm64,%rax", bytes("48 b8 01 02 03 04 05 06 07 08"), 10},
      {"movabs $imm64,%r11", bytes("49 bb 01 02 03 04 05 06 07 08"), 10},
      {"mov $imm32,%eax", bytes("b8 01 02 03 04"), 5},
      {"mov $imm16,%ax", bytes("66 b8 01 02"), 4},
      {"mov $imm32,%rax (C7 stays 4 with REX.W)", bytes("48 c7 c0 01 02 03 04"), 7},
      {"add $imm16,%ax", bytes("66 05 34 12"), 4},
      {"push $imm8", bytes("6a 01"), 2},
      {"push $imm32", bytes("68 01 02 03 04"), 5},
      {"imul $imm32,%eax,%eax", bytes("69 c0 01 02 03 04"), 6},
      {"imul $imm8,%eax,%eax", bytes("6b c0 01"), 3},
      {"ret $imm16", bytes("c2 08 00"), 3},
      {"enter", bytes("c8 10 00 00"), 4},
      {"a REX byte, then nop", bytes("40 90"), 2},
      {"a second REX byte is an opcode", bytes("48 48"), 2},
      {"REX alone", bytes("48"), 0},
      // ModRM, SIB and displacements
      {"mov 8(%rsp),%rax", bytes("48 8b 44 24 08"), 5},
      {"mov 256(%rsp),%rax", bytes("48 8b 84 24 00 01 00 00"), 8},
      {"mov -8(%rbp),%rax", bytes("48 8b 45 f8"), 4},
      {"mov 0x0(,%riz,1),%eax", bytes("8b 04 25 00 00 00 00"), 7},
      {"mov 8(%rbp,%riz,1),%eax", bytes("8b 44 25 08"), 4},
      {"call *rel(%rip)", bytes("ff 15 10 20 30 00"), 6},
      {"call *rel(%eip)", bytes("67 ff 15 10 20 30 00"), 7},
      {"call *abs(,%riz,1)", bytes("ff 14 25 10 20 30 00"), 7},
      {"jmp *rel(%rip)", bytes("ff 25 10 20 30 00"), 6},
      {"bt $5,%eax", bytes("0f ba e0 05"), 4},
      {"cmpxchg8b (%rsi)", bytes("0f c7 0e"), 3},
      {"fadd %st(1),%st", bytes("d8 c1"), 2},
      {"fldl -8(%rbp)", bytes("dd 45 f8"), 3},
      // branches
      {"je rel8", bytes("74 05"), 2},
      {"jmp rel8", bytes("eb fe"), 2},
      {"call rel32", bytes("e8 fb ff ff ff"), 5},
      {"jmp rel32", bytes("e9 00 01 00 00"), 5},
      {"je rel32", bytes("0f 84 00 01 00 00"), 6},
      // group 3
      {"testb $imm8,rel(%rip)", bytes("f6 05 00 01 00 00 01"), 7},
      {"not %al", bytes("f6 d0"), 2},
      {"test $imm8,%cl", bytes("f6 c1 01"), 3},
      {"test $imm32,%eax", bytes("f7 c0 01 02 03 04"), 6},
      {"test $imm16,%ax", bytes("66 f7 c0 01 02"), 5},
      {"test $imm32,%rax (REX.W keeps 4)", bytes("48 f7 c0 01 02 03 04"), 7},
      {"neg %eax", bytes("f7 d8"), 2},
      {"test $imm32,-8(%rbp) (reg 1)", bytes("f7 4d f8 01 02 03 04"), 7},
      {"idivl -8(%rbp)", bytes("f7 7d f8"), 3},
      // moffs
      {"movabs addr64,%eax", bytes("a1 01 02 03 04 05 06 07 08"), 9},
      {"movabs addr64,%rax", bytes("48 a1 01 02 03 04 05 06 07 08"), 10},
      {"mov addr32,%eax", bytes("67 a1 01 02 03 04"), 6},
      {"mov %rax,addr32", bytes("67 48 a3 01 02 03 04"), 7},
      // the three-byte maps
      {"pshufb %xmm1,%xmm0", bytes("66 0f 38 00 c1"), 5},
      {"palignr $8,%xmm1,%xmm0", bytes("66 0f 3a 0f c1 08"), 6},
      {"0F 38 alone", bytes("0f 38"), 0},
      {"0F alone", bytes("0f"), 0},
      // 3DNow: a ModRM and the suffix opcode byte
      {"pfmul %mm1,%mm0", bytes("0f 0f c1 b4"), 4},
      {"pfadd 8(%rsp),%mm0", bytes("0f 0f 44 24 08 9e"), 6},
      // opcodes that take no ModRM
      {"invd", bytes("0f 08"), 2},
      {"wbinvd", bytes("0f 09"), 2},
      {"emms", bytes("0f 77"), 2},
      {"vzeroupper", bytes("c5 f8 77"), 3},
      {"vzeroall", bytes("c5 fc 77"), 3},
      {"vzeroupper, three-byte VEX", bytes("c4 e1 78 77"), 4},
      // VEX
      {"vmovups %xmm1,%xmm0", bytes("c5 f8 10 c1"), 4},
      {"vpalignr $8,%xmm1,%xmm0,%xmm0", bytes("c4 e3 79 0f c1 08"), 6},
      {"vmovq %xmm0,%rax", bytes("c4 e1 f9 7e c0"), 5},
      {"vpshufb (%rdi),%ymm1,%ymm0", bytes("c4 e2 75 00 07"), 5},
      {"vpsrlw $3,%xmm1,%xmm0 (imm in map 1)", bytes("c5 f9 71 d1 03"), 5},
      {"vmovdqu rel(%rip),%ymm0", bytes("c5 fe 6f 05 00 01 00 00"), 8},
      {"VEX map 0", bytes("c4 e0 78 10 c1"), 0},
      {"VEX map 4", bytes("c4 e4 78 10 c1"), 0},
      {"C5 cut after its payload", bytes("c5 f8"), 0},
      {"C4 cut inside its payload", bytes("c4 e1"), 0},
      // invalid in 64-bit mode, and EVEX
      {"push %es", bytes("06"), 0},
      {"EVEX", bytes("62 f1 7c 48 10 c1"), 0},
      {"82", bytes("82 c0 01"), 0},
      {"lcall", bytes("9a 01 02 03 04 05 06"), 0},
      {"aam", bytes("d4 0a"), 0},
      {"ljmp", bytes("ea 01 02 03 04 05 06"), 0},
      {"ud0", bytes("0f ff c0"), 0},
      // cut windows
      {"disp32 cut", bytes("ff 15 00 00 00"), 0},
      {"imm32 cut", bytes("b8 00 00 00"), 0},
      {"SIB cut", bytes("8b 04"), 0},
      {"ModRM cut", bytes("8b"), 0},
      {"disp8 cut", bytes("8b 45"), 0},
      {"moffs cut", bytes("a1 01 02 03 04 05 06 07"), 0},
      {"prefixes only", bytes("66 f3"), 0},
  };
  // EXPECT rather than ASSERT lets the whole table run, and the streamed name tells which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(lengthOf(c.b), c.len) << c.name;
}

// One record is reused for all the decodes here, so each call must also overwrite what the
// previous one left: hasModRM, for instance, has to go back to false for the E8 call after three
// instructions that had a ModRM.
TEST(X86, RecordFields) {
  x86Inst in;
  ASSERT_TRUE(decodeX86(bytes("ff 15 10 20 30 00"), 0x1000, &in));
  EXPECT_EQ(in.addr, 0x1000u);
  EXPECT_EQ(in.op, 0xFF);
  EXPECT_EQ(in.opMap, 0);
  EXPECT_TRUE(in.hasModRM);
  // ModRM 0x15 is 00 010 101 in binary. The middle field, 2, selects the indirect call within
  // opcode FF, while mod 0 with rm 5 means a 32-bit displacement from RIP, stored low byte first:
  // 10 20 30 00 is 0x302010.
  EXPECT_EQ((in.modrm >> 3) & 7, 2);
  EXPECT_TRUE(in.ripRel);
  EXPECT_EQ(in.disp, 0x302010);
  EXPECT_FALSE(in.hasImm);

  // The 67 prefix makes the base EIP instead of RIP. ripRel must then be false, so that a walker
  // does not compute a 64-bit target from it.
  ASSERT_TRUE(decodeX86(bytes("67 ff 15 10 20 30 00"), 0, &in));
  EXPECT_FALSE(in.ripRel);
  // ModRM 0x14 has rm 4, which calls for a SIB byte. SIB 0x25 has no index, and base 5 under mod 0
  // means no base either, so the displacement is an absolute address and must not be taken as
  // relative to RIP.
  ASSERT_TRUE(decodeX86(bytes("ff 14 25 10 20 30 00"), 0, &in));
  EXPECT_FALSE(in.ripRel);
  EXPECT_EQ(in.disp, 0x302010);
  // Same addressing as the first case, but ModRM 0x25 carries 4 in the middle field, which is the
  // indirect jump. Only that field tells the two apart.
  ASSERT_TRUE(decodeX86(bytes("ff 25 10 20 30 00"), 0, &in));
  EXPECT_EQ((in.modrm >> 3) & 7, 4);

  // A direct branch keeps its relative offset in imm, not in disp, and the offset is
  // sign-extended: fb ff ff ff is -5, which from a 5-byte call at address 0 leads back to 0.
  ASSERT_TRUE(decodeX86(bytes("e8 fb ff ff ff"), 0, &in));
  EXPECT_TRUE(in.hasImm);
  EXPECT_EQ(in.imm, -5);
  EXPECT_FALSE(in.hasModRM);

  ASSERT_TRUE(decodeX86(bytes("48 8b 45 f8"), 0, &in));
  EXPECT_EQ(in.rex, 0x48);
  EXPECT_EQ(in.op, 0x8B);
  EXPECT_EQ(in.disp, -8);
  EXPECT_FALSE(in.ripRel);

  // The last byte, 88, sets the top bit of the 64-bit immediate, so the comparison goes through
  // uint64_t to check the bit pattern instead of a negative number.
  ASSERT_TRUE(decodeX86(bytes("48 b8 01 02 03 04 05 06 07 88"), 0, &in));
  EXPECT_EQ(static_cast<uint64_t>(in.imm), 0x8807060504030201u);
  ASSERT_TRUE(decodeX86(bytes("66 b8 ff ff"), 0, &in));
  EXPECT_EQ(in.imm, -1);
  // ENTER carries a 16-bit operand and then an 8-bit one. imm reads 0 here although the first
  // operand is 0x10, so code using the record cannot take the frame size from imm.
  ASSERT_TRUE(decodeX86(bytes("c8 10 00 00"), 0, &in));
  EXPECT_TRUE(in.hasImm);
  EXPECT_EQ(in.imm, 0);

  // opMap tells which opcode table op belongs to: 0 for one-byte opcodes, 1 after 0F, 3 after 0F
  // 3A. The escape bytes are not part of op, so op 0x84 means je rel32 only together with opMap 1.
  ASSERT_TRUE(decodeX86(bytes("0f 84 00 01 00 00"), 0, &in));
  EXPECT_EQ(in.opMap, 1);
  EXPECT_EQ(in.op, 0x84);
  EXPECT_EQ(in.imm, 0x100);
  ASSERT_TRUE(decodeX86(bytes("66 0f 3a 0f c1 08"), 0, &in));
  EXPECT_EQ(in.opMap, 3);
  EXPECT_EQ(in.op, 0x0F);
  EXPECT_EQ(in.imm, 8);

  // VEX instructions report the same maps as the legacy escapes. The two-byte C5 form implies map
  // 1, and C4 names the map in the low five bits of its first payload byte: E3 gives 3.
  ASSERT_TRUE(decodeX86(bytes("c5 f8 10 c1"), 0, &in));
  EXPECT_EQ(in.opMap, 1);
  EXPECT_EQ(in.op, 0x10);
  EXPECT_EQ(in.rex, 0);
  ASSERT_TRUE(decodeX86(bytes("c4 e3 79 0f c1 08"), 0, &in));
  EXPECT_EQ(in.opMap, 3);
  // The VEX bits are folded into rex. F9 has its top bit, W, set, which gives 0x08. The register
  // bits in E1 are stored inverted, so its three high ones add nothing. The 0x40 of a real REX
  // byte is absent, so test the single bits instead of comparing with 0x48.
  ASSERT_TRUE(decodeX86(bytes("c4 e1 f9 7e c0"), 0, &in));
  EXPECT_EQ(in.rex, 0x08);
  ASSERT_TRUE(decodeX86(bytes("c5 fe 6f 05 00 01 00 00"), 0, &in));
  EXPECT_TRUE(in.ripRel);
  EXPECT_EQ(in.disp, 0x100);
}

// Nothing past the instruction is read: a longer window gives the same record.
TEST(X86, WindowBeyondTheInstructionChangesNothing) {
  // A nonzero filler makes an overread visible: had an immediate or displacement taken in a tail
  // byte, its value would differ between the two records.
  const std::string tail(16, '\xE8');
  for (const char* h : {"90", "c5 f8 77", "48 b8 01 02 03 04 05 06 07 08", "f6 05 00 01 00 00 01", "0f 0f c1 b4"}) {
    const std::string exact = bytes(h);
    x86Inst a, b;
    ASSERT_TRUE(decodeX86(exact, 7, &a)) << h;
    // Each exact encoding plus the tail is longer than 16 bytes, so the cut leaves a full 16-byte
    // window every time, while the first decode sees only the instruction.
    ASSERT_TRUE(decodeX86((exact + tail).substr(0, 16), 7, &b)) << h;
    EXPECT_EQ(a.len, b.len) << h;
    EXPECT_EQ(a.imm, b.imm) << h;
    EXPECT_EQ(a.disp, b.disp) << h;
    // The other direction: each proper prefix, the empty one included, must be refused instead of
    // giving a shorter instruction.
    for (size_t cut = 0; cut < exact.size(); ++cut) EXPECT_EQ(lengthOf(exact.substr(0, cut)), 0) << h << " cut " << cut;
  }
}

// A walk finds the call right after VZEROUPPER, EMMS, INVD and WBINVD.
TEST(X86, CallAfterTheCorrectedOpcodes) {
  for (const char* h : {"c5 f8 77", "0f 77", "0f 08", "0f 09", "c4 e1 7c 77"}) {
    // If 77 were wrongly given a ModRM byte, c5 f8 77 would swallow the E8 and the walk would go
    // on at 00 01, reading lengths 4, 2, 2, 1 and missing the call. The right walk gives 3, 5, 1.
    const std::string code = bytes(h) + bytes("e8 00 01 00 00 c3");
    std::vector<int> lens;
    for (size_t pos = 0; pos < code.size();) {
      x86Inst in;
      // substr clamps at the end of the code, so the last windows are shorter than 16 bytes. The
      // ASSERT leaves the test on a refusal, which matters because pos moves on only by a decoded
      // length.
      ASSERT_TRUE(decodeX86(std::string_view(code).substr(pos, 16), pos, &in)) << h;
      lens.push_back(in.len);
      pos += static_cast<size_t>(in.len);
    }
    EXPECT_EQ(lens, (std::vector<int>{static_cast<int>(bytes(h).size()), 5, 1})) << h;
  }
}

// The comparison is written out by hand, so a field added to x86Inst goes unchecked by the fast
// path test until it is added here.
bool sameRecord(const x86Inst& a, const x86Inst& b) {
  return a.addr == b.addr && a.len == b.len && a.op == b.op && a.opMap == b.opMap && a.modrm == b.modrm &&
         a.rex == b.rex && a.disp == b.disp && a.hasModRM == b.hasModRM && a.ripRel == b.ripRel &&
         a.imm == b.imm && a.hasImm == b.hasImm;
}

// Whole windows take a fast path; it must answer as the plain decoder does,
// field for field: on every layout of REX, 0F, opcode, ModRM and SIB, and on
// every offset of a real library.
TEST(X86, FastPathAnswersAsThePlainDecoder) {
  // A fixed seed keeps the random bytes the same from run to run, so a reported window can be
  // reproduced.
  std::mt19937_64 rng(19);
  size_t compared = 0, mismatches = 0;
  std::string first;
  // Mismatches are counted and only the first window is kept as hex, since an EXPECT for each of
  // more than a million windows could bury the cause in output.
  auto check = [&](std::string_view w) {
    x86Inst fast, plain;
    const bool okFast = decodeX86(w, 0x400000, &fast);
    const bool okPlain = testing::DecodeX86Plain(w, 0x400000, &plain);
    ++compared;
    // When both decoders refuse, the records are not compared: only the refusal itself has to
    // agree.
    if (okFast == okPlain && (!okFast || sameRecord(fast, plain))) return;
    if (mismatches++ == 0) {
      for (size_t i = 0; i < w.size(); ++i) {
        char buf[4];
        // The cast to uint8_t stops sign extension; without it a byte such as E8 would print as
        // ffffffe8. Two digits, a space and the terminator fill the four chars of buf.
        std::snprintf(buf, sizeof buf, "%02x ", static_cast<uint8_t>(w[i]));
        first += buf;
      }
    }
  };
  // These loops make 4 * 2 * 256 * 12 * 4 = 98304 windows, where -1 stands for no REX. The ModRM
  // values cover the four mod settings, rm 4 (a SIB follows) and rm 5 (RIP-relative under mod 0).
  // SIB bytes 05 and 25 have base 5, which brings a 32-bit displacement when mod is 0. Where no
  // SIB is called for, that byte is simply the next operand or filler.
  for (int rex : {-1, 0x40, 0x48, 0x4F})
    for (bool map : {false, true})
      for (int op = 0; op < 256; ++op)
        for (int modrm : {0x00, 0x04, 0x05, 0x0C, 0x14, 0x25, 0x3C, 0x44, 0x45, 0x84, 0x85, 0xC0})
          for (int sib : {0x00, 0x05, 0x24, 0x25}) {
            std::string w;
            if (rex >= 0) w.push_back(static_cast<char>(rex));
            if (map) w.push_back('\x0F');
            w.push_back(static_cast<char>(op));
            w.push_back(static_cast<char>(modrm));
            w.push_back(static_cast<char>(sib));
            while (w.size() < 16) w.push_back(static_cast<char>(rng()));
            // Random bytes have filled the window up to 16 by now, as the fast path is taken only
            // for whole windows.
            check(w);
          }
  std::string code = testutil::readFile("/usr/lib/x86_64-linux-gnu/libc.so.6");
  // The cap of 4 MiB bounds the run time, since a window is decoded twice at every single offset.
  if (code.size() > (4 << 20)) code.resize(4 << 20);
  for (size_t i = 0; i < (1 << 20); ++i) code.push_back(static_cast<char>(rng()));
  // The windows overlap and mostly do not begin at real instruction boundaries, which brings in
  // odd and invalid encodings too. The bound keeps each window whole and also holds for code
  // shorter than 16 bytes.
  for (size_t at = 0; at + 16 <= code.size(); ++at) check(std::string_view(code).substr(at, 16));
  EXPECT_EQ(mismatches, 0u) << "first: " << first;
  // Guards against a run that compared next to nothing. The random megabyte alone gives 1048561
  // windows, so the floor is met whatever the size of the library.
  EXPECT_GT(compared, 1000000u);
}

// ---- against objdump ----

bool have(const char* tool) {
  return std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) == 0;
}

// Returns what the command wrote to standard output. A nonzero exit status is recorded as a test
// failure but does not stop the caller, which still gets the output. If popen itself fails the
// result is just an empty string.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose comes after the read loop has reached end of file, so the command can finish writing
  // before its status is collected.
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

// Every instruction objdump lists in the object's code, with its bytes: the
// listed bytes of a section put back together, and each start's length.
struct Listing {
  // The bytes are packed in listing order, across sections and without the skipped lines, so
  // offsets here, and the keys of starts, are not the addresses objdump prints.
  std::string code;
  std::map<size_t, size_t> starts;
};

Listing listing(const std::string& object) {
  Listing l;
  // -z makes objdump list runs of zeros instead of abbreviating them. A width of 16 keeps any
  // instruction, at most 15 bytes, on one line; at a narrower width the rest would wrap onto a
  // second line and be counted as an instruction of its own.
  std::istringstream out(run("objdump -d -z --insn-width=16 '" + object + "'"));
  std::string line;
  while (std::getline(out, line)) {
    // Instruction lines have the address, a colon and a tab before the bytes. Section headings and
    // symbol labels lack that pair and are passed over, as are bytes objdump could not decode.
    const size_t colon = line.find(":\t");
    if (colon == std::string::npos || line.find("(bad)") != std::string::npos) continue;
    size_t k = colon + 2, len = 0;
    // Taken before any byte is appended, so it is the offset at which this instruction starts.
    const size_t at = l.code.size();
    while (k + 1 < line.size() && isxdigit(static_cast<unsigned char>(line[k])) &&
           isxdigit(static_cast<unsigned char>(line[k + 1]))) {
      l.code.push_back(static_cast<char>(std::stoul(line.substr(k, 2), nullptr, 16)));
      ++len;
      // Each byte is two hex digits and a space. After the last one k lands on padding, which is
      // no hex digit and ends the loop before the mnemonic column.
      k += 3;
    }
    if (len) l.starts[at] = len;
  }
  return l;
}

void expectObjdumpLengths(const std::string& object) {
  const Listing l = listing(object);
  // Without this floor an empty listing, say after a failed assembly, would pass with nothing
  // checked. An ASSERT needs a void function and leaves only this helper, not the calling test.
  ASSERT_GT(l.starts.size(), 20u);
  for (const auto& [at, len] : l.starts) {
    x86Inst in;
    // The window runs on into the following instructions, so a decoder that reads too far shows up
    // as a wrong length and not merely as a refusal.
    const bool ok = decodeX86(std::string_view(l.code).substr(at, 16), at, &in);
    std::string hexText;
    for (size_t i = 0; i < len; ++i) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%02x ", static_cast<uint8_t>(l.code[at + i]));
      hexText += buf;
    }
    // in.len is looked at only when the decode succeeded. A refusal and a wrong length both fail
    // here, with the bytes and objdump's length in the message.
    EXPECT_TRUE(ok && static_cast<size_t>(in.len) == len) << hexText << "objdump " << len;
  }
}

TEST(X86, AssembledByAsAgreesWithObjdump) {
  if (!have("as") || !have("objdump")) GTEST_SKIP() << "binutils is not installed";
  testutil::TempDir dir;
  // Semicolons separate statements, and 1f and 1b mean the next and the previous label 1. jrcxz
  // and loop have only an 8-bit displacement, so code added between that label and them must keep
  // it within 128 bytes or the assembly fails.
  dir.write("a.s", R"(
    .text
    push %rbp; mov %rsp,%rbp; sub $0x88,%rsp; and $-16,%rsp
    mov %fs:0x28,%rax; mov %rax,-8(%rbp); xor %eax,%eax
    lea 0x10(%rip),%rdi; call *0x20(%rip); jmp *0x30(%rip); call *(%rax,%rbx,8)
    movabs $0x1122334455667788,%r10; movabs 0x1122334455667788,%eax; movabs %rax,0x1122334455667788
    mov $0x1234,%ax; add $0x1234,%ax; imul $0x12345,%ecx,%edx; imul $5,%ecx,%edx
    testb $1,0x100(%rip); testl $0x100,-8(%rbp); testw $0x100,%ax; notl (%rax); negq %rcx; divq %r8
    movzbl (%rdi,%rsi,1),%eax; movsbq %al,%rax; cmove %rcx,%rax; sete %al; bswap %r9d
    bt $3,%eax; bts %eax,(%rdx); shld $4,%eax,%edx; shrd %cl,%eax,%edx
    cmpxchg %rcx,(%rsi); lock xadd %eax,(%rdi); rep movsb; repne scasb
    crc32q %rax,%rbx; popcnt %rax,%rbx; lzcnt %eax,%edx; tzcnt %eax,%edx
    pxor %xmm0,%xmm0; movdqa 0x10(%rsp),%xmm1; pshufd $0x1b,%xmm1,%xmm2; pshufb %xmm3,%xmm4
    palignr $4,%xmm1,%xmm2; pinsrd $1,%eax,%xmm0; pextrq $1,%xmm0,%rax; aesenc %xmm1,%xmm2
    cvtsi2sd %rax,%xmm0; ucomisd %xmm1,%xmm0; sqrtsd %xmm0,%xmm0; roundsd $1,%xmm1,%xmm0
    vmovdqu (%rdi),%ymm0; vpaddd %ymm1,%ymm2,%ymm3; vzeroupper; vpshufb %ymm0,%ymm1,%ymm2
    vpalignr $4,%ymm1,%ymm2,%ymm3; vpsrld $3,%ymm1,%ymm2; vfmadd231pd %ymm1,%ymm2,%ymm3; vzeroall
    vpermq $0x4e,%ymm0,%ymm1; vmovq %xmm0,%rax; vpextrq $1,%xmm0,%rcx; vcmpps $1,%ymm1,%ymm2,%ymm3
    emms; femms; pfmul %mm1,%mm0; pfadd 8(%rsp),%mm0; invd; wbinvd
    fldl -8(%rbp); fstp %st(1); fnstcw (%rsp); fildll 8(%rsp)
    enter $0x10,$0; leave; ret $8; ret; int3; hlt; cpuid; rdtsc; xgetbv; syscall; ud2; pause
    endbr64; nopl 0(%rax,%rax,1); nopw %cs:0(%rax,%rax,1); .byte 0x66, 0x66, 0x2e, 0x0f, 0x1f, 0x84, 0, 0, 0, 0, 0
    jmp 1f; je 1f; jne 1f; 1: call 1b; jmp 1b
    jrcxz 1b; loop 1b; push $1; push $0x12345; pushq 8(%rsp); pop %r12
    mov %cr0,%rax; mov %dr7,%rax; movsd %xmm0,(%rsp); movq %xmm0,%rax
    prefetcht0 (%rdi); clflush (%rdi); sfence; lfence; mfence; rdrand %eax; xbegin 1b; xend
)");
  // The && chain passes on a failing cd or as as the exit status, which run reports as a failure.
  run("cd '" + dir.path() + "' && as --64 -o a.o a.s 2>&1");
  expectObjdumpLengths(dir.path("a.o"));
}

TEST(X86, CompiledByGccAgreesWithObjdump) {
  if (!have("gcc") || !have("objdump")) GTEST_SKIP() << "gcc is not installed";
  testutil::TempDir dir;
  // The source is only compiled, never linked or run, so connect needs no definition. It mixes
  // floating-point loops, library calls, a static counter and long arithmetic to get varied
  // encodings from the compiler.
  dir.write("c.c", R"(
    #include <string.h>
    #include <stdio.h>
    extern int connect(int, const void*, unsigned);
    static int counter;
    double dot(const double* a, const double* b, int n) {
      double s = 0;
      for (int i = 0; i < n; ++i) s += a[i] * b[i];
      return s;
    }
    void scale(float* x, int n, float k) { for (int i = 0; i < n; ++i) x[i] *= k; }
    int use(int fd, const char* s, char* d) {
      counter++;
      memcpy(d, s, strlen(s) + 1);
      printf("%s %d\n", d, counter);
      return connect(fd, s, 16);
    }
    long mix(long a, long b) { return a * 0x123456789LL + (b >> 3) / 7 + (a % 13 ? 5 : -9); }
  )");
  // -mavx2 and -mfma allow VEX-encoded instructions, and -fPIC asks for position-independent code.
  // The exact instructions depend on the installed gcc, which is why the lengths come from objdump
  // and not from a fixed table.
  run("cd '" + dir.path() + "' && gcc -O2 -mavx2 -mfma -fPIC -c c.c -o c.o 2>&1");
  expectObjdumpLengths(dir.path("c.o"));
}

}  // namespace
}  // namespace ravo::detect
