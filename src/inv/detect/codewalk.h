// Plumbing the call-site scanners share: little- and big-endian words out of
// a code buffer whose bounds the caller checked, a map lookup that counts a
// hit, and the walk of one code section in pieces, so that a section of tens
// of megabytes never sits in memory whole.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "inv/detect/callsites.h"
#include "inv/stream.h"
#include "util/readerat.h"

namespace ravo::inv {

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

// A slot or stub map with its address range, so that most misses cost two
// comparisons instead of a tree walk.
class StubRange {
 public:
  explicit StubRange(const AddrMap& m) : m_(m) {
    if (!m.empty()) {
      lo_ = m.begin()->first;
      hi_ = m.rbegin()->first;
    }
  }
  // The name at addr, or nullptr.
  const std::string* find(uint64_t addr) const {
    if (m_.empty() || addr < lo_ || addr > hi_) return nullptr;
    auto it = m_.find(addr);
    return it == m_.end() ? nullptr : &it->second;
  }
  // Adds 1 to the name at addr; whether there was one.
  bool count(uint64_t addr, CallCounts& counts) const {
    const std::string* n = find(addr);
    if (!n) return false;
    ++counts[*n];
    return true;
  }

 private:
  const AddrMap& m_;
  uint64_t lo_ = 0, hi_ = 0;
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
bool WalkCode(const ReaderAt& r, uint64_t off, uint64_t size, uint64_t addr, size_t tail, const PieceScan& scan);
// The same over a stream of the section's bytes; sizeHint (the section's
// size, when known) keeps the buffer of a small section small.
bool WalkCodeStream(Stream& s, uint64_t addr, size_t tail, const PieceScan& scan, uint64_t sizeHint = kCodePiece);

// The x86 call counter over the start offsets [from, to) of buf at bufAddr:
// E8/E9 to a stub, FF /2 and FF /4 through a slot (RIP-relative in 64-bit
// code, an absolute address in i386 code). Returns where the walk goes on.
size_t x86CallsIn(std::string_view buf, uint64_t bufAddr, size_t from, size_t to, const StubRange& slots,
                  const StubRange& stubs, CallCounts& counts, bool i386);

// Adds every count of from to into.
void addCounts(CallCounts& into, const CallCounts& from);

}  // namespace ravo::inv
