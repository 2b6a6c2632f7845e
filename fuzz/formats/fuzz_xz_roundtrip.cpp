// Round trip: the fuzzer's bytes compressed by liblzma (xz with or without a
// Delta filter, LZMA-alone, raw LZMA2; properties and dictionary from the
// first byte) must decode back to exactly those bytes.
#include <lzma.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "formats/lzma.h"
#include "formats/xz.h"

namespace {

// Says on stderr which way the decoder failed before aborting; wrong bytes are reported by size
// only, so equal sizes there mean the contents differ.
void mustEqual(const ravo::Result<std::string>& got, std::string_view want, const char* what) {
  if (!got.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, got.error().what().c_str());
    std::abort();
  }
  if (*got != want) {
    std::fprintf(stderr, "%s: %zu bytes back, want %zu\n", what, got->size(), want.size());
    std::abort();
  }
}

}  // namespace

// Encodes the payload in the form mode % 4 picks and decodes it with the matching reader. Where
// liblzma refuses to encode, the input is dropped, since only the decoders are judged.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ravo::formats;
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const uint8_t shape = data[1];
  const std::string_view payload(reinterpret_cast<const char*>(data + 2), size - 2);
  const auto* in = reinterpret_cast<const uint8_t*>(payload.data());

  lzma_options_lzma opt;
  // Fills every encoder option, so it must run before the fields set below; it returns true on
  // failure.
  if (lzma_lzma_preset(&opt, (mode >> 2) % 4)) return 0;
  opt.dict_size = 4096u << (shape % 6);
  opt.lc = (shape >> 3) % 5;
  // liblzma takes lc + lp up to 4 only. Shape 88 gives lc 11 % 5 = 1, then lp 2 % 4 = 2.
  opt.lp = opt.lc == 4 ? 0 : (shape >> 5) % (5 - opt.lc);
  opt.pb = (mode >> 5) % 5;

  std::string out(lzma_stream_buffer_bound(payload.size()) + 4096, '\0');
  size_t outPos = 0;
  switch (mode % 4) {
    case 0:
    case 1: {
      lzma_options_delta delta{};
      delta.type = LZMA_DELTA_TYPE_BYTE;
      delta.dist = 1 + shape % 8;
      lzma_filter chain[3];
      int k = 0;
      if (mode % 4 == 1) chain[k++] = {LZMA_FILTER_DELTA, &delta};
      chain[k++] = {LZMA_FILTER_LZMA2, &opt};
      // The filter list ends at this entry, so two filters need three slots; LZMA2 has to be the
      // last real one.
      chain[k] = {LZMA_VLI_UNKNOWN, nullptr};
      if (lzma_stream_buffer_encode(chain, LZMA_CHECK_CRC32, nullptr, in, payload.size(),
                                    reinterpret_cast<uint8_t*>(out.data()), &outPos, out.size()) != LZMA_OK) {
        return 0;
      }
      mustEqual(decodeXz(std::string_view(out.data(), outPos)), payload, "xz");
      return 0;
    }
    case 2: {
      lzma_stream strm = LZMA_STREAM_INIT;
      if (lzma_alone_encoder(&strm, &opt) != LZMA_OK) return 0;
      strm.next_in = in;
      strm.avail_in = payload.size();
      strm.next_out = reinterpret_cast<uint8_t*>(out.data());
      strm.avail_out = out.size();
      const lzma_ret rc = lzma_code(&strm, LZMA_FINISH);
      outPos = out.size() - strm.avail_out;
      lzma_end(&strm);
      // Checked after lzma_end, so the encoder's memory is released on both paths; anything but
      // the stream end means the output is incomplete.
      if (rc != LZMA_STREAM_END) return 0;
      mustEqual(decodeLzmaAlone(std::string_view(out.data(), outPos)), payload, "lzma");
      return 0;
    }
    default: {
      lzma_filter chain[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
      if (lzma_raw_buffer_encode(chain, nullptr, in, payload.size(), reinterpret_cast<uint8_t*>(out.data()),
                                 &outPos, out.size()) != LZMA_OK) {
        return 0;
      }
      // Raw LZMA2 has no header to carry the dictionary size, so the decoder is handed the
      // encoder's own.
      auto got = decodeLzma2Bytes(std::string_view(out.data(), outPos), opt.dict_size, 0);
      if (!got.ok()) {
        std::fprintf(stderr, "lzma2: %s\n", got.error().what().c_str());
        std::abort();
      }
      // Matching output alone would miss a decoder that stops before the end marker, so the
      // consumed count must cover the whole encoding too.
      if (got->out != payload || got->consumed != outPos) {
        std::fprintf(stderr, "lzma2: %zu bytes back from %zu consumed\n", got->out.size(), got->consumed);
        std::abort();
      }
      return 0;
    }
  }
}
