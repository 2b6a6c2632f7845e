// Message digests through OpenSSL's EVP (which uses the processor's SHA
// instructions). One Hasher per stream; not shared between threads.
#pragma once

#include <cstdint>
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
  // The digest in lower-case hexadecimal.
  std::string HexFinal();

 private:
  EVP_MD_CTX* ctx_;
};

std::string Sha256Hex(std::string_view data);
std::string HexEncode(std::string_view bytes);

}  // namespace ravo
