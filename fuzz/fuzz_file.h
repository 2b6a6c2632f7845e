// Fuzz helpers: the readers that take an open file get the input through a
// private temporary file in memory-backed storage; those that take a folder
// get a private scratch folder there.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/file.h"

namespace ravo::fuzz {

inline std::shared_ptr<const File> inputFile(const uint8_t* data, size_t size, const char* suffix) {
  static const std::string path = [suffix] {
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(dir) + "/ravo-fuzz-" + std::to_string(getpid()) + suffix;
  }();
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  auto f = File::OpenRead(path);
  unlink(path.c_str());
  if (!f) return nullptr;
  // Not made const, so a harness may have it hold the input's bytes.
  return std::make_shared<File>(std::move(*f));
}

// A folder of this process's own, made on first use with the subfolders
// named (relative paths) and removed with all it holds at exit.
inline const std::string& scratchFolder(const char* name, std::initializer_list<const char*> subfolders = {}) {
  // Never destroyed: the exit handler reads it after static destructors ran.
  static const std::string* dir = nullptr;
  if (!dir) {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    dir = new std::string(std::string(base) + "/ravo-fuzz-" + name + "-" + std::to_string(getpid()));
    std::filesystem::create_directories(*dir);
    for (const char* sub : subfolders) std::filesystem::create_directories(*dir + "/" + sub);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*dir, ec);
    });
  }
  return *dir;
}

// The file a target comparing a quick reading with a slow one reads. With the
// first byte's high bit set, the rest of the input is the file itself;
// otherwise the low three bits count up to seven damages (a u16 position and
// a u8 xor each) that follow it, the rest is handed to make, and the file it
// makes is damaged there. Most inputs then reach the decoding past the
// headers. No file when the input is too short for its damages.
template <class Make>
std::optional<std::string> damagedInput(const uint8_t* data, size_t size, Make make) {
  if (size == 0) return std::nullopt;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (data[0] & 0x80) return std::string(in.substr(1));
  const size_t damages = data[0] & 7;
  const size_t head = 1 + 3 * damages;
  if (size < head) return std::nullopt;
  std::string out = make(in.substr(head));
  for (size_t k = 0; k < damages && !out.empty(); ++k) {
    const size_t at = (data[1 + 3 * k] | (size_t{data[2 + 3 * k]} << 8)) % out.size();
    out[at] = static_cast<char>(out[at] ^ data[3 + 3 * k]);
  }
  return out;
}

// Stops the run, showing both, when the quick reading's inventory is not the
// slow one's byte for byte.
inline void sameInventories(const std::string& slow, const std::string& quick, const char* slowName) {
  if (slow == quick) return;
  std::fprintf(stderr, "the quick way changed the inventory:\n--- %s\n%s\n--- quick\n%s\n", slowName, slow.c_str(),
               quick.c_str());
  std::abort();
}

}  // namespace ravo::fuzz
