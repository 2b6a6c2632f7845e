#include "inv/detect/lookups.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <iterator>

#include "inv/detect/binary.h"
#include "inv/detect/callsites.h"
#include "inv/detect/lookups_arm.h"
#include "inv/formats/elffile.h"
#include "inv/formats/execread.h"
#include "inv/formats/machofile.h"
#include "inv/formats/pefile.h"

namespace ravo::inv {

namespace {

// How far back (bytes of code) a string's address loaded into a register
// still counts as the argument of an x86-64 lookup call.
constexpr uint64_t kHeldReach = 360;
// Names read per file at most: far more call sites of a lookup function with
// a constant name than any program has, and a bound on what a crafted file
// full of such calls costs (each read searches the section table).
constexpr int kMaxNameReads = 1 << 14;
// Code bytes walked per file at most, as a multiple of the file's size:
// sections that overlap cannot make a small file walk as a huge one.
constexpr uint64_t kCodeBudgetFactor = 2;
// Sections an address is searched in, in table order (real files have a few
// dozen; a crafted table of a million would cost that much per name).
constexpr size_t kMaxDataSections = 4096;
// Pushed values kept by the i386 finder: more than any argument position of
// the lookup functions, so a long run of pushes costs no memory.
constexpr size_t kPushedKept = 8;

bool nameByte(unsigned char c) {
  return c == '.' || c == '@' || c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
         (c >= 'a' && c <= 'z');
}

bool isLegacyPrefix(uint8_t b) {
  switch (b) {
    case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65: case 0x66: case 0x67: case 0xF0: case 0xF2:
    case 0xF3:
      return true;
    default:
      return false;
  }
}

std::vector<std::string> sorted(const std::set<std::string>& s) { return {s.begin(), s.end()}; }

struct Held {
  uint64_t addr = 0;
  uint64_t at = 0;  // the offset of the instruction that loaded it
  bool set = false;
};

}  // namespace

SectionBytes::SectionBytes(const ReaderAt& r, uint64_t off, uint64_t size) : whole_(false), r_(&r), off_(off) {
  const uint64_t end = r.size() > 0 ? static_cast<uint64_t>(r.size()) : 0;
  size_ = off >= end ? 0 : std::min(size, end - off);
  if (const std::string_view* m = r.inMemory()) {
    whole_ = true;
    piece_ = m->substr(static_cast<size_t>(std::min<uint64_t>(off, m->size())), static_cast<size_t>(size_));
    size_ = piece_.size();
  }
}

std::string_view SectionBytes::at(uint64_t i, size_t n) {
  if (i >= size_) return {};
  n = static_cast<size_t>(std::min<uint64_t>(n, size_ - i));
  if (i >= start_ && i - start_ + n <= piece_.size()) return piece_.substr(static_cast<size_t>(i - start_), n);
  if (whole_) return {};
  if (i < start_) {
    if (!r_->readAt(static_cast<int64_t>(off_ + i), n, &tmp_)) return {};
    return tmp_;
  }
  // On with the walk: the next piece starts here. A failed read ends the
  // section.
  const auto len = static_cast<size_t>(std::min<uint64_t>(kPiece, size_ - i));
  if (!r_->readAt(static_cast<int64_t>(off_ + i), len, &buf_) || buf_.empty()) {
    buf_.clear();
    size_ = i;
  }
  start_ = i;
  piece_ = buf_;
  return piece_.substr(0, n);
}

std::optional<uint32_t> SectionBytes::word(uint64_t i) {
  if (i >= size_ || size_ - i < 4) return std::nullopt;
  std::string_view w;
  if (i >= start_ && i - start_ + 4 <= piece_.size()) {
    w = piece_.substr(static_cast<size_t>(i - start_), 4);
  } else if (!whole_ && r_->readAt(static_cast<int64_t>(off_ + i), 4, &tmp_)) {
    w = tmp_;
  }
  if (w.size() != 4) return std::nullopt;
  return static_cast<uint32_t>(static_cast<uint8_t>(w[0])) | static_cast<uint32_t>(static_cast<uint8_t>(w[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(w[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(w[3])) << 24;
}

const std::map<std::string, int, std::less<>>& lookupFuncs() {
  static const std::map<std::string, int, std::less<>> table = {
      {"dlsym", 2},
      {"dlvsym", 2},
      {"GetProcAddress", 2},
  };
  return table;
}

void StartupLookupTables() { (void)lookupFuncs(); }

int lookupArgPosition(std::string_view name) {
  if (!name.empty() && name.front() == '_') name.remove_prefix(1);
  const auto& t = lookupFuncs();
  auto it = t.find(name);
  return it == t.end() ? 0 : it->second;
}

std::optional<std::string> readLookupName(const AddrBytes& bytes, uint64_t addr) {
  std::string b;
  if (!bytes(addr, kLookupNameRead, &b)) return std::nullopt;
  const size_t nul = b.find('\0');
  if (nul == std::string::npos || nul == 0) return std::nullopt;
  b.resize(nul);
  if (!std::all_of(b.begin(), b.end(), [](char c) { return nameByte(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  return b;
}

std::vector<std::string> findLookups(std::string_view code, uint64_t addr, bool windows, const AddrNames& slots,
                                     const CallNames& calls, const AddrBytes& bytes) {
  SectionBytes sec(code);
  return findLookups(sec, addr, windows, slots, calls, bytes);
}

std::vector<std::string> findLookups(SectionBytes& code, uint64_t addr, bool windows, const AddrNames& slots,
                                     const CallNames& calls, const AddrBytes& bytes) {
  // Argument registers by position: RCX, RDX, R8, R9 (Windows) or RDI, RSI,
  // RDX, RCX (System V).
  static constexpr std::array<int, 4> kWin = {1, 2, 8, 9};
  static constexpr std::array<int, 4> kSysV = {7, 6, 2, 1};
  std::array<Held, 16> held{};
  std::array<const std::string*, 16> names{};
  std::set<std::string> found;
  x86Inst in;
  for (uint64_t i = 0; i < code.size();) {
    const std::string_view w = code.at(i, 16);
    if (w.empty()) break;
    if (!decodeX86(w, i, &in)) {
      ++i;
      continue;
    }
    const uint64_t next = i + static_cast<uint64_t>(in.len);
    const int r = ((in.modrm >> 3) & 7) | ((in.rex & 4) << 1);
    const int b = (in.modrm & 7) | ((in.rex & 1) << 3);
    const uint64_t target = addr + next + static_cast<uint64_t>(static_cast<int64_t>(in.disp));
    const bool map0 = in.opMap == 0;
    const bool regForm = in.hasModRM && in.modrm >= 0xC0;
    const int regField = (in.modrm >> 3) & 7;
    std::string called;
    if (map0 && in.op == 0x8D && in.hasModRM && in.ripRel) {
      held[r] = Held{target, i, true};
      names[r] = nullptr;
    } else if (map0 && in.op == 0x8B && in.ripRel) {
      held[r] = Held{};
      names[r] = slots(target);
    } else if (map0 && (in.op == 0x89 || in.op == 0x8B) && regForm) {
      const int src = in.op == 0x8B ? b : r;
      const int dst = in.op == 0x8B ? r : b;
      held[dst] = held[src];
      names[dst] = names[src];
    } else if (map0 && in.op == 0xFF && regForm && regField == 2) {
      if (names[b]) called = *names[b];
    } else if (map0 && in.op == 0xFF && in.ripRel && ((regField == 2 && !regForm) || regField == 4)) {
      if (const std::string* n = slots(target)) called = *n;
    } else if ((map0 && (in.op == 0xE8 || in.op == 0xE9)) || in.ripRel) {
      called = calls(in, i);
    }
    if (!called.empty()) {
      const int k = lookupArgPosition(called);
      if (k >= 1 && k <= 4) {
        const Held& h = held[(windows ? kWin : kSysV)[k - 1]];
        if (h.set && i - h.at <= kHeldReach) {
          if (auto name = readLookupName(bytes, h.addr)) found.insert(std::move(*name));
        }
      }
    }
    i = next;
  }
  return sorted(found);
}

std::vector<std::string> findLookups386(std::string_view code, uint64_t addr, uint64_t gotBase,
                                        const AddrNames& stubs, const AddrBytes& bytes) {
  SectionBytes sec(code);
  return findLookups386(sec, addr, gotBase, stubs, bytes);
}

std::vector<std::string> findLookups386(SectionBytes& code, uint64_t addr, uint64_t gotBase,
                                        const AddrNames& stubs, const AddrBytes& bytes) {
  std::array<uint32_t, 8> regs{};
  // The last pushed values, newest at pushed[(n - 1) % kPushedKept].
  std::array<uint32_t, kPushedKept> pushed{};
  size_t n = 0;
  std::set<std::string> found;
  x86Inst in;
  for (uint64_t i = 0; i < code.size();) {
    const std::string_view w = code.at(i, 16);
    if (w.empty()) break;
    if (!decodeX86(w, i, &in)) {
      ++i;
      continue;
    }
    if (in.opMap == 0 && in.op >= 0xA0 && in.op <= 0xA3) {
      // MOV to or from an absolute offset: the decoder reads the 64-bit form
      // (8 bytes, 4 after 67); i386 code holds 4 (2 after 67). The longer
      // one would swallow what follows, often the push or the call.
      bool addr16 = false;
      for (size_t k = 0; k < w.size() && isLegacyPrefix(static_cast<uint8_t>(w[k])); ++k) addr16 |= w[k] == '\x67';
      in.len -= addr16 ? 2 : 4;
    }
    const uint64_t next = i + static_cast<uint64_t>(in.len);
    i = next;
    if (in.opMap != 0) continue;
    const unsigned mod = in.modrm >> 6;
    if (in.op == 0x8D && in.hasModRM && (in.modrm & 7) == 3 && (mod == 1 || mod == 2)) {
      // i386 addresses wrap at 32 bits, as the processor computes them.
      regs[(in.modrm >> 3) & 7] = static_cast<uint32_t>(gotBase + static_cast<uint64_t>(int64_t{in.disp}));
    } else if (in.op >= 0x50 && in.op <= 0x57) {
      pushed[n++ % kPushedKept] = regs[in.op & 7];
    } else if (in.op == 0x68 || in.op == 0x6A) {
      // PUSH imm32, or imm8 (sign-extended): compilers push a NULL handle
      // (RTLD_DEFAULT) as 6A 00, and it is the handle argument all the same.
      pushed[n++ % kPushedKept] = static_cast<uint32_t>(in.imm);
    } else if (in.op == 0xFF && in.hasModRM && ((in.modrm >> 3) & 7) == 6) {
      // PUSH r/m32 (the handle from a local, at -O0): a value of its own, so
      // that the name argument is not taken from a push further back.
      pushed[n++ % kPushedKept] = 0;
    } else if (in.op == 0xE8) {
      const auto target = static_cast<uint32_t>(addr + next + static_cast<uint64_t>(in.imm));
      if (const std::string* name = stubs(target)) {
        const int k = lookupArgPosition(*name);
        if (k >= 1 && static_cast<size_t>(k) <= std::min(n, kPushedKept)) {
          const uint32_t at = pushed[(n - static_cast<size_t>(k)) % kPushedKept];
          if (at != 0) {
            if (auto s = readLookupName(bytes, at)) found.insert(std::move(*s));
          }
        }
      }
      regs = {};
      n = 0;
    }
  }
  return sorted(found);
}

uint64_t gotBaseOf(const elf::ElfFile& f) {
  if (auto syms = f.Symbols()) {
    for (const auto& s : *syms)
      if (s.name == "_GLOBAL_OFFSET_TABLE_") return s.value;
  }
  for (std::string_view want : {".got.plt", ".got"}) {
    for (const auto& s : f.sections())
      if (s.name == want) return s.addr;
  }
  return 0;
}

bool elfBytesAt(const elf::ElfFile& f, const ReaderAt& r, uint64_t addr, size_t n, std::string* out) {
  out->clear();
  const size_t count = std::min(f.sections().size(), kMaxDataSections);
  for (size_t idx = 0; idx < count; ++idx) {
    const auto& s = f.sections()[idx];
    if (!(s.flags & 2) || s.type == elf::kShtNobits) continue;
    if (addr < s.addr || addr - s.addr >= s.size) continue;
    const uint64_t delta = addr - s.addr;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(n, s.size - delta));
    // A compressed section is not what the loader maps: no name lies there.
    if (s.flags & elf::kShfCompressed) return false;
    if (s.offset > static_cast<uint64_t>(INT64_MAX) - delta) return false;
    if (!r.readAt(static_cast<int64_t>(s.offset + delta), want, out) || out->empty()) return false;
    return true;
  }
  return false;
}

bool machoBytesAt(const macho::MachOFile& f, const ReaderAt& r, uint64_t addr, size_t n, std::string* out) {
  out->clear();
  const size_t count = std::min(f.sections().size(), kMaxDataSections);
  for (size_t idx = 0; idx < count; ++idx) {
    const auto& s = f.sections()[idx];
    if (addr < s.addr || addr - s.addr >= s.size) continue;
    if (s.zeroFill()) return false;
    const uint64_t delta = addr - s.addr;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(n, s.size - delta));
    if (!r.readAt(static_cast<int64_t>(uint64_t{s.offset} + delta), want, out) || out->empty()) return false;
    return true;
  }
  return false;
}

// ---- Front ends -----------------------------------------------------------------

namespace {

// Processors and flags the front ends test.
constexpr uint16_t kElf386 = 3, kElfARM = 40, kElfX8664 = 62, kElfAArch64 = 183;
constexpr uint64_t kShfExecInstr = 4;
constexpr uint16_t kPeAmd64 = 0x8664, kPeArm64 = 0xAA64;
constexpr uint32_t kPeExecute = 0x20000000;
constexpr uint32_t kMachoX8664 = 0x01000007, kMachoArm64 = 0x0100000C;
constexpr uint32_t kMachoStubs = 8;
constexpr uint32_t kMachoPureInstructions = 0x80000000;

bool importsLookup(const AddrMap& m) {
  return std::any_of(m.begin(), m.end(), [](const auto& kv) { return lookupArgPosition(kv.second) != 0; });
}

AddrNames namesIn(const AddrMap& m) {
  return [&m](uint64_t a) -> const std::string* {
    auto it = m.find(a);
    return it == m.end() ? nullptr : &it->second;
  };
}

// E8 or E9 to a stub.
CallNames stubCalls(const AddrMap& stubs, uint64_t addr) {
  return [&stubs, addr](const x86Inst& in, uint64_t off) -> std::string {
    if (in.opMap != 0 || (in.op != 0xE8 && in.op != 0xE9)) return {};
    auto it = stubs.find(addr + off + static_cast<uint64_t>(in.len) + static_cast<uint64_t>(in.imm));
    return it == stubs.end() ? std::string() : it->second;
  };
}

// A byte reader that stops answering after kMaxNameReads reads.
AddrBytes counted(AddrBytes read) {
  return [read = std::move(read), n = 0](uint64_t a, size_t len, std::string* out) mutable {
    out->clear();
    if (++n > kMaxNameReads) return false;
    return read(a, len, out);
  };
}

// What is left of a file's budget of code bytes; false (and nothing taken)
// when a section of this size no longer fits.
bool takeCode(uint64_t* left, uint64_t size) {
  if (size > *left) return false;
  *left -= size;
  return true;
}

// The bytes of [off, off+size) that lie inside the file.
uint64_t inFile(const ReaderAt& r, uint64_t off, uint64_t size) {
  const uint64_t end = r.size() > 0 ? static_cast<uint64_t>(r.size()) : 0;
  return off >= end ? 0 : std::min(size, end - off);
}

uint64_t codeBudget(const ReaderAt& r) {
  return r.size() > 0 ? static_cast<uint64_t>(r.size()) * kCodeBudgetFactor : 0;
}

bool isPltSection(std::string_view name) { return name == ".plt" || name == ".plt.got" || name == ".plt.sec"; }

void append(std::vector<std::string>& out, std::vector<std::string> names) {
  out.insert(out.end(), std::make_move_iterator(names.begin()), std::make_move_iterator(names.end()));
}

}  // namespace

std::optional<std::vector<std::string>> elfLookups(const ReaderAt& r) {
  auto f = elf::ElfFile::Parse(r);
  if (!f) return std::nullopt;
  const uint16_t m = f->machine();
  if (!(f->is64() ? (m == kElfX8664 || m == kElfAArch64) : (m == kElf386 || m == kElfARM))) return std::nullopt;
  const AddrMap slots = gotSymbols(*f);
  if (slots.empty()) return std::nullopt;
  const AddrMap stubs = elfStubs(*f, slots);
  if (!importsLookup(stubs) && !importsLookup(slots)) return std::nullopt;

  const AddrNames slotNames = namesIn(slots), stubNames = namesIn(stubs);
  const AddrBytes bytes = counted([&](uint64_t a, size_t n, std::string* out) { return elfBytesAt(*f, r, a, n, out); });
  const uint64_t gotBase = m == kElf386 ? gotBaseOf(*f) : 0;
  uint64_t left = codeBudget(r);
  std::vector<std::string> out;
  for (const auto& s : f->sections()) {
    if (!(s.flags & kShfExecInstr) || s.type == elf::kShtNobits || isPltSection(s.name)) continue;
    // Code is read from the file piece by piece. A compressed section holds
    // no code the loader would run, and is not decompressed for this.
    if (s.flags & elf::kShfCompressed) continue;
    if (!takeCode(&left, inFile(r, s.offset, s.size))) break;
    auto section = [&] { return SectionBytes(r, s.offset, s.size); };
    SectionBytes code = section();
    switch (m) {
      case kElfARM:
        append(out, findLookupsARM32(section, s.addr, stubNames, bytes));
        break;
      case kElf386:
        append(out, findLookups386(code, s.addr, gotBase, stubNames, bytes));
        break;
      case kElfAArch64:
        append(out, findLookupsARM64(code, s.addr, slotNames, stubNames, bytes));
        break;
      default:
        append(out, findLookups(code, s.addr, false, slotNames, stubCalls(stubs, s.addr), bytes));
    }
  }
  return out;
}

std::optional<std::vector<std::string>> peLookups(const ReaderAt& r) {
  auto p = pe::PeFile::Parse(r);
  if (!p) return std::nullopt;
  const uint16_t m = p->machine();
  if (m != kPeAmd64 && m != kPeArm64) return std::nullopt;
  const uint64_t base = p->imageBase();
  const AddrMap slots = peImportSlots(*p, base);
  if (!importsLookup(slots)) return std::nullopt;

  const AddrNames slotNames = namesIn(slots);
  const AddrMap noStubs;
  const AddrBytes bytes = counted([&](uint64_t a, size_t n, std::string* out) {
    if (a < base || a - base > UINT32_MAX) return false;
    auto b = rvaBytes(*p, static_cast<uint32_t>(a - base), static_cast<uint32_t>(std::min<size_t>(n, UINT32_MAX)));
    if (!b || b->empty()) return false;
    *out = std::move(*b);
    return true;
  });
  uint64_t left = codeBudget(r);
  std::vector<std::string> out;
  for (const auto& s : p->sections()) {
    if (!(s.characteristics & kPeExecute)) continue;
    if (!takeCode(&left, inFile(r, s.pointerToRawData, s.sizeOfRawData))) break;
    std::string code;
    if (!readExact(r, s.pointerToRawData, s.sizeOfRawData, &code)) continue;
    const uint64_t addr = base + s.virtualAddress;
    if (m == kPeArm64) {
      append(out, findLookupsARM64(code, addr, slotNames, namesIn(noStubs), bytes));
    } else {
      const CallNames calls = [&](const x86Inst& in, uint64_t off) {
        return peTarget(code, addr, slots, false, in, off);
      };
      append(out, findLookups(code, addr, true, slotNames, calls, bytes));
    }
  }
  return out;
}

std::optional<std::vector<std::string>> machoSliceLookups(const macho::MachOFile& f, const ReaderAt& r) {
  if (f.cpu() != kMachoX8664 && f.cpu() != kMachoArm64) return std::nullopt;
  const MachoTables t = machoImportTables(f);
  if (!importsLookup(t.stubs) && !importsLookup(t.pointers)) return std::nullopt;

  const AddrNames pointers = namesIn(t.pointers), stubs = namesIn(t.stubs);
  const AddrBytes bytes = counted([&](uint64_t a, size_t n, std::string* out) { return machoBytesAt(f, r, a, n, out); });
  uint64_t left = codeBudget(r);
  std::vector<std::string> out;
  for (const auto& s : f.sections()) {
    if (s.segname != "__TEXT" || (s.flags & 0xFF) == kMachoStubs || !(s.flags & kMachoPureInstructions) ||
        s.zeroFill())
      continue;
    if (!takeCode(&left, inFile(r, s.offset, s.size))) break;
    SectionBytes code(r, s.offset, s.size);
    if (f.cpu() == kMachoArm64) {
      append(out, findLookupsARM64(code, s.addr, pointers, stubs, bytes));
    } else {
      append(out, findLookups(code, s.addr, false, pointers, stubCalls(t.stubs, s.addr), bytes));
    }
  }
  return out;
}

std::optional<std::vector<std::string>> machoLookups(const ReaderAt& r) {
  if (auto thin = macho::MachOFile::Parse(r)) return machoSliceLookups(*thin, r);
  auto slices = macho::ParseUniversal(r);
  if (!slices) return std::nullopt;
  std::set<std::string> all;
  bool any = false;
  for (const auto& sl : *slices) {
    SliceAt sr(r, static_cast<int64_t>(sl.offset), static_cast<int64_t>(sl.size));
    auto f = macho::MachOFile::Parse(sr);
    if (!f) continue;
    if (auto got = machoSliceLookups(*f, sr)) {
      any = true;
      all.insert(got->begin(), got->end());
    }
  }
  if (!any) return std::nullopt;
  return sorted(all);
}

std::optional<std::vector<std::string>> LookedUpPowers(const ReaderAt& r, int64_t) {
  try {
    std::optional<std::vector<std::string>> names;
    if (isELF(r)) {
      names = elfLookups(r);
    } else if (isMachO(r)) {
      names = machoLookups(r);
    } else {
      names = peLookups(r);
    }
    if (!names || names->empty()) return std::nullopt;
    auto powers = capsForImports(*names);
    if (powers.empty()) return std::nullopt;
    return powers;
  } catch (const std::exception&) {
    // A reader's fault on hostile bytes: this file gives no names.
    return std::nullopt;
  }
}

}  // namespace ravo::inv
