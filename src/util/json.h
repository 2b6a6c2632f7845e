// JSON writing with the program's byte rules, the same bytes for the same
// record: fields in the order the caller writes them, two-space indent (or
// compact), "<", ">", "&" written as \u003c \u003e \u0026, U+2028 and U+2029
// escaped, each byte of invalid UTF-8 written as \ufffd, lower-case hex escapes.
// Map keys are written in the order given: callers pass std::map (byte order).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ravo::json {

// Appends s as a JSON string literal (with quotes) to out.
void AppendString(std::string& out, std::string_view s);

// A key fixed in the program's source that a string literal holds as it is
// (printable ASCII but '"', '\\', '<', '>' and '&'), checked when the program
// is built; the writer copies it, quotes and colon made beforehand, instead
// of passing it through the escaper at every entry of a large record.
class Fixed {
 public:
  template <size_t N>
  consteval explicit Fixed(const char (&key)[N]) {
    static_assert(N + 2 <= sizeof quoted_, "a fixed key this long needs more room");
    quoted_[0] = '"';
    for (size_t i = 0; i + 1 < N; ++i) {
      const char c = key[i];
      // A throw here stops the build: the key needs the escaper.
      if (c < 0x20 || c > 0x7e || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&')
        throw "a fixed key must need no escape";
      quoted_[i + 1] = c;
    }
    quoted_[N] = '"';
    quoted_[N + 1] = ':';
    size_ = N + 2;
  }
  // The key with its quotes and the colon after it.
  std::string_view quoted() const { return {quoted_, size_}; }

 private:
  char quoted_[32] = {};
  size_t size_ = 0;
};

class Writer {
 public:
  // indent 0 writes compact JSON with no spaces; otherwise that many spaces a level.
  explicit Writer(int indent = 2) : indent_(indent) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view k);
  // The same bytes as Key(k) for the key Fixed was made from.
  void Key(const Fixed& k);
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Bool(bool v);
  void Null();
  // An already encoded JSON value, written as given.
  void Raw(std::string_view encoded);

  // Counts n values written by another writer into the innermost open array
  // or object, so that the next value here follows them (after a comma).
  void Skip(size_t n);
  // Hands over the text written so far and goes on with none, the open
  // arrays and objects kept: a document can be written in parts and joined.
  std::string takePart();
  // Goes on in room's storage (its text dropped, the text written so far
  // kept): a buffer handed back after use is filled again without fresh pages.
  void Reuse(std::string&& room);
  // Room for n more bytes of text at once, so that a part whose length is
  // known about grows once instead of by doubling.
  void Reserve(size_t n) { out_.reserve(out_.size() + n); }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  void newline(size_t depth);

  struct Level {
    bool object;
    size_t count;
  };
  int indent_;
  std::string out_;
  std::vector<Level> stack_;
  bool afterKey_ = false;
};

// Writes v as an array of strings, or null when v is empty (a list never
// filled).
void WriteStringsOrNull(Writer& w, const std::vector<std::string>& v);

}  // namespace ravo::json
