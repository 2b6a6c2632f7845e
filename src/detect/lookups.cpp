#include "detect/lookups.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <iterator>

#include "detect/binary.h"
#include "detect/callsites.h"
#include "detect/codewalk.h"
#include "detect/lookups_arm.h"
#include "formats/elffile.h"
#include "formats/execread.h"
#include "formats/machofile.h"
#include "formats/pefile.h"

namespace ravo::detect {

using namespace ravo::formats;
using namespace ravo::inv;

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
  // Asked for every call to an imported name: most begin as no lookup
  // function does, and are turned away without a search by name.
  static const std::array<bool, 256> firsts = [] {
    std::array<bool, 256> f{};
    for (const auto& kv : lookupFuncs()) f[static_cast<unsigned char>(kv.first.front())] = true;
    return f;
  }();
  if (name.empty() || !firsts[static_cast<unsigned char>(name.front())]) return 0;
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

namespace {

// The x86-64 finder over one section whose first byte lies at addr, fed its
// bytes piece by piece through scan (a PieceScan): the register tables and
// the names found last across pieces. slots(address) and calls(walk, step,
// section offset) give the lookupArgPosition of the imported name there (0
// for none); calls is asked only for E8 and E9 in map 0 and for
// RIP-relative operands the finder does not read itself.
template <class Slots, class Calls>
class X86Finder {
 public:
  X86Finder(uint64_t addr, bool windows, const Slots& slots, const Calls& calls, const AddrBytes& bytes)
      : addr_(addr), args_(windows ? kWin : kSysV), slots_(slots), calls_(calls), bytes_(bytes) {}

  size_t scan(std::string_view buf, uint64_t bufAddr, size_t from, size_t to) {
    const uint64_t base = bufAddr - addr_;  // section offset of buf[0]
    X86Walk walk(buf, bufAddr, from, to);
    return walk.ForEach([&](const X86Step& s) { step(walk, s, base + s.at); }, kKinds);
  }
  // The instructions step acts on (the rest leave everything as it is).
  static constexpr unsigned kKinds = kX86CallRel | kX86Grp5 | kX86MovReg | kX86RipRel;
  std::vector<std::string> names() const { return sorted(found_); }

  // One instruction of a walk, at section offset i.
  void step(const X86Walk& walk, const X86Step& s, uint64_t i) {
    const bool map0 = s.opMap == 0;
    // Only these reach a table or a name: the rest leave everything as it is.
    if (!s.ripRel && !(map0 && (s.op == 0x89 || s.op == 0x8B || s.op == 0xFF || s.op == 0xE8 || s.op == 0xE9)))
      return;
    stepSlow(walk, s, i, map0);
  }

 private:
  // Argument registers by position: RCX, RDX, R8, R9 (Windows) or RDI, RSI,
  // RDX, RCX (System V).
  static constexpr std::array<int, 4> kWin = {1, 2, 8, 9};
  static constexpr std::array<int, 4> kSysV = {7, 6, 2, 1};

  void stepSlow(const X86Walk& walk, const X86Step& s, uint64_t i, bool map0) {
    const uint64_t next = i + static_cast<uint64_t>(s.len);
    const int r = ((s.modrm >> 3) & 7) | ((s.rex & 4) << 1);
    const int b = (s.modrm & 7) | ((s.rex & 1) << 3);
    const bool regForm = s.hasModRM && s.modrm >= 0xC0;
    const int regField = (s.modrm >> 3) & 7;
    auto target = [&] { return addr_ + next + static_cast<uint64_t>(static_cast<int64_t>(s.Disp())); };
    int k = 0;  // the argument position of the function called
    if (map0 && s.op == 0x8D && s.hasModRM && s.ripRel) {
      held_[r] = Held{target(), i, true};
      names_[r] = 0;
    } else if (map0 && s.op == 0x8B && s.ripRel) {
      held_[r] = Held{};
      names_[r] = slots_(target());
    } else if (map0 && (s.op == 0x89 || s.op == 0x8B) && regForm) {
      const int src = s.op == 0x8B ? b : r;
      const int dst = s.op == 0x8B ? r : b;
      held_[dst] = held_[src];
      names_[dst] = names_[src];
    } else if (map0 && s.op == 0xFF && regForm && regField == 2) {
      k = names_[b];
    } else if (map0 && s.op == 0xFF && s.ripRel && ((regField == 2 && !regForm) || regField == 4)) {
      k = slots_(target());
    } else if ((map0 && (s.op == 0xE8 || s.op == 0xE9)) || s.ripRel) {
      k = calls_(walk, s, i);
    }
    if (k < 1 || k > 4) return;
    const Held& h = held_[args_[k - 1]];
    if (h.set && i - h.at <= kHeldReach) {
      if (auto name = readLookupName(bytes_, h.addr)) found_.insert(std::move(*name));
    }
  }

  uint64_t addr_;
  const std::array<int, 4>& args_;
  const Slots& slots_;
  const Calls& calls_;
  const AddrBytes& bytes_;
  std::array<Held, 16> held_{};
  // The lookupArgPosition of the name loaded into each register (0 for none).
  std::array<int, 16> names_{};
  std::set<std::string> found_;
};

// The i386 finder, fed like X86Finder.
template <class Stubs>
class X86Finder386 {
 public:
  X86Finder386(uint64_t addr, uint64_t gotBase, const Stubs& stubs, const AddrBytes& bytes)
      : addr_(addr), gotBase_(gotBase), stubs_(stubs), bytes_(bytes) {}

  size_t scan(std::string_view buf, uint64_t bufAddr, size_t from, size_t to) {
    // The i386 walk shortens MOV to or from an absolute offset (A0-A3) to
    // the 4-byte offset (2 after 67) i386 code holds: the decoder's 64-bit
    // form would swallow what follows, often the push or the call.
    X86Walk walk(buf, bufAddr, from, to, true);
    return walk.ForEach([&](const X86Step& s) { step(s, bufAddr + s.at - addr_); }, kKinds);
  }
  // The instructions step acts on.
  static constexpr unsigned kKinds = kX86Lea | kX86Push | kX86Grp5 | kX86CallRel;
  std::vector<std::string> names() const { return sorted(found_); }

  // One instruction of a walk, at section offset i.
  void step(const X86Step& s, uint64_t i) {
    if (s.opMap != 0) return;
    const unsigned mod = s.modrm >> 6;
    if (s.op == 0x8D && s.hasModRM && (s.modrm & 7) == 3 && (mod == 1 || mod == 2)) {
      // i386 addresses wrap at 32 bits, as the processor computes them.
      regs_[(s.modrm >> 3) & 7] = static_cast<uint32_t>(gotBase_ + static_cast<uint64_t>(int64_t{s.Disp()}));
    } else if (s.op >= 0x50 && s.op <= 0x57) {
      push(regs_[s.op & 7]);
    } else if (s.op == 0x68 || s.op == 0x6A) {
      // PUSH imm32, or imm8 (sign-extended): compilers push a NULL handle
      // (RTLD_DEFAULT) as 6A 00, and it is the handle argument all the same.
      push(static_cast<uint32_t>(s.Imm()));
    } else if (s.op == 0xFF && s.hasModRM && ((s.modrm >> 3) & 7) == 6) {
      // PUSH r/m32 (the handle from a local, at -O0): a value of its own, so
      // that the name argument is not taken from a push further back.
      push(0);
    } else if (s.op == 0xE8) {
      const uint64_t next = i + static_cast<uint64_t>(s.len);
      const auto target = static_cast<uint32_t>(addr_ + next + static_cast<uint64_t>(s.Imm()));
      const int k = stubs_(target);
      if (k >= 1 && static_cast<size_t>(k) <= std::min(n_, kPushedKept)) {
        const uint32_t at = pushed_[(n_ - static_cast<size_t>(k)) % kPushedKept];
        if (at != 0) {
          if (auto str = readLookupName(bytes_, at)) found_.insert(std::move(*str));
        }
      }
      regs_ = {};
      n_ = 0;
    }
  }
 private:
  void push(uint32_t v) { pushed_[n_++ % kPushedKept] = v; }

  uint64_t addr_;
  uint64_t gotBase_;
  const Stubs& stubs_;
  const AddrBytes& bytes_;
  std::array<uint32_t, 8> regs_{};
  // The last pushed values, newest at pushed_[(n_ - 1) % kPushedKept].
  std::array<uint32_t, kPushedKept> pushed_{};
  size_t n_ = 0;
  std::set<std::string> found_;
};

// The lookupArgPosition of a name, 0 for none.
int positionOf(const std::string* name) { return name ? lookupArgPosition(*name) : 0; }

// A slot or stub map with the lookupArgPosition of each of its names, worked
// out once: the finders ask it at every call site, and most names are no
// lookup function.
class MapPositions {
 public:
  explicit MapPositions(const StubRange& m) : m_(m), pos_(m.size()) {
    for (size_t i = 0; i < m.size(); ++i) {
      pos_[i] = static_cast<int8_t>(lookupArgPosition(m.name(i)));
      any_ = any_ || pos_[i] != 0;
    }
  }
  // Whether any name of the map is a lookup function (as importsLookup).
  bool any() const { return any_; }
  int at(uint64_t a) const {
    const size_t i = m_.index(a);
    return i == StubRange::kNone ? 0 : pos_[i];
  }

 private:
  const StubRange& m_;
  std::vector<int8_t> pos_;
  bool any_ = false;
};

// A slot or stub map as a resolver of the finders.
struct MapNames {
  const MapPositions& m;
  int operator()(uint64_t a) const { return m.at(a); }
};

// A caller's AddrNames as a resolver of the finders.
struct FuncNames {
  const AddrNames& f;
  int operator()(uint64_t a) const { return positionOf(f(a)); }
};

// E8 or E9 to a stub of the map, from a section at addr.
struct StubCalls {
  const MapPositions& stubs;
  uint64_t addr;
  int operator()(const X86Walk&, const X86Step& s, uint64_t off) const {
    if (s.opMap != 0 || (s.op != 0xE8 && s.op != 0xE9)) return 0;
    return stubs.at(addr + off + static_cast<uint64_t>(s.len) + static_cast<uint64_t>(s.Imm()));
  }
};

// A caller's CallNames, asked with the whole record (addr: the section
// offset).
struct RecordCalls {
  const CallNames& calls;
  int operator()(const X86Walk& walk, const X86Step& s, uint64_t off) const {
    x86Inst in = walk.Inst(s.at);
    in.addr = off;
    return lookupArgPosition(calls(in, off));
  }
};

// Walks code [off, off + size) of r at addr through a finder; what was found
// before a read failure stays found.
template <class Finder>
void walkInto(Finder& finder, const ReaderAt& r, uint64_t off, uint64_t size, uint64_t addr) {
  WalkCode(r, off, size, addr, 16, [&](std::string_view b, uint64_t a, size_t from, size_t to) {
    return finder.scan(b, a, from, to);
  });
}

}  // namespace

std::vector<std::string> findLookups(std::string_view code, uint64_t addr, bool windows, const AddrNames& slots,
                                     const CallNames& calls, const AddrBytes& bytes) {
  const RecordCalls callNames{calls};
  const FuncNames slotsAt{slots};
  X86Finder finder(addr, windows, slotsAt, callNames, bytes);
  finder.scan(code, addr, 0, code.size());
  return finder.names();
}

std::vector<std::string> findLookups386(std::string_view code, uint64_t addr, uint64_t gotBase,
                                        const AddrNames& stubs, const AddrBytes& bytes) {
  const FuncNames stubsAt{stubs};
  X86Finder386 finder(addr, gotBase, stubsAt, bytes);
  finder.scan(code, addr, 0, code.size());
  return finder.names();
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

AddrNames namesIn(const StubRange& m) {
  return [&m](uint64_t a) { return m.find(a); };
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

  const StubRange slotR(slots), stubR(stubs);
  const MapPositions slotP(slotR), stubP(stubR);
  const AddrNames slotNames = namesIn(slotR), stubNames = namesIn(stubR);
  const AddrBytes bytes = counted([&](uint64_t a, size_t n, std::string* out) { return elfBytesAt(*f, r, a, n, out); });
  const uint64_t gotBase = m == kElf386 ? gotBaseOf(*f) : 0;
  uint64_t left = codeBudget(r);
  std::vector<std::string> out;
  for (const auto& s : f->sections()) {
    if (!(s.flags & kShfExecInstr) || s.type == elf::kShtNobits || isPltSection(s.name)) continue;
    // Code is read from the file piece by piece. A compressed section holds
    // no code the loader would run, and is not decompressed for this.
    if (s.flags & elf::kShfCompressed) continue;
    const uint64_t size = inFile(r, s.offset, s.size);
    if (!takeCode(&left, size)) break;
    auto section = [&] { return SectionBytes(r, s.offset, s.size); };
    switch (m) {
      case kElfARM:
        append(out, findLookupsARM32(section, s.addr, stubNames, bytes));
        break;
      case kElf386: {
        const MapNames stubsAt{stubP};
        X86Finder386 finder(s.addr, gotBase, stubsAt, bytes);
        walkInto(finder, r, s.offset, size, s.addr);
        append(out, finder.names());
        break;
      }
      case kElfAArch64: {
        SectionBytes code = section();
        append(out, findLookupsARM64(code, s.addr, slotNames, stubNames, bytes));
        break;
      }
      default: {
        const MapNames slotsAt{slotP};
        const StubCalls calls{stubP, s.addr};
        X86Finder finder(s.addr, false, slotsAt, calls, bytes);
        walkInto(finder, r, s.offset, size, s.addr);
        append(out, finder.names());
      }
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

  const StubRange slotR(slots);
  const MapPositions slotP(slotR);
  const AddrNames slotNames = namesIn(slotR);
  const AddrNames noStubs = [](uint64_t) -> const std::string* { return nullptr; };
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
      append(out, findLookupsARM64(code, addr, slotNames, noStubs, bytes));
    } else {
      const MapNames slotsAt{slotP};
      const auto calls = [&](const X86Walk& walk, const X86Step& st, uint64_t off) {
        return positionOf(peCodeTarget(code, addr, slotR, false, walk.Inst(st.at), off));
      };
      X86Finder finder(addr, true, slotsAt, calls, bytes);
      finder.scan(code, addr, 0, code.size());
      append(out, finder.names());
    }
  }
  return out;
}

std::optional<std::vector<std::string>> machoSliceLookups(const macho::MachOFile& f, const ReaderAt& r) {
  if (f.cpu() != kMachoX8664 && f.cpu() != kMachoArm64) return std::nullopt;
  const MachoTables t = machoImportTables(f);
  if (!importsLookup(t.stubs) && !importsLookup(t.pointers)) return std::nullopt;

  const StubRange pointerR(t.pointers), stubR(t.stubs);
  const MapPositions pointerP(pointerR), stubP(stubR);
  const AddrNames pointers = namesIn(pointerR), stubs = namesIn(stubR);
  const AddrBytes bytes = counted([&](uint64_t a, size_t n, std::string* out) { return machoBytesAt(f, r, a, n, out); });
  uint64_t left = codeBudget(r);
  std::vector<std::string> out;
  for (const auto& s : f.sections()) {
    if (s.segname != "__TEXT" || (s.flags & 0xFF) == kMachoStubs || !(s.flags & kMachoPureInstructions) ||
        s.zeroFill())
      continue;
    const uint64_t size = inFile(r, s.offset, s.size);
    if (!takeCode(&left, size)) break;
    if (f.cpu() == kMachoArm64) {
      SectionBytes code(r, s.offset, s.size);
      append(out, findLookupsARM64(code, s.addr, pointers, stubs, bytes));
    } else {
      const MapNames pointersAt{pointerP};
      const StubCalls calls{stubP, s.addr};
      X86Finder finder(s.addr, false, pointersAt, calls, bytes);
      walkInto(finder, r, s.offset, size, s.addr);
      append(out, finder.names());
    }
  }
  return out;
}

std::optional<std::vector<std::string>> machoLookups(const ReaderAt& r) {
  if (auto thin = macho::MachOFile::Parse(r)) return machoSliceLookups(*thin, r);
  auto slices = macho::ParseUniversal(r);
  if (!slices || !macho::AnySliceMayBeThin(r, *slices)) return std::nullopt;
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

namespace {

// The powers of the names found, as LookedUpPowers gives them.
std::optional<std::vector<std::string>> powersOfNames(const std::optional<std::vector<std::string>>& names) {
  if (!names || names->empty()) return std::nullopt;
  auto powers = capsForImports(*names);
  if (powers.empty()) return std::nullopt;
  return powers;
}

// Walks the x86 code section s of r once for the call counter (into counts;
// false when it could not be read to its end) and a finder (what it found
// before a read failure stays found).
// One piece of that walk, for the section at addr.
template <class Finder>
size_t scanBoth(std::string_view b, uint64_t a, size_t from, size_t to, uint64_t addr, bool i386, RangeTally& slotT,
                RangeTally& stubT, Finder& finder) {
  const uint64_t base = a - addr;
  X86Walk walk(b, a, from, to, i386);
  return walk.ForEach([&](const X86Step& st) {
    countX86Step(st, a, slotT, stubT, i386);
    if constexpr (requires { finder.step(st, uint64_t{}); }) {
      finder.step(st, base + st.at);
    } else {
      finder.step(walk, st, base + st.at);
    }
  }, kX86CountKinds | Finder::kKinds);
}

template <class Finder>
bool walkBoth(const ReaderAt& r, const elf::SectionHeader& s, bool i386, const StubRange& slots,
              const StubRange& stubs, CallCounts& counts, Finder& finder, Hasher* tee, bool* teed) {
  RangeTally slotT(slots), stubT(stubs);
  const bool whole = WalkCode(
      r, s.offset, s.size, s.addr, 16,
      [&](std::string_view b, uint64_t a, size_t from, size_t to) {
        return scanBoth(b, a, from, to, s.addr, i386, slotT, stubT, finder);
      },
      tee, teed);
  slotT.addTo(counts);
  stubT.addTo(counts);
  return whole;
}

// Where the walk of an x86 ELF file's code hashes what it reads: a file not
// held in memory has each uncompressed code section read once, for the
// counts, the lookups and its section hash alike.
struct SectionTee {
  std::vector<std::optional<SectionHash>>* known = nullptr;
  std::optional<Hasher> h;
  bool teed = false;

  Hasher* begin(const ReaderAt& r, const elf::SectionHeader& s) {
    h.reset();
    teed = false;
    if (!known || r.inMemory() || (s.flags & elf::kShfCompressed)) return nullptr;
    h.emplace();
    return &*h;
  }
  void end(size_t index, uint64_t size) {
    if (!h || !teed || index >= known->size()) return;
    (*known)[index] = SectionHash{DigestOf(*h), static_cast<int64_t>(size), true};
    h.reset();
  }
};

// CallsAndLookups of an x86-64 or i386 ELF file; false, with nothing set,
// for any other file, and where a fault leaves the answers to be asked
// apart.
bool isX86ELF(const elf::ElfFile& f) {
  const uint16_t m = f.machine();
  return f.is64() ? m == kElfX8664 : m == kElf386;
}

// What the call counter and the finders of an x86 ELF file share: its slot
// and stub maps, built once. Fields refer to each other: it stays put.
struct X86Tables {
  explicit X86Tables(const elf::ElfFile& file)
      : f(file),
        i386(file.machine() == kElf386),
        slots(gotSymbols(file)),
        stubs(slots.empty() ? AddrMap{} : elfStubs(file, slots)),
        slotR(slots),
        stubR(stubs),
        slotP(slotR),
        stubP(stubR),
        looks(stubP.any() || slotP.any()),
        bytes(counted([this](uint64_t a, size_t n, std::string* o) { return elfBytesAt(f, f.source(), a, n, o); })),
        gotBase(looks && i386 ? gotBaseOf(file) : 0),
        slotsAt{slotP},
        stubsAt{stubP} {}
  X86Tables(const X86Tables&) = delete;
  X86Tables& operator=(const X86Tables&) = delete;

  const elf::ElfFile& f;
  const bool i386;
  const AddrMap slots;
  const AddrMap stubs;
  const StubRange slotR, stubR;
  const MapPositions slotP, stubP;
  const bool looks;
  const AddrBytes bytes;
  const uint64_t gotBase;
  const MapNames slotsAt, stubsAt;
};

// A code section the walk visits, in header order, and whether its names
// are looked for.
struct CodePlan {
  size_t index;
  bool look;
};
// As elfLookups: compressed code is not searched, and the code budget, once
// spent, ends the search.
std::vector<CodePlan> planCode(const elf::ElfFile& f, bool looks) {
  const ReaderAt& r = f.source();
  uint64_t left = codeBudget(r);
  bool budget = true;
  std::vector<CodePlan> plan;
  for (size_t i = 0; i < f.sections().size(); ++i) {
    const auto& s = f.sections()[i];
    if (!elfCodeSection(s)) continue;
    bool look = looks && budget && !(s.flags & elf::kShfCompressed);
    const uint64_t size = look ? inFile(r, s.offset, s.size) : 0;
    if (look && !takeCode(&left, size)) look = budget = false;
    plan.push_back(CodePlan{i, look});
  }
  return plan;
}

// elfCallsAndLookups of a parsed file, hashing into known (may be null) the
// code sections it reads whole from the file.
bool parsedCallsAndLookups(const elf::ElfFile& parsed, ExecCalls* out,
                           std::vector<std::optional<SectionHash>>* known) {
  const elf::ElfFile* f = &parsed;
  const ReaderAt& r = f->source();
  if (!isX86ELF(*f)) return false;
  const X86Tables t(*f);
  // Both answers stop here alike: no slots, no counts and no lookups.
  if (t.slots.empty()) return true;
  const bool i386 = t.i386;
  const AddrMap& slots = t.slots;
  const AddrMap& stubs = t.stubs;
  const StubRange &slotR = t.slotR, &stubR = t.stubR;
  const MapPositions& stubP = t.stubP;
  const bool looks = t.looks;
  const AddrBytes& bytes = t.bytes;
  const uint64_t gotBase = t.gotBase;
  const MapNames &slotsAt = t.slotsAt, &stubsAt = t.stubsAt;
  CallCounts counts;
  std::vector<std::string> names;
  SectionTee tee;
  tee.known = known;
  for (const CodePlan& p : planCode(*f, looks)) {
    const size_t i = p.index;
    const auto& s = f->sections()[i];
    const bool look = p.look;
    const uint64_t size = look ? inFile(r, s.offset, s.size) : 0;
    CallCounts here;
    bool whole;
    Hasher* h = tee.begin(r, s);
    if (look && size == s.size) {
      if (i386) {
        X86Finder386 finder(s.addr, gotBase, stubsAt, bytes);
        whole = walkBoth(r, s, true, slotR, stubR, here, finder, h, &tee.teed);
        append(names, finder.names());
      } else {
        const StubCalls calls{stubP, s.addr};
        X86Finder finder(s.addr, false, slotsAt, calls, bytes);
        whole = walkBoth(r, s, false, slotR, stubR, here, finder, h, &tee.teed);
        append(names, finder.names());
      }
      tee.end(i, s.size);
    } else {
      whole = scanElfSection(*f, i, slots, stubs, here, h, &tee.teed);
      tee.end(i, s.size);
      if (look && i386) {
        X86Finder386 finder(s.addr, gotBase, stubsAt, bytes);
        walkInto(finder, r, s.offset, size, s.addr);
        append(names, finder.names());
      } else if (look) {
        const StubCalls calls{stubP, s.addr};
        X86Finder finder(s.addr, false, slotsAt, calls, bytes);
        walkInto(finder, r, s.offset, size, s.addr);
        append(names, finder.names());
      }
    }
    if (whole) addCounts(counts, std::move(here));
  }
  out->called = calledFromCounts(counts);
  if (looks) out->lookedUp = powersOfNames(names);
  return true;
}

// CallsAndLookups of an x86-64 or i386 ELF file; false, with nothing set,
// for any other file, and where a fault leaves the answers to be asked
// apart.
bool elfCallsAndLookups(const ReaderAt& r, ExecCalls* out) {
  if (!isELF(r)) return false;
  auto f = elf::ElfFile::Parse(r);
  return f && parsedCallsAndLookups(*f, out, nullptr);
}

}  // namespace

ExecCalls CallsAndLookups(const ReaderAt& r, int64_t size) {
  ExecCalls out;
  try {
    if (elfCallsAndLookups(r, &out)) return out;
  } catch (const std::exception&) {
    // Asked apart below, each answer keeps its own fault.
  }
  return ExecCalls{CalledPowers(r, size), LookedUpPowers(r, size)};
}

namespace {

// The file parsed when it is an x86-64 or i386 ELF file; null otherwise and
// on a fault.
std::unique_ptr<elf::ElfFile> parseX86ELF(const ReaderAt& r) {
  try {
    if (isELF(r)) {
      if (auto p = elf::ElfFile::Parse(r); p && isX86ELF(*p)) return std::make_unique<elf::ElfFile>(std::move(*p));
    }
  } catch (const std::exception&) {
  }
  return nullptr;
}

// Whether r starts as a universal Mach-O file none of whose slices could be
// read as a thin one: then no reader finds calls or lookups in it. Most such
// files are Java classes, which share the magic and each pass through here.
bool universalWithoutThin(const ReaderAt& r) {
  try {
    unsigned char m[4];
    size_t got = 0;
    if (!r.readInto(0, reinterpret_cast<char*>(m), 4, &got) || got < 4) return false;
    if (m[0] != 0xCA || m[1] != 0xFE || m[2] != 0xBA || (m[3] != 0xBE && m[3] != 0xBF)) return false;
    auto slices = macho::ParseUniversal(r);
    return !slices || !macho::AnySliceMayBeThin(r, *slices);
  } catch (const std::exception&) {
    return false;
  }
}

// ReadExecutable over r, f its parse as parseX86ELF gives it.
ExecFacts readExecutable(const ReaderAt& r, int64_t size, const elf::ElfFile* f,
                         const std::vector<std::optional<SectionHash>>* given) {
  ExecFacts out;
  if (!f) {
    out.binary = ReadBinary(r, size);
    if (out.binary.ok && !universalWithoutThin(r)) out.calls = CallsAndLookups(r, size);
    return out;
  }
  std::vector<std::optional<SectionHash>> known(f->sections().size());
  const bool takeGiven = given && given->size() == known.size();
  if (takeGiven) known = *given;
  bool counted = false;
  try {
    ExecCalls calls;
    counted = parsedCallsAndLookups(*f, &calls, &known);
    if (counted) out.calls = std::move(calls);
  } catch (const std::exception&) {
    // Asked apart below, as CallsAndLookups does; no hash of this walk is
    // taken.
    std::fill(known.begin(), known.end(), std::nullopt);
    if (takeGiven) known = *given;
  }
  out.binary = readParsedELF(*f, known);
  // A reader's fault on this parse: ReadBinary's own answer (none of its
  // other readers accepts an ELF file).
  if (!out.binary.ok) out.binary = ReadBinary(r, size);
  if (!out.binary.ok) return ExecFacts{};
  if (!counted) out.calls = ExecCalls{CalledPowers(r, size), LookedUpPowers(r, size)};
  return out;
}

}  // namespace

ExecFacts ReadExecutable(const ReaderAt& r, int64_t size, const std::vector<std::optional<SectionHash>>* given) {
  // ReadBinary tries PE first, but no PE begins as an ELF file does.
  const std::unique_ptr<elf::ElfFile> f = parseX86ELF(r);
  return readExecutable(r, size, f.get(), given);
}

HeldExec::HeldExec(std::string_view bytes) : r_(bytes) {}
HeldExec::~HeldExec() = default;

ExecFacts ReadExecutable(const HeldExec& h) {
  if (!h.hashed_) return ReadExecutable(h.r_, h.r_.size());
  return readExecutable(h.r_, h.r_.size(), h.f_.get(), &h.known_);
}

namespace {

// A span of the file: a section's raw bytes.
struct Span {
  size_t index;
  uint64_t off;
  uint64_t size;
};

// The sections whose raw bytes are hashed where they lie (not zero-fill,
// not compressed, not empty, whole in the file), by offset, equal offsets in
// header order: the chain, each beginning where the one before it ended or
// after, goes with the file's own hash in one pass; the rest (each beginning
// inside one before it) is hashed apart.
struct RawSections {
  std::vector<Span> chain, apart;
};

RawSections rawSections(const elf::ElfFile& f, int64_t fileSize) {
  std::vector<Span> spans;
  const auto& sections = f.sections();
  for (size_t i = 0; i < sections.size(); ++i) {
    const auto& s = sections[i];
    if (s.type == elf::kShtNobits || (s.flags & elf::kShfCompressed) || s.size == 0 ||
        !fitsIn(s.offset, s.size, fileSize))
      continue;
    spans.push_back(Span{i, s.offset, s.size});
  }
  std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.off < b.off; });
  RawSections out;
  uint64_t end = 0;
  for (const Span& s : spans) {
    if (s.off >= end) {
      out.chain.push_back(s);
      end = s.off + s.size;
    } else {
      out.apart.push_back(s);
    }
  }
  return out;
}

// The file's hash, with the chain's sections hashed beside it as the bytes
// pass, each into its slot of known as it ends.
struct ChainHash {
  Sha256Pair file;
  std::vector<Span> chain;
  size_t next = 0;

  // The bytes at off, which follow those fed before.
  void feed(uint64_t off, std::string_view b, std::vector<std::optional<SectionHash>>& known) {
    const uint64_t end = off + b.size();
    uint64_t pos = off;
    auto from = [&](uint64_t p) { return b.data() + (p - off); };
    while (pos < end) {
      if (next == chain.size()) {
        file.First(from(pos), static_cast<size_t>(end - pos));
        return;
      }
      const Span& s = chain[next];
      if (pos < s.off) {
        const uint64_t to = std::min(end, s.off);
        file.First(from(pos), static_cast<size_t>(to - pos));
        pos = to;
        continue;
      }
      const uint64_t to = std::min(end, s.off + s.size);
      file.Both(from(pos), static_cast<size_t>(to - pos));
      pos = to;
      if (pos == s.off + s.size) {
        unsigned char md[32];
        file.SecondFinal(md);
        known[s.index] = SectionHash{HexDigest::OfBytes(md), static_cast<int64_t>(s.size), true};
        ++next;
      }
    }
  }
};

}  // namespace

std::string HashWholeFile(HeldExec& h) {
  const std::string_view bytes = *h.r_.inMemory();
  h.hashed_ = true;
  h.known_.clear();
  h.f_ = parseX86ELF(h.r_);
  std::vector<Span> chain;
  if (h.f_) {
    try {
      chain = rawSections(*h.f_, h.r_.size()).chain;
      h.known_.resize(h.f_->sections().size());
    } catch (const std::exception&) {
      chain.clear();
      h.known_.clear();
    }
  }
  if (chain.empty()) return Sha256Hex(bytes);
  ChainHash c;
  c.chain = std::move(chain);
  c.feed(0, bytes, h.known_);
  return c.file.FirstHexFinal();
}

std::string HashWholeFile(std::string_view bytes, std::vector<std::optional<SectionHash>>* known) {
  HeldExec h(bytes);
  std::string hex = HashWholeFile(h);
  *known = std::move(h.known_);
  return hex;
}

// ---- ExecStream ----------------------------------------------------------------

namespace {

// One code section of a streamed file: the counter and, when it looks, the
// finder, fed as the bytes pass; as parsedCallsAndLookups walks it from the
// file.
class PushedSection {
 public:
  PushedSection(const X86Tables& t, const elf::SectionHeader& s, bool look)
      : slotT_(t.slotR), stubT_(t.stubR), calls_{t.stubP, s.addr} {
    PieceScan scan;
    const bool i386 = t.i386;
    const uint64_t addr = s.addr;
    if (look && i386) {
      f386_.emplace(addr, t.gotBase, t.stubsAt, t.bytes);
      scan = [this, addr](std::string_view b, uint64_t a, size_t from, size_t to) {
        return scanBoth(b, a, from, to, addr, true, slotT_, stubT_, *f386_);
      };
    } else if (look) {
      f64_.emplace(addr, false, t.slotsAt, calls_, t.bytes);
      scan = [this, addr](std::string_view b, uint64_t a, size_t from, size_t to) {
        return scanBoth(b, a, from, to, addr, false, slotT_, stubT_, *f64_);
      };
    } else {
      // scanElfSection's counter alone, over the same tables.
      scan = [this, &t, i386](std::string_view b, uint64_t a, size_t from, size_t to) {
        return x86CallsIn(b, a, from, to, t.slotR, t.stubR, counted_, i386);
      };
    }
    walk_.emplace(addr, 16, std::move(scan), s.size);
  }
  PushedSection(const PushedSection&) = delete;
  PushedSection& operator=(const PushedSection&) = delete;

  void Feed(std::string_view b) { walk_->Feed(b); }
  // Ends the walk: the counts into here and the names found after names.
  void Finish(CallCounts& here, std::vector<std::string>& names) {
    walk_->Finish();
    walk_.reset();
    slotT_.addTo(here);
    stubT_.addTo(here);
    addCounts(here, counted_);
    if (f386_) append(names, f386_->names());
    if (f64_) append(names, f64_->names());
  }

 private:
  RangeTally slotT_, stubT_;
  CallCounts counted_;
  StubCalls calls_;
  std::optional<X86Finder386<MapNames>> f386_;
  std::optional<X86Finder<MapNames, StubCalls>> f64_;
  std::optional<CodePush> walk_;
};

}  // namespace

struct ExecStream::Impl {
  explicit Impl(const ReaderAt& reader) : r(reader) {}
  const ReaderAt& r;
  std::optional<elf::ElfFile> f;
  std::unique_ptr<X86Tables> t;  // null when the file has no slots
  std::vector<CodePlan> plan;
  // The file's hash, with the sections of its chain; the other sections,
  // hashed on their own as they pass, by offset; the next to begin; those
  // begun and not ended, each with its hasher.
  ChainHash hash;
  std::vector<Span> hashed;
  size_t nextHashed = 0;
  std::vector<std::pair<Span, std::unique_ptr<Hasher>>> open;
  std::vector<std::optional<SectionHash>> known;
  // The code section being walked (an index into plan) and its walk.
  size_t nextCode = 0;
  std::unique_ptr<PushedSection> code;
  CallCounts counts;
  std::vector<std::string> names;
  uint64_t at = 0;  // bytes fed so far
  bool failed = false;

  void hashFile(uint64_t off, std::string_view b);
  void feed(uint64_t off, std::string_view b);
  void feedCode(uint64_t off, std::string_view b);
};

ExecStream::ExecStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ExecStream::~ExecStream() = default;

std::unique_ptr<ExecStream> ExecStream::Start(const ReaderAt& r) {
  auto impl = std::make_unique<Impl>(r);
  try {
    if (!isELF(r)) return nullptr;
    auto p = elf::ElfFile::Parse(r);
    if (!p || !isX86ELF(*p)) return nullptr;
    impl->f.emplace(std::move(*p));
    const elf::ElfFile& f = *impl->f;
    const auto& sections = f.sections();
    impl->t = std::make_unique<X86Tables>(f);
    if (impl->t->slots.empty()) {
      impl->t.reset();
    } else {
      impl->plan = planCode(f, impl->t->looks);
    }
    // The code is walked in header order as the bytes pass: only sections
    // that lie whole in the file, uncompressed, one after another.
    uint64_t end = 0;
    for (const CodePlan& c : impl->plan) {
      const auto& s = sections[c.index];
      if ((s.flags & elf::kShfCompressed) || !fitsIn(s.offset, s.size, r.size()) || s.offset < end) return nullptr;
      end = s.offset + s.size;
    }
    impl->known.resize(sections.size());
    RawSections raw = rawSections(f, r.size());
    impl->hash.chain = std::move(raw.chain);
    impl->hashed = std::move(raw.apart);
  } catch (const std::exception&) {
    return nullptr;
  }
  return std::unique_ptr<ExecStream>(new ExecStream(std::move(impl)));
}

void ExecStream::Impl::feedCode(uint64_t off, std::string_view b) {
  const uint64_t end = off + b.size();
  while (nextCode < plan.size()) {
    const auto& s = f->sections()[plan[nextCode].index];
    if (!code) {
      if (s.offset > end || (s.offset == end && s.size > 0)) return;
      code = std::make_unique<PushedSection>(*t, s, plan[nextCode].look);
    }
    const uint64_t from = std::max(off, s.offset), to = std::min(end, s.offset + s.size);
    if (from < to) code->Feed(b.substr(static_cast<size_t>(from - off), static_cast<size_t>(to - from)));
    if (s.offset + s.size > end) return;
    CallCounts here;
    code->Finish(here, names);
    code.reset();
    addCounts(counts, std::move(here));
    ++nextCode;
  }
}

void ExecStream::Impl::hashFile(uint64_t off, std::string_view b) {
  if (failed || off != at) {
    hash.file.First(b.data(), b.size());
    return;
  }
  hash.feed(off, b, known);
}

void ExecStream::Impl::feed(uint64_t off, std::string_view b) {
  const uint64_t size = static_cast<uint64_t>(r.size());
  if (off != at) {
    failed = true;
    return;
  }
  if (off >= size) return;
  b = b.substr(0, static_cast<size_t>(std::min<uint64_t>(b.size(), size - off)));
  at += b.size();
  const uint64_t end = off + b.size();
  while (nextHashed < hashed.size() && hashed[nextHashed].off < end) {
    open.emplace_back(hashed[nextHashed], std::make_unique<Hasher>());
    ++nextHashed;
  }
  for (auto it = open.begin(); it != open.end();) {
    const Span& s = it->first;
    const uint64_t from = std::max(off, s.off), to = std::min(end, s.off + s.size);
    if (from < to) it->second->Update(b.data() + (from - off), static_cast<size_t>(to - from));
    if (s.off + s.size <= end) {
      known[s.index] = SectionHash{DigestOf(*it->second), static_cast<int64_t>(s.size), true};
      it = open.erase(it);
    } else {
      ++it;
    }
  }
  if (t) feedCode(off, b);
}

void ExecStream::Feed(uint64_t off, std::string_view bytes) {
  impl_->hashFile(off, bytes);
  if (impl_->failed) return;
  try {
    impl_->feed(off, bytes);
  } catch (const std::exception&) {
    impl_->failed = true;
  }
}

std::string ExecStream::FileHexFinal() { return impl_->hash.file.FirstHexFinal(); }

ExecFacts ExecStream::Finish() {
  Impl& m = *impl_;
  const int64_t size = m.r.size();
  if (m.failed || m.at != static_cast<uint64_t>(size)) return ReadExecutable(m.r, size);
  ExecFacts out;
  try {
    // Sections of no bytes at the file's end.
    if (m.t) m.feedCode(m.at, {});
    if (m.nextCode != m.plan.size()) return ReadExecutable(m.r, size);
    if (m.t) {
      out.calls.called = calledFromCounts(m.counts);
      if (m.t->looks) out.calls.lookedUp = powersOfNames(m.names);
    }
  } catch (const std::exception&) {
    return ReadExecutable(m.r, size);
  }
  out.binary = readParsedELF(*m.f, m.known);
  if (!out.binary.ok) out.binary = ReadBinary(m.r, size);
  if (!out.binary.ok) return ExecFacts{};
  return out;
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
    return powersOfNames(names);
  } catch (const std::exception&) {
    // A reader's fault on hostile bytes: this file gives no names.
    return std::nullopt;
  }
}

}  // namespace ravo::detect
