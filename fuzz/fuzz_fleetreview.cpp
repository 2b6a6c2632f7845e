// The fleet's review reader: one review file in a reviews folder, read and
// verified as a fleet read does.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fleet/review.h"

namespace {

const std::string& folder();
void removeFolder() {
  rmdir((folder() + "/reviews").c_str());
  rmdir(folder().c_str());
}

const std::string& folder() {
  // Never destroyed: the exit handler that removes the folder is registered
  // while this name is built, so it runs after the name's destructor would.
  static const std::string& dir = *new std::string([] {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string d = std::string(base) + "/ravo-fuzz-review-" + std::to_string(getpid());
    mkdir(d.c_str(), 0700);
    mkdir((d + "/reviews").c_str(), 0700);
    std::atexit(removeFolder);
    return d;
  }());
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ravo;
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto r = fleet::DecodeReview(text);
  if (r) {
    (void)r->valid();
    (void)fleet::reviewKey(r->sha256, r->powers);
    (void)r->payload();
  }
  const std::string path = folder() + "/reviews/x.json";
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return 0;
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  fleet::TeamPublic team{"0123456789abcdef", "t", "", {}};
  (void)fleet::readReviews(folder(), team, std::string(32, 'k'));
  unlink(path.c_str());
  return 0;
}
