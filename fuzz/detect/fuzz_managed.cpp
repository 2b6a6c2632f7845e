// The managed-code readers (Java class, WebAssembly, .NET metadata) on any
// bytes: read in memory and through a reader that is not, as a file of its
// own and as a PE whose metadata root stands at an offset the input picks.
// Both readings must agree, and so must a reading given the pool
// JavaConstantPool reads and the hash of its stretch, made ahead.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "detect/managed.h"
#include "util/hash.h"

namespace {

// Bytes handed out only through readAt, as an open file's are.
class Copying final : public ravo::ReaderAt {
 public:
  explicit Copying(std::string_view b) : b_(b) {}
  int64_t size() const override { return b_.size(); }
  bool readAt(int64_t off, size_t n, std::string* out) const override { return b_.readAt(off, n, out); }

 private:
  ravo::BytesAt b_;
};

void check(std::string_view b, int64_t root) {
  const ravo::BytesAt mem(b);
  const Copying copy(b);
  const auto a = ravo::detect::ReadManaged(mem, mem.size(), root);
  const auto c = ravo::detect::ReadManaged(copy, copy.size(), root);
  if (a.ok != c.ok || a.powers != c.powers || a.sections != c.sections) std::abort();
  if (a.ok && a.sections.size() != 1) std::abort();
  if (!a.ok && (!a.sections.empty() || !a.powers.empty())) std::abort();
}

// A class file's pool hashed ahead gives the answer of one hashed by the
// reader, and it is the region the reader hashes.
void checkPool(std::string_view b) {
  const auto pool = ravo::detect::JavaConstantPool(b);
  if (!pool) return;
  const std::string_view region = pool->region;
  if (region.data() != b.data() + 10 || region.size() > b.size() - 10) std::abort();
  const ravo::BytesAt mem(b);
  const auto plain = ravo::detect::ReadManaged(mem, mem.size());
  ravo::Hasher h;
  h.Update(region);
  const std::string digest = h.Final();
  ravo::detect::ManagedAnswer known;
  {
    ravo::detect::RegionHashed ahead(*pool, reinterpret_cast<const unsigned char*>(digest.data()));
    known = ravo::detect::ReadManaged(mem, mem.size());
  }
  if (known.ok != plain.ok || known.powers != plain.powers || known.sections != plain.sections) std::abort();
  if (plain.ok && plain.sections[0].Size != static_cast<int64_t>(region.size())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  check(in, 0);
  if (size >= 2) check(in, static_cast<int64_t>((data[0] | data[1] << 8) % size));
  check(in, ravo::detect::kNoDotNetRoot);
  checkPool(in);
  return 0;
}
