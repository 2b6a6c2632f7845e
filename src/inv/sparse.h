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

#include <initializer_list>
#include <memory>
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

}  // namespace ravo::inv
