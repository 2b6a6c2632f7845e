/*
 * Hands the rows of a SQLite table to a callback, working from the raw bytes of the file.
 * openSQLite settles the page size, usable size and page count that the later reads depend on.
 * rootPage finds a table by walking the schema tree at page 1 with the same eachRow that then
 * walks the table itself. For a leaf page, visitLeaf takes each cell through leafPayload, which
 * joins its overflow pages, and parseRecord, which splits it into columns, before calling the row
 * function. Faults and the ErrStopWalk marker travel back along one path, as a failed Status.
 */
#include "rpmdb/sqlite.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "util/utf8.h"

namespace ravo::rpmdb {

namespace {

// The explicit length keeps the closing NUL in the view; without it the view would have 15
// characters and never equal the 16 bytes compared.
constexpr std::string_view kMagic{"SQLite format 3\0", 16};
constexpr int64_t kHeaderBytes = 100;
constexpr int64_t kMinUsable = 480;
constexpr uint8_t kInteriorTable = 5;
constexpr uint8_t kLeafTable = 13;

// Neither this nor be32 checks bounds, so callers must have checked the length first. The casts to
// uint8_t stop a byte such as 0xFF from being widened as -1 where char is signed.
uint16_t be16(std::string_view b, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(b[at]) << 8) | static_cast<uint8_t>(b[at + 1]));
}

uint32_t be32(std::string_view b, size_t at) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(b[at])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 8) |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3]));
}

// The b-tree page header starts behind the file header on page 1.
size_t btreeHeaderAt(int64_t n) { return n == 1 ? kHeaderBytes : 0; }

// The body size of a serial type; negative for a type that reads as negative.
// The subtraction wraps as a 64-bit two's-complement value.
int64_t serialSize(int64_t t) {
  static constexpr int64_t kIntSizes[] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0};
  if (t >= 0 && t <= 9) return kIntSizes[t];
  // Even types from 12 are blobs and odd ones from 13 are text: type 18 gives (18 - 12) / 2 = 3
  // bytes, type 21 gives (21 - 13) / 2 = 4.
  const uint64_t u = static_cast<uint64_t>(t) - (t % 2 == 0 ? 12u : 13u);
  return static_cast<int64_t>(u) / 2;
}

int64_t signExtend(std::string_view b) {
  uint64_t v = 0;
  for (char c : b) v = (v << 8) | static_cast<uint8_t>(c);
  const unsigned bits = static_cast<unsigned>(b.size()) * 8;
  // Fills the bits above a short negative number: the single byte 0xFF is 255 until the fill makes
  // it -1. Eight-byte values skip this, since shifting by 64 is undefined. The input must not be
  // empty, or bits - 1 would wrap.
  if (bits < 64 && (v >> (bits - 1)) & 1) v |= ~uint64_t{0} << bits;
  return static_cast<int64_t>(v);
}

}  // namespace

const Error& ErrStopWalk() {
  static const Error e = Error::Named("end of input");
  return e;
}

std::pair<uint64_t, size_t> getVarint(std::string_view b) {
  uint64_t v = 0;
  for (size_t i = 0; i < 9; ++i) {
    if (i >= b.size()) return {0, 0};
    const uint8_t c = static_cast<uint8_t>(b[i]);
    // The ninth byte gives all eight of its bits, as 8 * 7 + 8 = 64. Earlier bytes give seven and
    // use the top bit to say that more follow: 0x81 0x00 is 128 in two bytes.
    if (i == 8) return {(v << 8) | c, 9};
    v = (v << 7) | (c & 0x7f);
    if (!(c & 0x80)) return {v, i + 1};
  }
  return {0, 0};
}

Result<SqliteDB> openSQLite(const std::string& path) {
  auto f = File::OpenFollow(path);
  if (!f) return f.error();
  static const Error kNotSQLite("this is not a SQLite file");
  auto head = f->ReadRange(0, kHeaderBytes);
  if (!head || head->size() < static_cast<size_t>(kHeaderBytes) || head->substr(0, 16) != kMagic) {
    return kNotSQLite;
  }
  int64_t pageSize = be16(*head, 16);
  // 65536 does not fit in the 16-bit field, so the format writes it as 1.
  if (pageSize == 1) pageSize = 65536;
  if (pageSize < 512 || (pageSize & (pageSize - 1)) != 0) {
    return Error(fmt::format("the page size is {}, which is not a power of two between 512 and 65536", pageSize));
  }
  const int64_t reserved = static_cast<uint8_t>((*head)[20]);
  const int64_t usable = pageSize - reserved;
  if (usable < kMinUsable) {
    return Error(fmt::format("the pages reserve {} bytes, leaving {}, which is too few to hold a row", reserved,
                             usable));
  }
  int64_t pages = be32(*head, 28);
  const int64_t whole = f->size() / pageSize;  // the size fstat gave at the open
  // The header's count is believed only up to the whole pages the file really has; zero or a
  // larger count falls back to that number. page() relies on this as its upper bound.
  if (pages == 0 || pages > whole) pages = whole;
  if (pages == 0) return Error("the file holds no whole page");
  SqliteDB db;
  db.f_ = std::move(*f);
  db.pageSize_ = pageSize;
  db.usable_ = usable;
  db.pages_ = pages;
  return db;
}

Status SqliteDB::Close() {
  if (f_.fd() < 0) return Error::Sys(EINVAL, "close");
  f_ = File();
  return Ok();
}

Result<std::string> SqliteDB::page(int64_t n) const {
  if (n < 1 || n > pages_) return Error(fmt::format("page {} is outside the {} pages this file has", n, pages_));
  // The zero fill matters when the read comes up short, because the buffer is returned at full
  // page size either way.
  std::string buf(static_cast<size_t>(pageSize_), '\0');
  auto got = f_.ReadAt(buf.data(), buf.size(), (n - 1) * pageSize_);
  if (!got) return got.error();
  return buf;
}

Result<std::string> SqliteDB::leafPayload(std::string_view pg, int64_t off) const {
  if (off < 0 || off >= static_cast<int64_t>(pg.size())) return Error("a cell pointer points outside its page");
  size_t at = static_cast<size_t>(off);
  const auto [payloadLen, n1] = getVarint(pg.substr(at));
  if (n1 == 0) return Error("a cell has an unreadable payload length");
  at += n1;
  const auto [rowid, n2] = getVarint(pg.substr(at));
  (void)rowid;
  if (n2 == 0) return Error("a cell has an unreadable row id");
  at += n2;
  // Checked while the length is still unsigned, so the signed arithmetic below starts from a value
  // that cannot be negative or overflow.
  if (payloadLen > kMaxRowBytes) {
    return Error(fmt::format("a row claims to be {} bytes, past the {} this reads", static_cast<int64_t>(payloadLen),
                             kMaxRowBytes));
  }
  // How much of the payload stays on the page, by the file format's rule for
  // table leaf cells.
  const int64_t P = static_cast<int64_t>(payloadLen);
  const int64_t U = usable_;
  const int64_t X = U - 35;
  int64_t L = P;
  // With U = 4096, X is 4061 and M is 489. A row of P = 5000 gives K = 489 + 4511 % 4092 = 908, so
  // 908 bytes stay here and the other 4092 exactly fill one overflow page.
  if (P > X) {
    const int64_t M = ((U - 12) * 32 / 255) - 23;
    const int64_t K = M + ((P - M) % (U - 4));
    L = K <= X ? K : M;
  }
  if (static_cast<int64_t>(pg.size() - at) < L) {
    return Error(fmt::format("a cell says it holds {} bytes on the page, which do not fit", L));
  }
  // The buffer grows with the bytes actually read; only the file's own size
  // bounds what is reserved up front.
  std::string out;
  out.reserve(static_cast<size_t>(std::min<int64_t>(P, pages_ * pageSize_)));
  out.append(pg.substr(at, static_cast<size_t>(L)));
  at += static_cast<size_t>(L);
  if (L == P) return out;
  if (pg.size() - at < 4) return Error("a spilled row does not name its overflow page");
  int64_t next = be32(pg, at);
  std::unordered_set<int64_t> seen;
  while (next != 0 && static_cast<int64_t>(out.size()) < P) {
    if (!seen.insert(next).second) {
      return Error(fmt::format("overflow page {} appears twice, so the file is damaged", next));
    }
    auto ov = page(next);
    if (!ov) return ov.error();
    if (ov->size() < 4) return Error(fmt::format("overflow page {} is too short", next));
    // The first 4 bytes of an overflow page name the next one, which leaves U - 4 for payload; the
    // last page gives only what is still owed.
    const int64_t m = std::min<int64_t>(U - 4, P - static_cast<int64_t>(out.size()));
    if (static_cast<int64_t>(ov->size()) < m + 4) {
      return Error(fmt::format("overflow page {} cannot hold the {} bytes it should", next, m));
    }
    out.append(std::string_view(*ov).substr(4, static_cast<size_t>(m)));
    next = be32(*ov, 0);
  }
  // Reached with too few bytes when the chain ends, by a next page of 0, before the promised
  // length.
  if (static_cast<int64_t>(out.size()) < P) {
    return Error(fmt::format("a row is {} bytes and only {} could be read", P, out.size()));
  }
  return out;
}

// Reads the column types first, then cuts the body by their sizes. The header length counts its
// own varint: the bytes 3, 1, 21, 5 and "bash" hold types 1 and 21, so the body starts at 3 and
// yields the number 5 and the text "bash".
Result<SqliteRow> parseRecord(std::string_view payload) {
  const auto [hdrLen, n] = getVarint(payload);
  if (n == 0 || hdrLen < n || hdrLen > payload.size()) return Error("a row has an unreadable header length");
  std::vector<int64_t> types;
  for (size_t at = n; at < hdrLen;) {
    const auto [t, k] = getVarint(payload.substr(at));
    if (k == 0) return Error("a row has an unreadable column type");
    types.push_back(static_cast<int64_t>(t));
    at += k;
  }
  SqliteRow row;
  row.reserve(types.size());
  size_t body = static_cast<size_t>(hdrLen);
  for (int64_t t : types) {
    if (t == 10 || t == 11) return Error(fmt::format("a row uses column type {}, which the format reserves", t));
    const int64_t size = serialSize(t);
    const int64_t left = static_cast<int64_t>(payload.size() - body);
    // The size is compared with what is left before the cut, so body can never pass the end of the
    // payload.
    if (size < 0 || size > left) return Error(fmt::format("a row claims a {} byte column with {} bytes left", size, left));
    SqliteValue v;
    v.kind = t;
    const std::string_view b = payload.substr(body, static_cast<size_t>(size));
    // Type 0 (null), 7 (a float) and 8 (the constant 0) match no branch and keep num at 0; the
    // float's 8 bytes are still stepped over below.
    if (t >= 1 && t <= 6) {
      v.num = signExtend(b);
    } else if (t == 9) {
      v.num = 1;
    } else if (t >= 12) {
      v.bytes = b;
    }
    row.push_back(v);
    body += static_cast<size_t>(size);
  }
  return row;
}

Status SqliteDB::visitLeaf(int64_t n, std::string_view pg, size_t start, size_t cells, const RowFunc& fn) const {
  (void)n;
  for (size_t i = 0; i < cells; ++i) {
    // Cell pointers count from the start of the page, even on page 1 where the pointer list itself
    // starts 100 bytes later. The payload lives for one turn of this loop, and the row's views die
    // with it.
    auto payload = leafPayload(pg, be16(pg, start + 8 + 2 * i));
    if (!payload) return payload.error();
    auto row = parseRecord(*payload);
    if (!row) return row.error();
    if (Status s = fn(*row); !s) return s;
  }
  return Ok();
}

Status SqliteDB::eachRow(int64_t root, const RowFunc& fn) const {
  // Interior pages wait on this stack with the children still to visit; a
  // bad cell pointer is raised once the children before it are done.
  struct Frame {
    std::vector<int64_t> children;
    size_t next = 0;
    std::optional<Error> tail;
  };
  std::vector<Frame> stack;
  // One set serves the whole tree, so a page reached from two parents is refused as well as a page
  // that leads back to itself.
  std::unordered_set<int64_t> seen;

  auto visit = [&](int64_t n) -> Status {
    if (!seen.insert(n).second) return Error(fmt::format("page {} appears twice in one tree, so the file is damaged", n));
    auto pg = page(n);
    if (!pg) return pg.error();
    const std::string_view b = *pg;
    const size_t start = btreeHeaderAt(n);
    if (b.size() < start + 8) return Error(fmt::format("page {} is too short to hold its own header", n));
    const uint8_t type = static_cast<uint8_t>(b[start]);
    const size_t cells = be16(b, start + 3);
    // Interior pages carry 4 more header bytes, for the right-most child. Type 2 is counted here
    // only to size the header; it is refused below.
    const size_t hdr = (type == 2 || type == kInteriorTable) ? 12 : 8;
    if (b.size() < start + hdr + 2 * cells) {
      return Error(fmt::format("page {} says it holds {} cells, which do not fit", n, cells));
    }
    if (type == kLeafTable) return visitLeaf(n, b, start, cells, fn);
    if (type != kInteriorTable) {
      return Error(fmt::format("page {} is type {}, and a table b-tree holds only leaf and interior table pages", n,
                               type));
    }
    Frame f;
    f.children.reserve(cells + 1);
    for (size_t i = 0; i < cells; ++i) {
      const size_t off = be16(b, start + 12 + 2 * i);
      if (off + 4 > b.size()) {
        f.tail = Error(fmt::format("page {} has a cell pointer past the end", n));
        break;
      }
      f.children.push_back(be32(b, off));
    }
    // The right-most child holds the largest keys, so it goes last to keep key order. After a bad
    // pointer it is left out, and the error in tail follows the good children.
    if (!f.tail) f.children.push_back(be32(b, start + 8));
    stack.push_back(std::move(f));
    return Ok();
  };

  if (Status s = visit(root); !s) return s;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next < top.children.size()) {
      // The child number is copied out before visit, which may push a frame and move the stack's
      // storage, leaving top dangling. The next turn fetches top again.
      const int64_t child = top.children[top.next++];
      if (Status s = visit(child); !s) return s;
      continue;
    }
    if (top.tail) return *top.tail;
    stack.pop_back();
  }
  return Ok();
}

Result<int64_t> SqliteDB::rootPage(std::string_view name) const {
  int64_t root = 0;
  Status walked = eachRow(1, [&](const SqliteRow& row) -> Status {
    // A schema row holds type, name, table name, root page and SQL in that order, so column 3 is
    // the root. Shorter rows are passed over.
    if (row.size() >= 4 && row[0].text() == "table" && row[1].text() == name) {
      root = row[3].Int();
      return ErrStopWalk();
    }
    return Ok();
  });
  if (!walked && !Is(walked.error(), ErrStopWalk())) return walked.error();
  if (root <= 0) return Error(fmt::format("this database has no table called {}", utf8::Quoted(name)));
  return root;
}

}  // namespace ravo::rpmdb
