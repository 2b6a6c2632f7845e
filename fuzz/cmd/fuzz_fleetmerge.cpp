// The merger of a witness folder's logs (the unsigned fleet view): the input
// becomes two logs and a names.txt in a scratch folder, split at its first
// two NUL bytes, and the merged machines are checked and worded.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "cmd/fleet/views.h"

namespace {

const std::string& folder();
void removeFolder() { rmdir(folder().c_str()); }

const std::string& folder() {
  // Never destroyed: the exit handler that removes the folder is registered
  // while this name is built, so it runs after the name's destructor would.
  static const std::string& dir = *new std::string([] {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string d = std::string(base) + "/ravo-fuzz-fleetmerge-" + std::to_string(getpid());
    mkdir(d.c_str(), 0700);
    std::atexit(removeFolder);
    return d;
  }());
  return dir;
}

void put(const std::string& name, std::string_view data) {
  FILE* f = fopen((folder() + "/" + name).c_str(), "wb");
  if (!f) return;
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ravo;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const char* names[] = {"ravo-0a1b.log", "ravo-ffff.log", "names.txt"};
  for (int i = 0; i < 3; ++i) {
    size_t cut = i < 2 ? in.find('\0') : std::string_view::npos;
    put(names[i], in.substr(0, cut));
    in = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  }
  const Time now = Time::FromUnixNanos(1772000000LL * 1000000000LL);
  auto merged = cmd::mergeFleetAt(folder(), now);
  if (merged) {
    for (const auto& m : *merged) {
      if (m.Runs.empty() || m.LongestGap < 0 || m.Usual < 0 || m.Silent < 0) __builtin_trap();
      for (size_t i = 1; i < m.Runs.size(); ++i)
        if (m.Runs[i].When < m.Runs[i - 1].When) __builtin_trap();
      (void)cmd::shortGap(m.LongestGap);
      (void)cmd::shortGap(m.Usual);
      (void)cmd::shortGap(m.Silent);
      (void)m.label();
    }
  }
  for (const char* n : names) unlink((folder() + "/" + n).c_str());
  return 0;
}
