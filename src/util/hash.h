// Message digests through OpenSSL's EVP (which uses the processor's SHA
// instructions). One Hasher per stream; not shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace ravo {

enum class HashAlgo { SHA256, SHA1, MD5, SHA224, SHA384, SHA512 };

class Hasher {
 public:
  explicit Hasher(HashAlgo algo = HashAlgo::SHA256);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void Update(const void* data, size_t n);
  void Update(std::string_view s) { Update(s.data(), s.size()); }
  // The digest's raw bytes; the hasher is finished afterwards.
  std::string Final();
  // The same into out, which has room for 64 bytes; returns their count.
  size_t FinalTo(unsigned char* out);
  // The digest in lower-case hexadecimal.
  std::string HexFinal();

 private:
  EVP_MD_CTX* ctx_;
};

// Two SHA-256 digests over one run of bytes: the first of all of it, the
// second of stretches of it, ended and begun again in turn (an executable's
// sections within the whole file). Where the processor has the SHA
// instructions, bytes that go to both are hashed in one pass that
// interleaves the two digests' rounds, at far less than twice the cost of
// one; elsewhere it is two Hashers.
class Sha256Pair {
 public:
  Sha256Pair();
  ~Sha256Pair();
  Sha256Pair(const Sha256Pair&) = delete;
  Sha256Pair& operator=(const Sha256Pair&) = delete;

  // Bytes of the first digest only.
  void First(const void* data, size_t n);
  // Bytes of both digests.
  void Both(const void* data, size_t n);
  // The second digest's 32 bytes, into out; the second starts again, empty.
  void SecondFinal(unsigned char* out);
  // The first digest in lower-case hexadecimal; the pair is finished.
  std::string FirstHexFinal();

  // One digest's running state, when the pair computes its own.
  struct Lane {
    uint32_t h[8];
    unsigned char buf[64];
    size_t fill;
    uint64_t len;
  };

 private:
  bool lanes_ = false;  // its own lanes, else the two Hashers
  Lane a_{}, b_{};
  std::optional<Hasher> first_, second_;
};

// The SHA-256 digests of two separate messages, as lower-case hexadecimal,
// their rounds interleaved where the processor has the SHA instructions
// (two short files cost little more than one); elsewhere one after the other.
void Sha256HexTwo(std::string_view a, std::string_view b, std::string& hexA, std::string& hexB);

// The SHA-256 digest of one long message held in memory, made a stretch at
// a time beside short messages, each hashed whole in the other lane as it
// comes: a long file hashed alone leaves the second lane of the SHA
// instructions idle. Without them each message is hashed alone. The long
// message's bytes must outlive the object.
class Sha256Beside {
 public:
  explicit Sha256Beside(std::string_view longMsg);
  ~Sha256Beside();
  Sha256Beside(const Sha256Beside&) = delete;
  Sha256Beside& operator=(const Sha256Beside&) = delete;

  // The digest of s in lower-case hexadecimal; as many of the long
  // message's blocks as s has are hashed beside it, fewer once it runs out.
  std::string HexBeside(std::string_view s);
  // The long message's digest in lower-case hexadecimal, the blocks left
  // hashed alone; call once, last.
  std::string HexFinal();

  struct Blocks;

 private:
  std::string_view long_;
  std::unique_ptr<Blocks> blocks_;  // the long message's, with the lanes
};

std::string Sha256Hex(std::string_view data);
std::string HexEncode(std::string_view bytes);
// The bytes of an even count of hex digits (either case); nothing for any
// other text.
std::optional<std::string> HexDecode(std::string_view hex);

}  // namespace ravo
