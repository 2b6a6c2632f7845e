// A bounds-checked cursor over untrusted bytes. Every read fails (throws
// ShortRead) when the bytes are not there; readers catch it at their edge and
// turn it into an Error on the one file or member.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace ravo {

struct ShortRead : std::runtime_error {
  ShortRead() : std::runtime_error("unexpected end of data") {}
};

class ByteReader {
 public:
  explicit ByteReader(std::string_view data) : d_(data) {}

  size_t pos() const { return pos_; }
  size_t size() const { return d_.size(); }
  size_t left() const { return d_.size() - pos_; }
  bool empty() const { return pos_ >= d_.size(); }

  void seek(size_t p) {
    if (p > d_.size()) throw ShortRead();
    pos_ = p;
  }
  void skip(size_t n) {
    if (n > left()) throw ShortRead();
    pos_ += n;
  }
  std::string_view take(size_t n) {
    if (n > left()) throw ShortRead();
    std::string_view v = d_.substr(pos_, n);
    pos_ += n;
    return v;
  }
  uint8_t u8() { return static_cast<uint8_t>(take(1)[0]); }
  uint16_t u16le() { return static_cast<uint16_t>(le(2)); }
  uint32_t u32le() { return static_cast<uint32_t>(le(4)); }
  uint64_t u64le() { return le(8); }
  uint16_t u16be() { return static_cast<uint16_t>(be(2)); }
  uint32_t u32be() { return static_cast<uint32_t>(be(4)); }
  uint64_t u64be() { return be(8); }

 private:
  uint64_t le(size_t n) {
    std::string_view b = take(n);
    uint64_t v = 0;
    for (size_t i = n; i-- > 0;) v = (v << 8) | static_cast<uint8_t>(b[i]);
    return v;
  }
  uint64_t be(size_t n) {
    std::string_view b = take(n);
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(b[i]);
    return v;
  }
  std::string_view d_;
  size_t pos_ = 0;
};

}  // namespace ravo
