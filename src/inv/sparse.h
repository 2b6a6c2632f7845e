// Sparse<C>: a standard container (a map or a list) that costs one pointer
// while it is empty, for the fields of an inventory entry that almost every
// entry leaves empty. An inventory of a large tree holds hundreds of
// thousands of entries, so the 48 bytes of an empty std::map add up.
//
// It reads as the container it wraps: it converts to const C&, and the
// reading members (empty, size, begin, end, find, count, at) forward to it;
// an absent container reads as an empty one. Writing goes through
// operator[], erase, clear, assignment or mut(). Becoming empty through
// erase or clear frees the container again.
#pragma once

#include <compare>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace ravo::inv {

template <class C>
class Sparse {
 public:
  using value_type = typename C::value_type;
  using const_iterator = typename C::const_iterator;
  using size_type = typename C::size_type;

  Sparse() = default;
  Sparse(std::initializer_list<value_type> items) { assign(C(items)); }
  explicit Sparse(C c) { assign(std::move(c)); }
  Sparse(const Sparse& o) { copyFrom(o); }
  Sparse(Sparse&&) noexcept = default;
  Sparse& operator=(const Sparse& o) {
    if (this != &o) copyFrom(o);
    return *this;
  }
  Sparse& operator=(Sparse&&) noexcept = default;
  Sparse& operator=(C c) {
    assign(std::move(c));
    return *this;
  }
  Sparse& operator=(std::initializer_list<value_type> items) {
    assign(C(items));
    return *this;
  }

  // The container, or a shared empty one while there is none.
  const C& get() const { return p_ ? *p_ : none(); }
  operator const C&() const { return get(); }  // NOLINT: reads as the container
  // The container to change, made when there is none.
  C& mut() {
    if (!p_) p_ = std::make_unique<C>();
    return *p_;
  }

  bool empty() const { return !p_ || p_->empty(); }
  size_type size() const { return p_ ? p_->size() : 0; }
  const_iterator begin() const { return get().begin(); }
  const_iterator end() const { return get().end(); }
  template <class K>
  const_iterator find(const K& k) const {
    return get().find(k);
  }
  template <class K>
  size_type count(const K& k) const {
    return get().count(k);
  }
  template <class K>
  decltype(auto) at(const K& k) const {
    return get().at(k);
  }
  template <class K>
  decltype(auto) operator[](K&& k) {
    return mut()[std::forward<K>(k)];
  }
  template <class K>
  size_type erase(const K& k) {
    if (!p_) return 0;
    const size_type n = p_->erase(k);
    if (p_->empty()) p_.reset();
    return n;
  }
  void clear() { p_.reset(); }

  bool operator==(const Sparse& o) const { return get() == o.get(); }
  friend bool operator==(const Sparse& a, const C& b) { return a.get() == b; }

 private:
  static const C& none() {
    static const C empty;
    return empty;
  }
  void assign(C c) {
    if (c.empty()) {
      p_.reset();
    } else if (p_) {
      *p_ = std::move(c);
    } else {
      p_ = std::make_unique<C>(std::move(c));
    }
  }
  void copyFrom(const Sparse& o) {
    if (o.empty()) {
      p_.reset();
    } else {
      p_ = std::make_unique<C>(*o.p_);
    }
  }

  std::unique_ptr<C> p_;
};

// SparseText: a text almost every entry leaves empty (a note, a link's
// target), costing one pointer while it is empty. It reads as its text: it
// converts to const std::string& and std::string_view, and compares as the
// text does; assigning an empty text frees it again.
class SparseText {
 public:
  SparseText() = default;
  SparseText(std::string_view text) { assign(text); }  // NOLINT: reads as its text
  SparseText(const std::string& text) { assign(text); }  // NOLINT
  SparseText(std::string&& text) { assign(std::move(text)); }  // NOLINT
  SparseText(const char* text) { assign(std::string_view(text)); }  // NOLINT
  SparseText(const SparseText& o) { assign(o.str()); }
  SparseText(SparseText&&) noexcept = default;
  SparseText& operator=(const SparseText& o) {
    if (this != &o) assign(o.str());
    return *this;
  }
  SparseText& operator=(SparseText&&) noexcept = default;
  SparseText& operator=(std::string_view text) { return assign(text); }
  SparseText& operator=(const std::string& text) { return assign(text); }
  SparseText& operator=(std::string&& text) { return assign(std::move(text)); }
  SparseText& operator=(const char* text) { return assign(std::string_view(text)); }
  SparseText& operator+=(std::string_view more) {
    if (!more.empty()) {
      if (!p_) p_ = std::make_unique<std::string>();
      p_->append(more);
    }
    return *this;
  }

  const std::string& str() const { return p_ ? *p_ : none(); }
  operator const std::string&() const { return str(); }  // NOLINT: reads as its text
  operator std::string_view() const { return str(); }     // NOLINT
  bool empty() const { return !p_; }
  size_t size() const { return str().size(); }
  const char* data() const { return str().data(); }
  const char* c_str() const { return str().c_str(); }
  size_t find(std::string_view s, size_t pos = 0) const { return str().find(s, pos); }
  size_t rfind(std::string_view s, size_t pos = std::string::npos) const { return str().rfind(s, pos); }
  int compare(size_t pos, size_t n, std::string_view s) const { return str().compare(pos, n, s); }
  std::string substr(size_t pos, size_t n = std::string::npos) const { return str().substr(pos, n); }
  void clear() { p_.reset(); }
  // Prints the text (for test failures).
  template <class Stream>
  friend Stream& operator<<(Stream& os, const SparseText& t) {
    os << t.str();
    return os;
  }

  bool operator==(const SparseText& o) const { return str() == o.str(); }
  std::strong_ordering operator<=>(const SparseText& o) const { return str().compare(o.str()) <=> 0; }
  friend bool operator==(const SparseText& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const SparseText& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const SparseText& a, const char* b) { return a.str() == b; }
  friend std::string operator+(const SparseText& a, std::string_view b) { return std::string(a.str()).append(b); }
  friend std::string operator+(const SparseText& a, char b) { return a.str() + b; }
  friend std::string operator+(std::string a, const SparseText& b) { return std::move(a.append(b.str())); }
  friend std::string operator+(const char* a, const SparseText& b) { return a + b.str(); }

 private:
  static const std::string& none() {
    static const std::string empty;
    return empty;
  }
  SparseText& assign(std::string_view text) {
    if (text.empty()) p_.reset();
    else if (p_) p_->assign(text);
    else p_ = std::make_unique<std::string>(text);
    return *this;
  }
  SparseText& assign(std::string&& text) {
    if (text.empty()) p_.reset();
    else if (p_) *p_ = std::move(text);
    else p_ = std::make_unique<std::string>(std::move(text));
    return *this;
  }

  std::unique_ptr<std::string> p_;  // never holds the empty text
};

}  // namespace ravo::inv
