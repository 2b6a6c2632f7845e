// The Unix compress decoder: LZW codes in width-sized groups, written straight
// into the reader's buffer when a string fits there.
#include "inv/formats/compressz.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace ravo::inv {

namespace {

constexpr uint32_t kClear = 256;
constexpr uint32_t kFirstWidth = 9;
constexpr size_t kInBuf = 64 << 10;
// A string's claimed length is trusted only up to this (longer is damage, and
// the checked walk decides).
constexpr uint32_t kLenCeiling = (1u << 16) + 1;

class ZDecoder final : public Stream {
 public:
  explicit ZDecoder(Stream& in) : in_(in), buf_(new uint8_t[kInBuf]) {}

  // Reads and checks the 3-byte header.
  Status start() {
    uint8_t h[3];
    size_t got = 0;
    while (got < 3) {
      auto r = pull();
      if (!r) return r.error();
      if (!*r) break;
      h[got++] = buf_[pos_++];
    }
    if (got < 3 || h[0] != 0x1f || h[1] != 0x9d) return Error("compress: not a .Z stream");
    maxbits_ = h[2] & 0x1f;
    if (maxbits_ < 9 || maxbits_ > 16) {
      return Error("compress: max code width " + std::to_string(maxbits_) + " out of range");
    }
    block_ = (h[2] & 0x80) != 0;
    entries_ = 1u << maxbits_;
    prefix_.assign(entries_, 0);
    suffix_.assign(entries_, 0);
    len_.assign(entries_, 1);
    for (uint32_t c = 0; c < 256; ++c) suffix_[c] = static_cast<uint8_t>(c);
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
      Status st = step(o + done, n - done, &done);
      if (!st) err_ = st.error();
    }
    if (done == 0 && err_) return *err_;
    return done;
  }

 private:
  // Makes input available; false at its end.
  Result<bool> pull() {
    if (pos_ < len_in_) return true;
    if (eof_) return false;
    auto r = ReadGuarded(in_, reinterpret_cast<char*>(buf_.get()), kInBuf);
    if (!r) return r.error();
    if (*r == 0) {
      eof_ = true;
      return false;
    }
    taken_ += static_cast<int64_t>(*r);
    if (taken_ > kCompressInputLimit) return Error("compress: input larger than this build reads");
    pos_ = 0;
    len_in_ = *r;
    return true;
  }

  // Starts a group of up to width bytes; false when it cannot hold one code.
  Result<bool> newGroup() {
    size_t got = 0;
    while (got < width_) {
      auto r = pull();
      if (!r) return r.error();
      if (!*r) break;
      const size_t k = std::min<size_t>(width_ - got, len_in_ - pos_);
      std::memcpy(group_ + got, buf_.get() + pos_, k);
      pos_ += k;
      got += k;
    }
    std::memset(group_ + got, 0, sizeof group_ - got);
    groupBits_ = static_cast<uint32_t>(got * 8);
    bit_ = 0;
    return groupBits_ >= width_;
  }

  // The next code of the current group, starting a new group when the current
  // one holds no further whole code; nullopt at the end of the input.
  Result<std::optional<uint32_t>> code() {
    if (bit_ + width_ > groupBits_) {
      auto g = newGroup();
      if (!g) return g.error();
      if (!*g) return std::optional<uint32_t>();
    }
    uint32_t w;
    std::memcpy(&w, group_ + (bit_ >> 3), 4);
    const uint32_t c = (w >> (bit_ & 7)) & ((1u << width_) - 1);
    bit_ += width_;
    return std::optional<uint32_t>(c);
  }

  // Writes the string of code c, followed by extra when extra >= 0, into
  // o[0, room) when it fits (true), else into the pending stack.
  Status emit(uint32_t c, int extra, uint8_t* o, size_t room, size_t* wrote) {
    const uint32_t tail = extra >= 0 ? 1 : 0;
    uint32_t first = 0;
    size_t total = 0;
    const uint32_t claimed = len_[c] + tail;
    bool placed = false;
    if (claimed <= room) {
      // The quick way: the claimed length, checked against the chain.
      size_t i = len_[c];
      uint32_t x = c;
      while (i > 1 && x >= 256) {
        o[--i] = suffix_[x];
        x = prefix_[x];
      }
      if (i == 1 && x < 256) {
        o[0] = static_cast<uint8_t>(x);
        first = x;
        total = len_[c];
        if (tail) o[total++] = static_cast<uint8_t>(extra);
        placed = true;
      }
    }
    if (!placed) {
      // The checked walk, into the stack from its end.
      size_t top = stack_.size();
      if (tail) stack_[--top] = static_cast<uint8_t>(extra);
      uint32_t x = c;
      uint32_t steps = 0;
      while (x >= 256) {
        if (++steps > entries_ || top == 0) return Error("compress: cyclic code table");
        stack_[--top] = suffix_[x];
        x = prefix_[x];
      }
      if (top == 0) return Error("compress: cyclic code table");
      stack_[--top] = static_cast<uint8_t>(x);
      first = x;
      total = stack_.size() - top;
      if (total <= room) {
        std::memcpy(o, stack_.data() + top, total);
      } else {
        std::memcpy(o, stack_.data() + top, room);
        pendAt_ = top + room;
        pendLen_ = total - room;
        total = room;
      }
      len_[c] = std::min<uint32_t>(static_cast<uint32_t>(stack_.size() - top) - tail, kLenCeiling);
    }
    if (out_ + static_cast<int64_t>(total + pendLen_) > kCompressOutputLimit) {
      return Error("compress: output larger than this build reads");
    }
    out_ += static_cast<int64_t>(total + pendLen_);
    *wrote += total;
    first_ = first;
    return Ok();
  }

  // Decodes codes into o[0, room) until it is full, a string spills into the
  // pending stack, or the input ends.
  Status step(uint8_t* o, size_t room, size_t* done) {
    while (room > 0 && pendLen_ == 0) {
      if (old_ < 0) {
        // The first code, at width 9.
        auto c = code();
        if (!c) return c.error();
        if (!*c) return finish();
        if (**c >= 256) return Error("compress: first code is not a literal");
        return literal(**c, o, done);
      }
      if (free_ > maxcode_) {
        ++width_;
        maxcode_ = width_ == maxbits_ ? (1u << maxbits_) : (1u << width_) - 1;
        bit_ = groupBits_;  // a new group at the new width
      }
      auto c = code();
      if (!c) return c.error();
      if (!*c) return finish();
      uint32_t cur = **c;
      if (block_ && cur == kClear) {
        width_ = kFirstWidth;
        maxcode_ = (1u << kFirstWidth) - 1;
        free_ = 257;
        bit_ = groupBits_;
        auto lit = code();
        if (!lit) return lit.error();
        if (!*lit) return finish();
        if (**lit >= 256) return Error("compress: bad code after clear");
        Status st = literal(**lit, o, done);
        if (!st) return st;
        ++o;
        --room;
        continue;
      }
      if (cur >= entries_) return Error("compress: code past the end of the table");
      const size_t before = *done;
      Status st = cur < free_ ? emit(cur, -1, o, room, done)
                              : emit(static_cast<uint32_t>(old_), static_cast<int>(oldFirst_), o, room, done);
      if (!st) return st;
      if (cur >= free_) first_ = oldFirst_;
      if (free_ < entries_) {
        prefix_[free_] = static_cast<uint16_t>(old_);
        suffix_[free_] = static_cast<uint8_t>(first_);
        len_[free_] = std::min(len_[static_cast<uint32_t>(old_)] + 1, kLenCeiling);
        ++free_;
      }
      old_ = cur;
      oldFirst_ = first_;
      const size_t wrote = *done - before;
      o += wrote;
      room -= wrote;
    }
    return Ok();
  }

  Status literal(uint32_t c, uint8_t* o, size_t* done) {
    if (out_ + 1 > kCompressOutputLimit) return Error("compress: output larger than this build reads");
    ++out_;
    o[0] = static_cast<uint8_t>(c);
    ++*done;
    old_ = c;
    oldFirst_ = c;
    return Ok();
  }

  Status finish() {
    end_ = true;
    return Ok();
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
  std::vector<uint16_t> prefix_;
  std::vector<uint8_t> suffix_;
  std::vector<uint32_t> len_;  // claimed string lengths, checked on use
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

}  // namespace ravo::inv
