// Fuzz helpers: the readers that take an open file get the input through a
// private temporary file in memory-backed storage; those that take a folder
// get a private scratch folder there.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>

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
  return std::make_shared<const File>(std::move(*f));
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

}  // namespace ravo::fuzz
