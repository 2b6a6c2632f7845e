// ar packages: members read through seeks, tar payloads as streams.
#include "containers/ar_deb.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "containers/member.h"
#include "containers/registry.h"
#include "containers/unpack.h"
#include "formats/packedspans.h"
#include "formats/stream.h"
#include "util/ascii.h"

namespace ravo::containers {

using namespace ravo::formats;
using namespace ravo::inv;

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r' ||
                        s.front() == '\v' || s.front() == '\f')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r' ||
                        s.back() == '\v' || s.back() == '\f')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

int64_t arHeaderSize(std::string_view header) {
  if (header.size() < kArHeaderSize) return -1;
  std::string_view s = trim(header.substr(48, 10));
  if (s.empty() || s.size() > 10) return -1;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

namespace {

bool endsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

Status unpackAr(Inventory& inv, std::shared_ptr<const File> f, const std::string& label) {
  char magic[8];
  auto got = f->ReadAt(magic, sizeof magic, 0);
  if (!got || *got != sizeof magic || std::memcmp(magic, "!<arch>\n", 8) != 0) return Ok();

  Budget budget;  // one for the whole package, its payloads included
  int64_t off = 8;
  int64_t dataEnd = off;  // where the last member's data ends (its pad byte may be missing)
  for (;;) {
    char hdr[kArHeaderSize];
    auto h = f->ReadAt(hdr, kArHeaderSize, off);
    if (!h || *h != kArHeaderSize) {
      // The archive ends cleanly after a member; anything else is cut or
      // damaged, and the rest was not read.
      if (off != f->size() && dataEnd != f->size()) markSealed(inv, label, kStoppedNote);
      break;
    }
    std::string_view view(hdr, kArHeaderSize);
    std::string name(trim(view.substr(0, 16)));
    if (!name.empty() && name.back() == '/') name.pop_back();
    const int64_t size = arHeaderSize(view);
    if (size < 0) {
      markSealed(inv, label, kStoppedNote);
      break;
    }
    const int64_t dataOff = off + static_cast<int64_t>(kArHeaderSize);
    dataEnd = dataOff + size;
    off = dataOff + size + (size % 2);

    if (!budget.another()) {
      markSealed(inv, label, kTooManyNote);
      break;
    }
    if (budget.spent()) {
      markSealed(inv, label, kBudgetNote);
      break;
    }
    const std::string payload = label + " :: " + name;
    const std::string lname = asciiLower(name);
    StreamPtr data = FileStream(f, dataOff, size);
    // A package cut inside a member: its members before the cut are still
    // read, as a tool reading the stream to its cut does, and the package
    // says it is cut short before any decoder's note of the cut.
    const bool cut = size > f->size() - dataOff;
    if (cut) markSealed(inv, label, "a " + name + " member that is cut short, so the rest was not checked");
    if (endsWith(lname, ".tar")) {
      readTar(inv, *data, payload, label, budget);
    } else if (endsWith(lname, ".tar.gz") || endsWith(lname, ".tar.bz2") || endsWith(lname, ".tar.xz") ||
               endsWith(lname, ".tar.zst") || endsWith(lname, ".tar.lzma")) {
      // The payload's own magic picks its decoder; its name only helps
      // where it carries none. A large gzip or bzip2 payload is decoded
      // ahead of its reading.
      char head[16];
      auto peek = f->ReadAt(head, static_cast<size_t>(std::min<int64_t>(size, sizeof head)), dataOff);
      const std::string_view kind = compressedMagic(std::string_view(head, peek ? *peek : 0));
      bool decoded = false;
      if (kind == "gzip") {
        if (auto g = GzipReader(*data)) {
          StreamPtr gz = size >= kReadAheadFrom ? ReadAhead(std::move(*g)) : std::move(*g);
          readTar(inv, *gz, payload, label, budget);
          decoded = true;
        }
      } else if (kind == "bzip2") {
        StreamPtr bz = size >= kReadAheadFrom ? ReadAhead(Bzip2Reader(*data)) : Bzip2Reader(*data);
        readTar(inv, *bz, payload, label, budget);
        decoded = true;
      } else {
        decoded = decodeTar(inv, *data, compressionOf(lname), payload, &budget, label);
      }
      if (!decoded && !cut) markSealed(inv, label, "a " + name + " payload this build cannot decompress");
    } else if (name == "debian-binary" || name.empty()) {
      continue;
    } else {
      budget.read += hashStream(inv, *data, name, payload, -1, &budget);
    }
  }
  return Ok();
}

Status unpackAr(Inventory& inv, const std::string& path, const std::string& label) {
  auto f = File::OpenRead(path);
  if (!f) return f.error();
  return unpackAr(inv, std::make_shared<const File>(std::move(*f)), label);
}

}  // namespace ravo::containers
