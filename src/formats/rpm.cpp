// The walk through an RPM file's lead and headers to its payload.
#include "formats/rpm.h"

#include <cstring>
#include <limits>

#include "util/bytereader.h"

namespace ravo::formats {

namespace {

constexpr size_t kLead = 96;
constexpr size_t kIntro = 16;

Result<std::string> readExactly(const ReaderAt& at, int64_t off, size_t n) {
  std::string b;
  if (!at.readAt(off, n, &b)) return Error("read error");
  if (b.size() != n) return Error("unexpected EOF");
  return b;
}

}  // namespace

Result<int64_t> rpmPayloadOffset(const ReaderAt& at) {
  auto lead = readExactly(at, 0, kLead);
  if (!lead) return lead.error();
  if (std::memcmp(lead->data(), "\xed\xab\xee\xdb", 4) != 0) return Error("not an rpm");
  int64_t off = kLead;
  for (int i = 0; i < 2; ++i) {
    auto intro = readExactly(at, off, kIntro);
    if (!intro) return intro.error();
    if (std::memcmp(intro->data(), "\x8e\xad\xe8", 3) != 0) return Error("bad rpm header");
    ByteReader r(*intro);
    r.skip(8);
    const int64_t count = r.u32be();
    const int64_t store = r.u32be();
    int64_t rest = 16 * count + store;
    if (i == 0 && rest % 8 != 0) rest += 8 - rest % 8;
    off += static_cast<int64_t>(kIntro) + rest;
  }
  return off;
}

Result<int64_t> rpmPayloadOffset(const File& f) {
  // The walk reads only the lead and the two header intros, each checked
  // for its full length, so no size is needed up front.
  return rpmPayloadOffset(FileAt(f, std::numeric_limits<int64_t>::max()));
}

}  // namespace ravo::formats
