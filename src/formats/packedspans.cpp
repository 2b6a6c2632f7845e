// Packed spans: one walker per format over a cursor on the bytes.
#include "formats/packedspans.h"

#include <bzlib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "formats/stream.h"
#include "formats/xz.h"
#include "util/hash.h"
#include "util/timeup.h"

namespace ravo::formats {

namespace {

bool startsWith(std::string_view s, std::string_view magic) { return s.substr(0, magic.size()) == magic; }

// Bytes handed to a decoder at a time, and read ahead from a file.
constexpr size_t kPiece = 256 << 10;

std::atomic<int64_t> findEndsBudget{kFindEndsBudget};
std::atomic<int64_t> endsDecoded{0};

Error decodesTooMuch(const char* format) { return EndPastBudget(format); }
Error outOfTime() { return EndPastDeadline(); }
// Output thrown away at a time.
constexpr size_t kSink = 64 << 10;

// The bytes of a ReaderAt up to a limit, looked at through views that stay
// valid until the next look.
class Cursor {
 public:
  Cursor(const ReaderAt& at, int64_t to) : at_(at), to_(to), mem_(at.inMemory()) {}
  int64_t to() const { return to_; }
  // Up to n bytes from off (fewer at the limit); an error when at fails.
  Result<std::string_view> view(int64_t off, size_t n) {
    if (off >= to_) return std::string_view();
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), to_ - off));
    if (mem_) return mem_->substr(static_cast<size_t>(off), n);
    if (off < bufAt_ || off + static_cast<int64_t>(n) > bufAt_ + static_cast<int64_t>(buf_.size())) {
      const size_t want = std::max(n, static_cast<size_t>(std::min<int64_t>(kPiece, to_ - off)));
      if (!at_.readAt(off, want, &buf_)) return Error("the bytes could not be read");
      bufAt_ = off;
    }
    return std::string_view(buf_).substr(static_cast<size_t>(off - bufAt_), n);
  }
  // Up to n bytes from off, as view, but without reading ahead: for a few
  // header bytes far apart (the chunk headers of an xz block), whose data
  // between is never looked at.
  Result<std::string_view> few(int64_t off, size_t n) {
    const bool held = off >= bufAt_ && off + static_cast<int64_t>(n) <= bufAt_ + static_cast<int64_t>(buf_.size());
    if (mem_ || off >= to_ || held) return view(off, n);
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), to_ - off));
    if (!at_.readAt(off, n, &few_)) return Error("the bytes could not be read");
    return std::string_view(few_);
  }
  // Exactly n bytes from off, or nothing when the limit comes first.
  Result<std::optional<std::string_view>> exact(int64_t off, size_t n) {
    auto v = view(off, n);
    if (!v) return v.error();
    if (v->size() < n) return std::optional<std::string_view>();
    return std::optional(*v);
  }

 private:
  const ReaderAt& at_;
  int64_t to_;
  const std::string_view* mem_;
  std::string buf_;
  int64_t bufAt_ = 0;
  std::string few_;
};

uint32_t byteAt(std::string_view b, size_t at) { return static_cast<uint8_t>(b[at]); }
uint32_t le16(std::string_view b, size_t at) { return byteAt(b, at) | byteAt(b, at + 1) << 8; }
uint32_t le32(std::string_view b, size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }
uint64_t le64(std::string_view b, size_t at) { return le32(b, at) | uint64_t{le32(b, at + 4)} << 32; }
uint32_t be16(std::string_view b, size_t at) { return byteAt(b, at) << 8 | byteAt(b, at + 1); }

// One walker's state: the spans found, how the walk ended, and how ends
// that only decoding tells are found.
struct Walk {
  Cursor& c;
  PackedSpans& out;
  EndsFrom& how;
  size_t told = 0;  // streams whose end only decoding tells, met so far
  // The end of the data of the next stream whose end only decoding tells,
  // its data starting at from, as the unpacking's decode told it (trailer:
  // the bytes after the data up to that end): kDecode when it is to be
  // decoded here, kNotTold when it is not looked for (the walk then ended
  // at from).
  static constexpr int64_t kDecode = -1, kNotTold = -2;
  int64_t toldEnd(int64_t from, int64_t trailer) {
    const size_t i = told++;
    if (i < how.known.size() && how.known[i] - trailer >= from && how.known[i] <= c.to()) {
      return how.known[i] - trailer;
    }
    if (how.decode) return kDecode;
    if (how.stop) {
      (void)fail(from, *how.stop);
      return kNotTold;
    }
    if (!how.probe) {
      out.undecoded = true;
      (void)ended(from);
      return kNotTold;
    }
    // Not asked to decode: the stream is only looked into, within a small
    // allowance for the whole file, so that one refused at its start leaves
    // the text after it to be read and a small one is told whole; past the
    // allowance the rest is not looked for (undecoded).
    if (probeFrom < 0) how.left = std::min(how.left, kProbe);
    probeFrom = from;
    return kDecode;
  }
  static constexpr int64_t kProbe = int64_t{1} << 20;
  // The data start of the stream being looked into without decoding asked
  // for; -1 while none is.
  int64_t probeFrom = -1;
  // Counts output decoded to find an end; false once the file's budget is
  // spent.
  bool spend(uint64_t n) {
    const auto k = static_cast<int64_t>(std::min<uint64_t>(n, uint64_t{INT64_MAX} >> 1));
    endsDecoded.fetch_add(k, std::memory_order_relaxed);
    how.left -= k;
    return how.left >= 0;
  }
  void span(int64_t from, int64_t to) {
    if (from >= to) return;
    if (!out.spans.empty() && out.spans.back().second == from) {
      out.spans.back().second = to;
    } else {
      out.spans.emplace_back(from, to);
    }
  }
  // Everything that could be told ends at at; the rest is not the streams'.
  Status ended(int64_t at) {
    out.end = at;
    return Ok();
  }
  // Damage: what follows at cannot be told apart. While a stream is only
  // looked into, running out of the allowance (or of time) is no damage: the
  // stream's end is then not looked for.
  Status damaged(int64_t at, Error why) {
    if (probeFrom >= 0) {
      out.undecoded = true;
      return ended(probeFrom);
    }
    return fail(at, std::move(why));
  }
  Status fail(int64_t at, Error why) {
    out.end = at;
    out.damage = std::move(why);
    return Ok();
  }
  // The decoder refused the bytes at at: it took none from there on, so
  // they are read as plain bytes (the caller spans what it took before).
  // A decoder may take a few bytes of text before it refuses them (the bits
  // of a block header, a first code): the run of text it was in when it
  // refused them is read as text whole, so that a line after a broken
  // stream's start, or after a first line of junk, is never cut.
  // A stream whose data read to its end (cut in a trailer after it) keeps
  // its span whole (whole).
  Status refused(int64_t at, Error why, bool whole = false) {
    out.refused = true;
    if (!whole && !out.spans.empty() && out.spans.back().second == at) {
      auto& last = out.spans.back();
      int64_t text = at;
      while (text > last.first) {
        const int64_t from = std::max(last.first, text - 4096);
        auto v = c.view(from, static_cast<size_t>(text - from));
        if (!v) return v.error();
        size_t i = v->size();
        while (i > 0 && isText(static_cast<uint8_t>((*v)[i - 1]))) --i;
        text = from + static_cast<int64_t>(i);
        if (i > 0) break;
      }
      last.second = text;
      if (last.first >= last.second) out.spans.pop_back();
    }
    return fail(at, std::move(why));
  }

  static bool isText(uint8_t b) { return (b >= 0x20 && b < 0x7F) || b == '\t' || b == '\n' || b == '\r'; }
};

// ---- gzip --------------------------------------------------------------------

constexpr uint8_t kGzipHeaderCRC = 0x02, kGzipExtra = 0x04, kGzipName = 0x08, kGzipComment = 0x10;

// Whether a gzip member starts at off, as the gzip stream reader decides it
// (formats/stream.cpp): ten bytes, the magic, deflate and no reserved flag.
Result<bool> gzipMemberAt(Cursor& c, int64_t off) {
  auto h = c.exact(off, 10);
  if (!h) return h.error();
  if (!*h) return false;
  const std::string_view b = **h;
  return startsWith(b, "\x1f\x8b\x08") && (static_cast<uint8_t>(b[3]) & 0xe0) == 0;
}

// The offset after the zero byte that ends a field starting at off, or -1
// when the bytes end first.
Result<int64_t> afterZero(Cursor& c, int64_t off) {
  while (off < c.to()) {
    auto v = c.view(off, kPiece);
    if (!v) return v.error();
    if (v->empty()) break;  // the bytes ended early (a file cut while read)
    const void* z = std::memchr(v->data(), 0, v->size());
    if (z) return off + (static_cast<const char*>(z) - v->data()) + 1;
    off += static_cast<int64_t>(v->size());
  }
  return int64_t{-1};
}

struct InflateEnd {
  void operator()(z_stream* z) const {
    inflateEnd(z);
    delete z;
  }
};

// The quick way to a small member's end: the member that ends the range
// states its length in the range's last four bytes, so its data is
// inflated in one call into room of that size (libdeflate, about twice as
// fast as zlib). Anything else, a wrong length included, is left to zlib.
constexpr int64_t kQuickMost = int64_t{8} << 20;   // the member's bytes and its length, at most
constexpr size_t kKeptRoom = size_t{256} << 10;    // room each thread keeps for the next member

struct InflaterFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

bool quickDeflateEnd(Cursor& c, int64_t off, int64_t* end, int64_t left, size_t* made) {
  if (c.to() - off > kQuickMost || c.to() - off < 8) return false;
  auto tail = c.exact(c.to() - 4, 4);
  if (!tail || !*tail) return false;
  const uint32_t stated = le32(**tail, 0);
  if (stated > kQuickMost || stated > left) return false;
  auto body = c.exact(off, static_cast<size_t>(c.to() - off));
  if (!body || !*body) return false;
  thread_local const std::unique_ptr<libdeflate_decompressor, InflaterFree> d(libdeflate_alloc_decompressor());
  // A thread keeps room for the usual small member; a larger one gets room
  // of its own for this call only, so that every thread does not hold on to
  // the largest member it ever met.
  thread_local const std::unique_ptr<char[]> small = std::make_unique_for_overwrite<char[]>(kKeptRoom);
  if (!d) return false;
  // One byte more than stated, so an empty member has room too.
  std::unique_ptr<char[]> large;
  char* room = small.get();
  if (stated + size_t{1} > kKeptRoom) {
    large = std::make_unique_for_overwrite<char[]>(stated + size_t{1});
    room = large.get();
  }
  size_t in = 0, out = 0;
  const libdeflate_result r =
      libdeflate_deflate_decompress_ex(d.get(), (*body)->data(), (*body)->size(), room, stated, &in, &out);
  if (r != LIBDEFLATE_SUCCESS) return false;
  *end = off + static_cast<int64_t>(in);
  *made = out;
  return true;
}

// The quick way to the usual gzip file: one member, starting at off, that
// ends the range and states its length in the range's last four bytes,
// inflated whole in one call (libdeflate checks its CRC-32 and length). Its
// content is kept in out.inflated for the unpacking, which then does not
// inflate it again. False, with nothing kept, for anything else.
bool quickGzipWhole(Cursor& c, int64_t off, uint8_t flags, PackedSpans& out, int64_t left) {
  const int64_t n = c.to() - off;
  if (n > kQuickMost || n < 18 || (flags & kGzipHeaderCRC)) return false;
  auto tail = c.exact(c.to() - 4, 4);
  if (!tail || !*tail) return false;
  const uint32_t stated = le32(**tail, 0);
  if (stated > kQuickMost || stated > left) return false;
  auto all = c.exact(off, static_cast<size_t>(n));
  if (!all || !*all) return false;
  thread_local const std::unique_ptr<libdeflate_decompressor, InflaterFree> d(libdeflate_alloc_decompressor());
  if (!d) return false;
  // One byte more than stated, so an empty member has room too.
  std::shared_ptr<char[]> room(new char[stated + size_t{1}]);
  size_t in = 0, made = 0;
  const libdeflate_result r =
      libdeflate_gzip_decompress_ex(d.get(), (*all)->data(), (*all)->size(), room.get(), stated, &in, &made);
  if (r != LIBDEFLATE_SUCCESS || in != static_cast<size_t>(n) || made != stated) return false;
  out.inflated = InflatedWhole{std::move(room), made};
  return true;
}

// Inflates the raw deflate data from off with its output thrown away: the
// offset after its last byte in *end, or -1 with the damage told (the bytes
// zlib took before it refused them spanned).
Status deflateEnd(Walk& w, int64_t off, int64_t* end) {
  *end = -1;
  // The trailer (CRC-32 and length) follows the data.
  if (const int64_t told = w.toldEnd(off, 8); told != Walk::kDecode) {
    if (told >= 0) *end = told;
    return Ok();
  }
  if (size_t made = 0; quickDeflateEnd(w.c, off, end, w.how.left, &made)) {
    w.spend(made);
    return Ok();
  }
  std::unique_ptr<z_stream, InflateEnd> z(new z_stream{});
  if (inflateInit2(z.get(), -MAX_WBITS) != Z_OK) {
    delete z.release();
    return Error("gzip: cannot start the decompressor");
  }
  auto sink = std::make_unique_for_overwrite<unsigned char[]>(kSink);
  int64_t at = off;
  for (;;) {
    auto v = w.c.view(at, kPiece);
    if (!v) return v.error();
    if (v->empty()) {
      w.span(off, at);
      return w.refused(at, Error("gzip: unexpected end of data"));
    }
    z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(v->data()));
    z->avail_in = static_cast<uInt>(v->size());
    while (z->avail_in > 0) {
      if (StopForTime()) return w.damaged(off, outOfTime());
      const uInt in = z->avail_in;
      z->next_out = sink.get();
      z->avail_out = kSink;
      const int rc = inflate(z.get(), Z_NO_FLUSH);
      if (!w.spend(kSink - z->avail_out)) return w.damaged(off, decodesTooMuch("gzip"));
      if (rc == Z_STREAM_END) {
        *end = at + static_cast<int64_t>(v->size() - z->avail_in);
        return Ok();
      }
      const bool stuck = rc == Z_BUF_ERROR && z->avail_in == in && z->avail_out == kSink;
      if ((rc != Z_OK && rc != Z_BUF_ERROR) || stuck) {
        const int64_t took = at + static_cast<int64_t>(v->size() - z->avail_in);
        w.span(off, took);
        return w.refused(took, Error(std::string("gzip: ") + (z->msg ? z->msg : "corrupt data")));
      }
    }
    at += static_cast<int64_t>(v->size());
  }
}

Status gzipSpans(Walk& w, int64_t off) {
  for (bool first = true;; first = false) {
    auto member = gzipMemberAt(w.c, off);
    if (!member) return member.error();
    if (!*member) {
      // The first member's header must read; after a member, bytes that
      // begin none are not the stream's, as gzip itself leaves them. A
      // header is never compressed data: refused, it is read as text.
      if (first) return w.refused(off, Error("gzip: invalid header"));
      return w.ended(off);
    }
    auto h = w.c.exact(off, 10);
    if (!h) return h.error();
    const uint8_t flags = static_cast<uint8_t>((**h)[3]);
    int64_t at = off + 10;
    if (flags & kGzipExtra) {
      auto x = w.c.exact(at, 2);
      if (!x) return x.error();
      if (!*x) return w.refused(off, Error("gzip: unexpected end of data"));
      at += 2 + le16(**x, 0);
    }
    for (const uint8_t field : {kGzipName, kGzipComment}) {
      if (!(flags & field) || at > w.c.to()) continue;
      auto after = afterZero(w.c, at);
      if (!after) return after.error();
      if (*after < 0) return w.refused(off, Error("gzip: unexpected end of data"));
      at = *after;
    }
    if (flags & kGzipHeaderCRC) at += 2;
    if (at > w.c.to()) return w.refused(off, Error("gzip: unexpected end of data"));
    if (first && w.how.keepWhole && w.how.known.empty() && quickGzipWhole(w.c, off, flags, w.out, w.how.left)) {
      ++w.told;
      w.spend(w.out.inflated.size);
      w.span(at, w.c.to() - 8);
      return w.ended(w.c.to());
    }
    // Damage leaves the header read as plain bytes, and the data after the
    // point where zlib refused it.
    int64_t end = -1;
    if (Status st = deflateEnd(w, at, &end); !st || end < 0) return st;
    w.span(at, end);
    // The trailer: CRC-32 and length, not the compressed data.
    if (end + 8 > w.c.to()) return w.refused(end, Error("gzip: unexpected end of data"), true);
    off = end + 8;
  }
}

// ---- bzip2 -------------------------------------------------------------------

struct Bz2End {
  void operator()(bz_stream* z) const {
    BZ2_bzDecompressEnd(z);
    delete z;
  }
};

// Whether a bzip2 stream starts at off as the bzip2 stream reader decides it:
// "BZh" and a level.
Result<bool> bzip2At(Cursor& c, int64_t off) {
  auto h = c.exact(off, 4);
  if (!h) return h.error();
  return *h && startsWith(**h, "BZh") && (**h)[3] >= '1' && (**h)[3] <= '9';
}

Status bzip2Spans(Walk& w, int64_t off) {
  std::unique_ptr<char[]> sink;
  for (bool first = true;; first = false) {
    auto here = bzip2At(w.c, off);
    if (!here) return here.error();
    if (!*here) {
      if (first) return w.refused(off, Error("bzip2: invalid header"));
      return w.ended(off);
    }
    int64_t end = w.toldEnd(off, 0);
    if (end == Walk::kNotTold) return Ok();
    if (end == Walk::kDecode) {
      if (!sink) sink = std::make_unique_for_overwrite<char[]>(kSink);
      std::unique_ptr<bz_stream, Bz2End> z(new bz_stream{});
      if (BZ2_bzDecompressInit(z.get(), 0, 0) != BZ_OK) {
        delete z.release();
        return Error("bzip2: cannot start the decompressor");
      }
      int64_t at = off;
      while (end < 0) {
        auto v = w.c.view(at, kPiece);
        if (!v) return v.error();
        if (v->empty()) {
          w.span(off, at);
          return w.refused(at, Error("bzip2: unexpected end of data"));
        }
        z->next_in = const_cast<char*>(v->data());
        z->avail_in = static_cast<unsigned>(v->size());
        while (z->avail_in > 0) {
          if (StopForTime()) return w.damaged(off, outOfTime());
          z->next_out = sink.get();
          z->avail_out = kSink;
          const int rc = BZ2_bzDecompress(z.get());
          if (!w.spend(kSink - z->avail_out)) return w.damaged(off, decodesTooMuch("bzip2"));
          if (rc == BZ_STREAM_END) {
            end = at + static_cast<int64_t>(v->size() - z->avail_in);
            break;
          }
          if (rc != BZ_OK) {
            const int64_t took = at + static_cast<int64_t>(v->size() - z->avail_in);
            w.span(off, took);
            return w.refused(took, Error("bzip2: corrupt data"));
          }
        }
        at += static_cast<int64_t>(v->size());
      }
    }
    w.span(off, end);
    off = end;
  }
}

// ---- xz ----------------------------------------------------------------------

constexpr std::string_view kXzMagic("\xfd" "7zXZ\0", 6);
constexpr uint8_t kXzCheckSizes[16] = {0, 4, 4, 4, 8, 8, 8, 16, 16, 16, 32, 32, 32, 64, 64, 64};

Error xzCut() { return Error("xz: truncated input"); }
Error xzBad() { return Error("xz: corrupt input"); }

// An xz variable-length integer from b at *at.
bool xzVarint(std::string_view b, size_t* at, uint64_t* out) {
  uint64_t v = 0;
  for (unsigned i = 0; i < 9 && *at < b.size(); ++i) {
    const uint8_t x = static_cast<uint8_t>(b[(*at)++]);
    v |= uint64_t{x & 0x7Fu} << (7 * i);
    if ((x & 0x80) == 0) {
      if (x == 0 && i > 0) return false;
      *out = v;
      return true;
    }
  }
  return false;
}

// A block's unpadded and uncompressed sizes, as its stream's index must
// list them, into the running digest of the stream's blocks.
void xzRecord(Hasher& h, uint64_t unpadded, uint64_t uncompressed) {
  char b[16];
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<char>(unpadded >> (8 * i));
    b[8 + i] = static_cast<char>(uncompressed >> (8 * i));
  }
  h.Update(b, sizeof b);
}

// Whether the n bytes at off are there and all zero; *cut when they run out.
Result<bool> xzZeros(Cursor& c, int64_t off, size_t n, bool* cut) {
  auto v = c.exact(off, n);
  if (!v) return v.error();
  *cut = !*v;
  return *v && (*v)->find_first_not_of('\0') == std::string_view::npos;
}

// The end of one xz stream from off, its blocks and index walked through
// their headers. As xz itself holds them: each block's LZMA2 chunks end with
// the end chunk, at the compressed size and with the uncompressed size the
// block header states; block and index padding are zero; the index lists
// exactly the blocks walked; the footer gives the index's size and the
// header's flags. So no byte of a stream is taken as its data that a
// decoder would not read. An error for damage, with *failAt where the bytes
// were refused (the end of the range when they ran out).
Result<int64_t> xzStreamEnd(Cursor& c, int64_t off, int64_t* failAt) {
  const auto bad = [&](int64_t at) -> Error {
    *failAt = at;
    return xzBad();
  };
  const auto cut = [&]() -> Error {
    *failAt = c.to();
    return xzCut();
  };
  auto h = c.view(off, 12);
  if (!h) return h.error();
  const std::string_view hdr = *h;
  if (!startsWith(hdr, kXzMagic.substr(0, std::min(hdr.size(), kXzMagic.size())))) return bad(off);
  if (hdr.size() > 6 && hdr[6] != 0) return bad(off + 6);
  if (hdr.size() > 7 && (byteAt(hdr, 7) & 0xF0) != 0) return bad(off + 7);
  if (hdr.size() < 12) return cut();
  const std::string flagBytes(hdr.substr(6, 2));
  const int64_t check = kXzCheckSizes[byteAt(hdr, 7) & 0x0F];
  int64_t at = off + 12;
  uint64_t blocks = 0;
  Hasher walked;
  for (;;) {
    auto b = c.exact(at, 1);
    if (!b) return b.error();
    if (!*b) return cut();
    const uint8_t first = static_cast<uint8_t>((**b)[0]);
    if (first == 0) break;  // the index
    const size_t hsize = (size_t{first} + 1) * 4;
    auto bh = c.exact(at, hsize);
    if (!bh) return bh.error();
    if (!*bh) return cut();
    const std::string_view blk = (**bh).substr(0, hsize - 4);  // the CRC32 is not read
    const uint8_t flags = static_cast<uint8_t>(blk[1]);
    if (flags & 0x3C) return bad(at);
    size_t p = 2;
    uint64_t packed = 0, unpacked = 0, lastFilter = 0;
    const bool sized = flags & 0x40, unsized = !(flags & 0x80);
    if (sized && !xzVarint(blk, &p, &packed)) return bad(at);
    if (!unsized && !xzVarint(blk, &p, &unpacked)) return bad(at);
    for (unsigned i = 0; i <= (flags & 3u); ++i) {
      uint64_t props = 0;
      if (!xzVarint(blk, &p, &lastFilter) || !xzVarint(blk, &p, &props) || props > blk.size() - p) return bad(at);
      p += static_cast<size_t>(props);
    }
    if (blk.find_first_not_of('\0', p) != std::string_view::npos) return bad(at);
    if (lastFilter != 0x21) {
      *failAt = at;
      return Error("xz: unsupported filter");
    }
    // LZMA2 chunks, each with its sizes in its header, to the end chunk.
    const int64_t from = at + static_cast<int64_t>(hsize);
    int64_t data = from;
    uint64_t made = 0;
    for (;;) {
      // Past the stated size: xz refuses the block there.
      if (sized && static_cast<uint64_t>(data - from) >= packed) return bad(from + static_cast<int64_t>(packed));
      auto ch = c.few(data, 6);
      if (!ch) return ch.error();
      if (ch->empty()) return cut();
      const uint8_t ctl = static_cast<uint8_t>((*ch)[0]);
      if (ctl == 0) {
        ++data;
        break;
      }
      if (ctl >= 0x03 && ctl < 0x80) return bad(data);
      const size_t head = ctl < 0x80 ? 3 : ctl >= 0xC0 ? 6 : 5;
      if (ch->size() < head) return cut();
      made += ctl < 0x80 ? be16(*ch, 1) + 1 : (uint64_t{ctl & 0x1Fu} << 16) + be16(*ch, 1) + 1;
      const int64_t len = ctl < 0x80 ? be16(*ch, 1) + 1 : be16(*ch, 3) + 1;
      data += static_cast<int64_t>(head) + len;
      if (data > c.to()) return cut();
    }
    const uint64_t took = static_cast<uint64_t>(data - from);
    // The data ended before its stated size, or made other than the
    // stated bytes: what follows the end chunk is no block's.
    if ((sized && took != packed) || (!unsized && made != unpacked)) return bad(data);
    const size_t pad = static_cast<size_t>((4 - took % 4) % 4);
    bool short_ = false;
    auto zeros = xzZeros(c, data, pad, &short_);
    if (!zeros) return zeros.error();
    if (short_) return cut();
    if (!*zeros) return bad(data);
    at = data + static_cast<int64_t>(pad) + check;
    if (at > c.to()) return cut();
    xzRecord(walked, hsize + took + static_cast<uint64_t>(check), made);
    ++blocks;
  }
  // The index: it must list the blocks walked, then padding and its CRC32.
  const int64_t index = at;
  auto head = c.view(at, 10);
  if (!head) return head.error();
  size_t p = 1;
  uint64_t count = 0;
  if (!xzVarint(*head, &p, &count)) return head->size() < 10 ? cut() : bad(index);
  if (count != blocks) return bad(index);
  at += static_cast<int64_t>(p);
  Hasher listed;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t rec[2] = {0, 0};
    for (uint64_t& v : rec) {
      auto r = c.view(at, 9);
      if (!r) return r.error();
      size_t q = 0;
      if (!xzVarint(*r, &q, &v)) return r->size() < 9 ? cut() : bad(index);
      at += static_cast<int64_t>(q);
    }
    xzRecord(listed, rec[0], rec[1]);
  }
  if (listed.Final() != walked.Final()) return bad(index);
  const size_t pad = static_cast<size_t>((4 - (at - index) % 4) % 4);
  bool short_ = false;
  auto zeros = xzZeros(c, at, pad, &short_);
  if (!zeros) return zeros.error();
  if (short_) return cut();
  if (!*zeros) return bad(index);
  at += static_cast<int64_t>(pad) + 4;
  auto footer = c.exact(at, 12);
  if (!footer) return footer.error();
  if (!*footer) return cut();
  const std::string_view f = **footer;
  if (f[10] != 'Y' || f[11] != 'Z' || f.substr(8, 2) != flagBytes ||
      (int64_t{le32(f, 4)} + 1) * 4 != at - index) {
    return bad(at);
  }
  return at + 12;
}

Status xzSpans(Walk& w, int64_t off) {
  for (;;) {
    int64_t failAt = off;
    auto end = xzStreamEnd(w.c, off, &failAt);
    if (!end) {
      w.span(off, failAt);
      return w.refused(failAt, end.error());
    }
    int64_t next = *end;
    // Zero padding in whole groups of four, before another stream or at the
    // end, belongs to the streams.
    for (;;) {
      auto z = w.c.exact(next, 4);
      if (!z) return z.error();
      if (!*z || **z != std::string_view("\0\0\0\0", 4)) break;
      next += 4;
    }
    auto magic = w.c.exact(next, kXzMagic.size());
    if (!magic) return magic.error();
    const bool another = *magic && **magic == kXzMagic;
    if (!another && next != w.c.to()) next = *end;
    w.span(off, next);
    if (!another) return w.ended(next);
    off = next;
  }
}

// ---- LZMA-alone -----------------------------------------------------------------

// The bytes [from, to) of a cursor as a stream.
class CursorStream final : public Stream {
 public:
  CursorStream(Cursor& c, int64_t from) : c_(c), at_(from) {}
  Result<size_t> Read(char* buf, size_t n) override {
    auto v = c_.view(at_, n);
    if (!v) return v.error();
    // An empty view may have no data pointer, and memcpy takes none.
    if (v->empty()) return size_t{0};
    std::memcpy(buf, v->data(), v->size());
    at_ += static_cast<int64_t>(v->size());
    return v->size();
  }

 private:
  Cursor& c_;
  int64_t at_;
};

Status lzmaSpans(Walk& w, int64_t off) {
  if (const int64_t told = w.toldEnd(off, 0); told != Walk::kDecode) {
    if (told < 0) return Ok();
    w.span(off, told);
    return w.ended(told);
  }
  if (w.how.left <= 0) return w.damaged(off, decodesTooMuch("lzma"));
  CursorStream s(w.c, off);
  int64_t upTo = 0;
  auto took = lzmaAloneExtent(s, w.how.left, &upTo);
  if (!took && took.error().what() == kPastLimit) return w.damaged(off, decodesTooMuch("lzma"));
  if (!took) {
    w.span(off, off + upTo);
    return w.refused(off + upTo, took.error());
  }
  w.span(off, off + *took);
  return w.ended(off + *took);
}

// ---- zstd and lz4 frames ------------------------------------------------------

constexpr uint32_t kZstdMagic = 0xFD2FB528;
constexpr uint32_t kLz4Magic = 0x184D2204;
constexpr uint32_t kSkippableMask = 0xFFFFFFF0, kSkippable = 0x184D2A50;
constexpr int64_t kZstdBlockMax = 128 << 10;
constexpr int64_t kLz4BlockMax = 4 << 20;

// The end of a zstd frame whose magic is at off; *failAt where its bytes
// were refused, with the error.
Result<int64_t> zstdFrameEnd(Cursor& c, int64_t off, int64_t* failAt) {
  *failAt = c.to();
  auto d = c.exact(off + 4, 1);
  if (!d) return d.error();
  if (!*d) return Error("zstd: truncated input");
  const uint8_t fhd = static_cast<uint8_t>((**d)[0]);
  const bool single = fhd & 0x20;
  static constexpr int64_t kDictSize[4] = {0, 1, 2, 4};
  const unsigned fcs = fhd >> 6;
  int64_t at = off + 5 + (single ? 0 : 1) + kDictSize[fhd & 3] + (fcs == 0 ? (single ? 1 : 0) : int64_t{1} << fcs);
  for (;;) {
    auto b = c.exact(at, 3);
    if (!b) return b.error();
    if (!*b) return Error("zstd: truncated input");
    const uint32_t bh = le16(**b, 0) | static_cast<uint32_t>(static_cast<uint8_t>((**b)[2])) << 16;
    const unsigned type = (bh >> 1) & 3;
    const int64_t size = bh >> 3;
    if (type == 3 || size > kZstdBlockMax) {
      *failAt = at;
      return Error("zstd: malformed frame");
    }
    at += 3 + (type == 1 ? 1 : size);
    if (at > c.to()) return Error("zstd: truncated input");
    if (bh & 1) break;
  }
  if (fhd & 0x04) at += 4;
  if (at > c.to()) return Error("zstd: truncated input");
  return at;
}

// The end of an lz4 frame whose magic is at off; *failAt where its bytes
// were refused, with the error.
Result<int64_t> lz4FrameEnd(Cursor& c, int64_t off, int64_t* failAt) {
  *failAt = c.to();
  auto d = c.exact(off + 4, 2);
  if (!d) return d.error();
  if (!*d) return Error("lz4: truncated frame descriptor");
  const uint8_t flg = static_cast<uint8_t>((**d)[0]);
  if ((flg >> 6) != 1) {
    *failAt = off + 4;
    return Error("lz4: unsupported frame version " + std::to_string(flg >> 6));
  }
  int64_t at = off + 6 + ((flg & 0x08) ? 8 : 0) + ((flg & 0x01) ? 4 : 0) + 1;
  for (;;) {
    auto b = c.exact(at, 4);
    if (!b) return b.error();
    if (!*b) return Error("lz4: truncated block");
    const uint32_t word = le32(**b, 0);
    at += 4;
    if (word == 0) break;
    const int64_t size = word & 0x7FFFFFFF;
    if (size > kLz4BlockMax) {
      *failAt = at - 4;
      return Error("lz4: block size exceeds the frame format's maximum");
    }
    at += size + ((flg & 0x10) ? 4 : 0);
    if (at > c.to()) return Error("lz4: truncated block");
  }
  if (flg & 0x04) at += 4;
  if (at > c.to()) return Error("lz4: truncated block");
  return at;
}

// Frames of one magic back to back, skippable frames among them left out.
Status frameSpans(Walk& w, int64_t off, uint32_t magic, Result<int64_t> (*frameEnd)(Cursor&, int64_t, int64_t*)) {
  for (;;) {
    auto m = w.c.exact(off, 4);
    if (!m) return m.error();
    if (!*m) return w.ended(off);
    const uint32_t v = le32(**m, 0);
    if (v == magic) {
      int64_t failAt = off;
      auto end = frameEnd(w.c, off, &failAt);
      if (!end) {
        w.span(off, failAt);
        return w.refused(failAt, end.error());
      }
      w.span(off, *end);
      off = *end;
    } else if ((v & kSkippableMask) == kSkippable) {
      auto s = w.c.exact(off + 4, 4);
      if (!s) return s.error();
      const int64_t end = *s ? off + 8 + le32(**s, 0) : w.c.to() + 1;
      if (end > w.c.to()) return w.refused(off, Error("a skippable frame runs past the end"));
      off = end;
    } else {
      return w.ended(off);
    }
  }
}

// ---- 7z ------------------------------------------------------------------------

// A 7z header's records, read as far as the pack streams: 7z numbers (the
// first byte's leading ones count the bytes after it), and the records that
// come before them skipped. Every read is checked against the bytes left.
class SzRecords {
 public:
  explicit SzRecords(std::string_view b) : b_(b) {}
  bool byte(uint8_t* v) {
    if (p_ >= b_.size()) return false;
    *v = static_cast<uint8_t>(b_[p_++]);
    return true;
  }
  bool num(uint64_t* v) {
    uint8_t first = 0;
    if (!byte(&first)) return false;
    *v = 0;
    uint8_t mask = 0x80;
    for (int i = 0; i < 8; ++i, mask >>= 1) {
      if ((first & mask) == 0) {
        *v |= uint64_t{first & (mask - 1u)} << (8 * i);
        return true;
      }
      uint8_t next = 0;
      if (!byte(&next)) return false;
      *v |= uint64_t{next} << (8 * i);
    }
    return true;
  }
  bool skip(uint64_t n) {
    if (n > b_.size() - p_) return false;
    p_ += static_cast<size_t>(n);
    return true;
  }
  std::string_view take(uint64_t n) {
    if (n > b_.size() - p_) return {};
    const std::string_view v = b_.substr(p_, static_cast<size_t>(n));
    p_ += static_cast<size_t>(n);
    return v;
  }
  // A digests record of n items (kCRC's body).
  bool digests(uint64_t n) {
    uint8_t all = 0;
    if (!byte(&all)) return false;
    uint64_t defined = n;
    if (all == 0) {
      if (n > (b_.size() - p_) * 8) return false;
      defined = 0;
      for (uint64_t i = 0; i < n; i += 8) {
        uint8_t bits = 0;
        if (!byte(&bits)) return false;
        for (uint64_t k = i; k < n && k < i + 8; ++k) defined += (bits >> (7 - (k - i))) & 1u;
      }
    }
    return defined <= (b_.size() - p_) / 4 && skip(4 * defined);
  }
  // The pack info record (after its id): the pack streams' first place
  // after the start header and their sizes.
  bool packInfo(uint64_t* pos, std::vector<uint64_t>* sizes) {
    uint64_t n = 0;
    if (!num(pos) || !num(&n) || n > b_.size() - p_) return false;
    for (;;) {
      uint8_t id = 0;
      if (!byte(&id)) return false;
      if (id == 0x00) return sizes->size() == n;
      if (id == 0x09) {
        sizes->clear();
        for (uint64_t i = 0; i < n; ++i) {
          uint64_t v = 0;
          if (!num(&v)) return false;
          sizes->push_back(v);
        }
      } else if (id != 0x0A || !digests(n)) {
        return false;
      }
    }
  }

 private:
  std::string_view b_;
  size_t p_ = 0;
};

// The one LZMA folder of an encoded header, decoded: its unpack info holds
// one folder of one LZMA coder fed by one pack stream, as 7-Zip writes it.
// Anything else gives nothing, and the archive's layout is not told.
std::optional<std::string> szEncodedHeader(SzRecords& r, std::string_view packed) {
  uint8_t id = 0;
  uint64_t folders = 0, coders = 0, size = 0;
  uint8_t external = 0, flags = 0;
  if (!r.byte(&id) || id != 0x07 || !r.byte(&id) || id != 0x0B || !r.num(&folders) || folders != 1 ||
      !r.byte(&external) || external != 0 || !r.num(&coders) || coders != 1 || !r.byte(&flags) ||
      (flags & 0xDF) != 0x03 || r.take(3) != std::string_view("\x03\x01\x01", 3)) {
    return std::nullopt;
  }
  uint64_t propsLen = 0;
  if (!(flags & 0x20) || !r.num(&propsLen) || propsLen != 5) return std::nullopt;
  const std::string_view props = r.take(5);
  if (props.size() != 5 || !r.byte(&id) || id != 0x0C || !r.num(&size) || size > (uint64_t{64} << 20)) {
    return std::nullopt;
  }
  // As an LZMA-alone stream: the properties, the size, the data.
  std::string alone(props);
  for (int i = 0; i < 8; ++i) alone.push_back(static_cast<char>(size >> (8 * i)));
  alone.append(packed);
  auto out = decodeLzmaAlone(alone);
  if (!out || out->size() != size) return std::nullopt;
  return std::move(*out);
}

// The pack streams of a header's main streams, [from, to) after the start
// header; false when the header does not read that far.
bool szMainPackStreams(std::string_view header, std::vector<std::pair<uint64_t, uint64_t>>* out) {
  SzRecords r(header);
  uint8_t id = 0;
  if (!r.byte(&id) || id != 0x01 || !r.byte(&id)) return false;
  if (id == 0x02) {  // archive properties: a type and its bytes, to a zero
    for (;;) {
      uint8_t type = 0;
      uint64_t n = 0;
      if (!r.byte(&type)) return false;
      if (type == 0) break;
      if (!r.num(&n) || !r.skip(n)) return false;
    }
    if (!r.byte(&id)) return false;
  }
  if (id != 0x04) return id == 0x05 || id == 0x00;  // no streams: files or nothing
  if (!r.byte(&id)) return false;
  if (id != 0x06) return true;  // no pack streams
  uint64_t pos = 0;
  std::vector<uint64_t> sizes;
  if (!r.packInfo(&pos, &sizes)) return false;
  for (uint64_t n : sizes) {
    if (n > (uint64_t{1} << 62) || pos > (uint64_t{1} << 62)) return false;
    out->emplace_back(pos, pos + n);
    pos += n;
  }
  return true;
}

// A 7z archive ends after its next header, whose place and size the start
// header gives. Its coders read the start header, the pack streams and the
// next header: those are its data, and any bytes between them (which 7-Zip
// passes over) are read as text. Where the pack streams' places cannot be
// read from the header (one encoded other than as 7-Zip writes it), the
// archive's bytes are its data whole, and that is told.
Status sevenZipSpans(Walk& w, int64_t off) {
  auto h = w.c.exact(off, 32);
  if (!h) return h.error();
  if (!*h) {
    w.span(off, w.c.to());
    return w.refused(w.c.to(), Error("7z: truncated data"));
  }
  const uint64_t at = le64(**h, 12), size = le64(**h, 20);
  const uint64_t room = static_cast<uint64_t>(w.c.to() - off - 32);
  if (at > room || size > room - at) {
    w.span(off, off + 32);
    return w.refused(off + 32, Error("7z: truncated data"));
  }
  const int64_t base = off + 32;
  const int64_t end = base + static_cast<int64_t>(at + size);
  std::vector<std::pair<uint64_t, uint64_t>> packs;
  bool told = size <= (uint64_t{64} << 20);
  std::string header;
  if (told) {
    auto nh = w.c.exact(base + static_cast<int64_t>(at), static_cast<size_t>(size));
    if (!nh) return nh.error();
    told = nh->has_value();
    if (told) header.assign(**nh);
  }
  if (told && !header.empty() && header[0] == 0x17) {
    // An encoded header: its own pack stream, then the header it decodes to.
    SzRecords r(std::string_view(header).substr(1));
    uint8_t id = 0;
    uint64_t pos = 0;
    std::vector<uint64_t> sizes;
    told = r.byte(&id) && id == 0x06 && r.packInfo(&pos, &sizes) && sizes.size() == 1 && pos <= at &&
           sizes[0] <= at - pos;
    std::optional<std::string> decoded;
    if (told) {
      packs.emplace_back(pos, pos + sizes[0]);
      auto packed = w.c.exact(base + static_cast<int64_t>(pos), static_cast<size_t>(sizes[0]));
      if (!packed) return packed.error();
      if (*packed) decoded = szEncodedHeader(r, **packed);
    }
    told = told && decoded && szMainPackStreams(*decoded, &packs);
  } else if (told && !header.empty()) {
    told = szMainPackStreams(header, &packs);
  }
  std::sort(packs.begin(), packs.end());
  uint64_t last = 0;
  for (const auto& [from, to] : packs) {
    if (from < last || to > at) told = false;
    last = std::max(last, to);
  }
  if (!told) {
    // Nothing after the archive is its, but its own bytes are not all read.
    w.span(off, end);
    return w.refused(end, Error("7z: the places of its packed streams could not be read"), true);
  }
  w.span(off, base);
  for (const auto& [from, to] : packs) w.span(base + static_cast<int64_t>(from), base + static_cast<int64_t>(to));
  w.span(base + static_cast<int64_t>(at), end);
  return w.ended(end);
}

}  // namespace

int64_t FindEndsBudget() { return findEndsBudget.load(std::memory_order_relaxed); }

namespace testing {
void SetFindEndsBudget(int64_t n) { findEndsBudget.store(n > 0 ? n : kFindEndsBudget); }
int64_t EndsDecoded() { return endsDecoded.load(); }
}  // namespace testing

Error EndPastBudget(std::string_view format) {
  return Error(std::string(format) + ": it decompresses to more than this build reads to find its end");
}

Error EndPastDeadline() { return Error("the time budget ran out before its end was found"); }

std::string_view compressedMagic(std::string_view h) {
  const auto at = [&](size_t i) { return static_cast<unsigned char>(h[i]); };
  if (h.size() >= 3 && at(0) == 0x1f && at(1) == 0x8b && at(2) == 8) return "gzip";
  // Unix compress: the third byte gives the largest code width, 9 to 16 bits.
  if (h.size() >= 3 && at(0) == 0x1f && at(1) == 0x9d && (at(2) & 0x1f) >= 9 && (at(2) & 0x1f) <= 16) {
    return "compress";
  }
  // bzip2: the level, then a block's magic or the end-of-stream one.
  if (h.size() >= 10 && startsWith(h, "BZh") && at(3) >= '1' && at(3) <= '9' &&
      (h.substr(4, 6) == "\x31\x41\x59\x26\x53\x59" || h.substr(4, 6) == "\x17\x72\x45\x38\x50\x90")) {
    return "bzip2";
  }
  if (startsWith(h, kXzMagic)) return "xz";
  if (startsWith(h, "\x28\xb5\x2f\xfd")) return "zstd";
  if (startsWith(h, "\x04\x22\x4d\x18")) return "lz4";
  if (startsWith(h, "7z\xbc\xaf\x27\x1c")) return "7z";
  // lzma alone: the usual properties byte, a dictionary size in whole 64 KiB,
  // and an unpacked size that is unknown (all ones) or below 2^56.
  if (h.size() >= 13 && at(0) == 0x5d && at(1) == 0 && at(2) == 0 &&
      (at(12) == 0 || h.substr(5, 8) == "\xff\xff\xff\xff\xff\xff\xff\xff")) {
    return "lzma";
  }
  return {};
}

Result<PackedSpans> FindPackedSpans(const ReaderAt& at, int64_t from, int64_t to, EndsFrom* how) {
  EndsFrom own;
  if (!how) how = &own;
  const int64_t size = at.size();
  if (to < 0 || to > size) to = size;
  if (from < 0 || from > to) return Error("no compressed stream here");
  Cursor c(at, to);
  auto head = c.view(from, 16);
  if (!head) return head.error();
  PackedSpans out;
  out.format = compressedMagic(*head);
  if (out.format.empty()) return Error("no compressed stream here");
  Walk w{c, out, *how};
  Status st;
  if (out.format == "gzip") {
    st = gzipSpans(w, from);
  } else if (out.format == "bzip2") {
    st = bzip2Spans(w, from);
  } else if (out.format == "xz") {
    st = xzSpans(w, from);
  } else if (out.format == "lzma") {
    st = lzmaSpans(w, from);
  } else if (out.format == "zstd") {
    st = frameSpans(w, from, kZstdMagic, zstdFrameEnd);
  } else if (out.format == "lz4") {
    st = frameSpans(w, from, kLz4Magic, lz4FrameEnd);
  } else if (out.format == "7z") {
    st = sevenZipSpans(w, from);
  } else {
    // compress: codes run to the end of the input, whatever they are; but
    // a first code that is no literal is refused there, as compress does.
    auto first = c.view(from + 3, 2);
    if (!first) return first.error();
    if (first->size() == 2 && (byteAt(*first, 0) | (byteAt(*first, 1) & 1u) << 8) > 0xFF) {
      w.span(from, from + 3);
      st = w.refused(from + 3, Error("compress: first code is not a literal"));
    } else {
      w.span(from, to);
      out.end = to;
      out.untold = true;
    }
  }
  if (!st) return st.error();
  return out;
}

}  // namespace ravo::formats
