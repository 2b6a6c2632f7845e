// Our own Zstandard decoder: bits, tables, blocks and frames, streamed.
#include "formats/zstd.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include <sys/mman.h>

#include <new>

#include "formats/matchcopy.h"
#include "formats/streamin.h"
#include "formats/xxhash.h"
#include "util/startup.h"

namespace ravo::formats {

static_assert(std::endian::native == std::endian::little, "the bit readers load little-endian words");

namespace {

// ---- Errors ------------------------------------------------------------------

// The hot loops report a code; the layer above turns it into an Error.
enum class Zerr : uint8_t { kNone, kTruncated, kMalformed, kCap, kWindow };

Error zerr(Zerr e) {
  switch (e) {
    case Zerr::kTruncated: return Error(kZstdTruncated);
    case Zerr::kCap: return Error(kZstdCap);
    case Zerr::kWindow: return Error(kZstdWindow);
    default: return Error(kZstdMalformed);
  }
}

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline uint32_t le(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = n; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

inline int highbit(uint32_t v) { return 31 - std::countl_zero(v); }

// ---- Bits ----------------------------------------------------------------------

// Reads a table description forwards, least significant bit first; bits past
// the end read as 0.
class ForwardBits {
 public:
  explicit ForwardBits(std::span<const uint8_t> s) : s_(s) {}
  uint32_t peek(int n) const {
    const size_t byte = pos_ >> 3;
    uint64_t v = 0;
    for (size_t i = 0; i < 4 && byte + i < s_.size(); ++i) v |= uint64_t{s_[byte + i]} << (8 * i);
    return static_cast<uint32_t>((v >> (pos_ & 7)) & ((uint64_t{1} << n) - 1));
  }
  void consume(int n) { pos_ += static_cast<size_t>(n); }
  uint32_t read(int n) {
    const uint32_t v = peek(n);
    consume(n);
    return v;
  }
  size_t bits() const { return pos_; }

 private:
  std::span<const uint8_t> s_;
  size_t pos_ = 0;
};

// Reads an FSE or Huffman stream backwards from its end, most significant bit
// first, below the start marker (the highest set bit of the last byte). The 64
// bits at ptr_ sit in c_, of which k_ are spent from the top. Bits below the
// start of the stream read as 0, and left() goes negative once they are read.
class BackBits {
 public:
  // False for an empty stream or one whose last byte is 0.
  bool init(const uint8_t* p, size_t n) {
    if (n == 0 || p[n - 1] == 0) return false;
    start_ = p;
    if (n >= 8) {
      ptr_ = p + n - 8;
      c_ = load64(ptr_);
      pad_ = 0;
    } else {
      // A short stream sits at the top of the container, zeros below it.
      ptr_ = p;
      c_ = 0;
      for (size_t i = 0; i < n; ++i) c_ |= uint64_t{p[i]} << (8 * (i + 8 - n));
      pad_ = static_cast<int>((8 - n) * 8);
    }
    k_ = static_cast<uint32_t>(std::countl_zero(c_)) + 1;
    return true;
  }
  // The next n (0 to 57) bits, when the container is known to hold them.
  uint64_t peekFast(unsigned n) const { return ((c_ << k_) >> (63 - n)) >> 1; }
  uint64_t peek(unsigned n) const { return k_ < 64 ? peekFast(n) : 0; }
  void skip(unsigned n) { k_ += n; }
  uint64_t get(unsigned n) {
    const uint64_t v = peek(n);
    k_ += n;
    return v;
  }
  // Moves back whole spent bytes, so the container holds at least 57 unread
  // bits unless the stream's start is near.
  void reload() {
    size_t back = k_ >> 3;
    const size_t room = static_cast<size_t>(ptr_ - start_);
    if (back > room) back = room;
    if (back == 0) {
      if (k_ > 128) k_ = 128;  // far below the start: stays there
      return;
    }
    ptr_ -= back;
    k_ -= static_cast<uint32_t>(back * 8);
    c_ = load64(ptr_);
  }
  // A reload keeps 57 bits at hand: the stream's start is at least 8 bytes away.
  bool roomy() const { return ptr_ - start_ >= 8; }
  // The bytes between the container and the stream's start.
  size_t room() const { return static_cast<size_t>(ptr_ - start_); }
  // reload() and get() for a caller that knows room() covers the spent bytes
  // and fewer than 64 bits are spent: the same bits, without the tests.
  void reloadFast() {
    ptr_ -= k_ >> 3;
    k_ &= 7;
    c_ = load64(ptr_);
  }
  uint64_t getFast(unsigned n) {
    const uint64_t v = peekFast(n);
    k_ += n;
    return v;
  }
  // Bits not yet read; negative once reading went below the start.
  int64_t left() const { return static_cast<int64_t>(ptr_ - start_) * 8 + 64 - k_ - pad_; }

 private:
  const uint8_t* start_ = nullptr;
  const uint8_t* ptr_ = nullptr;
  uint64_t c_ = 0;
  uint32_t k_ = 0;
  int pad_ = 0;
};

// ---- Predefined tables -------------------------------------------------------

constexpr int16_t kLLDefault[36] = {4, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 2, 2,
                                    2, 2, 2, 2, 2, 2, 2, 3, 2, 1, 1, 1, 1, 1, -1, -1, -1, -1};
constexpr int16_t kMLDefault[53] = {1, 4, 3, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1, -1, -1};
constexpr int16_t kOFDefault[29] = {1, 1, 1, 1, 1, 1, 2, 2, 2, 1, 1, 1, 1, 1, 1,
                                    1, 1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1};

constexpr uint32_t kLLBase[36] = {0,  1,  2,  3,  4,  5,  6,   7,   8,   9,    10,   11,   12,   13,    14,    15,    16,    18,
                                  20, 22, 24, 28, 32, 40, 48, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 65536};
constexpr uint8_t kLLBits[36] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1,
                                 1, 1, 2, 2, 3, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr uint32_t kMLBase[53] = {3,  4,  5,  6,  7,  8,  9,  10, 11, 12,  13,  14,  15,   16,   17,   18,   19,    20,
                                  21, 22, 23, 24, 25, 26, 27, 28, 29, 30,  31,  32,  33,   34,   35,   37,   39,    41,
                                  43, 47, 51, 59, 67, 83, 99, 131, 259, 515, 1027, 2051, 4099, 8195, 16387, 32771, 65539};
constexpr uint8_t kMLBits[53] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 3, 3, 4, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

enum class Kind { kLL, kOF, kML };

bool fseCells(std::span<const int16_t> counts, int log, ZstdFSEEntry* out);
constexpr int kMaxSymbol[3] = {35, 31, 52};

// Fills the code's baseline and extra bits of symbol sym into c.
inline void foldCode(ZstdSeqCell& c, uint8_t sym, Kind kind) {
  switch (kind) {
    case Kind::kLL:
      c.base = kLLBase[sym];
      c.addBits = kLLBits[sym];
      break;
    case Kind::kML:
      c.base = kMLBase[sym];
      c.addBits = kMLBits[sym];
      break;
    case Kind::kOF:
      c.base = uint32_t{1} << sym;
      c.addBits = sym;
      break;
  }
}

// Fills t from the 2^log FSE cells f, folding in each code's baseline and
// extra bits.
void seqTableFrom(const ZstdFSEEntry* f, int log, Kind kind, ZstdSeqTable& t) {
  t.tableLog = log;
  const size_t n = size_t{1} << log;
  for (size_t i = 0; i < n; ++i) {
    ZstdSeqCell& c = t.cells[i];
    c.nextState = f[i].newState;
    c.nbBits = f[i].nbBits;
    foldCode(c, f[i].symbol, kind);
  }
}

// A table of the one symbol sym, read with no bits.
void seqTableRLE(uint8_t sym, Kind kind, ZstdSeqTable& t) {
  t.tableLog = 0;
  ZstdSeqCell& c = t.cells[0];
  c.nextState = 0;
  c.nbBits = 0;
  foldCode(c, sym, kind);
}

struct Predefined {
  ZstdSeqTable ll, of, ml;
};

// Built by the start-up step and only read afterwards.
StartupTable<Predefined> g_predefined;

const Predefined& predefined() { return *g_predefined; }

}  // namespace

// Literal lengths, then match lengths, then offsets.
void StartupZstdTables() {
  auto d = std::make_unique<Predefined>();
  seqTableFrom(mustBuildFSE(kLLDefault, 6).table.data(), 6, Kind::kLL, d->ll);
  seqTableFrom(mustBuildFSE(kMLDefault, 6).table.data(), 6, Kind::kML, d->ml);
  seqTableFrom(mustBuildFSE(kOFDefault, 5).table.data(), 5, Kind::kOF, d->of);
  g_predefined.set(std::move(*d));
}

namespace {

// ---- Huffman streams ---------------------------------------------------------

// Decodes n symbols of one stream into dst.
inline Zerr huffStream(const ZstdHuff& h, const uint8_t* src, size_t size, uint8_t* dst, size_t n) {
  BackBits br;
  if (!br.init(src, size)) return Zerr::kMalformed;
  const ZstdHuffEntry* t = h.table.data();
  const unsigned log = static_cast<unsigned>(h.tableLog);
  uint8_t* const end = dst + n;
  br.reload();
  // Four symbols of at most 12 bits fit in the 57 a reload leaves.
  while (end - dst >= 4 && br.roomy()) {
    for (int i = 0; i < 4; ++i) {
      const ZstdHuffEntry e = t[br.peekFast(log)];
      *dst++ = e.symbol;
      br.skip(e.nbBits);
    }
    br.reload();
  }
  while (dst < end) {
    const ZstdHuffEntry e = t[br.peek(log)];
    *dst++ = e.symbol;
    br.skip(e.nbBits);
    br.reload();
  }
  return Zerr::kNone;
}

Zerr huffStreams4(const ZstdHuff& h, std::span<const uint8_t> c, uint8_t* dst, size_t n) {
  if (c.size() < 6) return Zerr::kTruncated;
  const size_t s1 = le(c.data(), 2), s2 = le(c.data() + 2, 2), s3 = le(c.data() + 4, 2);
  if (6 + s1 + s2 + s3 > c.size()) return Zerr::kTruncated;
  const size_t s4 = c.size() - 6 - s1 - s2 - s3;
  const size_t seg = (n + 3) / 4;
  if (3 * seg > n) return Zerr::kMalformed;
  const uint8_t* p = c.data() + 6;
  const uint8_t* srcs[4] = {p, p + s1, p + s1 + s2, p + s1 + s2 + s3};
  const size_t sizes[4] = {s1, s2, s3, s4};
  BackBits br[4];
  uint8_t* op[4];
  uint8_t* ends[4];
  for (int i = 0; i < 4; ++i) {
    if (!br[i].init(srcs[i], sizes[i])) return Zerr::kMalformed;
    br[i].reload();
    op[i] = dst + seg * static_cast<size_t>(i);
    ends[i] = i < 3 ? op[i] + seg : dst + n;
  }
  const ZstdHuffEntry* t = h.table.data();
  const unsigned log = static_cast<unsigned>(h.tableLog);
  // The four streams side by side while every one has room for four symbols.
  while (ends[3] - op[3] >= 4 && ends[0] - op[0] >= 4 && br[0].roomy() && br[1].roomy() && br[2].roomy() &&
         br[3].roomy()) {
    for (int j = 0; j < 4; ++j) {
      for (int i = 0; i < 4; ++i) {
        const ZstdHuffEntry e = t[br[i].peekFast(log)];
        *op[i]++ = e.symbol;
        br[i].skip(e.nbBits);
      }
    }
    for (int i = 0; i < 4; ++i) br[i].reload();
  }
  for (int i = 0; i < 4; ++i) {
    while (op[i] < ends[i]) {
      const ZstdHuffEntry e = t[br[i].peek(log)];
      *op[i]++ = e.symbol;
      br[i].skip(e.nbBits);
      br[i].reload();
    }
  }
  return Zerr::kNone;
}

// ---- Sequences -----------------------------------------------------------------


// Spent old-segment bytes may be overwritten this far past the write position.
constexpr size_t kGuard = 32;

Result<const ZstdSeqTable*> selectTable(int mode, Kind kind, std::span<const uint8_t> src, size_t& p,
                                        const ZstdSeqTable* repeat, ZstdSeqTable& own) {
  const Predefined& pre = predefined();
  switch (mode) {
    case 0:
      return kind == Kind::kLL ? &pre.ll : kind == Kind::kOF ? &pre.of : &pre.ml;
    case 1: {
      if (p >= src.size()) return Error(kZstdTruncated);
      const uint8_t sym = src[p++];
      if (sym > kMaxSymbol[static_cast<int>(kind)]) return Error(kZstdMalformed);
      seqTableRLE(sym, kind, own);
      return &own;
    }
    case 2: {
      auto nc = zstdReadNCount(src.subspan(p), kMaxSymbol[static_cast<int>(kind)]);
      if (!nc) return nc.error();
      ZstdFSEEntry cells[size_t{1} << kZstdSeqLogMax];
      if (!fseCells(std::span<const int16_t>(nc->counts.data(), static_cast<size_t>(nc->lastSymbol + 1)),
                    nc->accuracyLog, cells)) {
        return Error(kZstdMalformed);
      }
      p += nc->used;
      seqTableFrom(cells, nc->accuracyLog, kind, own);
      return &own;
    }
    default:
      if (!repeat) return Error(kZstdMalformed);
      return repeat;
  }
}

}  // namespace

uint64_t zstdOutputLimit(uint64_t n) { return n <= 20971 ? n * 100000 : kZstdCeiling; }

// ---- Tables --------------------------------------------------------------------

Result<ZstdNCount> zstdReadNCount(std::span<const uint8_t> src, int maxSymbol) {
  if (src.empty()) return Error(kZstdTruncated);
  ZstdNCount out;
  ForwardBits bits(src);
  const int log = static_cast<int>(bits.read(4)) + 5;
  if (log > 9) return Error(kZstdMalformed);
  out.accuracyLog = log;
  int remaining = (1 << log) + 1;
  int threshold = 1 << log;
  int nbBits = log + 1;
  int sym = 0;
  bool prev0 = false;
  while (remaining > 1 && sym <= maxSymbol) {
    if (prev0) {
      // Repeat flags: each 3 stands for three more zero counts and another flag.
      int n0 = sym;
      for (;;) {
        if (bits.bits() > src.size() * 8) return Error(kZstdTruncated);
        const int r = static_cast<int>(bits.read(2));
        n0 += r;
        if (r != 3) break;
      }
      if (n0 > maxSymbol) return Error(kZstdMalformed);
      while (sym < n0) out.counts[static_cast<size_t>(sym++)] = 0;
    }
    const int max = (2 * threshold - 1) - remaining;
    int count;
    const int v = static_cast<int>(bits.peek(nbBits));
    if ((v & (threshold - 1)) < max) {
      count = v & (threshold - 1);
      bits.consume(nbBits - 1);
    } else {
      count = v & (2 * threshold - 1);
      if (count >= threshold) count -= max;
      bits.consume(nbBits);
    }
    --count;  // -1: a probability below one
    remaining -= count < 0 ? -count : count;
    if (remaining < 1) return Error(kZstdMalformed);
    out.counts[static_cast<size_t>(sym++)] = static_cast<int16_t>(count);
    prev0 = count == 0;
    while (remaining < threshold) {
      --nbBits;
      threshold >>= 1;
    }
  }
  if (remaining != 1) return Error(kZstdMalformed);
  if (bits.bits() > src.size() * 8) return Error(kZstdTruncated);
  out.lastSymbol = sym - 1;
  out.used = (bits.bits() + 7) / 8;
  return out;
}

namespace {

// Spreads the symbols of counts over the 2^log cells of out and gives each
// cell its bit count and next-state base; false for counts that do not make a
// table.
bool fseCells(std::span<const int16_t> counts, int log, ZstdFSEEntry* out) {
  if (log < 5 || log > kZstdSeqLogMax || counts.empty() || counts.size() > 256) return false;
  const int size = 1 << log;
  int total = 0;
  for (int16_t c : counts) {
    if (c < -1) return false;
    total += c < 0 ? 1 : c;
  }
  if (total != size) return false;
  std::array<uint16_t, 256> next{};
  int high = size - 1;
  for (size_t s = 0; s < counts.size(); ++s) {
    if (counts[s] == -1) {
      out[high--].symbol = static_cast<uint8_t>(s);
      next[s] = 1;
    } else {
      next[s] = static_cast<uint16_t>(counts[s]);
    }
  }
  const int step = (size >> 1) + (size >> 3) + 3;
  const int mask = size - 1;
  int pos = 0;
  for (size_t s = 0; s < counts.size(); ++s) {
    for (int i = 0; i < counts[s]; ++i) {
      out[pos].symbol = static_cast<uint8_t>(s);
      do {
        pos = (pos + step) & mask;
      } while (pos > high);
    }
  }
  if (pos != 0) return false;
  for (int i = 0; i < size; ++i) {
    ZstdFSEEntry& e = out[i];
    const uint32_t ns = next[e.symbol]++;
    const int nb = log - highbit(ns);
    e.nbBits = static_cast<uint8_t>(nb);
    e.newState = static_cast<uint16_t>((ns << nb) - static_cast<uint32_t>(size));
  }
  return true;
}

}  // namespace

Result<ZstdFSE> zstdBuildFSE(std::span<const int16_t> counts, int log) {
  ZstdFSEEntry cells[size_t{1} << kZstdSeqLogMax];
  if (!fseCells(counts, log, cells)) return Error(kZstdMalformed);
  ZstdFSE f;
  f.tableLog = log;
  f.table.assign(cells, cells + (size_t{1} << log));
  return f;
}

ZstdFSE mustBuildFSE(std::span<const int16_t> counts, int accuracyLog) {
  auto f = zstdBuildFSE(counts, accuracyLog);
  if (!f) {
    std::fprintf(stderr, "zstd: bad predefined FSE table: %s\n", f.error().what().c_str());
    std::abort();
  }
  return std::move(*f);
}

ZstdFSE zstdRLEFSE(uint8_t symbol) {
  ZstdFSE f;
  f.rle = true;
  f.rleSym = symbol;
  f.table.push_back(ZstdFSEEntry{0, symbol, 0});
  return f;
}

namespace {

// Builds h from the weights of all symbols but the last; false for weights
// that do not make a table.
bool huffCells(std::span<const uint8_t> weights, ZstdHuff& h) {
  if (weights.empty() || weights.size() > 255) return false;
  uint32_t sum = 0;
  for (uint8_t w : weights) {
    if (w > kZstdHuffLogMax) return false;
    if (w > 0) sum += uint32_t{1} << (w - 1);
  }
  if (sum == 0) return false;
  const int log = highbit(sum) + 1;
  if (log > kZstdHuffLogMax) return false;
  const uint32_t total = uint32_t{1} << log;
  const uint32_t rest = total - sum;
  if (!std::has_single_bit(rest)) return false;
  const size_t nsym = weights.size() + 1;
  const uint8_t lastW = static_cast<uint8_t>(highbit(rest) + 1);
  // Cells go to symbols by weight, lightest first, each weight's symbols in
  // order: the start of each weight's run is the sum of the lighter ones.
  uint32_t start[kZstdHuffLogMax + 2] = {};
  for (size_t s = 0; s < nsym; ++s) {
    const uint8_t w = s < weights.size() ? weights[s] : lastW;
    if (w > 0) start[w] += uint32_t{1} << (w - 1);
  }
  uint32_t pos = 0;
  for (int w = 1; w <= log; ++w) {
    const uint32_t n = start[w];
    start[w] = pos;
    pos += n;
  }
  if (pos != total) return false;
  h.tableLog = log;
  for (size_t s = 0; s < nsym; ++s) {
    const uint8_t w = s < weights.size() ? weights[s] : lastW;
    if (w == 0) continue;
    const uint32_t cells = uint32_t{1} << (w - 1);
    std::fill_n(h.table.begin() + start[w], cells,
                ZstdHuffEntry{static_cast<uint8_t>(s), static_cast<uint8_t>(log + 1 - w)});
    start[w] += cells;
  }
  return true;
}

}  // namespace

Result<ZstdHuff> zstdBuildHuff(std::span<const uint8_t> weights) {
  ZstdHuff h;
  if (!huffCells(weights, h)) return Error(kZstdMalformed);
  return h;
}

Result<size_t> zstdDecodeHuffWeights(std::span<const uint8_t> src, ZstdHuff& out) {
  if (src.empty()) return Error(kZstdTruncated);
  const size_t hb = src[0];
  std::array<uint8_t, 260> w{};
  size_t n = 0;
  size_t used;
  if (hb >= 128) {
    n = hb - 127;
    const size_t bytes = (n + 1) / 2;
    if (src.size() < 1 + bytes) return Error(kZstdTruncated);
    for (size_t i = 0; i < n; ++i) {
      const uint8_t b = src[1 + i / 2];
      w[i] = (i % 2 == 0) ? static_cast<uint8_t>(b >> 4) : static_cast<uint8_t>(b & 15);
    }
    used = 1 + bytes;
  } else {
    if (src.size() < 1 + hb) return Error(kZstdTruncated);
    const auto desc = src.subspan(1, hb);
    auto nc = zstdReadNCount(desc, 255);
    if (!nc) return nc.error();
    ZstdFSEEntry t[size_t{1} << kZstdSeqLogMax];
    if (!fseCells(std::span<const int16_t>(nc->counts.data(), static_cast<size_t>(nc->lastSymbol + 1)),
                  nc->accuracyLog, t)) {
      return Error(kZstdMalformed);
    }
    if (nc->used > desc.size()) return Error(kZstdTruncated);
    BackBits br;
    if (!br.init(desc.data() + nc->used, desc.size() - nc->used)) return Error(kZstdMalformed);
    const unsigned log = static_cast<unsigned>(nc->accuracyLog);
    uint32_t s1 = static_cast<uint32_t>(br.get(log));
    uint32_t s2 = static_cast<uint32_t>(br.get(log));
    br.reload();
    // Two states in turn; once an update reads below the start of the
    // stream, the other state gives the last weight.
    for (;;) {
      w[n++] = t[s1].symbol;
      s1 = t[s1].newState + static_cast<uint32_t>(br.get(t[s1].nbBits));
      br.reload();
      if (br.left() < 0) {
        w[n++] = t[s2].symbol;
        break;
      }
      w[n++] = t[s2].symbol;
      s2 = t[s2].newState + static_cast<uint32_t>(br.get(t[s2].nbBits));
      br.reload();
      if (br.left() < 0) {
        w[n++] = t[s1].symbol;
        break;
      }
      if (n >= 256) return Error(kZstdMalformed);
    }
    used = 1 + hb;
  }
  if (n > 255) return Error(kZstdMalformed);
  if (!huffCells(std::span<const uint8_t>(w.data(), n), out)) return Error(kZstdMalformed);
  return used;
}

// ---- Blocks --------------------------------------------------------------------

void ZstdBlockState::reset() {
  rep[0] = 1;
  rep[1] = 4;
  rep[2] = 8;
  huffOk = false;
  ll = of = ml = nullptr;
}

Result<size_t> decodeLiterals(std::span<const uint8_t> block, ZstdBlockState& st, uint8_t* scratch,
                              ZstdLiterals& out) {
  if (block.empty()) return Error(kZstdTruncated);
  const uint8_t* b = block.data();
  const int type = b[0] & 3;
  const int sf = (b[0] >> 2) & 3;
  if (type <= 1) {
    size_t hs;
    size_t size;
    if (sf == 0 || sf == 2) {
      hs = 1;
      size = b[0] >> 3;
    } else if (sf == 1) {
      hs = 2;
      if (block.size() < hs) return Error(kZstdTruncated);
      size = (b[0] >> 4) + (size_t{b[1]} << 4);
    } else {
      hs = 3;
      if (block.size() < hs) return Error(kZstdTruncated);
      size = (b[0] >> 4) + (size_t{b[1]} << 4) + (size_t{b[2]} << 12);
    }
    if (size > kZstdBlockMax) return Error(kZstdMalformed);
    if (type == 0) {
      if (block.size() < hs + size) return Error(kZstdTruncated);
      out = {b + hs, size};
      return hs + size;
    }
    if (block.size() < hs + 1) return Error(kZstdTruncated);
    std::memset(scratch, b[hs], size);
    out = {scratch, size};
    return hs + 1;
  }
  const size_t hs = sf < 2 ? 3 : sf == 2 ? 4 : 5;
  if (block.size() < hs) return Error(kZstdTruncated);
  uint64_t h = 0;
  for (size_t i = hs; i-- > 0;) h = (h << 8) | b[i];
  size_t regen;
  size_t comp;
  if (sf < 2) {
    regen = (h >> 4) & 0x3FF;
    comp = (h >> 14) & 0x3FF;
  } else if (sf == 2) {
    regen = (h >> 4) & 0x3FFF;
    comp = (h >> 18) & 0x3FFF;
  } else {
    regen = (h >> 4) & 0x3FFFF;
    comp = (h >> 22) & 0x3FFFF;
  }
  if (regen > kZstdBlockMax) return Error(kZstdMalformed);
  if (comp == 0 || hs + comp > block.size()) return Error(kZstdTruncated);
  auto c = block.subspan(hs, comp);
  if (type == 2) {
    auto used = zstdDecodeHuffWeights(c, st.huff);
    if (!used) return used.error();
    st.huffOk = true;
    c = c.subspan(*used);
  } else if (!st.huffOk) {
    return Error(kZstdMalformed);
  }
  const Zerr e = sf == 0 ? huffStream(st.huff, c.data(), c.size(), scratch, regen)
                         : huffStreams4(st.huff, c, scratch, regen);
  if (e != Zerr::kNone) return zerr(e);
  out = {scratch, regen};
  return hs + comp;
}

namespace {

// A sequence decoded and checked, waiting to be executed: its literals, and
// its match either behind the write position (old == nullptr) or starting in
// the segment before the last wrap (old, for its first bytes).
struct PendingSeq {
  const uint8_t* lit;
  const uint8_t* old;
  size_t llen;
  size_t mlen;
  size_t off;
  size_t first;
};

// Sequences decoded ahead of the one executed, so that the source of each
// match is fetched from memory while the ones before it are copied; worth it
// only for windows past kFarWindow.
constexpr size_t kSeqAhead = 8;
constexpr uint64_t kFarWindow = uint64_t{4} << 20;

__attribute__((always_inline)) inline void execSeq(uint8_t*& op, const PendingSeq& s) {
  // No test for empty literals: 16 bytes are copied whatever the length,
  // and what lies past it is overwritten by the match or left in the slack.
  wideCopy(op, s.lit, s.llen);
  op += s.llen;
  if (!s.old) {
    // Far matches, the common case, copied in place; near ones spread
    // their pattern first.
    if (s.off >= 16) {
      wideCopy(op, op - s.off, s.mlen);
    } else {
      copyMatch(op, s.off, s.mlen);
    }
  } else {
    // The source lies at least kGuard bytes ahead of op, so a forward wide
    // copy reads each byte before anything overwrites it.
    wideCopy(op, s.old, s.first);
    if (s.mlen > s.first) copyMatch(op + s.first, s.off, s.mlen - s.first);
  }
  op += s.mlen;
}

// Decodes and executes the nbSeq sequences of a block from br, kAhead of
// them decoded before the first is executed; made is set to the bytes
// produced.
template <size_t kAhead>
__attribute__((always_inline)) inline Zerr runSequencesBody(BackBits bits, const ZstdSeqTable& ll,
                                                            const ZstdSeqTable& of, const ZstdSeqTable& ml,
                                                            ZstdLiterals lits, ZstdBlockState& st, const ZstdOut& out,
                                                            size_t nbSeq, size_t& made) {
  uint8_t* const ostart = out.base + out.pos;
  uint8_t* const oend = ostart + out.limit;
  const Zerr overLimit = out.limitIsCap ? Zerr::kCap : Zerr::kMalformed;
  // A local reader and locals throughout: the output stores would otherwise
  // make the compiler reload every one of them after each copy.
  BackBits br = bits;
  const ZstdSeqCell* llT = ll.cells.data();
  const ZstdSeqCell* ofT = of.cells.data();
  const ZstdSeqCell* mlT = ml.cells.data();
  size_t llS = br.get(static_cast<unsigned>(ll.tableLog));
  size_t ofS = br.get(static_cast<unsigned>(of.tableLog));
  size_t mlS = br.get(static_cast<unsigned>(ml.tableLog));

  // Decoding runs ahead of execution: lit and vop are where the literals and
  // the output stand once every decoded sequence has run, and every check is
  // made there, in sequence order, so the first damage is the one reported.
  const uint8_t* lit = lits.data;
  const uint8_t* const litEnd = lits.data + lits.size;
  uint8_t* vop = ostart;
  uint32_t rep0 = st.rep[0], rep1 = st.rep[1], rep2 = st.rep[2];
  // The output's bounds as locals too: a byte store may alias the struct.
  uint8_t* const base = out.base;
  const uint64_t keep = out.keep, window = out.window, frameBefore = out.frameBefore;
  const size_t oldEnd = out.oldEnd;
  // fast: every reload of this sequence is a whole one (the stream's start
  // is far enough), so no read needs a test; more: a sequence follows, whose
  // states this one's update reads (always so when fast).
  auto decodeOne = [&](PendingSeq& s, auto fast, bool more) __attribute__((always_inline)) -> Zerr {
    constexpr bool kFast = decltype(fast)::value;
    auto reload = [&]() __attribute__((always_inline)) {
      if constexpr (kFast) {
        br.reloadFast();
      } else {
        br.reload();
      }
    };
    auto get = [&](unsigned n) __attribute__((always_inline)) {
      if constexpr (kFast) {
        return br.getFast(n);
      } else {
        return br.get(n);
      }
    };
    // A reload leaves at least 57 bits: the extra bits (at most 31 + 16 +
    // 16) and the state updates (at most 3 x 9) share one reload unless the
    // extra bits pass 30, so most sequences take only this one.
    reload();
    const ZstdSeqCell lc = llT[llS], oc = ofT[ofS], mc = mlT[mlS];
    const size_t offVal = oc.base + get(oc.addBits);
    if (oc.addBits + mc.addBits + lc.addBits > 30) reload();
    const size_t mlen = mc.base + get(mc.addBits);
    const size_t llen = lc.base + get(lc.addBits);
    size_t off;
    if (offVal > 3) {
      off = offVal - 3;
      rep2 = rep1;
      rep1 = rep0;
      rep0 = static_cast<uint32_t>(off);
    } else {
      const size_t idx = offVal - 1 + (llen == 0 ? 1 : 0);
      if (idx == 0) {
        off = rep0;
      } else {
        off = idx == 1 ? rep1 : idx == 2 ? rep2 : size_t{rep0} - 1;
        if (idx != 1) rep2 = rep1;
        rep1 = rep0;
        rep0 = static_cast<uint32_t>(off);
      }
    }
    if (off == 0) return Zerr::kMalformed;
    if (llen > static_cast<size_t>(litEnd - lit)) return Zerr::kMalformed;
    if (llen + mlen > static_cast<size_t>(oend - vop)) return overLimit;
    s.lit = lit;
    s.llen = llen;
    s.mlen = mlen;
    s.off = off;
    lit += llen;
    vop += llen;
    const size_t direct = static_cast<size_t>(vop - base);
    if (off <= direct && off <= keep) {
      s.old = nullptr;
      if constexpr (kAhead > 1) {
        __builtin_prefetch(vop - off);
        __builtin_prefetch(vop - off + 64);
      }
    } else {
      // The match reaches past this segment's start (into the segment before
      // the last wrap), past the window, past what is kept, or past the
      // frame's start.
      const uint64_t produced = frameBefore + static_cast<uint64_t>(vop - ostart);
      if (off > window || off > produced) return Zerr::kMalformed;
      const size_t need = off - direct;
      if (off > keep || oldEnd < direct + kGuard || need > oldEnd - direct - kGuard) return Zerr::kWindow;
      s.first = std::min(mlen, need);
      s.old = base + (oldEnd - need);
      if constexpr (kAhead > 1) {
        __builtin_prefetch(s.old);
        __builtin_prefetch(s.old + 64);
      }
    }
    vop += mlen;
    if (kFast || more) {
      if (mc.addBits + lc.addBits > 30) reload();
      llS = lc.nextState + get(lc.nbBits);
      mlS = mc.nextState + get(mc.nbBits);
      ofS = oc.nextState + get(oc.nbBits);
    }
    return Zerr::kNone;
  };
  // A sequence spends at most 8 bytes before its first reload and 4 before
  // each of the other two: with this much room none of them stops at the
  // stream's start.
  constexpr size_t kFastRoom = 16;
  const std::true_type fast;
  const std::false_type slow;

  uint8_t* op = ostart;
  size_t i = 0;
  if constexpr (kAhead == 1) {
    // Each sequence runs as soon as it is decoded, held in registers.
    for (; i + 1 < nbSeq && br.room() >= kFastRoom; ++i) {
      PendingSeq s;
      const Zerr err = decodeOne(s, fast, true);
      if (err != Zerr::kNone) return err;
      execSeq(op, s);
    }
    for (; i < nbSeq; ++i) {
      PendingSeq s;
      const Zerr err = decodeOne(s, slow, i + 1 < nbSeq);
      if (err != Zerr::kNone) return err;
      execSeq(op, s);
    }
  } else {
    auto decodeAt = [&](PendingSeq& s, size_t at) __attribute__((always_inline)) {
      const bool more = at + 1 < nbSeq;
      return more && br.room() >= kFastRoom ? decodeOne(s, fast, true) : decodeOne(s, slow, more);
    };
    PendingSeq q[kAhead] = {};
    Zerr err = Zerr::kNone;
    const size_t ahead = std::min(nbSeq, kAhead);
    for (; i < ahead && err == Zerr::kNone; ++i) err = decodeAt(q[i], i);
    for (; i < nbSeq && err == Zerr::kNone; ++i) {
      PendingSeq& s = q[i % kAhead];
      execSeq(op, s);
      err = decodeAt(s, i);
    }
    if (err != Zerr::kNone) return err;
    for (size_t j = nbSeq - ahead; j < nbSeq; ++j) execSeq(op, q[j % kAhead]);
  }
  st.rep[0] = rep0;
  st.rep[1] = rep1;
  st.rep[2] = rep2;
  const size_t last = static_cast<size_t>(litEnd - lit);
  if (last > static_cast<size_t>(oend - op)) return overLimit;
  if (last) std::memcpy(op, lit, last);
  op += last;
  made = static_cast<size_t>(op - ostart);
  return Zerr::kNone;
}

template <size_t kAhead>
Zerr runSequences(BackBits bits, const ZstdSeqTable& ll, const ZstdSeqTable& of, const ZstdSeqTable& ml,
                  ZstdLiterals lits, ZstdBlockState& st, const ZstdOut& out, size_t nbSeq, size_t& made) {
  return runSequencesBody<kAhead>(bits, ll, of, ml, lits, st, out, nbSeq, made);
}

// The same loop built for BMI2, whose shifts take their count from any
// register: the bit reads no longer queue on CL, and the loop keeps more of
// its state in registers.
template <size_t kAhead>
__attribute__((target("bmi2"))) Zerr runSequencesBmi2(BackBits bits, const ZstdSeqTable& ll, const ZstdSeqTable& of,
                                                     const ZstdSeqTable& ml, ZstdLiterals lits, ZstdBlockState& st,
                                                     const ZstdOut& out, size_t nbSeq, size_t& made) {
  return runSequencesBody<kAhead>(bits, ll, of, ml, lits, st, out, nbSeq, made);
}

bool hasBmi2() {
  static const bool yes = __builtin_cpu_supports("bmi2");
  return yes;
}

}  // namespace

Result<size_t> decodeSequences(std::span<const uint8_t> src, ZstdLiterals lits, ZstdBlockState& st,
                               const ZstdOut& out) {
  uint8_t* const ostart = out.base + out.pos;
  const Zerr overLimit = out.limitIsCap ? Zerr::kCap : Zerr::kMalformed;
  size_t p = 0;
  size_t nbSeq = 0;
  if (!src.empty()) {
    const uint8_t b0 = src[0];
    if (b0 < 128) {
      nbSeq = b0;
      p = 1;
    } else if (b0 < 255) {
      if (src.size() < 2) return Error(kZstdTruncated);
      nbSeq = (size_t{b0 - 128u} << 8) + src[1];
      p = 2;
    } else {
      if (src.size() < 3) return Error(kZstdTruncated);
      nbSeq = src[1] + (size_t{src[2]} << 8) + 0x7F00;
      p = 3;
    }
  }
  if (nbSeq == 0) {
    if (lits.size > out.limit) return zerr(overLimit);
    if (lits.size) std::memcpy(ostart, lits.data, lits.size);
    return lits.size;
  }
  if (p >= src.size()) return Error(kZstdTruncated);
  const uint8_t modes = src[p++];
  auto ll = selectTable(modes >> 6, Kind::kLL, src, p, st.ll, st.llOwn);
  if (!ll) return ll.error();
  auto of = selectTable((modes >> 4) & 3, Kind::kOF, src, p, st.of, st.ofOwn);
  if (!of) return of.error();
  auto ml = selectTable((modes >> 2) & 3, Kind::kML, src, p, st.ml, st.mlOwn);
  if (!ml) return ml.error();
  st.ll = *ll;
  st.of = *of;
  st.ml = *ml;

  BackBits br;
  if (!br.init(src.data() + p, src.size() - p)) return Error(kZstdMalformed);
  // Far matches miss the cache: with a large window, sequences are decoded
  // ahead of their execution so that each match source is fetched early.
  size_t made = 0;
  const bool far = out.keep > kFarWindow;
  Zerr e;
  if (hasBmi2()) {
    e = far ? runSequencesBmi2<kSeqAhead>(br, **ll, **of, **ml, lits, st, out, nbSeq, made)
            : runSequencesBmi2<1>(br, **ll, **of, **ml, lits, st, out, nbSeq, made);
  } else {
    e = far ? runSequences<kSeqAhead>(br, **ll, **of, **ml, lits, st, out, nbSeq, made)
            : runSequences<1>(br, **ll, **of, **ml, lits, st, out, nbSeq, made);
  }
  if (e != Zerr::kNone) return zerr(e);
  return made;
}

// ---- Frames --------------------------------------------------------------------

namespace {

constexpr size_t kInBuf = 512 << 10;
// Ring room past the kept window: a whole block and the guard of spent bytes.
constexpr size_t kMargin = 256;

// The history ring's memory, mapped whole but touched only as output fills
// it, in huge pages where the system gives them: a large window costs only
// the pages a stream reaches, and far matches miss the TLB less.
//
// A ring let go is kept for the next stream (of any thread) that fits in it,
// kRingRetain bytes of rings at most: mapping a fresh ring costs the kernel a
// page fault and a page of zeros for every page the stream reaches, which
// for a large window was as long as the decoding itself. A reader of many
// small frames (a squashfs image's blocks) reuses one ring throughout.
class RingMemory {
 public:
  RingMemory() = default;
  RingMemory(const RingMemory&) = delete;
  RingMemory& operator=(const RingMemory&) = delete;
  ~RingMemory() { release(); }
  uint8_t* get() const { return p_; }
  // Makes at least n bytes available (their contents are not kept).
  void reserve(size_t n) {
    if (n <= n_) return;
    release();
    if (take(n)) return;
    void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    if (n >= (size_t{4} << 20)) madvise(p, n, MADV_HUGEPAGE);
    p_ = static_cast<uint8_t*>(p);
    n_ = n;
  }

 private:
  // The most ring bytes kept while no stream uses them: one ring of the
  // largest window kept.
  static constexpr size_t kRingRetain = kZstdKeepMax + (size_t{4} << 20);
  struct Spare {
    uint8_t* p;
    size_t n;
  };
  struct Cache {
    std::mutex mu;
    std::vector<Spare> free;  // the most recently let go last
    size_t bytes = 0;
  };
  static Cache& cache() {
    static Cache* c = new Cache;  // never destroyed: threads may let go rings at exit
    return *c;
  }

  // Takes the smallest kept ring of at least n bytes.
  bool take(size_t n) {
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mu);
    size_t best = c.free.size();
    for (size_t i = 0; i < c.free.size(); ++i) {
      if (c.free[i].n >= n && (best == c.free.size() || c.free[i].n < c.free[best].n)) best = i;
    }
    if (best == c.free.size()) return false;
    p_ = c.free[best].p;
    n_ = c.free[best].n;
    c.bytes -= n_;
    c.free.erase(c.free.begin() + static_cast<std::ptrdiff_t>(best));
    return true;
  }

  // Keeps the ring for a later stream, letting go the oldest kept ones past
  // kRingRetain.
  void release() {
    if (!p_) return;
    std::vector<Spare> drop;
    {
      Cache& c = cache();
      std::lock_guard<std::mutex> lock(c.mu);
      c.free.push_back({p_, n_});
      c.bytes += n_;
      while (c.bytes > kRingRetain) {
        drop.push_back(c.free.front());
        c.bytes -= c.free.front().n;
        c.free.erase(c.free.begin());
      }
    }
    for (const Spare& s : drop) munmap(s.p, s.n);
    p_ = nullptr;
    n_ = 0;
  }

  uint8_t* p_ = nullptr;
  size_t n_ = 0;
};

class ZstdReader final : public Stream {
 public:
  explicit ZstdReader(Stream& in) : in_(in, kInBuf), scratch_(new uint8_t[kZstdBlockMax + kZstdSlack]) {}

  // Decodes up to the first output byte (or the end of the input).
  Status start() {
    auto p = in_.prime();
    if (!p) return p.error();
    auto r = next();
    if (!r) return r.error();
    return Ok();
  }

  Result<size_t> Read(char* buf, size_t n) override {
    if (err_) return *err_;
    while (cur_ == curEnd_) {
      auto r = next();
      if (!r) {
        err_ = r.error();
        return *err_;
      }
      if (!*r) return size_t{0};
    }
    const size_t k = std::min(n, static_cast<size_t>(curEnd_ - cur_));
    std::memcpy(buf, cur_, k);
    cur_ += k;
    return k;
  }

 private:
  // Decodes until some output is ready: true; false at the end of the input.
  Result<bool> next() {
    for (;;) {
      if (!inFrame_) {
        auto end = in_.atEnd();
        if (!end) return end.error();
        if (*end) return false;
        auto r = frameHeader();
        if (!r) return r.error();
        continue;
      }
      auto n = block();
      if (!n) return n.error();
      if (*n > 0) {
        cur_ = ring_.get() + pos_ - *n;
        curEnd_ = ring_.get() + pos_;
        return true;
      }
    }
  }

  Result<bool> need(size_t n) {
    auto r = in_.need(n);
    if (!r) return r.error();
    if (!*r) return Error(kZstdTruncated);
    return true;
  }

  // A skippable frame is passed over; a Zstandard frame's header is read.
  Status frameHeader() {
    if (auto r = need(4); !r) return r.error();
    const uint32_t magic = le(in_.data(), 4);
    if ((magic & 0xFFFFFFF0u) == 0x184D2A50u) {
      if (auto r = need(8); !r) return r.error();
      const uint32_t size = le(in_.data() + 4, 4);
      in_.consume(8);
      auto done = in_.skip(size);
      if (!done) return done.error();
      if (*done < size) return Error(kZstdTruncated);
      return Ok();
    }
    if (magic != 0xFD2FB528u) return Error(kZstdMalformed);
    if (auto r = need(5); !r) return r.error();
    const uint8_t fhd = in_.data()[4];
    const int fcsFlag = fhd >> 6;
    const bool single = (fhd >> 5) & 1;
    checksum_ = (fhd >> 2) & 1;
    static constexpr int kDictLen[4] = {0, 1, 2, 4};
    const int dictLen = kDictLen[fhd & 3];
    const int fcsLen = fcsFlag == 0 ? (single ? 1 : 0) : fcsFlag == 1 ? 2 : fcsFlag == 2 ? 4 : 8;
    const size_t len = 5 + (single ? 0 : 1) + static_cast<size_t>(dictLen + fcsLen);
    if (auto r = need(len); !r) return r.error();
    const uint8_t* p = in_.data() + 5;
    uint64_t window = 0;
    if (!single) {
      const int exp = p[0] >> 3;
      const int mant = p[0] & 7;
      const uint64_t base = uint64_t{1} << (10 + exp);
      window = base + (base / 8) * static_cast<uint64_t>(mant);
      ++p;
    }
    uint32_t dict = 0;
    for (int i = dictLen; i-- > 0;) dict = (dict << 8) | p[i];
    p += dictLen;
    if (dict != 0) return Error(kZstdDictionary);
    hasSize_ = fcsLen > 0;
    size_ = 0;
    for (int i = fcsLen; i-- > 0;) size_ = (size_ << 8) | p[i];
    if (fcsLen == 2) size_ += 256;
    in_.consume(len);
    if (hasSize_ && size_ > zstdOutputLimit(static_cast<uint64_t>(in_.taken()))) return Error(kZstdCap);
    if (single) window = size_;
    window_ = window;
    uint64_t keep = std::min(window, kZstdKeepMax);
    if (hasSize_) keep = std::min(keep, size_);
    keep_ = keep;
    full_ = static_cast<size_t>(keep) + kZstdBlockMax + kMargin;
    ring_.reserve(full_ + kZstdSlack);
    pos_ = 0;
    oldEnd_ = 0;
    frameOut_ = 0;
    content_.reset();
    st_.reset();
    inFrame_ = true;
    return Ok();
  }

  // Makes room for one more block: wraps to the ring's start when the block
  // might not fit before its end.
  void ensureRoom() {
    if (pos_ + kZstdBlockMax <= full_) return;
    oldEnd_ = pos_;
    pos_ = 0;
  }

  // One block of the current frame; returns the bytes it produced.
  Result<size_t> block() {
    if (auto r = need(3); !r) return r.error();
    const uint32_t h = le(in_.data(), 3);
    const bool last = h & 1;
    const int type = (h >> 1) & 3;
    const size_t size = h >> 3;
    if (size > kZstdBlockMax || type == 3) return Error(kZstdMalformed);
    in_.consume(3);
    ensureRoom();
    const uint64_t cap = zstdOutputLimit(static_cast<uint64_t>(in_.taken()));
    const uint64_t capLeft = cap > total_ ? cap - total_ : 0;
    uint8_t* dst = ring_.get() + pos_;
    size_t n = 0;
    if (type == 0) {
      if (auto r = need(size); !r) return r.error();
      if (size > capLeft) return Error(kZstdCap);
      std::memcpy(dst, in_.data(), size);
      in_.consume(size);
      n = size;
    } else if (type == 1) {
      if (auto r = need(1); !r) return r.error();
      if (size > capLeft) return Error(kZstdCap);
      std::memset(dst, in_.data()[0], size);
      in_.consume(1);
      n = size;
    } else {
      if (auto r = need(size); !r) return r.error();
      const std::span<const uint8_t> blk(in_.data(), size);
      ZstdLiterals lits;
      auto used = decodeLiterals(blk, st_, scratch_.get(), lits);
      if (!used) return used.error();
      ZstdOut o;
      o.base = ring_.get();
      o.pos = pos_;
      o.oldEnd = oldEnd_;
      o.limit = static_cast<size_t>(std::min<uint64_t>(kZstdBlockMax, capLeft));
      o.limitIsCap = capLeft < kZstdBlockMax;
      o.frameBefore = frameOut_;
      o.window = window_;
      o.keep = keep_;
      auto made = decodeSequences(blk.subspan(*used), lits, st_, o);
      if (!made) return made.error();
      in_.consume(size);
      n = *made;
    }
    if (checksum_) content_.update(dst, n);
    pos_ += n;
    frameOut_ += n;
    total_ += n;
    if (hasSize_ && frameOut_ > size_) {
      return Error(fmt::format("zstd: frame content size mismatch: got {} want {}", frameOut_, size_));
    }
    if (last) {
      if (hasSize_ && frameOut_ != size_) {
        return Error(fmt::format("zstd: frame content size mismatch: got {} want {}", frameOut_, size_));
      }
      if (checksum_) {
        if (auto r = need(4); !r) return r.error();
        const uint32_t want = le(in_.data(), 4);
        in_.consume(4);
        if (static_cast<uint32_t>(content_.digest()) != want) return Error(kZstdChecksum);
      }
      inFrame_ = false;
    }
    return n;
  }

  StreamInput in_;
  std::unique_ptr<uint8_t[]> scratch_;
  // The history ring of full_ bytes: the current segment is [0, pos_), the
  // one before the last wrap [0, oldEnd_) underneath it.
  RingMemory ring_;
  size_t full_ = 0;
  size_t pos_ = 0;
  size_t oldEnd_ = 0;
  ZstdBlockState st_;
  bool inFrame_ = false;
  bool checksum_ = false;
  Xxh64 content_;  // the frame's content so far, for its checksum
  bool hasSize_ = false;
  uint64_t size_ = 0;
  uint64_t window_ = 0;
  uint64_t keep_ = 0;
  uint64_t frameOut_ = 0;
  uint64_t total_ = 0;
  const uint8_t* cur_ = nullptr;
  const uint8_t* curEnd_ = nullptr;
  std::optional<Error> err_;
};

}  // namespace

Result<StreamPtr> zstdDecode(Stream& in) {
  auto r = std::make_unique<ZstdReader>(in);
  if (auto st = r->start(); !st) return st.error();
  return StreamPtr(std::move(r));
}

Result<size_t> zstdDecodeInto(std::span<const uint8_t> in, uint8_t* out, size_t cap) {
  thread_local std::unique_ptr<uint8_t[]> scratch(new uint8_t[kZstdBlockMax + kZstdSlack]);
  const uint8_t* p = in.data();
  size_t left = in.size();
  size_t total = 0;
  // Its tables are held in place (some 20 KiB): kept per thread rather than
  // cleared for every small frame.
  thread_local ZstdBlockState st;
  while (left > 0) {
    if (left < 4) return Error(kZstdTruncated);
    const uint32_t magic = le(p, 4);
    if ((magic & 0xFFFFFFF0u) == 0x184D2A50u) {
      if (left < 8) return Error(kZstdTruncated);
      const uint32_t size = le(p + 4, 4);
      if (size > left - 8) return Error(kZstdTruncated);
      p += 8 + size;
      left -= 8 + size;
      continue;
    }
    if (magic != 0xFD2FB528u) return Error(kZstdMalformed);
    if (left < 5) return Error(kZstdTruncated);
    const uint8_t fhd = p[4];
    const int fcsFlag = fhd >> 6;
    const bool single = (fhd >> 5) & 1;
    const bool checksum = (fhd >> 2) & 1;
    static constexpr int kDictLen[4] = {0, 1, 2, 4};
    const int dictLen = kDictLen[fhd & 3];
    const int fcsLen = fcsFlag == 0 ? (single ? 1 : 0) : fcsFlag == 1 ? 2 : fcsFlag == 2 ? 4 : 8;
    const size_t len = 5 + (single ? 0 : 1) + static_cast<size_t>(dictLen + fcsLen);
    if (left < len) return Error(kZstdTruncated);
    const uint8_t* h = p + 5;
    uint64_t window = 0;
    if (!single) {
      const uint64_t base = uint64_t{1} << (10 + (h[0] >> 3));
      window = base + (base / 8) * static_cast<uint64_t>(h[0] & 7);
      ++h;
    }
    uint32_t dict = 0;
    for (int i = dictLen; i-- > 0;) dict = (dict << 8) | h[i];
    h += dictLen;
    if (dict != 0) return Error(kZstdDictionary);
    const bool hasSize = fcsLen > 0;
    uint64_t size = 0;
    for (int i = fcsLen; i-- > 0;) size = (size << 8) | h[i];
    if (fcsLen == 2) size += 256;
    p += len;
    left -= len;
    if (hasSize && size > cap - total) return Error(kZstdCap);
    if (single) window = size;
    // The frame's history is the output from its start on, all of it kept.
    uint8_t* const base = out + total;
    uint64_t made = 0;
    st.reset();
    for (bool last = false; !last;) {
      if (left < 3) return Error(kZstdTruncated);
      const uint32_t bh = le(p, 3);
      last = bh & 1;
      const int type = (bh >> 1) & 3;
      const size_t bsize = bh >> 3;
      if (bsize > kZstdBlockMax || type == 3) return Error(kZstdMalformed);
      p += 3;
      left -= 3;
      const size_t room = cap - total;
      size_t n = 0;
      if (type == 0) {
        if (bsize > left) return Error(kZstdTruncated);
        if (bsize > room) return Error(kZstdCap);
        std::memcpy(base + made, p, bsize);
        p += bsize;
        left -= bsize;
        n = bsize;
      } else if (type == 1) {
        if (left < 1) return Error(kZstdTruncated);
        if (bsize > room) return Error(kZstdCap);
        std::memset(base + made, p[0], bsize);
        ++p;
        --left;
        n = bsize;
      } else {
        if (bsize > left) return Error(kZstdTruncated);
        const std::span<const uint8_t> blk(p, bsize);
        ZstdLiterals lits;
        auto used = decodeLiterals(blk, st, scratch.get(), lits);
        if (!used) return used.error();
        ZstdOut o;
        o.base = base;
        o.pos = static_cast<size_t>(made);
        o.limit = std::min(kZstdBlockMax, room);
        o.limitIsCap = room < kZstdBlockMax;
        o.frameBefore = made;
        o.window = window;
        o.keep = window;
        auto got = decodeSequences(blk.subspan(*used), lits, st, o);
        if (!got) return got.error();
        p += bsize;
        left -= bsize;
        n = *got;
      }
      made += n;
      total += n;
      if (hasSize && made > size) {
        return Error(fmt::format("zstd: frame content size mismatch: got {} want {}", made, size));
      }
    }
    if (hasSize && made != size) {
      return Error(fmt::format("zstd: frame content size mismatch: got {} want {}", made, size));
    }
    if (checksum) {
      if (left < 4) return Error(kZstdTruncated);
      if (static_cast<uint32_t>(Xxh64::Of(base, static_cast<size_t>(made))) != le(p, 4)) return Error(kZstdChecksum);
      p += 4;
      left -= 4;
    }
  }
  return total;
}

Result<std::string> zstdDecodeAll(std::string_view in) {
  auto src = ViewStream(in);
  auto s = zstdDecode(*src);
  if (!s) return s.error();
  return ReadToEnd(**s);
}

}  // namespace ravo::formats
