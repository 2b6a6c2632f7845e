// Interned: a short text that many entries repeat (a section's name), held
// once for the whole process and referred to by one pointer. Executables of
// one kind name their sections alike, so a large tree's million sections
// share a few thousand names. The table only grows: it holds each distinct
// text once, never more than the texts it stands for.
//
// It reads as its text: it converts to const std::string&, and compares and
// orders as the text does.
#pragma once

#include <compare>
#include <iosfwd>
#include <string>
#include <string_view>

namespace ravo::inv {

class Interned {
 public:
  Interned() = default;
  Interned(std::string_view text) : p_(intern(text)) {}    // NOLINT: reads as its text
  Interned(const std::string& text) : p_(intern(text)) {}  // NOLINT
  Interned(const char* text) : p_(intern(text)) {}         // NOLINT

  const std::string& str() const { return p_ ? *p_ : empty_(); }
  operator const std::string&() const { return str(); }  // NOLINT: reads as its text
  bool empty() const { return str().empty(); }
  size_t size() const { return str().size(); }

  // One table, so equal texts are the same pointer.
  bool operator==(const Interned& o) const { return p_ == o.p_; }
  std::strong_ordering operator<=>(const Interned& o) const { return str().compare(o.str()) <=> 0; }
  friend bool operator==(const Interned& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const Interned& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const Interned& a, const char* b) { return a.str() == b; }

 private:
  // The table's copy of text (nullptr for the empty text); safe from any thread.
  static const std::string* intern(std::string_view text);
  static const std::string& empty_();

  const std::string* p_ = nullptr;
};

// Prints the text (for test failures).
std::ostream& operator<<(std::ostream& os, const Interned& s);

}  // namespace ravo::inv
