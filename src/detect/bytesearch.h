// Substring search for the text rules: the literals they test before their
// patterns ("://", "\x", "concat", "base64"…) over texts of up to 8 MiB.
//
// On CPUs with AVX2 the search compares 32 places at a time on the needle's
// first and last bytes and checks the rest only where both agree, which is
// several times faster than memmem on text; a text that makes many such
// places disagree in the middle (a hostile one) moves the rest of the search
// to memmem, so the time stays linear in the text.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace ravo::detect {

// The first place at or after from where needle stands in hay, or npos; from
// for an empty needle (npos when from is past the end).
size_t findBytes(std::string_view hay, std::string_view needle, size_t from = 0);

// The first place in [from, to) of hay that holds c, or npos.
inline size_t findByteIn(std::string_view hay, char c, size_t from, size_t to) {
  if (from >= to) return std::string_view::npos;
  const void* p = std::memchr(hay.data() + from, c, to - from);
  return p ? static_cast<size_t>(static_cast<const char*>(p) - hay.data()) : std::string_view::npos;
}

// The first place at or after from that holds a, b or c, or npos: one pass
// where a short stretch (a quoted literal) would pay memchr's start-up
// once per byte.
size_t findAnyByte(std::string_view hay, char a, char b, char c, size_t from);
// The same for two bytes.
inline size_t findEitherByte(std::string_view hay, char a, char b, size_t from) {
  return findAnyByte(hay, a, b, b, from);
}

// Whether c is a byte of RE2's "\w": an ASCII letter, a digit or "_".
inline bool isWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

inline bool holdsBytes(std::string_view hay, std::string_view needle) {
  return findBytes(hay, needle) != std::string_view::npos;
}

// Whether hay holds first followed by any byte of seconds (up to four): one
// pass where a search per pair would read a text without them once per pair.
bool holdsPairOf(std::string_view hay, char first, std::string_view seconds);

// Whether the AVX2 paths of the text rules run on this thread (the CPU has
// AVX2 and no test turned them off).
bool VectorSearch();

// The places of one byte in a text, for a scan that asks for them in
// growing order many times (a frequent byte: ".", "=", ","): it reads 64
// places at a time into a bit mask and answers from the mask, where memchr
// would pay its start-up once per place. Asking for an earlier place than
// the last answer is allowed (it reads again from there).
class ByteSteps {
 public:
  ByteSteps(std::string_view text, char byte) : t_(text), c_(byte), vector_(VectorSearch()) {}
  // The first place at or after from that holds the byte, or npos. Inline:
  // most asks are answered from the mask held.
  size_t Next(size_t from) {
    if (vector_ && base_ != std::string_view::npos && from >= base_ && from - base_ < 64) {
      const uint64_t m = mask_ & (~uint64_t{0} << (from - base_));
      if (m != 0) return base_ + static_cast<size_t>(__builtin_ctzll(m));
    }
    return nextFrom(from);
  }

 private:
  size_t nextFrom(size_t from);
  void load(size_t at);

  std::string_view t_;
  char c_;
  bool vector_;                           // VectorSearch() when made
  size_t base_ = std::string_view::npos;  // the first place the mask covers
  uint64_t mask_ = 0;                     // bit i: place base_ + i holds the byte
};

namespace bytesearch_testing {
// The same search without the vector path (memmem only).
size_t plainFind(std::string_view hay, std::string_view needle, size_t from);
// Turns the AVX2 paths off on this thread, as on a CPU without AVX2.
void SetNoVector(bool on);
}  // namespace bytesearch_testing

}  // namespace ravo::detect
