// gem packages: the outer tar, data.tar.gz and its members, listed and read
// both ways: the listing with each member's own open, and the one pass. The
// one pass must fail wherever the listing fails and else give its first
// members with the same names, sizes and bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "containers/gem.h"
#include "fuzz_opener.h"

namespace {

constexpr size_t kCompared = 64;

// Name, size and the first megabyte (or the error) of a member.
std::string describe(const ravo::containers::Member& m) {
  std::string out = m.Name + '\0' + std::to_string(m.Size) + '\0';
  auto s = ravo::containers::safeMemberOpen(m);
  if (!s || !*s) return out + "unopened";
  std::vector<char> buf(64 << 10);
  while (out.size() < (size_t{1} << 20)) {
    auto r = ravo::formats::ReadGuarded(**s, buf.data(), buf.size());
    if (!r) return out + "error " + r.error().what();
    if (*r == 0) break;
    out.append(buf.data(), *r);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ravo::inv;
  using namespace ravo::containers;
  auto f = ravo::fuzz::inputFile(data, size, ".gem");
  if (!f) return 0;
  auto l = safeOpen(gemOpen, f);
  std::vector<std::string> listed;
  if (l) {
    for (size_t i = 0; i < l->Members.size() && i < kCompared; ++i) listed.push_back(describe(l->Members[i]));
  }
  std::vector<std::string> visited;
  auto v = gemVisit(f, [&](const Member& m) {
    visited.push_back(describe(m));
    return visited.size() < kCompared;
  });
  if (l.ok() != v.ok()) abort();
  if (l && (visited != listed || !v->empty())) abort();
  return 0;
}
