// Format identification and the signature table.
#include "containers/identify.h"

#include <zlib.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "containers/rawbytes.h"
#include "containers/registry.h"
#include "util/ascii.h"
#include "util/bytereader.h"
#include "util/startup.h"

namespace ravo::containers {

using namespace ravo::formats;

namespace sigdata {
// The embedded table, generated from data/signatures.tsv at build time.
extern const unsigned char kBlock[];
// Length of kBlock in bytes; decodeSignatures needs it because the array is declared without a
// size.
extern const std::size_t kBlockSize;
}  // namespace sigdata

namespace {

// The decompressed table is some tens of kilobytes; anything far larger is not
// our table.
constexpr size_t kMaxDecodedTable = 16 << 20;
// decodeRows refuses a table with any other version, so this number goes with the row layout read
// there.
constexpr uint8_t kTableVersion = 1;

// The suffixes the unpack step opens itself, in the order they are tried.
constexpr std::string_view kOpenableSuffixes[] = {
    ".zip", ".jar",  ".war",        ".ear",  ".whl",       ".nupkg", ".egg", ".apk",
    ".aar", ".vsix", ".xpi",        ".appx", ".appxbundle", ".msix", ".msixbundle", ".tar",
    ".tar.gz", ".tgz", ".tar.bz2",  ".tbz2", ".deb",       ".ipk",   ".cpio", ".rpm",
};

// Names this build cannot open and the note that says so. No suffix here ends
// another, so at most one fits.
struct NameNote {
  std::string_view suffix;
  std::string_view note;
};
// Sealed looks here only after openers and decoders have been asked, so an opener registered for
// one of these suffixes wins over its note.
constexpr NameNote kNameNotes[] = {
    {".dmg", "the DMG disk image format"},
    {".exe", "an installer executable"},
    {".wim", "the Windows imaging format"},
};

// Compares case as it stands; callers pass a lowered name and lower-case suffixes. The length test
// keeps the subtraction from wrapping.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Unpacks one gzip stream held wholly in memory. Every way out after inflateInit2 succeeds must
// call inflateEnd, or zlib's state leaks.
Result<std::string> gunzip(std::string_view in) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib accept a gzip header only.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
    return Error("inv: signature table unreadable: " + std::string(zs.msg ? zs.msg : "cannot start inflate"));
  }
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[1 << 15];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // All the input is given at once, so Z_BUF_ERROR here means that it ended before the stream
    // did.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::string why = zs.msg ? zs.msg : (rc == Z_BUF_ERROR ? "unexpected end of data" : "inflate failed");
      inflateEnd(&zs);
      return Error("inv: signature table unreadable: " + why);
    }
    out.append(buf, sizeof buf - zs.avail_out);
    // Tested after each piece, so the output passes the limit by at most one 32 KiB buffer.
    if (out.size() > kMaxDecodedTable) {
      inflateEnd(&zs);
      return Error("inv: signature table unreadable: larger than " + std::to_string(kMaxDecodedTable) + " bytes");
    }
  }
  inflateEnd(&zs);
  return out;
}

// Reads the tag, a version byte and a row count, then the rows, whose strings each follow their
// own length. The fields must be read in exactly this order, as nothing marks where one starts.
// What is thrown here becomes an Error in DecodeSignatureBlock.
std::vector<Signature> decodeRows(std::string_view data) {
  ByteReader r(data);
  if (r.take(4) != "RSIG") throw std::runtime_error("not a signature table");
  if (uint8_t v = r.u8(); v != kTableVersion) {
    throw std::runtime_error("table version " + std::to_string(v) + " is not " + std::to_string(kTableVersion));
  }
  const uint32_t count = r.u32le();
  std::vector<Signature> rows;
  for (uint32_t i = 0; i < count; ++i) {
    Signature s;
    s.Magic = std::string(r.take(r.u16le()));
    s.Offset = static_cast<int64_t>(r.u64le());
    // An offset with the top bit set turns negative in the cast; refusing it lets matchesAt treat
    // offsets as unsigned.
    if (s.Offset < 0) throw std::runtime_error("row " + std::to_string(i) + " has a negative offset");
    s.Type = std::string(r.take(r.u16le()));
    s.Desc = std::string(r.take(r.u16le()));
    s.Cat = std::string(r.take(r.u8()));
    for (uint8_t n = r.u8(); n > 0; --n) s.Exts.emplace_back(r.take(r.u8()));
    // Also true for an empty magic, which would otherwise match every window that reaches its
    // offset. buildTable relies on this when it takes the first byte of each magic.
    const bool allZero = s.Magic.find_first_not_of('\0') == std::string::npos;
    const bool vxWorksCoff = s.Type == "COFF" && s.Desc.find("VxWorks") != std::string::npos;
    if (!allZero && !vxWorksCoff) rows.push_back(std::move(s));
  }
  // Leftover bytes mean the count and the rows disagree, so the whole table is refused.
  if (!r.empty()) throw std::runtime_error(std::to_string(r.left()) + " bytes after the last row");
  return rows;
}

// The process's table with a lookup by the first magic byte for the rows at
// offset 0; the rows at other offsets are few and tried one by one.
struct Table {
  // The two lists below hold indexes into this vector, in rising order. Results of IdentifyBytes
  // point at its elements, so it must not change once the table is in use.
  std::vector<Signature> rows;
  std::array<std::vector<uint32_t>, 256> atStart;
  std::vector<uint32_t> elsewhere;
};

StartupTable<Table> g_table;

Table buildTable() {
  Table t;
  t.rows = decodeSignatures();
  for (uint32_t i = 0; i < t.rows.size(); ++i) {
    const Signature& s = t.rows[i];
    if (s.Offset == 0) {
      // The cast matters where char is signed: a first byte of 0x80 or more would otherwise give a
      // negative index.
      t.atStart[static_cast<uint8_t>(s.Magic[0])].push_back(i);
    } else {
      t.elsewhere.push_back(i);
    }
  }
  return t;
}

const Table& readyTable() { return *g_table; }

// While set, IdentifyBytes and IdentifyFile answer as if nothing matched; BuiltInMagic does not
// look at it.
std::atomic<bool> identifyOff{false};

bool matchesAt(const Signature& s, std::string_view w) {
  const size_t len = s.Magic.size();
  // The offset is tested first so that the subtraction cannot wrap. In a 512-byte window, a 4-byte
  // magic at offset 510 has only 2 bytes left and does not match.
  if (static_cast<uint64_t>(s.Offset) > w.size() || len > w.size() - static_cast<size_t>(s.Offset)) return false;
  return std::memcmp(w.data() + s.Offset, s.Magic.data(), len) == 0;
}

}  // namespace

bool Signature::HoldsFiles() const {
  // A magic of 3 bytes or fewer is too weak to claim that a file holds others, whatever its
  // category; SealedByContent then judges by the name.
  if (Magic.size() <= 3) return false;
  return Cat == "archive" || Cat == "package" || Cat == "firmware" || Cat == "installer" ||
         Cat == "compressed" || Cat == "filesystem";
}

Result<std::vector<Signature>> DecodeSignatureBlock(std::string_view block) {
  auto raw = gunzip(block);
  if (!raw) return raw.error();
  try {
    return decodeRows(*raw);
  } catch (const std::exception& e) {
    return Error(std::string("inv: signature table decode failed: ") + e.what());
  }
}

// A table that cannot be read ends the process with status 2, so buildTable has no failure to
// handle.
std::vector<Signature> decodeSignatures() {
  auto rows = DecodeSignatureBlock(
      std::string_view(reinterpret_cast<const char*>(sigdata::kBlock), sigdata::kBlockSize));
  if (!rows) {
    std::fprintf(stderr, "%s\n", rows.error().what().c_str());
    std::exit(2);
  }
  return std::move(*rows);
}

// Must run before Signatures or any lookup in the table, since readyTable reads what is set here.
void InitSignatures() { g_table.set(buildTable()); }

const std::vector<Signature>& Signatures() { return readyTable().rows; }

const Signature* IdentifyBytes(std::string_view window) {
  // Cut to the length IdentifyFile reads, so the same content gets the same answer either way.
  if (window.size() > kIdentifyWindow) window = window.substr(0, kIdentifyWindow);
  if (window.empty() || identifyOff.load(std::memory_order_relaxed)) return nullptr;
  const Table& t = readyTable();
  // The longest magic wins; among equal lengths the row stored first.
  const Signature* best = nullptr;
  uint32_t bestIndex = 0;
  auto consider = [&](uint32_t i) {
    const Signature& s = t.rows[i];
    // Rows that cannot win are passed over before their bytes are compared. The index test is
    // needed because the two lists are tried one after the other: with a 4-byte best at row 7, a
    // 4-byte match at row 3 from elsewhere still replaces it, and one at row 9 does not.
    if (best && (s.Magic.size() < best->Magic.size() || (s.Magic.size() == best->Magic.size() && i > bestIndex))) {
      return;
    }
    if (!matchesAt(s, window)) return;
    best = &s;
    bestIndex = i;
  };
  for (uint32_t i : t.atStart[static_cast<uint8_t>(window[0])]) consider(i);
  for (uint32_t i : t.elsewhere) consider(i);
  return best;
}

const Signature* IdentifyFile(const File& f) {
  if (identifyOff.load(std::memory_order_relaxed)) return nullptr;
  // Each worker reads into its own buffer.
  thread_local std::vector<char> buf(kIdentifyWindow);
  auto n = f.ReadAt(buf.data(), buf.size(), 0);
  if (!n) return nullptr;
  // Only the bytes just read are passed on, as the reused buffer may still hold the end of an
  // earlier file. The result points into the table, not into the buffer.
  return IdentifyBytes(std::string_view(buf.data(), *n));
}

// A file that cannot be opened or read gives null, the same as an unknown format.
const Signature* Identify(const std::string& path) {
  auto f = File::OpenRead(path);
  if (!f) return nullptr;
  return IdentifyFile(*f);
}

// Works from fixed magics alone, without the signature table; an empty result means none of them
// fits.
std::string_view BuiltInMagic(std::string_view head) {
  using namespace std::string_view_literals;
  // The second form is the end record with which a zip without entries begins.
  if (head.starts_with("PK\x03\x04"sv) || head.starts_with("PK\x05\x06"sv)) return "zip";
  if (head.starts_with("\xED\xAB\xEE\xDB"sv)) return "rpm";
  if (head.starts_with("!<arch>\ndebian-binary"sv)) return "deb";
  if (head.starts_with("070701"sv) || head.starts_with("070702"sv)) return "cpio";
  const std::string_view comp = compressedMagic(head);
  // For "lzma" and "7z" the answer is not given here; the tar test below still runs.
  if (!comp.empty() && comp != "lzma" && comp != "7z") return comp;
  constexpr size_t kTarMagicAt = 257;
  if (head.size() >= kTarMagicAt + 8) {
    // Needs 265 bytes of head. POSIX tars have a NUL after "ustar", old GNU ones two spaces and a
    // NUL; the sv suffix keeps those NULs in the literals.
    const std::string_view m = head.substr(kTarMagicAt, 8);
    if (m.starts_with("ustar\0"sv) || m == "ustar  \0"sv) return "tar";
  }
  return {};
}

bool hasOpenableSuffix(std::string_view name) {
  const std::string lower = asciiLower(name);
  for (std::string_view s : kOpenableSuffixes) {
    if (endsWith(lower, s)) return true;
  }
  return false;
}

// A name with a registered opener is enough, whatever the signature says. Otherwise the type
// decides, and the suffix is asked only for types not listed here.
bool canOpen(const std::string& name, const Signature& sig) {
  if (containerFor(name, nullptr)) return true;
  const std::string& t = sig.Type;
  if (t == "GZ" || t == "GZIP" || t == "ZIP" || t == "JAR" || t == "TAR" || t == "RPM" || t == "DEB" ||
      t == "BZ2" || t == "BZIP2" || t == "CPIO") {
    return true;
  }
  // These three depend on a decoder being present. Without one the answer is no, even if the name
  // has an openable suffix.
  if (t == "XZ") return decoderFor("xz", nullptr);
  if (t == "LZMA") return decoderFor("lzma", nullptr);
  if (t == "ZST" || t == "ZSTD") return decoderFor("zstd", nullptr);
  return hasOpenableSuffix(name);
}

bool holdsFiles(const Signature* sig, const std::string& name) {
  if (hasOpenableSuffix(name) || containerFor(name, nullptr)) return true;
  return sig && sig->HoldsFiles();
}

bool holdsFiles(const std::string& path, const std::string& name) {
  // The name is asked first, so the file is opened only when the name does not settle it.
  if (hasOpenableSuffix(name) || containerFor(name, nullptr)) return true;
  const Signature* sig = Identify(path);
  return sig && sig->HoldsFiles();
}

// Content that holds files outranks the name; without such a signature the name alone decides.
// Type "ARJ" with Desc "ARJ archive" would give "the ARJ, ARJ archive format".
std::optional<std::string> SealedByContent(const Signature* sig, const std::string& name) {
  if (sig && sig->HoldsFiles()) {
    if (canOpen(name, *sig)) return std::nullopt;
    std::string note = "the " + sig->Type;
    if (!sig->Desc.empty()) note += ", " + sig->Desc;
    return note + " format";
  }
  return Sealed(name);
}

std::optional<std::string> SealedByContent(const std::string& path, const std::string& name) {
  return SealedByContent(Identify(path), name);
}

// Judges by name alone. No value means either that the name can be opened or that nothing is noted
// against it; "Setup.EXE" gives "an installer executable" unless an opener or decoder takes that
// name.
std::optional<std::string> Sealed(const std::string& name) {
  const std::string lower = asciiLower(name);
  if (hasOpenableSuffix(lower) || containerFor(lower, nullptr)) return std::nullopt;
  if (const std::string comp = compressionOf(lower); !comp.empty() && decoderFor(comp, nullptr)) {
    return std::nullopt;
  }
  for (const auto& [suffix, note] : kNameNotes) {
    if (endsWith(lower, suffix)) return std::string(note);
  }
  return std::nullopt;
}

namespace testing {
void SetIdentifyOff(bool off) { identifyOff.store(off, std::memory_order_relaxed); }
}  // namespace testing

}  // namespace ravo::containers
