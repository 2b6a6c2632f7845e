#include "detect/callsites.h"

#include <algorithm>
#include <memory>
#include <exception>
#include <unordered_map>

#include "detect/arm32.h"
#include "detect/arm64.h"
#include "detect/binary.h"
#include "detect/codewalk.h"
#include "detect/mips.h"
#include "formats/elffile.h"
#include "formats/execread.h"
#include "formats/pefile.h"

namespace ravo::detect {

using namespace ravo::formats;

namespace {

constexpr uint16_t kEm386 = 3, kEmMips = 8, kEmArm = 40, kEmX8664 = 62, kEmAArch64 = 183;
constexpr uint32_t kShtRela = 4, kShtRel = 9;
constexpr uint64_t kShfExecInstr = 4;
// A PLT section larger than this is no linker's (a stub per import).
constexpr uint64_t kMaxPlt = uint64_t{64} << 20;
// Relocation entries read at a time.
constexpr size_t kRelocChunk = 4096;
// The longest x86 instruction window the walkers pass.
constexpr size_t kX86Window = 16;

bool isPltName(const std::string& n) { return n == ".plt" || n == ".plt.got" || n == ".plt.sec"; }

std::string head4(const ReaderAt& r) {
  std::string h;
  if (!r.readAt(0, 4, &h) || h.size() < 4) return {};
  return h;
}

// Whether a relocation type fills a slot (GLOB_DAT or JUMP_SLOT) on the
// machine.
bool slotReloc(uint16_t machine, uint32_t type) {
  switch (machine) {
    case kEm386:
    case kEmX8664: return type == 6 || type == 7;
    case kEmArm: return type == 21 || type == 22;
    case kEmAArch64: return type == 1025 || type == 1026;
    default: return false;
  }
}

// Calls fn(offset, type, symbol index) for every whole entry of a REL or RELA
// section, in order. False when the section cannot be read to its end.
template <class Fn>
bool forEachReloc(const elf::ElfFile& f, size_t index, Fn&& fn) {
  const elf::SectionHeader& s = f.sections()[index];
  if ((s.type != kShtRel && s.type != kShtRela) || s.size == 0) return true;
  const bool rela = s.type == kShtRela;
  const size_t ent = f.is64() ? (rela ? 24 : 16) : (rela ? 12 : 8);
  auto each = [&](std::string_view entries) {
    FieldReader r(entries, f.bigEndian());
    for (size_t k = 0; k < entries.size() / ent; ++k) {
      const uint64_t off = r.word(f.is64());
      const uint64_t info = r.word(f.is64());
      if (rela) r.word(f.is64());  // addend
      if (f.is64()) {
        fn(off, static_cast<uint32_t>(info), info >> 32);
      } else {
        fn(off, static_cast<uint32_t>(info & 0xFF), info >> 8);
      }
    }
  };
  uint64_t left = s.size / ent;
  // Entries held in memory are read where they lie, when the section's
  // stream would give exactly those bytes.
  if (const std::string_view* m = f.source().inMemory();
      m && !(s.flags & elf::kShfCompressed) && fitsIn(s.offset, s.size, static_cast<int64_t>(m->size()))) {
    each(m->substr(static_cast<size_t>(s.offset), static_cast<size_t>(left * ent)));
    return true;
  }
  auto stream = f.Open(index, nullptr);
  if (!stream) return false;
  // Only the bytes a read gave are looked at: the buffer is not cleared.
  const size_t room = static_cast<size_t>(std::min<uint64_t>(left, kRelocChunk)) * ent;
  const auto buf = std::make_unique_for_overwrite<char[]>(std::max<size_t>(room, 1));
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, kRelocChunk)) * ent;
    auto got = ReadFull(**stream, buf.get(), want);
    if (!got) return false;
    const size_t whole = *got / ent;
    each(std::string_view(buf.get(), whole * ent));
    if (*got < want) return false;
    left -= whole;
  }
  return true;
}

// The name relocation symbol idx gives, or nullptr.
const std::string* relocName(const std::vector<std::string>& dynsyms, uint64_t idx) {
  if (idx == 0 || idx > dynsyms.size() || dynsyms[idx - 1].empty()) return nullptr;
  return &dynsyms[idx - 1];
}

// The dynamic symbols' names as relocName gives them, each read when a
// relocation first asks for it: a library exporting tens of thousands of
// symbols has only its imports' names read. A table held in memory is
// viewed where it lies; one read on demand keeps each name it read. Stays
// where it was loaded (the table may point into itself).
class DynNames {
 public:
  DynNames() = default;
  DynNames(const DynNames&) = delete;
  DynNames& operator=(const DynNames&) = delete;
  // False when the dynamic symbols cannot be read (DynamicSymbols fails).
  bool load(const elf::ElfFile& f) { return static_cast<bool>(f.DynamicNameOffsets(&offs_, &table_)); }
  // The name of symbol idx, empty for none; valid while this lasts.
  std::string_view operator()(uint64_t idx) {
    if (idx == 0 || idx > offs_.size()) return {};
    if (const auto v = table_.View(offs_[idx - 1])) return *v;
    auto [it, fresh] = read_.try_emplace(idx);
    if (fresh) it->second = table_.At(offs_[idx - 1]);
    return it->second;
  }

 private:
  std::vector<uint32_t> offs_;
  StringTable table_;
  std::unordered_map<uint64_t, std::string> read_;
};

// Sets m[addr] to name. Relocations and stubs mostly come by rising
// address: then the entry goes at the end without a search.
void put(AddrMap& m, uint64_t addr, std::string_view name) {
  if (m.empty() || std::prev(m.end())->first < addr) {
    m.emplace_hint(m.end(), addr, name);
  } else {
    m.insert_or_assign(addr, std::string(name));
  }
}

// x86-64 PLT stubs: each stub decoded up to its first RIP-relative JMP.
void pltStubs(std::string_view plt, const elf::SectionHeader& s, const AddrMap& slots, AddrMap& out) {
  // ".plt.got" stubs are 8 bytes: the entry size counts from 8.
  const uint64_t stub = s.entsize >= 8 ? s.entsize : 16;
  for (uint64_t at = 0; stub <= plt.size() && at <= plt.size() - stub; at += stub) {
    const uint64_t end = at + stub;
    uint64_t pos = at;
    while (pos < end) {
      x86Inst in;
      const size_t w = static_cast<size_t>(std::min<uint64_t>(kX86Window, end - pos));
      if (!decodeX86(plt.substr(static_cast<size_t>(pos), w), s.addr + pos, &in)) break;
      pos += static_cast<uint64_t>(in.len);
      if (in.opMap == 0 && in.op == 0xFF && in.ripRel && ((in.modrm >> 3) & 7) == 4) {
        const uint64_t slot = s.addr + pos + static_cast<uint64_t>(int64_t{in.disp});
        if (auto it = slots.find(slot); it != slots.end()) put(out, s.addr + at, it->second);
        break;
      }
    }
  }
}

// i386 PLT stubs read from their code: each stub's first JMP through EBX +
// disp (position-independent code, EBX holding the GOT base) or through an
// absolute slot address. Returns the stubs found.
size_t pltStubs386(std::string_view plt, const elf::SectionHeader& s, uint64_t gotBase, const AddrMap& slots,
                   AddrMap& out) {
  const uint64_t stub = s.entsize >= 8 ? s.entsize : 16;
  size_t found = 0;
  for (uint64_t at = 0; stub <= plt.size() && at <= plt.size() - stub; at += stub) {
    const uint64_t end = at + stub;
    for (uint64_t pos = at; pos < end;) {
      x86Inst in;
      const size_t w = static_cast<size_t>(std::min<uint64_t>(kX86Window, end - pos));
      if (!decodeX86(plt.substr(static_cast<size_t>(pos), w), s.addr + pos, &in)) break;
      pos += static_cast<uint64_t>(in.len);
      if (in.opMap != 0 || in.op != 0xFF || ((in.modrm >> 3) & 7) != 4) continue;
      const int mod = in.modrm >> 6, rm = in.modrm & 7;
      std::optional<uint64_t> slot;
      if (in.ripRel) {
        slot = uint64_t{static_cast<uint32_t>(in.disp)};
      } else if ((mod == 1 || mod == 2) && rm == 3 && gotBase != 0) {
        slot = (gotBase + static_cast<uint64_t>(int64_t{in.disp})) & 0xFFFFFFFF;
      }
      if (slot) {
        if (auto it = slots.find(*slot); it != slots.end()) {
          put(out, s.addr + at, it->second);
          ++found;
        }
      }
      break;
    }
  }
  return found;
}

// i386 PLT stubs by their order, for a PLT whose stubs were not recognised:
// stub k of a layout that fits the section exactly jumps through the slot of
// the k-th relocation of ".rel.plt". Only when every one of those
// relocations fills a named slot: an IRELATIVE among them has a stub of its
// own elsewhere in the order, and would shift every name after it.
void pltOrderedStubs(const elf::ElfFile& f, const elf::SectionHeader& s, DynNames& dynsyms, AddrMap& out) {
  std::vector<std::string_view> order;
  bool whole = true;
  for (size_t i = 0; i < f.sections().size(); ++i) {
    const auto& r = f.sections()[i];
    if (r.name != ".rel.plt" && r.name != ".rela.plt") continue;
    whole = forEachReloc(f, i, [&](uint64_t, uint32_t type, uint64_t sym) {
      order.push_back(slotReloc(f.machine(), type) ? dynsyms(sym) : std::string_view());
    }) && whole;
  }
  const uint64_t n = order.size();
  if (n == 0 || !whole) return;
  for (std::string_view name : order)
    if (name.empty()) return;
  static constexpr uint64_t kEntries[] = {16, 12, 20, 8};
  for (uint64_t e : kEntries) {
    const uint64_t headers[] = {0, e, 16, 20, 32};
    for (uint64_t h : headers) {
      if (n > (UINT64_MAX - h) / e || s.size != h + e * n) continue;
      for (uint64_t k = 0; k < n; ++k) put(out, s.addr + h + e * k, order[k]);
      return;
    }
  }
}

// i386 stubs: decoded, then by their order where decoding found none.
void stubs386(const elf::ElfFile& f, const AddrMap& slots, AddrMap& out) {
  // EBX holds the GOT base in position-independent code: _GLOBAL_OFFSET_TABLE_,
  // which the linker puts at the start of .got.plt (else .got).
  uint64_t gotBase = 0;
  for (const char* name : {".got.plt", ".got"}) {
    for (const auto& s : f.sections())
      if (s.name == name) {
        gotBase = s.addr;
        break;
      }
    if (gotBase != 0) break;
  }
  std::optional<DynNames> dynsyms;
  bool named = false;
  for (size_t i = 0; i < f.sections().size(); ++i) {
    const auto& s = f.sections()[i];
    if (!isPltName(s.name) || s.type == elf::kShtNobits || s.size == 0) continue;
    auto data = f.Data(i, kMaxPlt);
    if (!data) continue;
    if (pltStubs386(*data, s, gotBase, slots, out) > 0 || s.name == ".plt.got") continue;
    if (!named) {
      // Asked again at the next PLT when they could not be read, as before.
      dynsyms.emplace();
      if (!dynsyms->load(f)) {
        dynsyms.reset();
        continue;
      }
      named = true;
    }
    pltOrderedStubs(f, s, *dynsyms, out);
  }
}

CalledAnswer calledPowersUnguarded(const ReaderAt& r) {
  CalledAnswer out;
  const std::string head = head4(r);
  if (head.size() < 4) return out;
  std::optional<CallCounts> calls;
  if (head == std::string_view("\x7F" "ELF", 4)) {
    auto f = elf::ElfFile::Parse(r);
    if (!f) return out;
    calls = elfCallCounts(*f);
  } else if (isMachO(r)) {
    calls = machoCallCounts(r);
  } else {
    auto p = pe::PeFile::Parse(r);
    if (!p) return out;
    bool cut = false;
    calls = peCallCounts(*p, &cut);
    if (cut) out.partial.push_back("pe:imports");
  }
  if (!calls) return out;
  CalledAnswer counted = calledFromCounts(*calls);
  counted.partial = std::move(out.partial);
  return counted;
}

}  // namespace

bool scanElfSection(const elf::ElfFile& f, size_t index, const AddrMap& slots, const AddrMap& stubs,
                    CallCounts& counts, Hasher* tee, bool* teed) {
  if (teed) *teed = false;
  const elf::SectionHeader& s = f.sections()[index];
  const StubRange slotR(slots), stubR(stubs);
  PieceScan scan;
  size_t tail = 4;
  switch (f.machine()) {
    case kEmX8664:
    case kEm386: {
      const bool i386 = f.machine() == kEm386;
      tail = kX86Window;
      scan = [&, i386](std::string_view b, uint64_t a, size_t from, size_t to) {
        return x86CallsIn(b, a, from, to, slotR, stubR, counts, i386);
      };
      break;
    }
    case kEmArm:
      scan = [&](std::string_view b, uint64_t a, size_t from, size_t to) {
        return arm32CallsIn(b, a, from, to, stubs, counts);
      };
      break;
    case kEmAArch64:
      scan = [&](std::string_view b, uint64_t a, size_t from, size_t to) {
        return arm64CallsIn(b, a, from, to, stubs, counts);
      };
      break;
    default: return false;
  }
  if (!(s.flags & elf::kShfCompressed)) return WalkCode(f.source(), s.offset, s.size, s.addr, tail, scan, tee, teed);
  auto stream = f.Open(index, nullptr);
  return stream && WalkCodeStream(**stream, s.addr, tail, scan, s.size);
}

bool codeSection(const elf::SectionHeader& s) {
  return (s.flags & kShfExecInstr) && s.type != elf::kShtNobits;
}

bool elfCodeSection(const elf::SectionHeader& s) { return codeSection(s) && !isPltName(s.name); }

CalledAnswer calledFromCounts(const CallCounts& calls) {
  CalledAnswer out;
  addImportPowers(calls, out.powers);
  out.ok = !out.powers.empty();
  return out;
}

CalledAnswer CalledPowers(const ReaderAt& r, int64_t) {
  try {
    return calledPowersUnguarded(r);
  } catch (const std::exception&) {
    return {};
  }
}

bool isELF(const ReaderAt& r) { return head4(r) == std::string_view("\x7F" "ELF", 4); }

bool isMachO(const ReaderAt& r) {
  const std::string h = head4(r);
  if (h.size() < 4) return false;
  return h == std::string_view("\xCA\xFE\xBA\xBE", 4) || h == std::string_view("\xCA\xFE\xBA\xBF", 4) ||
         h == std::string_view("\xCE\xFA\xED\xFE", 4) || h == std::string_view("\xCF\xFA\xED\xFE", 4);
}

// ---- ELF --------------------------------------------------------------------

std::vector<Reloc> readRelocs(const elf::ElfFile& f, size_t section, const std::vector<std::string>& dynsyms) {
  std::vector<Reloc> out;
  if (section >= f.sections().size()) return out;
  forEachReloc(f, section, [&](uint64_t off, uint32_t type, uint64_t sym) {
    if (!slotReloc(f.machine(), type)) return;
    if (const std::string* name = relocName(dynsyms, sym)) out.push_back(Reloc{off, *name});
  });
  return out;
}

AddrMap gotSymbols(const elf::ElfFile& f) {
  AddrMap out;
  const uint16_t m = f.machine();
  if (m != kEm386 && m != kEmX8664 && m != kEmArm && m != kEmAArch64) return out;
  std::optional<DynNames> dynsyms;
  for (size_t i = 0; i < f.sections().size(); ++i) {
    const auto& s = f.sections()[i];
    if ((s.type != kShtRel && s.type != kShtRela) || s.size == 0) continue;
    if (!dynsyms) {
      dynsyms.emplace();
      if (!dynsyms->load(f)) return out;
    }
    // In order: a later relocation of the same slot replaces an earlier one.
    forEachReloc(f, i, [&](uint64_t off, uint32_t type, uint64_t sym) {
      if (!slotReloc(m, type)) return;
      if (const std::string_view name = (*dynsyms)(sym); !name.empty()) put(out, off, name);
    });
  }
  return out;
}

AddrMap elfStubs(const elf::ElfFile& f, const AddrMap& slots) {
  AddrMap out;
  if (f.machine() == kEm386) {
    stubs386(f, slots, out);
    return out;
  }
  if (f.machine() != kEmX8664 && f.machine() != kEmArm && f.machine() != kEmAArch64) return out;
  for (size_t i = 0; i < f.sections().size(); ++i) {
    const auto& s = f.sections()[i];
    if (!isPltName(s.name) || s.type == elf::kShtNobits) continue;
    auto data = f.Data(i, kMaxPlt);
    if (!data) continue;
    if (f.machine() == kEmX8664) {
      pltStubs(*data, s, slots, out);
    } else if (f.machine() == kEmArm) {
      arm32Stubs(*data, s.addr, slots, out);
    } else {
      arm64Stubs(*data, s.addr, slots, out);
    }
  }
  return out;
}

std::optional<CallCounts> elfCallCounts(const elf::ElfFile& f) {
  const uint16_t m = f.machine();
  if (m == kEmMips) return mipsCallCounts(f);
  const bool covered = f.is64() ? (m == kEmX8664 || m == kEmAArch64) : (m == kEm386 || m == kEmArm);
  if (!covered) return std::nullopt;
  const AddrMap slots = gotSymbols(f);
  if (slots.empty()) return std::nullopt;
  const AddrMap stubs = elfStubs(f, slots);
  CallCounts counts;
  for (size_t i = 0; i < f.sections().size(); ++i) {
    const auto& s = f.sections()[i];
    if (!codeSection(s) || isPltName(s.name)) continue;
    // A section that cannot be read to its end is skipped whole.
    CallCounts here;
    if (scanElfSection(f, i, slots, stubs, here)) addCounts(counts, std::move(here));
  }
  return counts;
}

std::optional<CallCounts> mipsCallCounts(const elf::ElfFile& f) {
  auto got = mipsSlots(f);
  if (!got) return std::nullopt;
  const bool big = f.bigEndian();
  CallCounts counts;
  for (size_t i = 0; i < f.sections().size(); ++i) {
    const auto& s = f.sections()[i];
    if (!codeSection(s)) continue;
    CallCounts here;
    PieceScan scan = [&](std::string_view b, uint64_t, size_t from, size_t to) {
      return mipsCallsIn(b, from, to, got->gp, big, got->slots, here);
    };
    bool ok;
    if (!(s.flags & elf::kShfCompressed)) {
      ok = WalkCode(f.source(), s.offset, s.size, s.addr, 4, scan);
    } else {
      auto stream = f.Open(i, nullptr);
      ok = stream && WalkCodeStream(**stream, s.addr, 4, scan, s.size);
    }
    if (ok) addCounts(counts, std::move(here));
  }
  return counts;
}

// ---- x86 scanners -------------------------------------------------------------

size_t x86CallsIn(std::string_view buf, uint64_t bufAddr, size_t from, size_t to, const StubRange& slots,
                  const StubRange& stubs, CallCounts& counts, bool i386) {
  X86Walk walk(buf, bufAddr, from, to, i386);
  RangeTally slotT(slots), stubT(stubs);
  const size_t next =
      walk.ForEach([&](const X86Step& s) { countX86Step(s, bufAddr, slotT, stubT, i386); }, kX86CountKinds);
  slotT.addTo(counts);
  stubT.addTo(counts);
  return next;
}

void countCalls(std::string_view code, uint64_t addr, const AddrMap& slots, const AddrMap& stubs, CallCounts& counts) {
  x86CallsIn(code, addr, 0, code.size(), StubRange(slots), StubRange(stubs), counts, false);
}

void count386Calls(std::string_view code, uint64_t addr, const AddrMap& slots, const AddrMap& stubs,
                   CallCounts& counts) {
  x86CallsIn(code, addr, 0, code.size(), StubRange(slots), StubRange(stubs), counts, true);
}

// ---- PE -----------------------------------------------------------------------

namespace {

constexpr uint16_t kPe386 = 0x14C, kPeAmd64 = 0x8664, kPeArm64 = 0xAA64;
constexpr uint32_t kScnExecute = 0x20000000;
// Entries of one import lookup table read at most, and read at a time.
constexpr uint64_t kMaxListEntries = 4096;
constexpr uint64_t kListChunk = 256;
constexpr uint32_t kMaxImportName = 256;

uint64_t le64OrLe32(std::string_view b, size_t o, size_t width) { return width == 8 ? le64(b, o) : le32(b, o); }

// peTarget over a section of codeSize bytes at codeAddr whose bytes at a
// section offset fetch gives (at most 16 of them).
template <class Fetch>
const std::string* peTargetWith(const StubRange& slots, bool is32, const x86Inst& in, uint64_t off, uint64_t codeAddr,
                                uint64_t codeSize, Fetch&& fetch) {
  auto slotOf = [&](const x86Inst& j, uint64_t after) {
    return is32 ? uint64_t{static_cast<uint32_t>(j.disp)} : after + static_cast<uint64_t>(int64_t{j.disp});
  };
  if (in.ripRel) {
    // The JMP of a thunk is the body of the import, not a use of it.
    if (in.opMap == 0 && in.op == 0xFF && ((in.modrm >> 3) & 7) == 4) return nullptr;
    return slots.find(slotOf(in, codeAddr + off + static_cast<uint64_t>(in.len)));
  }
  if (in.opMap != 0 || (in.op != 0xE8 && in.op != 0xE9)) return nullptr;
  const int64_t t = static_cast<int64_t>(off) + in.len + in.imm;
  if (t < 0 || static_cast<uint64_t>(t) > codeSize || codeSize - static_cast<uint64_t>(t) < 6) return nullptr;
  const std::string_view w = fetch(static_cast<uint64_t>(t));
  x86Inst thunk;
  if (!decodeX86(w, codeAddr + static_cast<uint64_t>(t), &thunk)) return nullptr;
  if (thunk.opMap != 0 || thunk.op != 0xFF || !thunk.ripRel || ((thunk.modrm >> 3) & 7) != 4) return nullptr;
  return slots.find(slotOf(thunk, codeAddr + static_cast<uint64_t>(t) + static_cast<uint64_t>(thunk.len)));
}

template <class Fetch>
size_t peCallsIn(std::string_view buf, uint64_t bufAddr, size_t from, size_t to, uint64_t codeAddr, uint64_t codeSize,
                 const StubRange& slots, bool is32, Fetch&& fetch, CallCounts& counts) {
  X86Walk walk(buf, bufAddr, from, to);
  return walk.ForEach([&](const X86Step& s) {
    // peTargetWith looks only at these: calls and jumps, and slot operands.
    if (!s.ripRel && (s.opMap != 0 || (s.op != 0xE8 && s.op != 0xE9))) return;
    const x86Inst in = walk.Inst(s.at);
    if (const std::string* name = peTargetWith(slots, is32, in, bufAddr - codeAddr + s.at, codeAddr, codeSize, fetch))
      ++counts[*name];
  }, kX86CallRel | kX86RipRel);
}

// One PE code section walked in pieces; thunks outside the piece in hand are
// read from the file, each once.
bool scanPeSection(const pe::PeFile& p, const pe::SectionHeader& s, const AddrMap& slots, CallCounts& counts) {
  const ReaderAt& r = p.source();
  const uint64_t codeAddr = p.imageBase() + s.virtualAddress;
  const uint64_t size = s.pointerToRawData == 0 ? 0 : s.sizeOfRawData;
  if (p.machine() == kPeArm64) {
    Arm64Pages pages;
    return WalkCode(r, s.pointerToRawData, size, codeAddr, 4, [&](std::string_view b, uint64_t a, size_t from, size_t to) {
      return arm64SlotUsesIn(b, a, from, to, slots, pages, counts);
    });
  }
  const StubRange slotR(slots);
  const bool is32 = !p.is64();
  std::unordered_map<uint64_t, std::string> thunks;
  return WalkCode(r, s.pointerToRawData, size, codeAddr, kX86Window,
                  [&](std::string_view b, uint64_t a, size_t from, size_t to) {
                    const uint64_t base = a - codeAddr;
                    auto fetch = [&](uint64_t t) -> std::string_view {
                      const size_t n = static_cast<size_t>(std::min<uint64_t>(kX86Window, size - t));
                      if (t >= base && t - base + n <= b.size()) return b.substr(static_cast<size_t>(t - base), n);
                      auto [it, fresh] = thunks.try_emplace(t);
                      if (fresh && !r.readAt(static_cast<int64_t>(s.pointerToRawData + t), n, &it->second))
                        it->second.clear();
                      return it->second;
                    };
                    return peCallsIn(b, a, from, to, codeAddr, size, slotR, is32, fetch, counts);
                  });
}

}  // namespace

std::optional<std::string> rvaBytes(const pe::PeFile& p, uint32_t rva, uint32_t len) {
  for (const auto& s : p.sections()) {
    if (rva < s.virtualAddress || rva - s.virtualAddress >= s.virtualSize) continue;
    const uint32_t delta = rva - s.virtualAddress;
    if (delta >= s.sizeOfRawData) return std::nullopt;
    const uint32_t n = std::min(len, s.sizeOfRawData - delta);
    std::string out;
    if (!p.source().readAt(int64_t{s.pointerToRawData} + delta, n, &out)) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

AddrMap peImportSlots(const pe::PeFile& p, uint64_t imageBase, bool* cut) {
  AddrMap out;
  const auto& dirs = p.directories();
  if (dirs.size() <= static_cast<size_t>(pe::kDirImport) || dirs[pe::kDirImport].size == 0) return out;
  auto table = rvaBytes(p, dirs[pe::kDirImport].virtualAddress, dirs[pe::kDirImport].size);
  if (!table) return out;
  const size_t width = p.is64() ? 8 : 4;
  const uint64_t ordinal = p.is64() ? uint64_t{1} << 63 : uint64_t{1} << 31;
  // Descriptors count as entries too, so a table of thousands of empty
  // descriptors costs no more than the bound.
  uint64_t left = kMaxImportSlots;
  auto spend = [&] {
    if (left == 0) {
      if (cut) *cut = true;
      return false;
    }
    --left;
    return true;
  };
  for (size_t d = 0; d + 20 <= table->size(); d += 20) {
    if (!spend()) return out;
    const uint32_t lookup = le32(*table, d), iat = le32(*table, d + 16);
    if (lookup == 0 && iat == 0) break;
    const uint32_t list = lookup != 0 ? lookup : iat;
    for (uint64_t i = 0; i < kMaxListEntries;) {
      const uint64_t rva = list + width * i;
      if (rva > UINT32_MAX) break;
      const uint64_t want = std::min(kListChunk, kMaxListEntries - i);
      auto chunk = rvaBytes(p, static_cast<uint32_t>(rva), static_cast<uint32_t>(want * width));
      if (!chunk) break;
      const size_t whole = chunk->size() / width;
      bool ended = whole < want;
      for (size_t k = 0; k < whole; ++k, ++i) {
        if (!spend()) return out;
        const uint64_t v = le64OrLe32(*chunk, k * width, width);
        if (v == 0) {
          ended = true;
          break;
        }
        if (v & ordinal) continue;
        const uint64_t at = (v & 0xFFFFFFFF) + 2;  // past the hint
        if (at > UINT32_MAX) continue;
        auto name = rvaBytes(p, static_cast<uint32_t>(at), kMaxImportName);
        if (!name) continue;
        const size_t nul = name->find('\0');
        if (nul == std::string::npos || nul == 0) continue;
        name->resize(nul);
        out[imageBase + iat + width * i] = std::move(*name);
      }
      if (ended) break;
    }
  }
  return out;
}

const std::string* peCodeTarget(std::string_view code, uint64_t addr, const StubRange& slots, bool is32,
                                const x86Inst& in, uint64_t off) {
  return peTargetWith(slots, is32, in, off, addr, code.size(), [&](uint64_t t) {
    return code.substr(static_cast<size_t>(t), std::min<size_t>(kX86Window, code.size() - static_cast<size_t>(t)));
  });
}

std::string peTarget(std::string_view code, uint64_t addr, const AddrMap& slots, bool is32, const x86Inst& in,
                     uint64_t off) {
  const std::string* name = peCodeTarget(code, addr, StubRange(slots), is32, in, off);
  return name ? *name : std::string();
}

void countPECalls(std::string_view code, uint64_t addr, const AddrMap& slots, CallCounts& counts, bool is32) {
  const StubRange slotR(slots);
  auto fetch = [&](uint64_t t) {
    return code.substr(static_cast<size_t>(t), std::min<size_t>(kX86Window, code.size() - static_cast<size_t>(t)));
  };
  peCallsIn(code, addr, 0, code.size(), addr, code.size(), slotR, is32, fetch, counts);
}

std::optional<CallCounts> peCallCounts(const pe::PeFile& p, bool* cut) {
  const uint16_t m = p.machine();
  if (m != kPe386 && m != kPeAmd64 && m != kPeArm64) return std::nullopt;
  const AddrMap slots = peImportSlots(p, p.imageBase(), cut);
  if (slots.empty()) return std::nullopt;
  CallCounts counts;
  for (const auto& s : p.sections()) {
    if (!(s.characteristics & kScnExecute)) continue;
    CallCounts here;
    if (scanPeSection(p, s, slots, here)) addCounts(counts, std::move(here));
  }
  return counts;
}

}  // namespace ravo::detect
