// The managed-code readers (Java class, WebAssembly, .NET metadata) on any
// bytes: read in memory and through a reader that is not, as a file of its
// own and as a PE whose metadata root stands at an offset the input picks.
// Both readings must agree.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "inv/detect/managed.h"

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
  const auto a = ravo::inv::ReadManaged(mem, mem.size(), root);
  const auto c = ravo::inv::ReadManaged(copy, copy.size(), root);
  if (a.ok != c.ok || a.powers != c.powers || a.sections != c.sections) std::abort();
  if (a.ok && a.sections.size() != 1) std::abort();
  if (!a.ok && (!a.sections.empty() || !a.powers.empty())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  check(in, 0);
  if (size >= 2) check(in, static_cast<int64_t>((data[0] | data[1] << 8) % size));
  check(in, ravo::inv::kNoDotNetRoot);
  return 0;
}
