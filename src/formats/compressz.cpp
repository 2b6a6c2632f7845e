// The Unix compress decoder: LZW codes in width-sized groups, written straight
// into the reader's buffer when a string fits there.
#include "formats/compressz.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace ravo::formats {

namespace {

constexpr uint32_t kClear = 256;
constexpr uint32_t kFirstWidth = 9;
constexpr size_t kInBuf = 64 << 10;
// A string's claimed length is trusted only up to this (longer is damage, and
// the checked walk decides).
constexpr uint32_t kLenCeiling = 0xFFFF;

class ZDecoder final : public Stream {
 public:
  explicit ZDecoder(Stream& in) : in_(in), buf_(new uint8_t[kInBuf]) {}

  // Reads and checks the 3-byte header.
  Status start() {
    uint8_t h[3];
    size_t got = 0;
    while (got < 3) {
      if (!pull()) return *err_;
      if (pos_ == len_in_) break;
      h[got++] = buf_[pos_++];
    }
    if (got < 3 || h[0] != 0x1f || h[1] != 0x9d) return Error("compress: not a .Z stream");
    maxbits_ = h[2] & 0x1f;
    if (maxbits_ < 9 || maxbits_ > 16) {
      return Error("compress: max code width " + std::to_string(maxbits_) + " out of range");
    }
    block_ = (h[2] & 0x80) != 0;
    entries_ = 1u << maxbits_;
    tab_.assign(entries_, Entry{0, 1, 0});
    for (uint32_t c = 0; c < 256; ++c) tab_[c].suffix = static_cast<uint16_t>(c);
    stack_.resize(entries_ + 1);
    free_ = block_ ? 257 : 256;
    width_ = kFirstWidth;
    maxcode_ = (1u << kFirstWidth) - 1;
    return Ok();
  }

  Result<size_t> Read(char* out, size_t n) override {
    if (err_ && pendLen_ == 0) return *err_;
    size_t done = 0;
    auto* o = reinterpret_cast<uint8_t*>(out);
    while (done < n) {
      if (pendLen_ > 0) {
        const size_t k = std::min(n - done, pendLen_);
        std::memcpy(o + done, stack_.data() + pendAt_, k);
        pendAt_ += k;
        pendLen_ -= k;
        done += k;
        continue;
      }
      if (end_ || err_) break;
      done += decode(o + done, n - done);
    }
    if (done == 0 && err_) return *err_;
    return done;
  }

 private:
  // One table entry: the code's string is the prefix code's string and the
  // suffix byte; len is its claimed length, checked whenever it is used.
  struct Entry {
    uint16_t prefix;
    uint16_t len;
    uint16_t suffix;
  };

  void fail(const char* text) { err_ = Error(text); }

  // Makes input available; false on an error (err_ set). At the end of the
  // input pos_ == len_in_ afterwards.
  bool pull() {
    if (pos_ < len_in_ || eof_) return true;
    auto r = ReadGuarded(in_, reinterpret_cast<char*>(buf_.get()), kInBuf);
    if (!r) {
      err_ = r.error();
      return false;
    }
    pos_ = 0;
    len_in_ = *r;
    if (*r == 0) {
      eof_ = true;
      return true;
    }
    taken_ += static_cast<int64_t>(*r);
    if (taken_ > kCompressInputLimit) {
      fail("compress: input larger than this build reads");
      return false;
    }
    return true;
  }

  // Starts a group of up to width bytes. 1: it holds a code; 0: the input
  // ended (end_ set); -1: an error.
  int newGroup() {
    size_t got = 0;
    if (len_in_ - pos_ >= width_) {
      std::memcpy(group_, buf_.get() + pos_, width_);
      pos_ += width_;
      got = width_;
    } else {
      while (got < width_) {
        if (!pull()) return -1;
        if (pos_ == len_in_) break;
        const size_t k = std::min<size_t>(width_ - got, len_in_ - pos_);
        std::memcpy(group_ + got, buf_.get() + pos_, k);
        pos_ += k;
        got += k;
      }
      std::memset(group_ + got, 0, sizeof group_ - got);
    }
    groupBits_ = static_cast<uint32_t>(got * 8);
    bit_ = 0;
    if (groupBits_ < width_) {
      end_ = true;
      return 0;
    }
    return 1;
  }

  // The next code, or -1 at the end of the input or an error.
  int64_t nextCode() {
    if (bit_ + width_ > groupBits_ && newGroup() <= 0) return -1;
    uint32_t w;
    std::memcpy(&w, group_ + (bit_ >> 3), 4);
    const uint32_t c = (w >> (bit_ & 7)) & ((1u << width_) - 1);
    bit_ += width_;
    return c;
  }

  // The string of code x followed by extra (when extra >= 0): into o when it
  // fits and its chain agrees with its claimed length, else through the
  // checked walk into the stack, the part past room pending there. Returns
  // the bytes written to o, or -1 on an error.
  int64_t emit(uint32_t x, int extra, uint8_t* o, size_t room) {
    const uint32_t tail = extra >= 0 ? 1 : 0;
    const uint32_t len = tab_[x].len;
    if (out_ + len + tail > kCompressOutputLimit) {
      fail("compress: output larger than this build reads");
      return -1;
    }
    if (len + tail <= room) {
      uint32_t i = len;
      uint32_t y = x;
      while (i > 1 && y >= 256) {
        const Entry& e = tab_[y];
        o[--i] = static_cast<uint8_t>(e.suffix);
        y = e.prefix;
      }
      if (i == 1 && y < 256) {
        o[0] = static_cast<uint8_t>(y);
        first_ = y;
        if (tail) o[len] = static_cast<uint8_t>(extra);
        out_ += len + tail;
        return len + tail;
      }
    }
    size_t top = stack_.size();
    if (tail) stack_[--top] = static_cast<uint8_t>(extra);
    uint32_t y = x;
    uint32_t steps = 0;
    while (y >= 256) {
      if (++steps > entries_ || top == 0) {
        fail("compress: cyclic code table");
        return -1;
      }
      stack_[--top] = static_cast<uint8_t>(tab_[y].suffix);
      y = tab_[y].prefix;
    }
    if (top == 0) {
      fail("compress: cyclic code table");
      return -1;
    }
    stack_[--top] = static_cast<uint8_t>(y);
    first_ = y;
    const size_t total = stack_.size() - top;
    if (out_ + static_cast<int64_t>(total) > kCompressOutputLimit) {
      fail("compress: output larger than this build reads");
      return -1;
    }
    tab_[x].len = static_cast<uint16_t>(std::min<size_t>(total - tail, kLenCeiling));
    out_ += static_cast<int64_t>(total);
    if (total <= room) {
      std::memcpy(o, stack_.data() + top, total);
      return static_cast<int64_t>(total);
    }
    std::memcpy(o, stack_.data() + top, room);
    pendAt_ = top + room;
    pendLen_ = total - room;
    return static_cast<int64_t>(room);
  }

  // Decodes codes into o[0, room) until it is full, a string spills into the
  // stack, the input ends or an error (err_ set); returns the bytes written.
  size_t decode(uint8_t* o, size_t room) {
    size_t w = 0;
    while (w < room && pendLen_ == 0) {
      if (old_ < 0) {
        // The first code, at width 9.
        const int64_t c = nextCode();
        if (c < 0) return w;
        if (c >= 256) {
          fail("compress: first code is not a literal");
          return w;
        }
        if (!literal(static_cast<uint32_t>(c), o + w)) return w;
        ++w;
        continue;
      }
      if (free_ > maxcode_) {
        ++width_;
        maxcode_ = width_ == maxbits_ ? (1u << maxbits_) : (1u << width_) - 1;
        bit_ = groupBits_;  // a new group at the new width
      }
      const int64_t c = nextCode();
      if (c < 0) return w;
      const uint32_t cur = static_cast<uint32_t>(c);
      if (block_ && cur == kClear) {
        width_ = kFirstWidth;
        maxcode_ = (1u << kFirstWidth) - 1;
        free_ = 257;
        bit_ = groupBits_;
        const int64_t lit = nextCode();
        if (lit < 0) return w;
        if (lit >= 256) {
          fail("compress: bad code after clear");
          return w;
        }
        if (!literal(static_cast<uint32_t>(lit), o + w)) return w;
        ++w;
        continue;
      }
      if (cur >= entries_) {
        fail("compress: code past the end of the table");
        return w;
      }
      // Only the code about to be assigned may stand for a string not in the
      // table yet; one past it is damage, as compress itself says.
      if (cur > free_) {
        fail("compress: corrupt input");
        return w;
      }
      const bool kwkwk = cur == free_;
      const int64_t k = kwkwk ? emit(static_cast<uint32_t>(old_), static_cast<int>(oldFirst_), o + w, room - w)
                              : emit(cur, -1, o + w, room - w);
      if (k < 0) return w;
      w += static_cast<size_t>(k);
      if (free_ < entries_) {
        Entry& e = tab_[free_];
        e.prefix = static_cast<uint16_t>(old_);
        e.suffix = static_cast<uint16_t>(first_);
        e.len = static_cast<uint16_t>(std::min<uint32_t>(tab_[static_cast<uint32_t>(old_)].len + 1u, kLenCeiling));
        ++free_;
      }
      old_ = cur;
      oldFirst_ = first_;
    }
    return w;
  }

  bool literal(uint32_t c, uint8_t* o) {
    if (out_ + 1 > kCompressOutputLimit) {
      fail("compress: output larger than this build reads");
      return false;
    }
    ++out_;
    o[0] = static_cast<uint8_t>(c);
    old_ = c;
    oldFirst_ = c;
    return true;
  }

  Stream& in_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t pos_ = 0;
  size_t len_in_ = 0;
  bool eof_ = false;
  int64_t taken_ = 0;
  int64_t out_ = 0;

  uint32_t maxbits_ = 0;
  bool block_ = false;
  uint32_t entries_ = 0;
  std::vector<Entry> tab_;
  std::vector<uint8_t> stack_;
  size_t pendAt_ = 0;
  size_t pendLen_ = 0;

  uint8_t group_[16 + 4] = {};
  uint32_t groupBits_ = 0;
  uint32_t bit_ = 0;
  uint32_t width_ = kFirstWidth;
  uint32_t maxcode_ = 0;
  uint32_t free_ = 0;
  int64_t old_ = -1;
  uint32_t oldFirst_ = 0;
  uint32_t first_ = 0;

  bool end_ = false;
  std::optional<Error> err_;
};

}  // namespace

Result<std::string> decompressZ(std::string_view in) {
  StreamPtr src = ViewStream(in);
  ZDecoder z(*src);
  Status st = z.start();
  if (!st) return st.error();
  std::string out;
  out.reserve(std::min<size_t>(in.size() * 3, size_t{64} << 20));
  char buf[64 << 10];
  for (;;) {
    auto r = z.Read(buf, sizeof buf);
    if (!r) return r.error();
    if (*r == 0) return out;
    out.append(buf, *r);
  }
}

Result<StreamPtr> dotZStream(Stream& in) {
  auto z = std::make_unique<ZDecoder>(in);
  Status st = z->start();
  if (!st) return st.error();
  return StartDecoded(std::move(z));
}

}  // namespace ravo::formats
