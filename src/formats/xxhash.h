// XXH32 and XXH64, the checksums of the LZ4 frame format (header, block and
// content checksums) and of Zstandard frames (the low 32 bits of XXH64 of the
// content). Both take their input in pieces of any size, so a streaming
// decoder hashes each block as it hands it out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ravo::formats {

class Xxh32 {
 public:
  explicit Xxh32(uint32_t seed = 0) { reset(seed); }
  void reset(uint32_t seed = 0);
  void update(const uint8_t* p, size_t n);
  uint32_t digest() const;
  // The digest of one piece.
  static uint32_t Of(const uint8_t* p, size_t n, uint32_t seed = 0);

 private:
  uint32_t v_[4];
  uint64_t total_ = 0;
  uint8_t buf_[16];
  size_t held_ = 0;
  uint32_t seed_ = 0;
};

class Xxh64 {
 public:
  explicit Xxh64(uint64_t seed = 0) { reset(seed); }
  void reset(uint64_t seed = 0);
  void update(const uint8_t* p, size_t n);
  uint64_t digest() const;
  static uint64_t Of(const uint8_t* p, size_t n, uint64_t seed = 0);

 private:
  uint64_t v_[4];
  uint64_t total_ = 0;
  uint8_t buf_[32];
  size_t held_ = 0;
  uint64_t seed_ = 0;
};

}  // namespace ravo::formats
