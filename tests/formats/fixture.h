// Test helpers: a temporary folder, shell commands for the real tools that make
// the fixtures, and lookups in an inventory.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inv/inventory.h"
#include "testutil/tempdir.h"
#include "util/hash.h"

namespace ravo::testfx {

using namespace ravo::inv;

namespace fs = std::filesystem;

using testutil::TempDir;

// Runs cmd with /bin/sh in dir and returns its standard output; a failing
// command fails the test.
inline std::string sh(const std::string& dir, const std::string& cmd) {
  std::string full = "cd '" + dir + "' && " + cmd;
  std::string out;
  FILE* p = popen(full.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run " << cmd;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  EXPECT_EQ(rc, 0) << "command failed: " << cmd << "\n" << out;
  return out;
}

// Writes dir/bomb.zip: count members of 600 MiB of zeros, each deflated to
// under a megabyte.
inline void writeZipBomb(const std::string& dir, int count) {
  sh(dir, "python3 - " + std::to_string(count) + R"( <<'PY'
import sys, zlib, struct
size = 600 << 20
co = zlib.compressobj(9, zlib.DEFLATED, -15)
chunk = bytes(1 << 20)
comp = b''.join(co.compress(chunk) for _ in range(size >> 20)) + co.flush()
crc = 0
for _ in range(size >> 20): crc = zlib.crc32(chunk, crc)
count = int(sys.argv[1])
body = b''
central = b''
for i in range(count):
    n = b'z%02d' % i
    off = len(body)
    body += struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, 8, 0, 0, crc, len(comp), size, len(n), 0) + n + comp
    central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, 8, 0, 0, crc, len(comp), size,
                           len(n), 0, 0, 0, 0, 0, off) + n
end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, count, count, len(central), len(body), 0)
open('bomb.zip', 'wb').write(body + central + end)
PY)");
}

inline bool have(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    if (nl > start) out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// path -> sha256 of the members under label.
inline std::map<std::string, std::string> members(const Inventory& inv, const std::string& label) {
  std::map<std::string, std::string> out;
  for (const auto& e : inv.Entries) {
    if (e.Archive == label) out[e.Path] = e.SHA256;
  }
  return out;
}

inline const Entry* member(const Inventory& inv, const std::string& label, const std::string& path) {
  for (const auto& e : inv.Entries) {
    if (e.Archive == label && e.Path == path) return &e;
  }
  return nullptr;
}

// An inventory holding only the container's own entry, as the per-file
// analysis leaves it before unpacking.
inline Inventory withOwnEntry(const std::string& name, const std::string& format = "") {
  Inventory inv;
  Entry e;
  e.Path = name;
  e.Format = format;
  inv.Entries.push_back(e);
  return inv;
}

inline const std::string& ownNote(const Inventory& inv) { return inv.Entries.front().Sealed; }

}  // namespace ravo::testfx
