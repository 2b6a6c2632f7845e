// cpio "new" ASCII archives, read strictly forward.
#include "containers/cpio.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "containers/unpack.h"

namespace ravo::containers {

using namespace ravo::inv;
using namespace ravo::formats;

namespace {

// Walks a cpio stream entry by entry and hashes the members that have data into the inventory.
// unpackCpio reads the fixed header, the name and the padding straight from the stream, and lends
// the data to hashMember through a Limited so that it cannot run into the next header. The stream
// only moves forward, so after each entry it must stand exactly at the next header. A short read
// or an unreadable field ends the walk with a note on the container.
constexpr size_t kHeader = 110;
constexpr uint32_t kMaxName = 65536;

// Callers pass 8 digits, which just fill 32 bits. Any other character gives false and leaves out
// unset; "000081ED" gives 0x81ED, octal 0100755.
bool hex8(std::string_view s, uint32_t* out) {
  uint32_t v = 0;
  for (char c : s) {
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    v = (v << 4) | d;
  }
  *out = v;
  return true;
}

// At most n bytes of the underlying stream; ending before n is damage.
class Limited final : public Stream {
 public:
  Limited(Stream& s, int64_t n) : s_(s), left_(n) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (left_ <= 0) return size_t{0};
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left_));
    auto r = ReadGuarded(s_, buf, n);
    if (!r) return r.error();
    if (*r == 0) return Error("unexpected end of the archive");
    left_ -= static_cast<int64_t>(*r);
    return *r;
  }
  int64_t left() const { return left_; }

 private:
  Stream& s_;
  int64_t left_;
};

// A stream that ends early is a failure; nothing to skip is a success that leaves the stream
// alone.
bool skip(Stream& s, int64_t n) {
  if (n <= 0) return true;
  auto r = Discard(s, n);
  return r && *r == n;
}

}  // namespace

// Mode 04755 gives 1 + 4 = 5.
uint32_t cpioMode(uint32_t mode) {
  uint32_t bits = 0;
  if (mode & 04000) bits += 1;
  if (mode & 02000) bits += 2;
  if (mode & 0111) bits += 4;
  return bits;
}

void unpackCpio(Inventory& inv, Stream& s, const std::string& label, Budget& budget) {
  // Every way out before the trailer but the budget's leaves the rest unread,
  // and the container says so.
  auto stopped = [&] { markSealed(inv, label, kStoppedNote); };
  for (;;) {
    if (budget.spent()) {
      markSealed(inv, label, kBudgetNote);
      return;
    }
    char hdr[kHeader];
    auto h = ReadFull(s, hdr, kHeader);
    if (!h || *h != kHeader) return stopped();
    std::string_view v(hdr, kHeader);
    if (v.substr(0, 6) != "070701" && v.substr(0, 6) != "070702") return stopped();
    uint32_t mode, size, nameSize;
    if (!hex8(v.substr(14, 8), &mode) || !hex8(v.substr(54, 8), &size) || !hex8(v.substr(94, 8), &nameSize))
      return stopped();
    // Checked before the name is allocated, since the field can claim nearly 4 GiB.
    if (nameSize < 1 || nameSize > kMaxName) return stopped();
    std::string name(nameSize, '\0');
    auto n = ReadFull(s, name.data(), nameSize);
    if (!n || *n != nameSize) return stopped();
    while (!name.empty() && name.back() == '\0') name.pop_back();
    if (name == "TRAILER!!!") return;
    // Header and name are padded as one: a name size of 11 makes 121 bytes, so 3 bytes of padding
    // follow.
    if (!skip(s, (4 - (kHeader + nameSize) % 4) % 4)) return stopped();
    if (size > 0) {
      if (!budget.another()) {
        markSealed(inv, label, kTooManyNote);
        return;
      }
      Limited data(s, size);
      MemberRead got = hashMember(inv, data, name, label, cpioMode(mode), -1, &budget);
      budget.read += got.read;
      if (got.failed) return stopped();
      // Passes data left unread, so that the padding below starts at the data's end.
      if (!skip(s, data.left())) return stopped();
    }
    if (!skip(s, (4 - size % 4) % 4)) return stopped();
  }
}

void unpackCpio(Inventory& inv, Stream& s, const std::string& label) {
  Budget budget;
  unpackCpio(inv, s, label, budget);
}

}  // namespace ravo::containers
