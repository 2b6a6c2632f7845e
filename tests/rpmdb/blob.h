// Hand-built RPM header blobs for the tests: each entry's data is appended
// to the store in order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ravo::rpmtest {

// Keeps the low 32 bits, high byte first whatever the host's byte order, so -1 becomes four 0xff
// bytes.
inline std::string be32(int64_t v) {
  const auto u = static_cast<uint32_t>(v);
  return {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8), static_cast<char>(u)};
}
inline std::string be16(int64_t v) {
  const auto u = static_cast<uint16_t>(v);
  return {static_cast<char>(u >> 8), static_cast<char>(u)};
}

class Blob {
 public:
  // Adds one 16-byte index entry and leaves the store alone. Offset and count are not checked
  // against the store, so a test can describe data that is not there.
  Blob& raw(int32_t tag, int32_t type, int64_t offset, int64_t count) {
    index_ += be32(tag) + be32(type) + be32(offset) + be32(count);
    ++n_;
    return *this;
  }
  Blob& strs(int32_t tag, const std::vector<std::string>& v, int32_t type = 8) {
    const size_t at = store_.size();
    // The zero byte ends each string, and the count is of strings: "a" and "bc" take 5 bytes but
    // count as 2.
    for (const auto& s : v) store_ += s + std::string(1, '\0');
    return raw(tag, type, static_cast<int64_t>(at), static_cast<int64_t>(v.size()));
  }
  // Pads the store to a multiple of 4 before taking the offset: after 5 stored bytes, the first
  // number lands at 8.
  Blob& i32(int32_t tag, const std::vector<int64_t>& v) {
    while (store_.size() % 4) store_ += '\0';
    const size_t at = store_.size();
    for (auto x : v) store_ += be32(x);
    return raw(tag, 4, static_cast<int64_t>(at), static_cast<int64_t>(v.size()));
  }
  Blob& i16(int32_t tag, const std::vector<int64_t>& v) {
    const size_t at = store_.size();
    for (auto x : v) store_ += be16(x);
    return raw(tag, 3, static_cast<int64_t>(at), static_cast<int64_t>(v.size()));
  }
  Blob& chars(int32_t tag, const std::string& v) {
    const size_t at = store_.size();
    store_ += v;
    return raw(tag, 1, static_cast<int64_t>(at), static_cast<int64_t>(v.size()));
  }
  // The explicit length 8 keeps the zero bytes, which would otherwise end the literal early. A
  // blob with one i32 value is 8 + 8 + 16 + 4 = 36 bytes, or 28 without the intro.
  std::string str(bool intro = true) const {
    return (intro ? std::string("\x8e\xad\xe8\x01\0\0\0\0", 8) : std::string()) + be32(n_) + be32(
        static_cast<int64_t>(store_.size())) + index_ + store_;
  }

 private:
  std::string index_, store_;
  int64_t n_ = 0;
};

}  // namespace ravo::rpmtest
