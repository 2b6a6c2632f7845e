// The 7z opener over an open file, then every member opened and read (at
// most 4 MiB each), in order and one out of order.
#include <cstdint>
#include <string>

#include "containers/sevenzip.h"
#include "fuzz_file.h"

namespace {

void drain(const ravo::containers::Member& m) {
  auto s = m.Open();
  if (!s || !*s) return;
  std::string buf(65521, '\0');
  int64_t total = 0;
  while (total < (int64_t{4} << 20)) {
    auto r = (*s)->Read(buf.data(), buf.size());
    if (!r || *r == 0) break;
    total += static_cast<int64_t>(*r);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ravo::inv;
  using namespace ravo::containers;
  auto f = ravo::fuzz::inputFile(data, size, ".7z");
  if (!f) return 0;
  auto listing = sevenzipOpen(f);
  if (!listing) return 0;
  size_t n = 0;
  for (const auto& m : listing->Members) {
    if (++n > 64) break;
    drain(m);
  }
  if (!listing->Members.empty()) drain(listing->Members.front());
  return 0;
}
