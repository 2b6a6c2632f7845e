// The Zstandard table layer alone: FSE table descriptions and their tables,
// Huffman tree descriptions, and the literals section that uses them.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "formats/zstd.h"

// Hands the bytes after the first to one of three decoders, picked by that byte modulo 3. Input a
// decoder refuses just ends the run. A result that claims more bytes than it got, or breaks a
// table or size limit, aborts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ravo::formats;
  if (size < 1) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      static constexpr int kMax[4] = {35, 31, 52, 255};
      // A first byte of 4 has no place here, but 6 does: 6 % 3 is 0, and 6 >> 2 picks limit 31.
      auto nc = zstdReadNCount(in, kMax[(data[0] >> 2) % 4]);
      if (!nc) break;
      if (nc->used > in.size()) std::abort();
      auto f = zstdBuildFSE(std::span<const int16_t>(nc->counts.data(), static_cast<size_t>(nc->lastSymbol + 1)),
                            nc->accuracyLog);
      if (f && f->table.size() != (size_t{1} << nc->accuracyLog)) std::abort();
      if (f) {
        for (const auto& e : f->table) {
          // The next state is newState plus nbBits fresh bits, so newState + 2^nbBits - 1 must
          // still index the table.
          if (e.newState + (1u << e.nbBits) > f->table.size()) std::abort();
        }
      }
      break;
    }
    case 1: {
      ZstdHuff h;
      auto used = zstdDecodeHuffWeights(in, h);
      if (used && (*used > in.size() || h.tableLog < 1 || h.tableLog > kZstdHuffLogMax)) std::abort();
      break;
    }
    default: {
      std::vector<uint8_t> block(in.begin(), in.end());
      block.resize(in.size() + kZstdSlack);
      std::vector<uint8_t> scratch(kZstdBlockMax + kZstdSlack);
      ZstdBlockState st;
      ZstdLiterals lits;
      auto used = decodeLiterals(std::span<const uint8_t>(block.data(), in.size()), st, scratch.data(), lits);
      if (used && (*used > in.size() || lits.size > kZstdBlockMax)) std::abort();
      break;
    }
  }
  return 0;
}
