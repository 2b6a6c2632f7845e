// The LZMA and LZMA2 layers alone: the first byte picks raw LZMA (a
// properties byte, then range-coded data, end marker allowed) or LZMA2
// chunks, and the dictionary; at most 4 MiB of output.
#include <cstdint>
#include <string_view>

#include "formats/lzma.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ravo::formats;
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const uint64_t dict = uint64_t{1} << (12 + (mode >> 1) % 12);
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  constexpr int64_t kMaxOut = int64_t{4} << 20;
  if (mode & 1) {
    // A small kept window, so distances past it are met too.
    (void)decodeLzma2Bytes(rest, dict, kMaxOut, 64 << 10);
    return 0;
  }
  LzmaProps props;
  if (!LzmaProps::FromByte(static_cast<uint8_t>(rest[0]), &props)) return 0;
  StreamPtr src = ViewStream(rest.substr(1));
  ByteInput in(*src);
  if (!in.need(in.capacity())) return 0;
  LzmaWindow w;
  w.reset(dict);
  LzmaDecoder dec;
  dec.setProps(props);
  dec.resetState();
  const uint8_t* at = in.data();
  dec.initRange(at);
  if (at > in.end()) return 0;
  int64_t total = 0;
  while (total < kMaxOut) {
    const size_t stop = w.room(size_t{1} << 20);
    auto r = dec.run(w, stop, at, in.end(), true, true);
    if (!r) break;
    total += static_cast<int64_t>(w.pending());
    w.flushed = w.pos;
    if (*r == LzmaDecoder::Stop::kEndMark) break;
  }
  return 0;
}
