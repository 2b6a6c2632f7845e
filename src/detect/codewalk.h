// Plumbing the call-site scanners share: little- and big-endian words out of
// a code buffer whose bounds the caller checked, a map lookup that counts a
// hit, and the walk of one code section in pieces, so that a section of tens
// of megabytes never sits in memory whole.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "detect/callsites.h"
#include "formats/elffile.h"
#include "formats/stream.h"
#include "util/hash.h"
#include "util/readerat.h"

namespace ravo::detect {

// Words at o of b; the caller made sure the bytes are there.
inline uint16_t le16(std::string_view b, size_t o) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[o]) | static_cast<uint8_t>(b[o + 1]) << 8);
}
inline uint32_t le32(std::string_view b, size_t o) { return uint32_t{le16(b, o)} | uint32_t{le16(b, o + 2)} << 16; }
inline uint64_t le64(std::string_view b, size_t o) { return uint64_t{le32(b, o)} | uint64_t{le32(b, o + 4)} << 32; }
inline uint32_t be32(std::string_view b, size_t o) {
  return uint32_t{static_cast<uint8_t>(b[o])} << 24 | uint32_t{static_cast<uint8_t>(b[o + 1])} << 16 |
         uint32_t{static_cast<uint8_t>(b[o + 2])} << 8 | uint32_t{static_cast<uint8_t>(b[o + 3])};
}

// A slot or stub map as a sorted flat table of addresses, built once per
// map: most misses cost two comparisons (the address range), the rest a
// binary search over contiguous addresses instead of a tree walk. The names
// stay in the map, which must outlive it.
class StubRange {
 public:
  explicit StubRange(const AddrMap& m) {
    addrs_.reserve(m.size());
    names_.reserve(m.size());
    for (const auto& [a, n] : m) {
      addrs_.push_back(a);
      names_.push_back(&n);
    }
    // Stubs and slots sit at a fixed pitch, packed together: then a table
    // by address, a little larger than the list, finds one with one load.
    if (addrs_.empty() || addrs_.size() > kDenseMax) return;
    uint64_t apart = 0;
    for (uint64_t a : addrs_) apart |= a - addrs_.front();
    shift_ = apart == 0 ? 0 : std::min(std::countr_zero(apart), 4);
    const uint64_t span = (addrs_.back() - addrs_.front()) >> shift_;
    if (span >= 4 * addrs_.size() + 64) return;
    dense_.assign(static_cast<size_t>(span) + 1, 0);
    for (size_t i = 0; i < addrs_.size(); ++i)
      dense_[static_cast<size_t>((addrs_[i] - addrs_.front()) >> shift_)] = static_cast<uint32_t>(i + 1);
  }
  // The name at addr, or nullptr.
  const std::string* find(uint64_t addr) const {
    const size_t i = index(addr);
    return i == kNone ? nullptr : names_[i];
  }
  // The entry at addr (kNone for none), its name, and how many there are.
  static constexpr size_t kNone = ~size_t{0};
  size_t index(uint64_t addr) const {
    if (addrs_.empty() || addr < addrs_.front() || addr > addrs_.back()) return kNone;
    if (!dense_.empty()) {
      const uint64_t d = addr - addrs_.front();
      if (d & ((uint64_t{1} << shift_) - 1)) return kNone;
      const uint32_t at = dense_[static_cast<size_t>(d >> shift_)];
      return at == 0 ? kNone : at - 1;
    }
    const auto it = std::lower_bound(addrs_.begin(), addrs_.end(), addr);  // not end: addr <= back
    return *it == addr ? static_cast<size_t>(it - addrs_.begin()) : kNone;
  }
  const std::string& name(size_t i) const { return *names_[i]; }
  size_t size() const { return addrs_.size(); }
  // Adds 1 to the name at addr; whether there was one.
  bool count(uint64_t addr, CallCounts& counts) const {
    const std::string* n = find(addr);
    if (!n) return false;
    ++counts[*n];
    return true;
  }

 private:
  static constexpr size_t kDenseMax = size_t{1} << 24;
  std::vector<uint64_t> addrs_;
  std::vector<const std::string*> names_;
  // Entry + 1 (0 for none) by (address - first) >> shift_, when the
  // addresses are packed enough; else empty, and a binary search finds them.
  std::vector<uint32_t> dense_;
  int shift_ = 0;
};

// Hits per entry of a StubRange, added by name into a CallCounts when asked:
// a call site then costs an increment instead of a lookup by name.
class RangeTally {
 public:
  explicit RangeTally(const StubRange& r) : r_(&r) {}
  // Adds 1 to the entry at addr; whether there was one.
  bool count(uint64_t addr) {
    const size_t i = r_->index(addr);
    if (i == StubRange::kNone) return false;
    if (n_.empty()) n_.resize(r_->size());
    ++n_[i];
    return true;
  }
  // Adds what was counted into counts, and starts again from nothing.
  void addTo(CallCounts& counts) {
    for (size_t i = 0; i < n_.size(); ++i)
      if (n_[i] != 0) counts[r_->name(i)] += n_[i];
    n_.clear();
  }

 private:
  const StubRange* r_;
  std::vector<int64_t> n_;  // empty until the first hit
};

// A scanner over one piece: it examines the start offsets [from, to) of buf
// (whose first byte lies at bufAddr) and returns the offset where it goes on
// (at least to, unless buf ended first). Bytes past `to`, up to the tail the
// walk was given, are there for instructions that start before `to`.
using PieceScan = std::function<size_t(std::string_view buf, uint64_t bufAddr, size_t from, size_t to)>;

// Walks a section of `size` bytes at file offset `off` of r, at address addr:
// at once when r holds its bytes in memory, else in pieces of kCodePiece
// bytes plus `tail`. Pieces start at 4-aligned section offsets. False when
// the bytes could not all be read (what was scanned stays scanned; callers
// that must not keep it scan into counts of their own).
//
// tee, when given, is fed every byte read from a file (in order), so that a
// caller can hash the section from the same read; *teed says whether it got
// the whole section (false when the bytes were in memory: nothing was read).
bool WalkCode(const ReaderAt& r, uint64_t off, uint64_t size, uint64_t addr, size_t tail, const PieceScan& scan,
              Hasher* tee = nullptr, bool* teed = nullptr);
// The same over a stream of the section's bytes; sizeHint (the section's
// size, when known) keeps the buffer of a small section small.
bool WalkCodeStream(formats::Stream& s, uint64_t addr, size_t tail, const PieceScan& scan,
                    uint64_t sizeHint = kCodePiece, Hasher* tee = nullptr);

// WalkCodeStream turned around: the section's bytes are handed in as a read
// of the whole file passes them (size: the section's size). The scan sees
// every start offset once, in order, each with its whole window (tail bytes,
// or up to the section's end), as WalkCodeStream would show it; the pieces
// differ: long runs handed in are scanned where they lie.
class CodePush {
 public:
  CodePush(uint64_t addr, size_t tail, PieceScan scan, uint64_t size);
  ~CodePush();
  CodePush(const CodePush&) = delete;
  CodePush& operator=(const CodePush&) = delete;
  // The next bytes of the section, in order.
  void Feed(std::string_view bytes);
  // After the last bytes: the scan of what is left.
  void Finish();

 private:
  void scanFull();
  void scanDirect(std::string_view bytes);
  uint64_t addr_;
  size_t tail_;
  PieceScan scan_;
  size_t want_;
  std::unique_ptr<char[]> buf_;
  size_t bufSize_ = 0;
  size_t have_ = 0;
  uint64_t base_ = 0;
  size_t from_ = 0;
};

// The kinds of instruction countX86Step counts (a mask for X86Walk::ForEach).
constexpr unsigned kX86CountKinds = kX86CallRel | kX86Grp5;

// One step of the x86 call counter, in a walk over buf at bufAddr.
inline void countX86Step(const X86Step& s, uint64_t bufAddr, RangeTally& slots, RangeTally& stubs, bool i386) {
  if (s.opMap != 0) return;
  const uint64_t after = bufAddr + s.at + static_cast<uint64_t>(s.len);
  if (s.op == 0xE8 || s.op == 0xE9) {
    stubs.count((after + static_cast<uint64_t>(s.Imm())) & (i386 ? 0xFFFFFFFFu : ~uint64_t{0}));
  } else if (s.op == 0xFF && s.ripRel) {
    const int reg = (s.modrm >> 3) & 7;
    if (reg != 2 && reg != 4) return;
    const uint64_t slot =
        i386 ? uint64_t{static_cast<uint32_t>(s.Disp())} : after + static_cast<uint64_t>(int64_t{s.Disp()});
    slots.count(slot);
  }
}

// The x86 call counter over the start offsets [from, to) of buf at bufAddr:
// E8/E9 to a stub, FF /2 and FF /4 through a slot (RIP-relative in 64-bit
// code, an absolute address in i386 code). Returns where the walk goes on.
size_t x86CallsIn(std::string_view buf, uint64_t bufAddr, size_t from, size_t to, const StubRange& slots,
                  const StubRange& stubs, CallCounts& counts, bool i386);

// The imported name an x86 instruction at offset off of a code section
// (bytes code, address addr) of a PE image reaches, as peTarget; nullptr
// for none.
const std::string* peCodeTarget(std::string_view code, uint64_t addr, const StubRange& slots, bool is32,
                                const x86Inst& in, uint64_t off);

// Scans ELF code section index with the machine's counter into counts (as
// elfCallCounts does); false when it could not be read to its end.
// tee and teed as WalkCode's (never fed from a compressed section).
bool scanElfSection(const formats::elf::ElfFile& f, size_t index, const AddrMap& slots, const AddrMap& stubs,
                    CallCounts& counts, Hasher* tee = nullptr, bool* teed = nullptr);
// Whether an ELF section holds code the counters walk: executable, with file
// bytes, not a PLT.
bool elfCodeSection(const formats::elf::SectionHeader& s);

// The call counts per power of the call counts per imported name, as
// CalledPowers gives them.
CalledAnswer calledFromCounts(const CallCounts& calls);

// Adds every count of from to into.
void addCounts(CallCounts& into, const CallCounts& from);
// The same, taking from's entries: names into lacks move over whole, so
// only the names both hold cost a search.
void addCounts(CallCounts& into, CallCounts&& from);

}  // namespace ravo::detect
