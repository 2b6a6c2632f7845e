// Buffered input for the stream decoders (Zstandard, LZ4): a field or a whole
// block is made available contiguous in memory, read from the stream in large
// pieces, and the bytes taken from the stream so far are counted (the output
// caps grow with them). The buffer has slack after its end, so a decoder may
// read a few bytes past a field without leaving the allocation.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "formats/stream.h"
#include "util/result.h"

namespace ravo::formats {

class StreamInput {
 public:
  // Bytes a reader may look at past the end of what it asked for.
  static constexpr size_t kSlack = 64;

  // size: the largest run need() is asked for, and the size of each read.
  // The buffer is not cleared (a 4 MiB one for each LZ4 stream cost more
  // than decoding a small one); the slack after the bytes read is.
  StreamInput(Stream& s, size_t size) : s_(s), cap_(size), buf_(new uint8_t[size + kSlack]) {
    std::memset(buf_.get(), 0, kSlack);
  }

  // Makes n (at most the buffer's size) bytes available at data(); false when
  // the input ends first, and then avail() says how many are there. A read
  // error of the input is returned unchanged.
  Result<bool> need(size_t n) {
    if (end_ - pos_ >= n) return true;
    if (pos_ > 0) {
      std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    while (end_ < n && !eof_) {
      auto r = ReadGuarded(s_, reinterpret_cast<char*>(buf_.get() + end_), cap_ - end_);
      if (!r) return r.error();
      if (*r == 0) eof_ = true;
      end_ += *r;
      taken_ += static_cast<int64_t>(*r);
    }
    std::memset(buf_.get() + end_, 0, kSlack);
    return end_ - pos_ >= n;
  }

  // Fills the buffer as far as the input allows, so taken() counts a small
  // input whole before its first header is judged.
  Status prime() {
    while (end_ < cap_ && !eof_) {
      auto r = ReadGuarded(s_, reinterpret_cast<char*>(buf_.get() + end_), cap_ - end_);
      if (!r) return r.error();
      if (*r == 0) eof_ = true;
      end_ += *r;
      taken_ += static_cast<int64_t>(*r);
    }
    std::memset(buf_.get() + end_, 0, kSlack);
    return Ok();
  }

  const uint8_t* data() const { return buf_.get() + pos_; }
  size_t avail() const { return end_ - pos_; }
  void consume(size_t n) { pos_ += std::min(n, end_ - pos_); }

  // True when no byte is left.
  Result<bool> atEnd() {
    auto r = need(1);
    if (!r) return r.error();
    return !*r;
  }

  // Drops n bytes; returns how many there were to drop.
  Result<uint64_t> skip(uint64_t n) {
    const uint64_t here = std::min<uint64_t>(n, avail());
    pos_ += static_cast<size_t>(here);
    uint64_t done = here;
    while (done < n) {
      auto r = need(1);
      if (!r) return r.error();
      if (!*r) break;
      const uint64_t k = std::min<uint64_t>(n - done, avail());
      pos_ += static_cast<size_t>(k);
      done += k;
    }
    return done;
  }

  // Bytes read from the stream so far.
  int64_t taken() const { return taken_; }

 private:
  Stream& s_;
  size_t cap_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  int64_t taken_ = 0;
  bool eof_ = false;
};

}  // namespace ravo::formats
