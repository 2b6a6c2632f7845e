// An rpm package header as its database row holds it, and its file list.
#include <cstdint>
#include <string_view>

#include "rpmdb/header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ravo::rpmdb;
  auto h = parseHeader(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!h) return 0;
  (void)h->str(kTagName);
  (void)h->one(kTagFileDigestAlgo, 1);
  (void)h->bytes(kTagFileStates);
  (void)h->ints(kTagFileSizes);
  (void)h->files();
  return 0;
}
