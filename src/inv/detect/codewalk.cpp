#include "inv/detect/codewalk.h"

#include <algorithm>
#include <string>

#include "inv/formats/execread.h"

namespace ravo::inv {

bool WalkCodeStream(Stream& s, uint64_t addr, size_t tail, const PieceScan& scan) {
  std::string buf;
  uint64_t base = 0;  // section offset of buf[0], always 4-aligned
  size_t from = 0;
  bool eof = false;
  const size_t want = kCodePiece + tail;
  for (;;) {
    while (!eof && buf.size() < want) {
      const size_t have = buf.size();
      buf.resize(want);
      auto n = ReadGuarded(s, buf.data() + have, want - have);
      if (!n) return false;
      buf.resize(have + *n);
      if (*n == 0) eof = true;
    }
    const size_t to = eof ? buf.size() : buf.size() - tail;
    size_t next = scan(buf, addr + base, from, to);
    if (eof) return true;
    next = std::min(next, buf.size());
    const size_t drop = next & ~size_t{3};
    buf.erase(0, drop);
    base += drop;
    from = next - drop;
  }
}

bool WalkCode(const ReaderAt& r, uint64_t off, uint64_t size, uint64_t addr, size_t tail, const PieceScan& scan) {
  if (const std::string_view* m = r.inMemory()) {
    if (!fitsIn(off, size, static_cast<int64_t>(m->size()))) return false;
    std::string_view code = m->substr(static_cast<size_t>(off), static_cast<size_t>(size));
    scan(code, addr, 0, code.size());
    return true;
  }
  if (!fitsIn(off, size, r.size())) return false;
  StreamPtr s = RangeStream(r, static_cast<int64_t>(off), static_cast<int64_t>(size), nullptr);
  return WalkCodeStream(*s, addr, tail, scan);
}

void addCounts(CallCounts& into, const CallCounts& from) {
  for (const auto& [name, n] : from) into[name] += n;
}

}  // namespace ravo::inv
