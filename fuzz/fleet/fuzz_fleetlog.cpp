// The fleet's machine-log reader and the manager's view of a fleet folder,
// over one log file written from the input.
#include <unistd.h>

#include <cstdint>
#include <string>

#include "fleet/line.h"
#include "fleet/read.h"
#include "fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ravo;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string path = fuzz::scratchFolder("fleet") + "/web-01.jsonl";
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return 0;
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  const Time at = Time::FromUnixNanos(1772000000LL * 1000000000LL);
  std::vector<fleet::Token> tokens = {fleet::Token{"a1b2c3d4e5f6", "c2VjcmV0", true, {}, {}, ""}};
  auto m = fleet::readMachine(path, "0123456789abcdef", tokens, at);
  if (m) fleet::settle(*m, at);
  // Each line alone through the decoder and the canonical encoder.
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    auto l = fleet::DecodeLine(std::string_view(text).substr(start, nl - start));
    if (l) {
      std::string once = fleet::EncodeLine(*l);
      auto again = fleet::DecodeLine(once);
      if (!again) __builtin_trap();  // our own encoding must read back
    }
    start = nl + 1;
  }
  unlink(path.c_str());
  return 0;
}
