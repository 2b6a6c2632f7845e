#include "detect/codewalk.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "formats/execread.h"

namespace ravo::detect {

using namespace ravo::formats;

bool WalkCodeStream(Stream& s, uint64_t addr, size_t tail, const PieceScan& scan, uint64_t sizeHint, Hasher* tee) {
  // One buffer for the whole walk, no larger than the section needs: a
  // section's bytes are read into it once and only a piece's last few
  // bytes move.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(kCodePiece, std::max<uint64_t>(sizeHint, 4096))) + tail;
  // The buffer stays with the thread: a fresh one per section costs its
  // page faults, as much as reading the code into it. Nothing is read from
  // it before the stream wrote it, so it is never zeroed.
  thread_local std::unique_ptr<char[]> held;
  thread_local size_t heldSize = 0;
  if (heldSize < want) {
    held.reset(new char[want]);
    heldSize = want;
  }
  char* const buf = held.get();
  size_t have = 0;
  uint64_t base = 0;  // section offset of buf[0], always 4-aligned
  size_t from = 0;
  bool eof = false;
  for (;;) {
    while (!eof && have < want) {
      auto n = ReadGuarded(s, buf + have, want - have);
      if (!n) return false;
      if (*n == 0) eof = true;
      if (tee) tee->Update(buf + have, *n);
      have += *n;
    }
    const std::string_view piece(buf, have);
    const size_t to = eof ? have : have - tail;
    size_t next = scan(piece, addr + base, from, to);
    if (eof) return true;
    next = std::min(next, have);
    const size_t drop = next & ~size_t{3};
    std::memmove(buf, buf + drop, have - drop);
    have -= drop;
    base += drop;
    from = next - drop;
  }
}

namespace {
// A pushed walk's buffer, kept with the thread between sections for the
// same reason as WalkCodeStream's; a walk that finds it taken makes its own.
struct SpareBuffer {
  std::unique_ptr<char[]> bytes;
  size_t size = 0;
};
SpareBuffer& spareBuffer() {
  thread_local SpareBuffer b;
  return b;
}
}  // namespace

CodePush::CodePush(uint64_t addr, size_t tail, PieceScan scan, uint64_t size)
    : addr_(addr),
      tail_(tail),
      scan_(std::move(scan)),
      want_(static_cast<size_t>(std::min<uint64_t>(kCodePiece, std::max<uint64_t>(size, 4096))) + tail) {
  SpareBuffer& spare = spareBuffer();
  if (spare.bytes && spare.size >= want_) {
    buf_ = std::move(spare.bytes);
    bufSize_ = spare.size;
    spare.size = 0;
  } else {
    buf_.reset(new char[want_]);
    bufSize_ = want_;
  }
}

CodePush::~CodePush() {
  SpareBuffer& spare = spareBuffer();
  if (buf_ && bufSize_ > spare.size) {
    spare.bytes = std::move(buf_);
    spare.size = bufSize_;
  }
}

// As WalkCodeStream once its buffer is full and the stream goes on.
void CodePush::scanFull() {
  const std::string_view piece(buf_.get(), have_);
  const size_t next = std::min(scan_(piece, addr_ + base_, from_, have_ - tail_), have_);
  const size_t drop = next & ~size_t{3};
  std::memmove(buf_.get(), buf_.get() + drop, have_ - drop);
  have_ -= drop;
  base_ += drop;
  from_ = next - drop;
}

// Bytes handed in that are long enough are scanned where they lie: only the
// instructions that straddle their start (the carried bytes and tail_ of
// theirs) and their last few bytes go through the buffer. A scan gives the
// same instructions over any pieces whose starts each see a whole window.
void CodePush::scanDirect(std::string_view bytes) {
  const uint64_t at = base_ + have_;  // section offset of bytes[0]
  uint64_t pos = base_ + from_;       // where the walk goes on
  if (from_ < have_) {
    const size_t carried = have_;
    std::memcpy(buf_.get() + have_, bytes.data(), tail_);
    have_ += tail_;
    pos = base_ + std::min(scan_(std::string_view(buf_.get(), have_), addr_ + base_, from_, carried), have_);
  }
  // At most tail_ past at: the buffer ended there.
  size_t q = static_cast<size_t>(pos - at);
  const size_t to = bytes.size() - tail_;
  if (q < to) q = std::min(scan_(bytes, addr_ + at, q, to), bytes.size());
  // As scanFull leaves it: the buffer from a 4-aligned section offset, which
  // lies inside bytes as q >= to > 3.
  const uint64_t next = at + q;
  const uint64_t keep = next & ~uint64_t{3};
  const size_t skip = static_cast<size_t>(keep - at);
  have_ = bytes.size() - skip;
  std::memcpy(buf_.get(), bytes.data() + skip, have_);
  base_ = keep;
  from_ = static_cast<size_t>(next - keep);
}

void CodePush::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    if (have_ == want_) scanFull();
    if (bytes.size() >= 2 * tail_ + 4 && have_ + tail_ <= want_) {
      scanDirect(bytes);
      return;
    }
    const size_t n = std::min(bytes.size(), want_ - have_);
    std::memcpy(buf_.get() + have_, bytes.data(), n);
    have_ += n;
    bytes.remove_prefix(n);
  }
}

void CodePush::Finish() {
  if (have_ == want_) scanFull();
  scan_(std::string_view(buf_.get(), have_), addr_ + base_, from_, have_);
}

bool WalkCode(const ReaderAt& r, uint64_t off, uint64_t size, uint64_t addr, size_t tail, const PieceScan& scan,
              Hasher* tee, bool* teed) {
  if (teed) *teed = false;
  if (const std::string_view* m = r.inMemory()) {
    if (!fitsIn(off, size, static_cast<int64_t>(m->size()))) return false;
    std::string_view code = m->substr(static_cast<size_t>(off), static_cast<size_t>(size));
    scan(code, addr, 0, code.size());
    return true;
  }
  if (!fitsIn(off, size, r.size())) return false;
  StreamPtr s = RangeStream(r, static_cast<int64_t>(off), static_cast<int64_t>(size), nullptr);
  const bool whole = WalkCodeStream(*s, addr, tail, scan, size, tee);
  if (teed) *teed = whole && tee;
  return whole;
}

void addCounts(CallCounts& into, const CallCounts& from) {
  for (const auto& [name, n] : from) into[name] += n;
}

void addCounts(CallCounts& into, CallCounts&& from) {
  // Sums do not care which map holds them: the larger one is kept.
  if (from.size() > into.size()) into.swap(from);
  into.merge(from);
  for (const auto& [name, n] : from) into.find(name)->second += n;
  from.clear();
}

}  // namespace ravo::detect
