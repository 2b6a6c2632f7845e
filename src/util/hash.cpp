#include "util/hash.h"

#include <openssl/evp.h>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <utility>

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

// ---- SHA-256 lanes ---------------------------------------------------------
// Our own SHA-256 rounds, only for Sha256Pair: a digest that shares its
// bytes with a second one is computed with the second's rounds interleaved,
// which a library hashing one message at a time cannot do. The rounds are
// the processor's SHA instructions; without them the pair is two Hashers.

#if defined(__x86_64__)
#define RAVO_SHA_LANES 1
#define RAVO_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

alignas(16) constexpr uint32_t kRoundK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

bool haveShaInstructions() {
  static const bool yes = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool sse = (c & (1u << 9)) && (c & (1u << 19));  // SSSE3, SSE4.1
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return sse && (b & (1u << 29)) != 0;  // SHA
  }();
  return yes;
}

// The state as the instructions hold it: ABEF and CDGH.
struct Regs {
  __m128i abef, cdgh;
};

RAVO_SHA_TARGET inline Regs loadRegs(const uint32_t* h) {
  __m128i t = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0xB1);
  __m128i s = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4)), 0x1B);
  return Regs{_mm_alignr_epi8(t, s, 8), _mm_blend_epi16(s, t, 0xF0)};
}

RAVO_SHA_TARGET inline void storeRegs(uint32_t* h, Regs r) {
  const __m128i t = _mm_shuffle_epi32(r.abef, 0x1B);
  const __m128i s = _mm_shuffle_epi32(r.cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_blend_epi16(t, s, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), _mm_alignr_epi8(s, t, 8));
}

// Rounds 4G to 4G+3 of one block: w holds the message schedule's last four
// groups, loaded from p for the first four.
template <int G>
RAVO_SHA_TARGET inline __attribute__((always_inline)) void roundGroup(Regs& s, __m128i* w, const unsigned char* p,
                                                                   __m128i order) {
  if constexpr (G < 4) w[G] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * G)), order);
  __m128i m = _mm_add_epi32(w[G & 3], _mm_load_si128(reinterpret_cast<const __m128i*>(&kRoundK[4 * G])));
  s.cdgh = _mm_sha256rnds2_epu32(s.cdgh, s.abef, m);
  if constexpr (G >= 3 && G <= 14) {
    __m128i& next = w[(G + 1) & 3];
    next = _mm_sha256msg2_epu32(_mm_add_epi32(next, _mm_alignr_epi8(w[G & 3], w[(G - 1) & 3], 4)), w[G & 3]);
  }
  m = _mm_shuffle_epi32(m, 0x0E);
  s.abef = _mm_sha256rnds2_epu32(s.abef, s.cdgh, m);
  if constexpr (G >= 1 && G <= 12) w[(G - 1) & 3] = _mm_sha256msg1_epu32(w[(G - 1) & 3], w[G & 3]);
}

template <int... G>
RAVO_SHA_TARGET inline __attribute__((always_inline)) void oneBlock(Regs& s, const unsigned char* p, __m128i order,
                                                                 std::integer_sequence<int, G...>) {
  __m128i w[4];
  (roundGroup<G>(s, w, p, order), ...);
}

template <int... G>
RAVO_SHA_TARGET inline __attribute__((always_inline)) void twoBlocks(Regs& s, const unsigned char* p, Regs& t,
                                                                  const unsigned char* q, __m128i order,
                                                                  std::integer_sequence<int, G...>) {
  __m128i w[4], v[4];
  // Group by group, one lane then the other, so that each lane's rounds
  // run while the other's wait on theirs.
  ((roundGroup<G>(s, w, p, order), roundGroup<G>(t, v, q, order)), ...);
}

const __m128i* byteOrder() {
  alignas(16) static const uint64_t order[2] = {0x0405060700010203ULL, 0x0c0d0e0f08090a0bULL};
  return reinterpret_cast<const __m128i*>(order);
}

// n blocks of p into h.
RAVO_SHA_TARGET void compress1(uint32_t* h, const unsigned char* p, size_t n) {
  const __m128i order = _mm_load_si128(byteOrder());
  Regs s = loadRegs(h);
  for (; n > 0; --n, p += 64) {
    const Regs was = s;
    oneBlock(s, p, order, std::make_integer_sequence<int, 16>{});
    s.abef = _mm_add_epi32(s.abef, was.abef);
    s.cdgh = _mm_add_epi32(s.cdgh, was.cdgh);
  }
  storeRegs(h, s);
}

// n blocks of p into h and n blocks of q into k, interleaved.
RAVO_SHA_TARGET void compress2(uint32_t* h, const unsigned char* p, uint32_t* k, const unsigned char* q, size_t n) {
  const __m128i order = _mm_load_si128(byteOrder());
  Regs s = loadRegs(h), t = loadRegs(k);
  for (; n > 0; --n, p += 64, q += 64) {
    const Regs was = s, wasT = t;
    twoBlocks(s, p, t, q, order, std::make_integer_sequence<int, 16>{});
    s.abef = _mm_add_epi32(s.abef, was.abef);
    s.cdgh = _mm_add_epi32(s.cdgh, was.cdgh);
    t.abef = _mm_add_epi32(t.abef, wasT.abef);
    t.cdgh = _mm_add_epi32(t.cdgh, wasT.cdgh);
  }
  storeRegs(h, s);
  storeRegs(k, t);
}
#endif

using Lane = Sha256Pair::Lane;

void laneStart(Lane& l) {
  static constexpr uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::memcpy(l.h, kInit, sizeof kInit);
  l.fill = 0;
  l.len = 0;
}

void laneUpdate(Lane& l, const unsigned char* p, size_t n) {
#if RAVO_SHA_LANES
  l.len += n;
  if (l.fill > 0) {
    const size_t k = std::min(n, 64 - l.fill);
    std::memcpy(l.buf + l.fill, p, k);
    l.fill += k;
    p += k;
    n -= k;
    if (l.fill < 64) return;
    compress1(l.h, l.buf, 1);
    l.fill = 0;
  }
  if (n >= 64) {
    compress1(l.h, p, n / 64);
    p += n & ~size_t{63};
    n &= 63;
  }
  if (n > 0) std::memcpy(l.buf, p, n);
  l.fill = n;
#else
  (void)l, (void)p, (void)n;
#endif
}

// The digest a lane's state h holds, as bytes.
void stateBytes(const uint32_t* h, unsigned char* md) {
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) md[4 * i + j] = static_cast<unsigned char>(h[i] >> (24 - 8 * j));
}

void laneFinal(Lane& l, unsigned char* md) {
  const uint64_t bits = l.len * 8;
  unsigned char pad[72] = {0x80};
  const size_t padLen = (l.fill < 56 ? 56 : 120) - l.fill;
  for (int i = 0; i < 8; ++i) pad[padLen + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  laneUpdate(l, pad, padLen + 8);
  stateBytes(l.h, md);
}

std::string laneHexFinal(Lane& l) {
  unsigned char md[32];
  laneFinal(l, md);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

#if RAVO_SHA_LANES
// The last block or two of a message of len bytes whose tail (fewer than 64
// bytes) is at p: the tail, the padding and the length, into out; returns
// the blocks written.
size_t lastBlocks(unsigned char* out, const unsigned char* p, size_t len) {
  const size_t tail = len & 63;
  if (tail) std::memcpy(out, p, tail);
  const size_t blocks = tail < 56 ? 1 : 2;
  std::memset(out + tail, 0, 64 * blocks - tail);
  out[tail] = 0x80;
  const uint64_t bits = static_cast<uint64_t>(len) * 8;
  for (int i = 0; i < 8; ++i) out[64 * blocks - 8 + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  return blocks;
}

std::string stateHex(const uint32_t* h) {
  unsigned char md[32];
  stateBytes(h, md);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}
#endif

}  // namespace

#if RAVO_SHA_LANES
// One message's blocks and its lane's state: its whole blocks where they
// lie, then its padded last one or two. Two messages run side by side in
// stretches where both read contiguous blocks; what is left runs alone.
struct Sha256Beside::Blocks {
  uint32_t h[8];
  const unsigned char* p;
  size_t whole;  // blocks in place
  size_t total;  // with the padded ones
  size_t next = 0;  // the first block not hashed yet
  unsigned char last[128];

  explicit Blocks(std::string_view s) {
    Lane l;
    laneStart(l);
    std::memcpy(h, l.h, sizeof h);
    p = reinterpret_cast<const unsigned char*>(s.data());
    whole = s.size() / 64;
    total = whole + lastBlocks(last, p + 64 * whole, s.size());
  }
  const unsigned char* at(size_t i) const { return i < whole ? p + 64 * i : last + 64 * (i - whole); }
  size_t runFrom(size_t i) const { return i < whole ? whole - i : total - i; }
  // Hashes this message's blocks beside o's until either has none left.
  void besides(Blocks& o) {
    while (next < total && o.next < o.total) {
      const size_t n = std::min(runFrom(next), o.runFrom(o.next));
      compress2(h, at(next), o.h, o.at(o.next), n);
      next += n;
      o.next += n;
    }
  }
  // Hashes the blocks left alone.
  void alone() {
    for (; next < total; next += runFrom(next)) compress1(h, at(next), runFrom(next));
  }
};
#else
struct Sha256Beside::Blocks {};
#endif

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

size_t Hasher::FinalTo(unsigned char* out) {
  static_assert(EVP_MAX_MD_SIZE <= 64);
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, out, &len);
  return len;
}

std::string Hasher::Final() {
  unsigned char md[EVP_MAX_MD_SIZE];
  const size_t len = FinalTo(md);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string Hasher::HexFinal() { return HexEncode(Final()); }

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  char* p = out.data();
  for (unsigned char c : bytes) {
    *p++ = kHex[c >> 4];
    *p++ = kHex[c & 15];
  }
  return out;
}

std::optional<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

void Sha256HexTwo(std::string_view a, std::string_view b, std::string& hexA, std::string& hexB) {
#if RAVO_SHA_LANES
  if (haveShaInstructions()) {
    Sha256Beside::Blocks ma(a), mb(b);
    ma.besides(mb);
    ma.alone();
    mb.alone();
    hexA = stateHex(ma.h);
    hexB = stateHex(mb.h);
    return;
  }
#endif
  hexA = Sha256Hex(a);
  hexB = Sha256Hex(b);
}

Sha256Beside::Sha256Beside(std::string_view longMsg) : long_(longMsg) {
#if RAVO_SHA_LANES
  if (haveShaInstructions()) blocks_ = std::make_unique<Blocks>(longMsg);
#endif
}

Sha256Beside::~Sha256Beside() = default;

std::string Sha256Beside::HexBeside(std::string_view s) {
#if RAVO_SHA_LANES
  if (blocks_) {
    Blocks m(s);
    blocks_->besides(m);
    m.alone();
    return stateHex(m.h);
  }
#endif
  return Sha256Hex(s);
}

std::string Sha256Beside::HexFinal() {
#if RAVO_SHA_LANES
  if (blocks_) {
    blocks_->alone();
    return stateHex(blocks_->h);
  }
#endif
  return Sha256Hex(long_);
}

std::string Sha256Hex(std::string_view data) {
  Hasher h;
  h.Update(data);
  return h.HexFinal();
}

Sha256Pair::Sha256Pair() {
#if RAVO_SHA_LANES
  lanes_ = haveShaInstructions();
#endif
  if (lanes_) {
    laneStart(a_);
    laneStart(b_);
  } else {
    first_.emplace();
    second_.emplace();
  }
}

Sha256Pair::~Sha256Pair() = default;

void Sha256Pair::First(const void* data, size_t n) {
  if (!lanes_) return first_->Update(data, n);
  laneUpdate(a_, static_cast<const unsigned char*>(data), n);
}

void Sha256Pair::Both(const void* data, size_t n) {
  if (!lanes_) {
    first_->Update(data, n);
    second_->Update(data, n);
    return;
  }
#if RAVO_SHA_LANES
  const auto* p = static_cast<const unsigned char*>(data);
  // Each lane's blocks begin where its buffered part is made whole; both
  // lanes then take whole blocks straight from the bytes, side by side.
  const size_t oa = (64 - a_.fill) & 63, ob = (64 - b_.fill) & 63, lead = std::max(oa, ob);
  if (n < lead + 64) {
    laneUpdate(a_, p, n);
    laneUpdate(b_, p, n);
    return;
  }
  laneUpdate(a_, p, oa);
  laneUpdate(b_, p, ob);
  const size_t blocks = (n - lead) / 64;
  compress2(a_.h, p + oa, b_.h, p + ob, blocks);
  a_.len += 64 * blocks;
  b_.len += 64 * blocks;
  laneUpdate(a_, p + oa + 64 * blocks, n - oa - 64 * blocks);
  laneUpdate(b_, p + ob + 64 * blocks, n - ob - 64 * blocks);
#endif
}

void Sha256Pair::SecondFinal(unsigned char* out) {
  if (!lanes_) {
    second_->FinalTo(out);
    second_.emplace();
    return;
  }
  laneFinal(b_, out);
  laneStart(b_);
}

std::string Sha256Pair::FirstHexFinal() { return lanes_ ? laneHexFinal(a_) : first_->HexFinal(); }

}  // namespace ravo
