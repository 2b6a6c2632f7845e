// TriggerMap and BandMap: an entry's triggers (each power's trigger texts)
// and bands (where in the file each power was first seen). A script of a
// large tree carries a few of each; as node-based maps of strings they took
// about 600 bytes an entry, and a tree holds tens of thousands of scripts.
// Here each is one block on the heap, sorted by key, its keys and texts
// interned (they come from the marker tables), and one pointer while empty.
//
// They read as the maps they stand for: iteration in key order (byte order)
// gives items with .first and .second, and size, empty, count and at answer
// as std::map's do; they compare with each other and with a std::map.
// Writing goes through assignment from a std::map, set, erase and clear.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "inv/interned.h"

namespace ravo::inv {

class TriggerMap {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  // One power's trigger texts, in their order.
  class Texts {
   public:
    Texts() = default;
    Texts(const Interned* b, const Interned* e) : b_(b), e_(e) {}
    const Interned* begin() const { return b_; }
    const Interned* end() const { return e_; }
    size_t size() const { return static_cast<size_t>(e_ - b_); }
    bool empty() const { return b_ == e_; }
    const Interned& operator[](size_t i) const { return b_[i]; }
    std::vector<std::string> strings() const { return std::vector<std::string>(b_, e_); }
    friend bool operator==(const Texts& a, const Texts& b);
    friend bool operator==(const Texts& a, const std::vector<std::string>& b);

   private:
    const Interned* b_ = nullptr;
    const Interned* e_ = nullptr;
  };

  struct Item {
    const Interned& first;
    Texts second;
  };

  class const_iterator {
   public:
    const_iterator(const TriggerMap* m, size_t i) : m_(m), i_(i) {}
    Item operator*() const { return m_->item(i_); }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    const TriggerMap* m_;
    size_t i_;
  };
  using iterator = const_iterator;

  TriggerMap() = default;
  TriggerMap(const Map& m) { assign(m); }  // NOLINT: stands for the map
  TriggerMap(std::initializer_list<Map::value_type> items) { assign(Map(items)); }
  TriggerMap(const TriggerMap& o) { copyFrom(o); }
  TriggerMap(TriggerMap&&) noexcept = default;
  TriggerMap& operator=(const TriggerMap& o) {
    if (this != &o) copyFrom(o);
    return *this;
  }
  TriggerMap& operator=(TriggerMap&&) noexcept = default;
  TriggerMap& operator=(const Map& m) {
    assign(m);
    return *this;
  }
  TriggerMap& operator=(std::initializer_list<Map::value_type> items) {
    assign(Map(items));
    return *this;
  }

  size_t size() const { return block_ ? head()->keys : 0; }
  bool empty() const { return !block_; }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }
  size_t count(std::string_view key) const { return find(key) < size() ? 1 : 0; }
  // The texts of key; throws std::out_of_range when it has none, as map::at.
  Texts at(std::string_view key) const;

  // Gives key these texts (an empty list is kept as one).
  void set(std::string_view key, const std::vector<std::string>& texts);
  size_t erase(std::string_view key);
  void clear() { block_.reset(); }

  // The map it stands for.
  Map toMap() const;

  friend bool operator==(const TriggerMap& a, const TriggerMap& b);
  friend bool operator==(const TriggerMap& a, const Map& b) { return a.toMap() == b; }

 private:
  // The block: a Head, the rows (a key and where its texts end), the texts.
  struct Head {
    uint32_t keys;
    uint32_t texts;
  };
  struct Row {
    Interned key;
    uint32_t end;
  };
  const Head* head() const { return reinterpret_cast<const Head*>(block_.get()); }
  const Row* rows() const;
  const Interned* texts() const;
  size_t find(std::string_view key) const;
  Item item(size_t i) const;
  void assign(const Map& m);
  void copyFrom(const TriggerMap& o);

  std::unique_ptr<std::byte[]> block_;
};

class BandMap {
 public:
  using Map = std::map<std::string, std::string>;

  struct Item {
    const Interned& first;
    const Interned& second;
  };

  class const_iterator {
   public:
    explicit const_iterator(const Interned* at) : at_(at) {}
    Item operator*() const { return Item{at_[0], at_[1]}; }
    const_iterator& operator++() {
      at_ += 2;
      return *this;
    }
    bool operator==(const const_iterator& o) const { return at_ == o.at_; }

   private:
    const Interned* at_;
  };
  using iterator = const_iterator;

  BandMap() = default;
  BandMap(const Map& m) { assign(m); }  // NOLINT: stands for the map
  BandMap(std::initializer_list<Map::value_type> items) { assign(Map(items)); }
  BandMap(const BandMap& o) { copyFrom(o); }
  BandMap(BandMap&&) noexcept = default;
  BandMap& operator=(const BandMap& o) {
    if (this != &o) copyFrom(o);
    return *this;
  }
  BandMap& operator=(BandMap&&) noexcept = default;
  BandMap& operator=(const Map& m) {
    assign(m);
    return *this;
  }
  BandMap& operator=(std::initializer_list<Map::value_type> items) {
    assign(Map(items));
    return *this;
  }

  size_t size() const { return block_ ? *reinterpret_cast<const uint64_t*>(block_.get()) : 0; }
  bool empty() const { return !block_; }
  const_iterator begin() const { return const_iterator(pairs()); }
  const_iterator end() const { return const_iterator(pairs() + 2 * size()); }
  size_t count(std::string_view key) const { return find(key) ? 1 : 0; }
  // The band of key; throws std::out_of_range when it has none, as map::at.
  const Interned& at(std::string_view key) const;

  void set(std::string_view key, std::string_view band);
  size_t erase(std::string_view key);
  void clear() { block_.reset(); }

  Map toMap() const;

  friend bool operator==(const BandMap& a, const BandMap& b);
  friend bool operator==(const BandMap& a, const Map& b) { return a.toMap() == b; }

 private:
  // The block: the number of keys, then each key and its band.
  const Interned* pairs() const {
    return block_ ? std::launder(reinterpret_cast<const Interned*>(block_.get() + sizeof(uint64_t))) : nullptr;
  }
  const Interned* find(std::string_view key) const;
  void assign(const Map& m);
  void copyFrom(const BandMap& o);

  std::unique_ptr<std::byte[]> block_;
};

// CountMap: an entry's counts (how often each power was seen). As a
// std::map each count took a node of some 80 bytes; here the counts are one
// block on the heap, sorted by key, each an interned key and its number, and
// one pointer while empty. Iteration gives items with .first and .second in
// key order (byte order); find, count, at and operator[] answer as
// std::map's do.
class CountMap {
 public:
  using Map = std::map<std::string, int64_t>;

  struct Item {
    Interned first;
    int64_t second;
    bool operator==(const Item&) const = default;
  };
  using const_iterator = const Item*;
  using iterator = const_iterator;

  CountMap() = default;
  CountMap(const Map& m) { assign(m); }  // NOLINT: stands for the map
  CountMap(std::initializer_list<Map::value_type> items) { assign(Map(items)); }
  CountMap(const CountMap& o) { copyFrom(o); }
  CountMap(CountMap&&) noexcept = default;
  CountMap& operator=(const CountMap& o) {
    if (this != &o) copyFrom(o);
    return *this;
  }
  CountMap& operator=(CountMap&&) noexcept = default;
  CountMap& operator=(const Map& m) {
    assign(m);
    return *this;
  }
  CountMap& operator=(std::initializer_list<Map::value_type> items) {
    assign(Map(items));
    return *this;
  }

  // Counts given as key and number in any order, a repeated key's last
  // number counting (as a map's operator[] would leave it).
  static CountMap fromItems(std::vector<std::pair<std::string_view, int64_t>>& items);

  size_t size() const { return block_ ? *reinterpret_cast<const uint64_t*>(block_.get()) : 0; }
  bool empty() const { return !block_; }
  const_iterator begin() const { return items(); }
  const_iterator end() const { return items() + size(); }
  const_iterator find(std::string_view key) const;
  size_t count(std::string_view key) const { return find(key) != end() ? 1 : 0; }
  // The count of key; throws std::out_of_range when it has none, as map::at.
  int64_t at(std::string_view key) const;

  // The count of key, made 0 when it has none.
  int64_t& operator[](std::string_view key);
  void clear() { block_.reset(); }

  Map toMap() const;

  friend bool operator==(const CountMap& a, const CountMap& b);
  friend bool operator==(const CountMap& a, const Map& b) { return a.toMap() == b; }

 private:
  // The block: the number of keys, then the items in key order.
  Item* items() const {
    return block_ ? std::launder(reinterpret_cast<Item*>(block_.get() + sizeof(uint64_t))) : nullptr;
  }
  // A block for n items, the count set and the items left to be made.
  static std::unique_ptr<std::byte[]> blockFor(size_t n);
  void assign(const Map& m);
  void copyFrom(const CountMap& o);

  std::unique_ptr<std::byte[]> block_;
};

// Printed as the maps they stand for (for test failures).
std::ostream& operator<<(std::ostream& os, const TriggerMap::Texts& t);
std::ostream& operator<<(std::ostream& os, const TriggerMap::Item& i);
std::ostream& operator<<(std::ostream& os, const BandMap::Item& i);
std::ostream& operator<<(std::ostream& os, const CountMap::Item& i);

}  // namespace ravo::inv
