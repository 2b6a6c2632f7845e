// Our own LZ4 decoder: blocks, then frames, streamed.
#include "formats/lz4.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "formats/matchcopy.h"
#include "formats/streamin.h"
#include "formats/xxhash.h"

namespace ravo::formats {

namespace {

constexpr const char* kCapText = "lz4: output exceeds safety cap";
constexpr const char* kBlockTooBig = "lz4: block size exceeds the frame format's maximum";

// Built byte by byte, so neither the alignment of p nor the host's byte order matters.
inline uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}


// Adds up the extra length bytes at ip: each is added, and another follows
// while a byte is 255. False when the block ends first.
inline bool extraLength(const uint8_t*& ip, const uint8_t* end, size_t& len) {
  // len comes in holding the token's 15. Bytes 255, 255, 10 make it 15 + 255 + 255 + 10 = 535, and
  // a single 0 leaves it at 15.
  uint8_t b;
  do {
    if (ip >= end) return false;
    b = *ip++;
    len += b;
  } while (b == 255);
  return true;
}

}  // namespace

// The two branches meet: 2,097,152 * 1,000 is kLz4Ceiling itself, so the limit does not fall as
// input grows and the product cannot overflow.
uint64_t lz4OutputLimit(uint64_t blockBytes) {
  return blockBytes <= 2097152 ? blockBytes * 1000 : kLz4Ceiling;
}

// Each length and offset is compared with the room left before the copy that uses it. On an error,
// bytes already written stay in dst and no count is returned, so the caller must not advance its
// position.
Result<size_t> lz4DecodeBlock(std::span<const uint8_t> src, uint8_t* dst, size_t pos, size_t history,
                              size_t limit, bool capped) {
  const uint8_t* ip = src.data();
  const uint8_t* const iend = ip + src.size();
  uint8_t* const ostart = dst + pos;
  uint8_t* op = ostart;
  uint8_t* const oend = ostart + limit;
  // The lowest byte a match may start from. With history 0 that is the block's own first byte.
  const uint8_t* const lowest = ostart - history;
  const char* over = capped ? kCapText : kBlockTooBig;
  while (ip < iend) {
    const unsigned token = *ip++;
    size_t ll = token >> 4;
    if (ll == 15 && !extraLength(ip, iend, ll)) return Error("lz4: truncated length extension");
    // Compares with the distance left instead of advancing ip first, so a huge length cannot carry
    // the pointer past the end.
    if (ll > static_cast<size_t>(iend - ip)) return Error("lz4: literal run past end of block");
    if (ll > static_cast<size_t>(oend - op)) return Error(over);
    if (ll) wideCopy(op, ip, ll);
    op += ll;
    ip += ll;
    // The last sequence of a block has literals and no match, so running out of input here is the
    // normal end.
    if (ip == iend) break;
    if (iend - ip < 2) return Error("lz4: truncated match offset");
    const size_t off = size_t{ip[0]} | size_t{ip[1]} << 8;
    ip += 2;
    if (off == 0) return Error("lz4: zero match offset");
    // With no history and 5 bytes produced, offset 5 is the furthest allowed and 6 fails.
    if (off > static_cast<size_t>(op - lowest)) return Error("lz4: match offset reaches before start of output");
    size_t ml = token & 15;
    if (ml == 15 && !extraLength(ip, iend, ml)) return Error("lz4: truncated length extension");
    // The format stores match lengths less 4: a nibble of 0 means 4 bytes, and 15 followed by a
    // byte of 3 means 15 + 3 + 4 = 22.
    ml += 4;
    if (ml > static_cast<size_t>(oend - op)) return Error(over);
    copyMatch(op, off, ml);
    op += ml;
  }
  return static_cast<size_t>(op - ostart);
}

namespace {

// Decoded bytes stay in ring_ and are handed out through cur_ and curEnd_. next() may slide or
// replace the ring, so it runs only when those two have met.
class Lz4Reader final : public Stream {
 public:
  // The largest request made of in_ is a 4 MiB block with its 4-byte checksum.
  explicit Lz4Reader(Stream& in) : in_(in, kLz4BlockMax + 8) {}

  // Decodes up to the first output byte (or the end of the input).
  Status start() {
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
  Result<bool> next() {
    for (;;) {
      if (!inFrame_) {
        // Before the first frame an empty input is an error, raised by frameHeader; after one, the
        // end of the input is the normal end.
        if (frames_ > 0) {
          auto end = in_.atEnd();
          if (!end) return Error::Wrap("lz4: reading magic", end.error());
          if (*end) return false;
        }
        if (auto st = frameHeader(); !st) return st.error();
        // A skippable frame leaves inFrame_ false, so the loop comes back to look for another
        // frame.
        continue;
      }
      auto n = block();
      if (!n) return n.error();
      // Zero bytes mean an end mark or an empty block; neither may reach Read as the end of the
      // stream.
      if (*n > 0) {
        cur_ = ring_.get() + pos_ - *n;
        curEnd_ = ring_.get() + pos_;
        return true;
      }
    }
  }

  // Makes n bytes of a field available, or says why not.
  Result<const uint8_t*> field(size_t n, const char* what) {
    auto r = in_.need(n);
    if (!r) return Error::Wrap(what, r.error());
    if (!*r) return Error::Wrap(what, Error(in_.avail() == 0 ? "EOF" : "unexpected EOF"));
    return in_.data();
  }

  Status frameHeader() {
    auto m = field(4, "lz4: reading magic");
    if (!m) return m.error();
    const uint32_t magic = le32(*m);
    ++frames_;
    if ((magic & 0xFFFFFFF0u) == 0x184D2A50u) {
      // The magic has not been consumed yet, so these 8 bytes include it and the size sits at
      // offset 4.
      auto s = field(8, "lz4: reading skippable frame size");
      if (!s) return s.error();
      const uint32_t size = le32(*s + 4);
      in_.consume(8);
      auto done = in_.skip(size);
      if (!done) return Error::Wrap("lz4: skipping a skippable frame", done.error());
      if (*done < size) return Error::Wrap("lz4: skipping a skippable frame", Error("unexpected EOF"));
      return Ok();
    }
    if (magic != 0x184D2204u) return Error("lz4: not an LZ4 frame (bad magic)");
    in_.consume(4);
    auto d = field(2, "lz4: reading frame descriptor");
    if (!d) return d.error();
    const uint8_t flg = (*d)[0];
    const uint8_t bd = (*d)[1];
    in_.consume(2);
    // The descriptor as the header checksum covers it: flags to dictionary id.
    uint8_t desc[14] = {flg, bd};
    size_t descLen = 2;
    if ((flg >> 6) != 1) return Error(fmt::format("lz4: unsupported frame version {}", flg >> 6));
    independent_ = flg & 0x20;
    blockChecksum_ = flg & 0x10;
    contentChecksum_ = flg & 0x04;
    if (flg & 0x08) {
      auto s = field(8, "lz4: reading content size");
      if (!s) return s.error();
      uint64_t size = 0;
      // Goes from the last byte to the first, which reads the field as little-endian.
      for (int i = 8; i-- > 0;) size = (size << 8) | (*s)[i];
      std::memcpy(desc + descLen, *s, 8);
      descLen += 8;
      in_.consume(8);
      if (size > kLz4Ceiling) return Error("lz4: declared content size exceeds safety cap");
    }
    if (flg & 0x01) {
      auto s = field(4, "lz4: reading dictionary id");
      if (!s) return s.error();
      std::memcpy(desc + descLen, *s, 4);
      descLen += 4;
      in_.consume(4);
    }
    auto hc = field(1, "lz4: reading header checksum");
    if (!hc) return hc.error();
    // The stored byte is the second lowest of the descriptor's XXH32.
    if ((*hc)[0] != static_cast<uint8_t>(Xxh32::Of(desc, descLen) >> 8)) {
      return Error("lz4: header checksum mismatch");
    }
    in_.consume(1);
    // Block maximum sizes 64 KiB to 4 MiB; reserved values allow the largest.
    const int id = (bd >> 4) & 7;
    // Each step of id multiplies the size by four: id 5 gives 64 KiB << 2 = 256 KiB, and 7 gives 4
    // MiB.
    blockMax_ = id >= 4 ? size_t{64 << 10} << (2 * (id - 4)) : kLz4BlockMax;
    // The 1 MiB minimum keeps slides rare for small blocks: with 64 KiB blocks the ring holds 17
    // full ones before the first slide.
    const size_t want = kLz4Window + std::max(blockMax_, size_t{1} << 20);
    if (want > alloc_) {
      ring_.reset(new uint8_t[want + kLz4Slack]);
      alloc_ = want;
    }
    // Starting again at 0 drops the previous frame's output, which matches of this frame may not
    // reach.
    pos_ = 0;
    frameStart_ = 0;
    content_.reset();
    inFrame_ = true;
    return Ok();
  }

  Result<size_t> block() {
    auto w = field(4, "lz4: reading block size");
    if (!w) return w.error();
    const uint32_t word = le32(*w);
    in_.consume(4);
    if (word == 0) {
      if (contentChecksum_) {
        auto c = field(4, "lz4: reading content checksum");
        if (!c) return c.error();
        const uint32_t want = le32(*c);
        in_.consume(4);
        if (content_.digest() != want) return Error("lz4: content checksum mismatch");
      }
      inFrame_ = false;
      return size_t{0};
    }
    // The top bit marks a stored block: 0x80000010 is 16 bytes to copy as they are.
    const bool stored = word & 0x80000000u;
    const size_t size = word & 0x7FFFFFFFu;
    if (size > kLz4BlockMax) return Error(kBlockTooBig);
    auto b = field(size, "lz4: reading block");
    if (!b) return b.error();
    if (blockChecksum_) {
      // The block has not been consumed, so the request covers it and its checksum together.
      auto r = in_.need(size + 4);
      if (!r) return Error::Wrap("lz4: reading block checksum", r.error());
      if (!*r) {
        return Error::Wrap("lz4: reading block checksum",
                           Error(in_.avail() == size ? "EOF" : "unexpected EOF"));
      }
    }
    const uint8_t* src = in_.data();
    // The block checksum covers the bytes as they stand in the input, so it is tested before they
    // are decoded.
    if (blockChecksum_ && Xxh32::Of(src, size) != le32(src + size)) return Error("lz4: block checksum mismatch");
    // Counted before the limit is worked out, so a block's own bytes add to its allowance: a first
    // block of 100 bytes may bring the output to 100,000.
    blockBytes_ += size;
    const uint64_t cap = lz4OutputLimit(blockBytes_);
    const uint64_t capLeft = cap > total_ ? cap - total_ : 0;
    // Slide the last 64 KiB of the frame to the front when a block might not fit.
    if (pos_ + blockMax_ > alloc_) {
      // A match reaches back at most 64 KiB, so older output can go. The two areas may overlap,
      // hence memmove.
      const size_t keep = std::min(kLz4Window, pos_ - frameStart_);
      std::memmove(ring_.get(), ring_.get() + pos_ - keep, keep);
      pos_ = keep;
      frameStart_ = 0;
    }
    const size_t history = independent_ ? 0 : std::min(kLz4Window, pos_ - frameStart_);
    size_t n;
    if (stored) {
      if (size > capLeft) return Error(kCapText);
      if (size > blockMax_) return Error(kBlockTooBig);
      std::memcpy(ring_.get() + pos_, src, size);
      n = size;
    } else {
      // The smaller bound applies, and the last argument picks the matching error text: the safety
      // cap when it is the tighter one, else the block size.
      const size_t limit = static_cast<size_t>(std::min<uint64_t>(blockMax_, capLeft));
      auto made = lz4DecodeBlock(std::span<const uint8_t>(src, size), ring_.get(), pos_, history, limit,
                                 capLeft < blockMax_);
      if (!made) return made.error();
      n = *made;
    }
    // Left until after decoding, since src points into the input's buffer.
    in_.consume(size + (blockChecksum_ ? 4 : 0));
    if (contentChecksum_) content_.update(ring_.get() + pos_, n);
    pos_ += n;
    total_ += n;
    return n;
  }

  StreamInput in_;
  // The frame's output: history and the block being decoded, [frameStart_, pos_).
  std::unique_ptr<uint8_t[]> ring_;
  size_t alloc_ = 0;
  size_t pos_ = 0;
  size_t frameStart_ = 0;
  size_t blockMax_ = kLz4BlockMax;
  bool inFrame_ = false;
  bool independent_ = false;
  bool blockChecksum_ = false;
  bool contentChecksum_ = false;
  // The frame's content so far, for its checksum.
  Xxh32 content_;
  uint64_t frames_ = 0;
  // This and total_ run over all frames and are not reset by a new header, so many small frames
  // share one output limit.
  uint64_t blockBytes_ = 0;
  uint64_t total_ = 0;
  const uint8_t* cur_ = nullptr;
  const uint8_t* curEnd_ = nullptr;
  std::optional<Error> err_;
};

}  // namespace

// The returned stream goes on reading from in, which must outlive it.
Result<StreamPtr> lz4DecodeFrame(Stream& in) {
  auto r = std::make_unique<Lz4Reader>(in);
  if (auto st = r->start(); !st) return st.error();
  return StreamPtr(std::move(r));
}

Result<std::string> lz4DecodeAll(std::string_view in) {
  // Declared before s, so it is destroyed after the decoder that reads from it.
  auto src = ViewStream(in);
  auto s = lz4DecodeFrame(*src);
  if (!s) return s.error();
  return ReadToEnd(**s);
}

}  // namespace ravo::formats
