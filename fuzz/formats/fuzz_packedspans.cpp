// Packed spans over any bytes: the first byte picks where the range starts
// (the bytes before it stand for a container's own), the second where it
// ends (an ar member's body inside the file, as RawBytes asks it), the rest
// is the bytes. The spans must be sorted, apart and inside the range, and the
// end inside it. Where the reference library reads every stream of a gzip,
// bzip2, xz or LZMA-alone range to its end, the walk must end where it does,
// undamaged. Where the walk ends a bzip2 or LZMA-alone range undamaged, the
// library must agree (the walk checks no gzip or xz CRC, which the library
// does).
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "formats/packedspans.h"

namespace {

constexpr size_t kSink = 1 << 16;
// Output a reference decode goes to; past it the oracle says nothing, as the
// walk stops at its own limit.
constexpr uint64_t kMost = uint64_t{64} << 20;
// What a reference decode gives instead of an end.
constexpr int64_t kRefused = -1, kTooMuch = -2;

// The end of the one stream at the start of b, kRefused when the library
// refuses it, kTooMuch when it decodes to more than kMost.
int64_t gzipMember(std::string_view b) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) std::abort();
  static unsigned char out[kSink];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(b.data()));
  z.avail_in = static_cast<uInt>(b.size());
  int64_t end = kTooMuch;
  for (uint64_t made = 0; made <= kMost;) {
    z.next_out = out;
    z.avail_out = kSink;
    const int rc = inflate(&z, Z_NO_FLUSH);
    made += kSink - z.avail_out;
    if (rc == Z_STREAM_END) {
      end = static_cast<int64_t>(b.size() - z.avail_in);
      break;
    }
    if (rc != Z_OK) {
      end = kRefused;
      break;
    }
  }
  inflateEnd(&z);
  return end;
}

int64_t bzip2Stream(std::string_view b) {
  bz_stream z{};
  if (BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK) std::abort();
  static char out[kSink];
  z.next_in = const_cast<char*>(b.data());
  z.avail_in = static_cast<unsigned>(b.size());
  int64_t end = kTooMuch;
  for (uint64_t made = 0; made <= kMost;) {
    z.next_out = out;
    z.avail_out = kSink;
    const int rc = BZ2_bzDecompress(&z);
    made += kSink - z.avail_out;
    if (rc == BZ_STREAM_END) {
      end = static_cast<int64_t>(b.size() - z.avail_in);
      break;
    }
    if (rc != BZ_OK || (z.avail_in == 0 && z.avail_out == kSink)) {
      end = kRefused;
      break;
    }
  }
  BZ2_bzDecompressEnd(&z);
  return end;
}

int64_t lzmaStream(std::string_view b, bool alone) {
  lzma_stream z = LZMA_STREAM_INIT;
  // The walk reads no block's check: neither does the reference here. A
  // dictionary past the memory limit tells nothing, as a decode past kMost.
  constexpr uint64_t kMemory = uint64_t{128} << 20;
  if ((alone ? lzma_alone_decoder(&z, kMemory) : lzma_stream_decoder(&z, kMemory, LZMA_IGNORE_CHECK)) !=
      LZMA_OK) {
    std::abort();
  }
  static uint8_t out[kSink];
  z.next_in = reinterpret_cast<const uint8_t*>(b.data());
  z.avail_in = b.size();
  int64_t end = kTooMuch;
  for (uint64_t made = 0; made <= kMost;) {
    z.next_out = out;
    z.avail_out = kSink;
    const lzma_ret rc = lzma_code(&z, LZMA_FINISH);
    made += kSink - z.avail_out;
    if (rc == LZMA_STREAM_END) {
      end = static_cast<int64_t>(b.size() - z.avail_in);
      break;
    }
    if (rc != LZMA_OK) {
      end = rc == LZMA_MEMLIMIT_ERROR ? kTooMuch : kRefused;
      break;
    }
  }
  lzma_end(&z);
  return end;
}

bool startsWith(std::string_view s, std::string_view m) { return s.substr(0, m.size()) == m; }

// Where the reference tools' libraries end the run of streams the walk
// reads from the start of b (gzip members and bzip2 and xz streams back to
// back, xz's zero padding), or what the first stream that does not read
// gives instead.
int64_t referenceEnd(std::string_view format, std::string_view b) {
  if (format == "lzma") return lzmaStream(b, true);
  int64_t at = 0;
  for (bool first = true;; first = false) {
    const std::string_view rest = b.substr(static_cast<size_t>(at));
    if (format == "gzip") {
      if (!first && !(rest.size() >= 10 && startsWith(rest, "\x1f\x8b\x08") && (rest[3] & 0xe0) == 0)) return at;
      auto n = gzipMember(rest);
      if (n < 0) return n;
      at += n;
    } else if (format == "bzip2") {
      if (!first && !(rest.size() >= 4 && startsWith(rest, "BZh") && rest[3] >= '1' && rest[3] <= '9')) return at;
      auto n = bzip2Stream(rest);
      if (n < 0) return n;
      at += n;
    } else {
      if (!first) {
        size_t zeros = 0;
        while (zeros + 4 <= rest.size() && rest.substr(zeros, 4) == std::string_view("\0\0\0\0", 4)) zeros += 4;
        if (!startsWith(rest.substr(zeros), std::string_view("\xfd" "7zXZ\0", 6))) {
          return zeros == rest.size() ? at + static_cast<int64_t>(zeros) : at;
        }
        at += static_cast<int64_t>(zeros);
      }
      auto n = lzmaStream(b.substr(static_cast<size_t>(at)), false);
      if (n < 0) return n;
      at += n;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ravo::formats;
  if (size < 2) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  const auto n = static_cast<int64_t>(bytes.size());
  const int64_t from = std::min<int64_t>(data[0] % 16, n);
  // 0: to the end; else the range stops that many bytes short of it.
  const int64_t to = std::max<int64_t>(from, n - data[1] % 32);
  const ravo::BytesAt at(bytes);
  auto s = FindPackedSpans(at, from, to);
  if (!s) return 0;
  int64_t last = from;
  for (const auto& [a, b] : s->spans) {
    if (a < last || a >= b || b > to) std::abort();
    last = b;
  }
  if (s->end < from || s->end > to) std::abort();
  const std::string_view range = bytes.substr(static_cast<size_t>(from), static_cast<size_t>(to - from));
  if (s->format != "gzip" && s->format != "bzip2" && s->format != "xz" && s->format != "lzma") return 0;
  const int64_t ref = referenceEnd(s->format, range);
  const bool tooMuch = s->damage && !s->refused;
  if (ref >= 0 && !tooMuch && (s->damage || s->end != from + ref)) std::abort();
  const bool strict = s->format == "bzip2" || s->format == "lzma";
  if (strict && !s->damage && ref != kTooMuch && s->end != from + ref) std::abort();
  return 0;
}
