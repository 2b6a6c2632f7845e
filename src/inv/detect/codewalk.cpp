#include "inv/detect/codewalk.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "inv/formats/execread.h"

namespace ravo::inv {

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

void CodePush::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    if (have_ == want_) scanFull();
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

}  // namespace ravo::inv
