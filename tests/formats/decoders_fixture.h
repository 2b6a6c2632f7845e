// Inputs for the stream decoder tests, made at test time: text-like lines,
// binary runs, zeros and random bytes from a fixed seed, so every compressor
// setting meets literals, matches near and far, RLE and raw blocks.
#pragma once

#include <cstdint>
#include <string>

namespace ravo::testfx {

inline uint64_t nextRand(uint64_t& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

// About n bytes of mixed content.
inline std::string mixedInput(size_t n, uint64_t seed = 0x9e3779b97f4a7c15ull) {
  static const char* kWords[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel",
                                 "india", "juliet", "kilo",  "lima",    "mike",  "november", "oscar", "papa"};
  std::string out;
  out.reserve(n + 4096);
  uint64_t s = seed;
  while (out.size() < n) {
    const uint64_t r = nextRand(s);
    switch (r % 8) {
      case 0:
      case 1:
      case 2:
      case 3: {  // a line of words and a number
        const int words = 3 + static_cast<int>(r >> 8) % 10;
        for (int i = 0; i < words; ++i) {
          out += kWords[nextRand(s) % 16];
          out += ' ';
        }
        out += std::to_string(nextRand(s) % 100000);
        out += '\n';
        break;
      }
      case 4: {  // random bytes
        const size_t k = 16 + (r >> 8) % 600;
        for (size_t i = 0; i < k; ++i) out += static_cast<char>(nextRand(s));
        break;
      }
      case 5:  // a run of one byte
        out.append(8 + (r >> 8) % 3000, static_cast<char>(r >> 40));
        break;
      case 6: {  // a copy of something from far back
        if (out.size() > 1000) {
          const size_t from = (r >> 8) % (out.size() - 500);
          out += out.substr(from, 100 + (r >> 32) % 400);
        }
        break;
      }
      default: {  // a short repeating pattern
        const std::string pat = out.substr(out.size() > 7 ? out.size() - 7 : 0, 1 + (r >> 8) % 7);
        for (int i = 0; i < 20 && !pat.empty(); ++i) out += pat;
        break;
      }
    }
  }
  return out;
}

inline std::string randomBytes(size_t n, uint64_t seed = 12345) {
  std::string out(n, '\0');
  uint64_t s = seed;
  for (auto& c : out) c = static_cast<char>(nextRand(s) >> 24);
  return out;
}

}  // namespace ravo::testfx
