// Mach-O call-site counts: the symbol stubs and symbol pointers of a thin
// 64-bit little-endian file (or of each slice of a universal one), named
// through the indirect symbol table, and the x86-64 or arm64 code of its
// __TEXT segment walked with the shared scanners.
#include <algorithm>

#include "detect/arm64.h"
#include "detect/callsites.h"
#include "detect/codewalk.h"
#include "formats/execread.h"
#include "formats/machofile.h"

namespace ravo::detect {

using namespace ravo::formats;

namespace {

constexpr uint32_t kCpuX8664 = 0x01000007, kCpuArm64 = 0x0100000C;
constexpr uint32_t kNonLazyPointers = 6, kLazyPointers = 7, kSymbolStubs = 8;
constexpr uint32_t kPureInstructions = 0x80000000;
constexpr uint32_t kIndirectLocal = 0x80000000, kIndirectAbs = 0x40000000;
constexpr uint32_t kMaxCommands = 4096;
constexpr uint32_t kMaxCommandBytes = 4 << 20;

uint32_t sectionType(const macho::SectionHeader& s) { return s.flags & 0xFF; }

// The sections the counters read: those of a 64-bit little-endian file whose
// load commands stay within 4,096 commands and 4,194,304 bytes; else none.
const std::vector<macho::SectionHeader>* machoSections(const macho::MachOFile& m) {
  if (!m.is64() || m.bigEndian()) return nullptr;
  std::string hdr;
  if (!readExact(m.source(), 0, 32, &hdr)) return nullptr;
  const uint32_t ncmds = le32(hdr, 16), sizeofcmds = le32(hdr, 20);
  if (ncmds < 1 || ncmds > kMaxCommands || sizeofcmds < 1 || sizeofcmds > kMaxCommandBytes) return nullptr;
  return &m.sections();
}

std::optional<CallCounts> machoSliceCounts(const macho::MachOFile& m) {
  if (m.cpu() != kCpuX8664 && m.cpu() != kCpuArm64) return std::nullopt;
  const MachoTables t = machoImportTables(m);
  if (t.stubs.empty() && t.pointers.empty()) return std::nullopt;
  const auto* sections = machoSections(m);
  if (!sections) return std::nullopt;
  const StubRange ptrR(t.pointers), stubR(t.stubs);
  CallCounts counts;
  for (const auto& s : *sections) {
    if (s.segname != "__TEXT" || sectionType(s) == kSymbolStubs || !(s.flags & kPureInstructions) || s.zeroFill())
      continue;
    CallCounts here;
    bool ok;
    if (m.cpu() == kCpuArm64) {
      Arm64Pages pages;
      ok = WalkCode(m.source(), s.offset, s.size, s.addr, 4, [&](std::string_view b, uint64_t a, size_t from, size_t to) {
        arm64CallsIn(b, a, from, to, t.stubs, here);
        return arm64SlotUsesIn(b, a, from, to, t.pointers, pages, here);
      });
    } else {
      // The pointer map stands for the slots.
      ok = WalkCode(m.source(), s.offset, s.size, s.addr, 16, [&](std::string_view b, uint64_t a, size_t from, size_t to) {
        return x86CallsIn(b, a, from, to, ptrR, stubR, here, false);
      });
    }
    if (ok) addCounts(counts, std::move(here));
  }
  return counts;
}

}  // namespace

MachoTables machoImportTables(const macho::MachOFile& m) {
  MachoTables out;
  const auto* sections = machoSections(m);
  if (!sections || !m.symtab() || !m.dysymtab()) return out;
  auto indirect = m.IndirectSymbols();
  if (!indirect || indirect->empty()) return out;
  auto syms = m.Symbols();
  if (!syms) return out;
  // The name indirect entry i gives, or nullptr.
  auto nameOf = [&](uint64_t i) -> const std::string* {
    if (i >= indirect->size()) return nullptr;
    const uint32_t e = (*indirect)[i];
    if (e & (kIndirectLocal | kIndirectAbs)) return nullptr;
    if (e >= syms->size() || (*syms)[e].name.empty()) return nullptr;
    return &(*syms)[e].name;
  };
  const uint64_t entries = indirect->size();
  for (const auto& s : *sections) {
    const uint32_t type = sectionType(s);
    uint64_t step;
    AddrMap* into;
    if (type == kNonLazyPointers || type == kLazyPointers) {
      step = 8;
      into = &out.pointers;
    } else if (type == kSymbolStubs && s.reserved2 != 0) {
      step = s.reserved2;
      into = &out.stubs;
    } else {
      continue;
    }
    // Entries past the indirect table name nothing, so a huge size stops
    // there.
    for (uint64_t c = 0; c < s.size / step + (s.size % step != 0) && uint64_t{s.reserved1} + c < entries; ++c) {
      if (const std::string* n = nameOf(uint64_t{s.reserved1} + c)) (*into)[s.addr + step * c] = *n;
    }
  }
  return out;
}

std::optional<CallCounts> machoCallCounts(const ReaderAt& r) {
  if (auto thin = macho::MachOFile::Parse(r)) return machoSliceCounts(*thin);
  auto slices = macho::ParseUniversal(r);
  if (!slices || !macho::AnySliceMayBeThin(r, *slices)) return std::nullopt;
  std::optional<CallCounts> out;
  for (const auto& sl : *slices) {
    if (sl.offset > static_cast<uint64_t>(INT64_MAX) || sl.size > static_cast<uint64_t>(INT64_MAX)) continue;
    SliceAt slice(r, static_cast<int64_t>(sl.offset), static_cast<int64_t>(sl.size));
    auto thin = macho::MachOFile::Parse(slice);
    if (!thin) continue;
    auto counts = machoSliceCounts(*thin);
    if (!counts) continue;
    if (!out) out.emplace();
    // The same program built for two processors: a name counts as often as
    // in the slice that calls it most.
    for (const auto& [name, n] : *counts) (*out)[name] = std::max((*out)[name], n);
  }
  return out;
}

}  // namespace ravo::detect
