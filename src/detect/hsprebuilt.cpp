// Hyperscan databases compiled when the program is built.
#include "detect/hsprebuilt.h"

#include <libdeflate.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "detect/markerobf.h"
#include "util/bytereader.h"
#include "util/hash.h"

namespace ravo::detect {

namespace {

constexpr std::string_view kMagic = "RAVOHS2\n";
constexpr size_t kDigestLen = 32;
// The program stores a handful (the scanner's two and one per kind of text);
// a count past this is a damaged blob.
constexpr uint32_t kMaxRecords = 64;
// Key length for both scrambling in EncodeBlob and descrambling in storedBytes; the keys used by
// the two must agree over these 26 bytes.
constexpr size_t kKeyLen = 26;
// The program's databases are a few hundred KiB each; a size past this is a
// damaged blob, not worth the memory.
constexpr uint64_t kMaxSize = uint64_t{64} << 20;

std::mutex g_mu;  // guards the three below
hsprebuilt_detail::Recorder g_recorder;
std::optional<std::string_view> g_blob;
bool g_force = false;
// Atomic because HsDatabase raises them without holding g_mu.
std::atomic<size_t> g_loaded{0}, g_compiled{0};

// Feeds v as eight little-endian bytes, so the digest does not depend on the machine's byte order:
// 258 goes in as 02 01 and six zeros.
void put(Hasher& h, uint64_t v) {
  unsigned char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
  h.Update(b, sizeof b);
}

// The length goes first so that neighbouring strings cannot run together: "ab", "c" and "a", "bc"
// give different digests.
void putBytes(Hasher& h, std::string_view s) {
  put(h, s.size());
  h.Update(s);
}

// The serialised database stored for digest, descrambled and checked, or
// nothing.
std::optional<std::string> storedBytes(std::string_view blob, std::string_view digest) {
  try {
    ByteReader r(blob);
    if (r.take(kMagic.size()) != kMagic) return std::nullopt;
    const uint32_t count = r.u32le();
    if (count > kMaxRecords) return std::nullopt;
    for (uint32_t i = 0; i < count; ++i) {
      const std::string_view in = r.take(kDigestLen);
      const std::string_view content = r.take(kDigestLen);
      const uint64_t size = r.u64le();
      const uint64_t stored = r.u64le();
      // Compared as 64 bits before the cast below, which could otherwise cut a huge value down to
      // a plausible one.
      if (stored > r.left()) return std::nullopt;
      // Taken before the digest is compared, since a record that does not match must still be
      // stepped over to reach the next.
      const std::string_view bytes = r.take(static_cast<size_t>(stored));
      if (in != digest) continue;
      // The content digest does not cover this field, so it is bounded before it decides how much
      // memory is allocated.
      if (size == 0 || size > kMaxSize) return std::nullopt;
      std::string packed(bytes);
      for (size_t k = 0; k < packed.size(); ++k)
        packed[k] = static_cast<char>(packed[k] ^ gen::kObfKey[k % kKeyLen]);
      std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> d(
          libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
      if (!d) return std::nullopt;
      std::string out(static_cast<size_t>(size), '\0');
      // Null for the actual size: anything but exactly size bytes fails.
      if (libdeflate_deflate_decompress(d.get(), packed.data(), packed.size(), out.data(), out.size(), nullptr) !=
          LIBDEFLATE_SUCCESS)
        return std::nullopt;
      Hasher h;
      h.Update(out);
      if (h.Final() != content) return std::nullopt;
      return out;
    }
  } catch (const ShortRead&) {
  }
  return std::nullopt;
}

// Returns null for every kind of miss, which HsDatabase answers by compiling. The lock covers just
// the choice of blob, so threads can unpack at the same time.
hs_database_t* load(const std::string& digest) {
  std::string_view blob;
  {
    std::lock_guard lock(g_mu);
    if (g_force) return nullptr;
    blob = g_blob ? *g_blob : gen::HsPrebuiltBlob();
  }
  if (blob.empty()) return nullptr;
  const std::optional<std::string> bytes = storedBytes(blob, digest);
  if (!bytes) return nullptr;
  // HS_DB_PLATFORM_ERROR (built for another processor) or any other
  // failure: compile instead.
  hs_database_t* db = nullptr;
  // Deserialising allocates a database of its own, so bytes may go away on return.
  if (hs_deserialize_database(bytes->data(), bytes->size(), &db) != HS_SUCCESS) return nullptr;
  return db;
}

}  // namespace

// With the library version and processor features in the digest, a blob built under others finds
// no record and is passed over before anything is unpacked.
std::string HsInputDigest(const HsCompileInput& in) {
  Hasher h;
  h.Update("ravo hyperscan database 1");
  putBytes(h, hs_version());
  hs_platform_info_t plat{};
  if (hs_populate_platform(&plat) == HS_SUCCESS) {
    put(h, plat.tune);
    put(h, plat.cpu_features);
  }
  put(h, in.literal ? 1 : 0);
  put(h, in.mode);
  put(h, in.exprs.size());
  for (size_t i = 0; i < in.exprs.size(); ++i) {
    putBytes(h, in.exprs[i]);
    put(h, i < in.flags.size() ? in.flags[i] : 0);
    put(h, i < in.ids.size() ? in.ids[i] : 0);
  }
  return h.Final();
}

hs_error_t HsDatabase(const HsCompileInput& in, hs_database_t** db, hs_compile_error_t** err) {
  *db = nullptr;
  *err = nullptr;
  const size_t n = in.exprs.size();
  // Unequal lists are refused before the digest, which would read a missing flag or id as 0. *err
  // stays null here.
  if (in.flags.size() != n || in.ids.size() != n) return HS_INVALID;
  const std::string digest = HsInputDigest(in);
  if (hs_database_t* stored = load(digest)) {
    *db = stored;
    ++g_loaded;
    return HS_SUCCESS;
  }
  // The pointers borrow from in.exprs. Literals are passed with their lengths and may hold zero
  // bytes; expressions end at their first zero.
  std::vector<const char*> ex(n);
  std::vector<size_t> lens(n);
  for (size_t i = 0; i < n; ++i) {
    ex[i] = in.exprs[i].c_str();
    lens[i] = in.exprs[i].size();
  }
  const hs_error_t rc =
      in.literal ? hs_compile_lit_multi(ex.data(), in.flags.data(), in.ids.data(), lens.data(),
                                        static_cast<unsigned>(n), in.mode, nullptr, db, err)
                 : hs_compile_multi(ex.data(), in.flags.data(), in.ids.data(), static_cast<unsigned>(n), in.mode,
                                    nullptr, db, err);
  if (rc != HS_SUCCESS) return rc;
  ++g_compiled;
  // Held while the recorder runs, which serialises its calls; a recorder that calls HsDatabase or
  // SetRecorder would deadlock.
  std::lock_guard lock(g_mu);
  if (g_recorder) g_recorder(digest, *db);
  return rc;
}

namespace hsprebuilt_detail {

void SetRecorder(Recorder r) {
  std::lock_guard lock(g_mu);
  g_recorder = std::move(r);
}

// Inverse of storedBytes. Each input digest must be exactly 32 bytes, as it is written without a
// length, and more than 64 records make a blob that storedBytes rejects whole.
std::string EncodeBlob(const std::vector<std::pair<std::string, std::string>>& digestAndBytes,
                       const unsigned char* key) {
  std::string out(kMagic);
  auto le = [&](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  };
  le(digestAndBytes.size(), 4);
  std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> c(libdeflate_alloc_compressor(12),
                                                                              libdeflate_free_compressor);
  if (!c) throw std::bad_alloc();
  for (const auto& [digest, bytes] : digestAndBytes) {
    out += digest;
    Hasher h;
    h.Update(bytes);
    out += h.Final();
    // Sized for the worst case so that compression cannot run out of room, then cut to the length
    // really written.
    std::string packed(libdeflate_deflate_compress_bound(c.get(), bytes.size()), '\0');
    packed.resize(libdeflate_deflate_compress(c.get(), bytes.data(), bytes.size(), packed.data(), packed.size()));
    le(bytes.size(), 8);
    le(packed.size(), 8);
    for (size_t k = 0; k < packed.size(); ++k) out.push_back(static_cast<char>(packed[k] ^ key[k % kKeyLen]));
  }
  return out;
}

}  // namespace hsprebuilt_detail

namespace hsprebuilt_testing {
void SetBlob(std::optional<std::string_view> blob) {
  // Keeps a view, not a copy: the bytes must outlive every later load. An empty view differs from
  // std::nullopt, as it leaves nothing to load.
  std::lock_guard lock(g_mu);
  g_blob = blob;
}
void ForceCompile(bool force) {
  std::lock_guard lock(g_mu);
  g_force = force;
}
size_t Loaded() { return g_loaded; }
size_t Compiled() { return g_compiled; }
}  // namespace hsprebuilt_testing

}  // namespace ravo::detect
