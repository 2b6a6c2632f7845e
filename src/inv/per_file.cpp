// The per-file analysis: one regular file on disk into one Entry.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "inv/analysis.h"
#include "inv/inventory.h"
#include "util/file.h"
#include "util/hash.h"
#include "util/utf8.h"

namespace ravo::inv {

namespace {
constexpr size_t kStreamChunk = 1 << 20;
}  // namespace

bool IsText(std::string_view head) {
  if (head.empty()) return true;
  size_t control = 0;
  for (unsigned char c : head) {
    if (c == 0) return false;
    if ((c >= 1 && c <= 8) || (c >= 14 && c <= 31)) ++control;
  }
  return static_cast<double>(control) / static_cast<double>(head.size()) < 0.3;
}

void quietenFilesThatCannotRun(Inventory&) {}

Status Inventory::addFile(const std::string& full, const std::string& rel, const Options& opts,
                          const struct stat* listed) {
  (void)opts;
  auto f = File::OpenRead(full, listed);
  if (!f) return f.error();
  const int64_t size = f->size();

  // One read of the file: whole into a buffer when it is small enough for the
  // whole-file passes, else streamed in chunks.
  Hasher sha;
  std::string content;
  std::string head;
  if (size <= kWholeFileLimit) {
    auto r = f->ReadRange(0, static_cast<size_t>(size) + 1);
    if (!r) return r.error();
    content = std::move(*r);
    sha.Update(content);
    if (static_cast<int64_t>(content.size()) > size) {
      // The file grew since its status was read: hash the rest too.
      std::string buf(kStreamChunk, '\0');
      int64_t off = static_cast<int64_t>(content.size());
      for (;;) {
        auto n = f->ReadAt(buf.data(), buf.size(), off);
        if (!n) return n.error();
        if (*n == 0) break;
        sha.Update(buf.data(), *n);
        off += static_cast<int64_t>(*n);
      }
    }
    head = content.substr(0, kHeadSize);
  } else {
    std::string buf(kStreamChunk, '\0');
    int64_t off = 0;
    for (;;) {
      auto n = f->ReadAt(buf.data(), buf.size(), off);
      if (!n) return n.error();
      if (*n == 0) break;
      if (off == 0) head.assign(buf.data(), std::min(*n, kHeadSize));
      sha.Update(buf.data(), *n);
      off += static_cast<int64_t>(*n);
    }
  }

  Entry e;
  e.Path = utf8::Sanitize(rel);
  e.SHA256 = sha.HexFinal();
  e.Size = size;
  e.Text = IsText(head);
  e.Mode = modeBits(f->st().st_mode);
  Cov.scanned(size);
  Entries.push_back(std::move(e));
  return Ok();
}

}  // namespace ravo::inv
