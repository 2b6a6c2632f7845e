// A small writer of RAR 5 and RAR 4 archives for the tests (Debian has no
// RAR writer): stored files with real CRCs, which bsdtar reads back, and the
// compressed, split, encrypted and damaged headers it cannot make.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "opener_fixture.h"

namespace ravo::testfx {

using namespace ravo::inv;

inline uint32_t crcOf(std::string_view s) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}
inline std::string le16(uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; }
inline std::string vint(uint64_t v) {
  std::string s;
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    s += static_cast<char>(b);
  } while (v);
  return s;
}

inline const std::string kSig5("Rar!\x1a\x07\x01\x00", 8);
inline const std::string kSig4("Rar!\x1a\x07\x00", 7);

// RAR 5: one header from its body (type onwards), with its CRC and size.
inline std::string head5(const std::string& body) {
  const std::string sized = vint(body.size()) + body;
  return le32(crcOf(sized)) + sized;
}

struct File5 {
  File5(std::string n, std::string d, uint64_t m = 0, uint64_t hf = 0x0002, uint64_t ff = 0x0004, std::string x = "")
      : name(std::move(n)), data(std::move(d)), method(m), headFlags(hf), fileFlags(ff), extra(std::move(x)) {}
  std::string name;
  std::string data;
  uint64_t method;
  uint64_t headFlags;  // 0x0002: a data area
  uint64_t fileFlags;  // 0x0004: data CRC present
  std::string extra;   // extra area records
};

inline std::string file5(const File5& f) {
  uint64_t hf = f.headFlags | (f.extra.empty() ? 0 : 0x0001);
  std::string body = vint(2) + vint(hf);
  if (hf & 0x0001) body += vint(f.extra.size());
  if (hf & 0x0002) body += vint(f.data.size());
  body += vint(f.fileFlags) + vint(f.data.size()) + vint(0100644);
  if (f.fileFlags & 0x0002) body += le32(0);
  if (f.fileFlags & 0x0004) body += le32(crcOf(f.data));
  body += vint(f.method << 7) + vint(1) + vint(f.name.size()) + f.name + f.extra;
  return head5(body) + ((hf & 0x0002) ? f.data : "");
}

inline std::string main5() { return head5(vint(1) + vint(0) + vint(0)); }
inline std::string end5() { return head5(vint(5) + vint(0) + vint(0)); }

inline std::string rar5(const std::vector<File5>& files, bool withEnd = true) {
  std::string s = kSig5 + main5();
  for (const auto& f : files) s += file5(f);
  return withEnd ? s + end5() : s;
}

// RAR 4: a block whose CRC is the low half of the CRC-32 of the rest.
inline std::string block4(uint8_t type, uint16_t flags, const std::string& rest) {
  const std::string tail = std::string(1, static_cast<char>(type)) + le16(flags) +
                           le16(static_cast<uint16_t>(7 + rest.size())) + rest;
  return le16(static_cast<uint16_t>(crcOf(tail))) + tail;
}

struct File4 {
  File4(std::string n, std::string d, uint8_t m = 0x30, uint16_t f = 0, uint32_t hp = 0)
      : name(std::move(n)), data(std::move(d)), method(m), flags(f), highPack(hp) {}
  std::string name;
  std::string data;
  uint8_t method;
  uint16_t flags;
  uint32_t highPack;  // with flag 0x0100
};

inline std::string file4(const File4& f) {
  const uint16_t flags = f.flags | 0x8000;
  std::string rest = le32(static_cast<uint32_t>(f.data.size())) + le32(static_cast<uint32_t>(f.data.size())) +
                     std::string(1, '\x03') + le32(crcOf(f.data)) + le32(0x5a210000) + std::string(1, '\x14') +
                     std::string(1, static_cast<char>(f.method)) + le16(static_cast<uint16_t>(f.name.size())) +
                     le32((f.flags & 0x00E0) == 0x00E0 ? 040755 : 0100644);
  if (flags & 0x0100) rest += le32(f.highPack) + le32(0);
  return block4(0x74, flags, rest + f.name) + f.data;
}

inline std::string main4(uint16_t flags = 0) { return block4(0x73, flags, std::string(6, '\0')); }
inline std::string end4() { return block4(0x7B, 0x4000, ""); }

inline std::string rar4(const std::vector<File4>& files, bool withEnd = true) {
  std::string s = kSig4 + main4();
  for (const auto& f : files) s += file4(f);
  return withEnd ? s + end4() : s;
}

}  // namespace ravo::testfx
