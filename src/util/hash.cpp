#include "util/hash.h"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

namespace ravo {

namespace {

// Per algorithm, in HashAlgo's order: its name for a fetch, and the built-in
// digest used when the fetch finds none.
struct DigestKind {
  const char* name;
  const EVP_MD* (*builtIn)();
};
constexpr std::array<DigestKind, 6> kDigests = {{
    {"SHA256", EVP_sha256},
    {"SHA1", EVP_sha1},
    {"MD5", EVP_md5},
    {"SHA224", EVP_sha224},
    {"SHA384", EVP_sha384},
    {"SHA512", EVP_sha512},
}};

// Each digest is fetched from the provider once for the process: a digest
// named through EVP_sha256() and the like is looked up again at every
// initialisation, under a lock that the walk's threads then queue on. The
// fetched digests are kept to the end of the process.
const EVP_MD* mdFor(HashAlgo a) {
  static const std::array<const EVP_MD*, kDigests.size()> fetched = [] {
    std::array<const EVP_MD*, kDigests.size()> f{};
    for (size_t i = 0; i < kDigests.size(); ++i) {
      const EVP_MD* md = EVP_MD_fetch(nullptr, kDigests[i].name, nullptr);
      f[i] = md ? md : kDigests[i].builtIn();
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
