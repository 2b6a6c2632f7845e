#include "util/hash.h"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

namespace ravo {

namespace {

const EVP_MD* legacyMd(HashAlgo a) {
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

const char* mdName(HashAlgo a) {
  switch (a) {
    case HashAlgo::SHA256: return "SHA256";
    case HashAlgo::SHA1: return "SHA1";
    case HashAlgo::MD5: return "MD5";
    case HashAlgo::SHA224: return "SHA224";
    case HashAlgo::SHA384: return "SHA384";
    case HashAlgo::SHA512: return "SHA512";
  }
  return "SHA256";
}

// Each digest is fetched from the provider once for the process: a digest
// named through EVP_sha256() and the like is looked up again at every
// initialisation, under a lock that the walk's threads then queue on. The
// fetched digests are kept to the end of the process.
const EVP_MD* mdFor(HashAlgo a) {
  static const std::array<const EVP_MD*, 6> fetched = [] {
    std::array<const EVP_MD*, 6> f{};
    for (HashAlgo x : {HashAlgo::SHA256, HashAlgo::SHA1, HashAlgo::MD5, HashAlgo::SHA224, HashAlgo::SHA384,
                       HashAlgo::SHA512}) {
      const EVP_MD* md = EVP_MD_fetch(nullptr, mdName(x), nullptr);
      f[static_cast<size_t>(x)] = md ? md : legacyMd(x);
    }
    return f;
  }();
  return fetched[static_cast<size_t>(a)];
}

// A few digest contexts kept per thread, so that hashing many small files
// does not allocate and free one for each. A context given back after the
// thread's keeper is gone (as the thread ends) is freed.
constexpr int kKept = 8;
thread_local bool tlsKeeperGone = false;
struct ContextKeeper {
  EVP_MD_CTX* ctx[kKept] = {};
  int n = 0;
  ~ContextKeeper() {
    for (int i = 0; i < n; ++i) EVP_MD_CTX_free(ctx[i]);
    tlsKeeperGone = true;
  }
};
thread_local ContextKeeper tlsKeeper;

EVP_MD_CTX* takeContext() {
  if (!tlsKeeperGone && tlsKeeper.n > 0) return tlsKeeper.ctx[--tlsKeeper.n];
  return EVP_MD_CTX_new();
}

void giveContext(EVP_MD_CTX* c) {
  if (!c) return;
  if (!tlsKeeperGone && tlsKeeper.n < kKept) {
    tlsKeeper.ctx[tlsKeeper.n++] = c;
    return;
  }
  EVP_MD_CTX_free(c);
}

}  // namespace

Hasher::Hasher(HashAlgo algo) : ctx_(takeContext()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_, mdFor(algo), nullptr) != 1) {
    giveContext(ctx_);
    throw std::runtime_error("digest init failed");
  }
}

Hasher::~Hasher() { giveContext(ctx_); }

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
