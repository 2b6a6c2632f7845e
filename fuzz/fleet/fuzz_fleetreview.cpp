// The fleet's review reader: one review file in a reviews folder, read and
// verified as a fleet read does.
#include <unistd.h>

#include <cstdint>
#include <string>

#include "fleet/review.h"
#include "fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ravo;
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto r = fleet::DecodeReview(text);
  if (r) {
    (void)r->valid();
    (void)fleet::reviewKey(r->sha256, r->powers);
    (void)r->payload();
  }
  const std::string& folder = fuzz::scratchFolder("review", {"reviews"});
  const std::string path = folder + "/reviews/x.json";
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return 0;
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  fleet::TeamPublic team{"0123456789abcdef", "t", "", {}};
  (void)fleet::readReviews(folder, team, std::string(32, 'k'));
  unlink(path.c_str());
  return 0;
}
