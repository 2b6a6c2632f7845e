// Interned: a text that many entries repeat (a section's name, a member's
// container, a format), held once for the whole process and referred to by
// one pointer. Executables of one kind name their sections alike, so a large
// tree's million sections share a few thousand names, and the members of one
// container share its label. The table only grows: it holds each distinct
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
  operator std::string_view() const { return str(); }     // NOLINT
  bool empty() const { return str().empty(); }
  size_t size() const { return str().size(); }
  const char* data() const { return str().data(); }
  const char* c_str() const { return str().c_str(); }
  std::string_view view() const { return str(); }
  std::string substr(size_t pos, size_t n = std::string::npos) const { return str().substr(pos, n); }
  size_t find(std::string_view s, size_t pos = 0) const { return str().find(s, pos); }
  size_t rfind(std::string_view s, size_t pos = std::string::npos) const { return str().rfind(s, pos); }
  int compare(size_t pos, size_t n, std::string_view s) const { return str().compare(pos, n, s); }

  // One table, so equal texts are the same pointer.
  bool operator==(const Interned& o) const { return p_ == o.p_; }
  std::strong_ordering operator<=>(const Interned& o) const { return str().compare(o.str()) <=> 0; }
  friend bool operator==(const Interned& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const Interned& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const Interned& a, const char* b) { return a.str() == b; }
  friend std::string operator+(const Interned& a, std::string_view b) { return std::string(a.str()).append(b); }
  friend std::string operator+(const Interned& a, char b) { return a.str() + b; }
  friend std::string operator+(std::string a, const Interned& b) { return std::move(a.append(b.str())); }
  friend std::string operator+(const char* a, const Interned& b) { return a + b.str(); }

 private:
  // The table's copy of text (nullptr for the empty text); safe from any thread.
  static const std::string* intern(std::string_view text);
  static const std::string& empty_();

  const std::string* p_ = nullptr;
};

// Prints the text (for test failures).
std::ostream& operator<<(std::ostream& os, const Interned& s);

}  // namespace ravo::inv
