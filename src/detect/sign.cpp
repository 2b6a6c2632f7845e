/*
 * Detects an embedded signature from a few bounded reads. SignedFromFile picks the format by its
 * leading bytes, and each format's check then reads its own block from the file; a universal file
 * is resolved to its first slice and handed to the thin Mach-O check. A read that fails or ends
 * before the needed fields answers false.
 */
#include "detect/sign.h"

#include "util/bytereader.h"

namespace ravo::detect {

namespace {

constexpr uint32_t kCodeSignature = 29;

// Up to n bytes at off; reaching the end early is not a failure.
bool readAtMost(const ReaderAt& r, int64_t off, size_t n, std::string* out) { return r.readAt(off, n, out); }

uint32_t le32(std::string_view b, size_t at) {
  ByteReader r(b);
  r.seek(at);
  return r.u32le();
}

}  // namespace

bool peSigned(const ReaderAt& r) {
  std::string b;
  if (!readAtMost(r, 0, 512, &b) || b.size() < 64) return false;
  const uint64_t h = le32(b, 60);
  // The 26 bytes are the 4-byte PE signature, the 20-byte file header and the 2-byte
  // optional-header magic. h is 64 bits wide, so the sum cannot wrap.
  if (h + 26 > b.size() || b.compare(h, 4, std::string_view("PE\0\0", 4)) != 0) return false;
  ByteReader m(b);
  m.seek(h + 24);
  // Offset of the data directory count, which lies 16 bytes further in PE32+ (0x20B) than in PE32
  // (0x10B).
  uint64_t count;
  switch (m.u16le()) {
    case 0x10B: count = h + 116; break;
    case 0x20B: count = h + 132; break;
    default: return false;
  }
  // The certificate table is directory entry 4, so a count of 4 or less leaves it out. Its size
  // field is at count + 40: with h = 128 in PE32, the count is at 244 and the size at 284.
  if (count + 4 > b.size() || le32(b, count) <= 4) return false;
  if (count + 44 > b.size()) return false;
  return le32(b, count + 40) != 0;
}

bool machoSigned(const ReaderAt& r, int64_t offset) {
  std::string b;
  if (!readAtMost(r, offset, 8192, &b) || b.size() < 4) return false;
  // The 64-bit header has 4 more bytes than the 32-bit one, so the load commands start later.
  const size_t hdr = b.compare(0, 4, "\xCF\xFA\xED\xFE") == 0 ? 32 : 28;
  if (hdr + 4 > b.size()) return false;
  const uint32_t ncmds = le32(b, 16);
  size_t at = hdr;
  for (uint32_t i = 0; i < ncmds && at + 8 <= b.size(); ++i) {
    const uint32_t cmd = le32(b, at), size = le32(b, at + 4);
    // A command covers at least its own 8-byte head, so the walk always advances; one that runs
    // past the bytes read ends the test with false.
    if (size < 8 || size > b.size() - at) return false;
    if (cmd == kCodeSignature && at + 16 <= b.size()) return le32(b, at + 12) != 0;
    at += size;
  }
  return false;
}

bool fatMachOSigned(const ReaderAt& r) {
  std::string h;
  if (!readAtMost(r, 0, 8, &h) || h.size() < 8) return false;
  ByteReader hr(h);
  const uint32_t magic = hr.u32be();
  const uint32_t n = hr.u32be();
  if (n < 1 || n > 64) return false;
  // The 64-bit form has 32-byte records with a 64-bit offset at byte 8.
  const bool wide = magic == 0xCAFEBABF;
  const size_t rec = wide ? 32 : 20;
  std::string recs;
  // All n records must be present, though only the first one's offset is used.
  if (!readAtMost(r, 8, n * rec, &recs) || recs.size() < n * rec) return false;
  ByteReader rr(recs);
  rr.seek(8);
  const uint64_t off = wide ? rr.u64be() : rr.u32be();
  if (off > static_cast<uint64_t>(INT64_MAX)) return false;
  return machoSigned(r, static_cast<int64_t>(off));
}

bool SignedFromFile(const ReaderAt& r) {
  std::string b;
  if (!readAtMost(r, 0, 8, &b)) return false;
  b.resize(8, '\0');  // a shorter file counts as zeros past its end
  if (b.compare(0, 4, "\xCA\xFE\xBA\xBE") == 0 || b.compare(0, 4, "\xCA\xFE\xBA\xBF") == 0) return fatMachOSigned(r);
  if (b[0] == 'M' && b[1] == 'Z') return peSigned(r);
  if (b.compare(0, 4, "\xCE\xFA\xED\xFE") == 0 || b.compare(0, 4, "\xCF\xFA\xED\xFE") == 0) return machoSigned(r, 0);
  return false;
}

}  // namespace ravo::detect
