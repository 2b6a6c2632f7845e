// Untrusted readers of the records: a shipped seal (as JSON and inside a zip
// or gzip tar release), receipt lines in a witness log or the system log, and
// the journal's JSON export. The first byte picks the reader.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "store/seal.h"
#include "witness/syslog.h"
#include "witness/witness.h"

namespace {

std::string tempPath(const char* suffix) {
  const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  return std::string(dir) + "/ravo-fuzz-seal-" + std::to_string(getpid()) + suffix;
}

void writeFile(const std::string& path, std::string_view data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      (void)ravo::store::DecodeSeal(in);
      break;
    case 1: {
      static const std::string path = tempPath(".zip");
      writeFile(path, in);
      (void)ravo::store::EmbeddedSeal(path);
      unlink(path.c_str());  // a fuzz run leaves no files behind
      break;
    }
    case 2: {
      static const std::string path = tempPath(".tgz");
      writeFile(path, in);
      (void)ravo::store::EmbeddedSeal(path);
      unlink(path.c_str());
      break;
    }
    case 3:
      (void)ravo::witness::highestUpTo(in, "aa", ravo::witness::receiptsFor(in, "aa"));
      break;
    default:
      (void)ravo::witness::TrustedJournalText(in, 1000);
      break;
  }
  return 0;
}
