// HexDigest: the text of a SHA-256 as an inventory holds it, 64 lower-case
// hex digits, kept as its 32 bytes. Every file and every executable section
// carries one, and a large tree has millions of them: as a std::string each
// cost 32 bytes and a heap block of 80. Any other text (what an edited record
// holds) is kept as it came, on the heap, so the text always reads back
// exactly. The empty text is its own state.
//
// It reads as its text: it converts to std::string, compares with texts and
// with other digests as the texts would, and orders as the texts order.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

namespace ravo::inv {

class HexDigest {
 public:
  // Room for the text of a digest held as bytes.
  using Buffer = std::array<char, 64>;

  HexDigest() = default;
  HexDigest(std::string_view text) { set(text); }    // NOLINT: reads as its text
  HexDigest(const std::string& text) { set(text); }  // NOLINT
  HexDigest(const char* text) { set(text); }         // NOLINT
  // The digest whose 32 bytes are at b, as its text would give it: a hasher's
  // output needs no trip through hex digits.
  static HexDigest OfBytes(const unsigned char* b) {
    HexDigest d;
    std::memcpy(d.bytes_.data(), b, d.bytes_.size());
    d.kind_ = Kind::Bytes;
    return d;
  }
  HexDigest(const HexDigest& o) : bytes_(o.bytes_), kind_(o.kind_) {
    if (kind_ == Kind::Other) putOther(new std::string(*o.other()));
  }
  HexDigest(HexDigest&& o) noexcept : bytes_(o.bytes_), kind_(o.kind_) { o.kind_ = Kind::Empty; }
  HexDigest& operator=(const HexDigest& o) {
    if (this != &o) *this = HexDigest(o);
    return *this;
  }
  HexDigest& operator=(HexDigest&& o) noexcept {
    if (this != &o) {
      drop();
      bytes_ = o.bytes_;
      kind_ = o.kind_;
      o.kind_ = Kind::Empty;
    }
    return *this;
  }
  HexDigest& operator=(std::string_view text) {
    drop();
    set(text);
    return *this;
  }
  HexDigest& operator=(const std::string& text) { return *this = std::string_view(text); }
  HexDigest& operator=(const char* text) { return *this = std::string_view(text); }
  ~HexDigest() { drop(); }

  bool empty() const { return kind_ == Kind::Empty; }
  // The length of the text.
  size_t size() const {
    return kind_ == Kind::Bytes ? 64 : kind_ == Kind::Other ? other()->size() : 0;
  }

  // The text; a digest held as bytes is written into buf, so the view lasts
  // as long as buf (and this) does.
  std::string_view view(Buffer& buf) const {
    switch (kind_) {
      case Kind::Empty:
        return {};
      case Kind::Bytes:
        hex(bytes_.data(), buf.data());
        return {buf.data(), buf.size()};
      case Kind::Other:
        return *other();
    }
    return {};
  }
  std::string str() const {
    Buffer buf;
    return std::string(view(buf));
  }
  operator std::string() const { return str(); }  // NOLINT: reads as its text
  // The first n characters of the text.
  std::string substr(size_t pos, size_t n = std::string::npos) const { return str().substr(pos, n); }

  size_t hash() const {
    if (kind_ == Kind::Bytes) {
      size_t h;
      std::memcpy(&h, bytes_.data(), sizeof h);
      return h;
    }
    return kind_ == Kind::Other ? std::hash<std::string_view>{}(*other()) : 0;
  }

  bool operator==(const HexDigest& o) const {
    if (kind_ != o.kind_) return false;
    if (kind_ == Kind::Bytes) return bytes_ == o.bytes_;
    if (kind_ == Kind::Other) return *other() == *o.other();
    return true;
  }
  friend bool operator==(const HexDigest& a, std::string_view b) {
    Buffer buf;
    return a.view(buf) == b;
  }
  friend bool operator==(const HexDigest& a, const std::string& b) { return a == std::string_view(b); }
  friend bool operator==(const HexDigest& a, const char* b) { return a == std::string_view(b); }

  // The byte order of the texts. Lower-case hex digits order as the nibbles
  // they stand for, so two digests held as bytes order as their bytes.
  std::strong_ordering operator<=>(const HexDigest& o) const {
    if (kind_ == Kind::Bytes && o.kind_ == Kind::Bytes) {
      const int c = std::memcmp(bytes_.data(), o.bytes_.data(), bytes_.size());
      return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
    }
    Buffer a, b;
    return view(a).compare(o.view(b)) <=> 0;
  }

 private:
  enum class Kind : uint8_t { Empty, Bytes, Other };

  // The 64 lower-case hex digits of the 32 bytes at in, into out.
  static void hex(const uint8_t* in, char* out);

  // The 32 bytes of the 64 lower-case hex digits at text into out; false
  // when any is not one (upper case too: it would not read back as it came).
  static bool unhex(const char* text, uint8_t* out);
  // A text other than a digest keeps its heap copy's address in the bytes.
  std::string* other() const {
    std::string* p;
    std::memcpy(&p, bytes_.data(), sizeof p);
    return p;
  }
  void putOther(std::string* p) {
    bytes_ = {};
    std::memcpy(bytes_.data(), &p, sizeof p);
    kind_ = Kind::Other;
  }
  void drop() {
    if (kind_ == Kind::Other) delete other();
    kind_ = Kind::Empty;
  }
  void set(std::string_view text) {
    kind_ = Kind::Empty;
    if (text.empty()) return;
    if (text.size() == 64 && unhex(text.data(), bytes_.data())) {
      kind_ = Kind::Bytes;
      return;
    }
    putOther(new std::string(text));
  }

  std::array<uint8_t, 32> bytes_{};
  Kind kind_ = Kind::Empty;
};

// Prints the text (for test failures).
std::ostream& operator<<(std::ostream& os, const HexDigest& d);

}  // namespace ravo::inv

// Equal digests hash alike (a digest's bytes are already well mixed).
template <>
struct std::hash<ravo::inv::HexDigest> {
  size_t operator()(const ravo::inv::HexDigest& d) const { return d.hash(); }
};
