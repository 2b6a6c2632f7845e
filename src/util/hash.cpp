#include "util/hash.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace ravo {

namespace {
const EVP_MD* mdFor(HashAlgo a) {
  switch (a) {
    case HashAlgo::SHA256: return EVP_sha256();
    case HashAlgo::SHA1: return EVP_sha1();
    case HashAlgo::MD5: return EVP_md5();
    case HashAlgo::SHA224: return EVP_sha224();
    case HashAlgo::SHA384: return EVP_sha384();
    case HashAlgo::SHA512: return EVP_sha512();
  }
  return EVP_sha256();
}
}  // namespace

Hasher::Hasher(HashAlgo algo) : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_, mdFor(algo), nullptr) != 1) throw std::runtime_error("digest init failed");
}

Hasher::~Hasher() { EVP_MD_CTX_free(ctx_); }

void Hasher::Update(const void* data, size_t n) {
  if (n) EVP_DigestUpdate(ctx_, data, n);
}

std::string Hasher::Final() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string Hasher::HexFinal() { return HexEncode(Final()); }

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  Hasher h;
  h.Update(data);
  return h.HexFinal();
}

}  // namespace ravo
