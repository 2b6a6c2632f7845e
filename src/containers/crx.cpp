// Browser extension packages: the zip behind the "Cr24" header.
#include "containers/crx.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "containers/archivein.h"
#include "util/bytereader.h"

namespace ravo::containers {

namespace {

// Finds where the zip starts inside a browser extension package and lists its files as members.
// crxOpen gets the start from crxZipOffset, then walks the range from there to the end of the file
// with a ZipWalker, whose libarchive callbacks turn zip offsets into file offsets through a
// RangeSource. The listing pass uses its own walker; members opened later go through a shared
// EntryCursor that makes fresh walkers over the same range and finds an entry by its index.
constexpr size_t kZipBlock = 64 << 10;

// libarchive's view of the zip's range of the file, seekable; offsets are
// the zip's own.
struct RangeSource {
  RangeSource(std::shared_ptr<const File> file, int64_t b, int64_t e)
      : f(std::move(file)), base(b), len(e - b), buf(new char[kZipBlock]) {}
  std::shared_ptr<const File> f;
  int64_t base;
  int64_t len;
  int64_t off = 0;
  std::unique_ptr<char[]> buf;
};

// Hands libarchive the next block, at most kZipBlock bytes; the buffer is reused, so a block is
// good only until the next read. The position moves by what was really read, so a short read is
// simply continued by the next call.
la_ssize_t rangeRead(struct archive* a, void* ud, const void** out) {
  auto* src = static_cast<RangeSource*>(ud);
  *out = src->buf.get();
  // A seek may land past the end, hence not just a test for equality.
  if (src->off >= src->len) return 0;
  const size_t want = static_cast<size_t>(std::min<int64_t>(kZipBlock, src->len - src->off));
  auto r = src->f->ReadAt(src->buf.get(), want, src->base + src->off);
  if (!r) {
    archive_set_error(a, EIO, "%s", r.error().what().c_str());
    return -1;
  }
  src->off += static_cast<int64_t>(*r);
  return static_cast<la_ssize_t>(*r);
}

la_int64_t rangeSeek(struct archive*, void* ud, la_int64_t offset, int whence) {
  auto* src = static_cast<RangeSource*>(ud);
  // Seeking from the end counts from the end of the range, not of the file: with len 1000, offset
  // -22 lands at 978.
  const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? src->off : src->len;
  // The overflow test comes first, so the sum in the second test cannot wrap.
  if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return ARCHIVE_FATAL;
  src->off = base + offset;
  return src->off;
}

la_int64_t rangeSkip(struct archive*, void* ud, la_int64_t request) {
  auto* src = static_cast<RangeSource*>(ud);
  // The inner max keeps the count from going negative when a seek has left off past the end.
  const int64_t n = std::min<int64_t>(request, std::max<int64_t>(0, src->len - src->off));
  src->off += n;
  return n;
}

// A seekable zip reader over [base, end) of the file.
class ZipWalker final : public EntryWalker {
 public:
  ZipWalker(std::shared_ptr<const File> f, int64_t base, int64_t end) : src_(std::move(f), base, end) {}
  Status open() {
    a_.reset(newArchiveReader());
    if (!a_) return Error("out of memory");
    archive_read_support_format_zip_seekable(a_.get());
    archive_read_set_read_callback(a_.get(), rangeRead);
    archive_read_set_seek_callback(a_.get(), rangeSeek);
    archive_read_set_skip_callback(a_.get(), rangeSkip);
    // libarchive keeps this pointer, so the walker must stay at one address once opened.
    archive_read_set_callback_data(a_.get(), &src_);
    if (archive_read_open1(a_.get()) != ARCHIVE_OK) return Error(message());
    return Ok();
  }
  // Every entry counts, folders too: the members keep the directory's
  // numbering.
  Result<struct archive_entry*> next() override {
    struct archive_entry* e = nullptr;
    const int rc = archive_read_next_header(a_.get(), &e);
    if (rc == ARCHIVE_EOF) return static_cast<struct archive_entry*>(nullptr);
    // Warnings still come with a usable entry; only results worse than a warning end the walk.
    if (rc < ARCHIVE_WARN) return Error(message());
    return e;
  }
  struct archive* handle() override { return a_.get(); }
  std::string message() const {
    const char* m = archive_error_string(a_.get());
    return m ? m : "damaged zip";
  }

 private:
  RangeSource src_;
  ArchivePtr a_;
};

// A name ending in "/" counts as a folder even when the entry's type does not say so.
bool isFolder(struct archive_entry* e, const std::string& name) {
  return archive_entry_filetype(e) == AE_IFDIR || (!name.empty() && name.back() == '/');
}

}  // namespace

int64_t crxScanZip(const File& f) {
  static constexpr std::string_view kSig("PK\x03\x04", 4);
  std::string window(kCrxScanWindow, '\0');
  // The 3-byte overlap catches a signature cut by a window's end: one at 65537 runs past the first
  // window, and the second, starting at 65536, finds it at 1.
  for (int64_t at = 0;; at += static_cast<int64_t>(kCrxScanWindow - 3)) {
    auto got = f.ReadAt(window.data(), window.size(), at);
    const size_t n = got ? *got : 0;
    const size_t hit = std::string_view(window.data(), n).find(kSig);
    if (hit != std::string_view::npos) return at + static_cast<int64_t>(hit);
    // A failed or short read is taken as the end of the file.
    if (!got || n < window.size()) return -1;
  }
}

int64_t crxZipOffset(const File& f) {
  char head[16];
  auto got = f.ReadAt(head, sizeof head, 0);
  const size_t n = got ? *got : 0;
  if (n >= 8 && std::memcmp(head, "Cr24", 4) == 0) {
    ByteReader h(std::string_view(head, n));
    h.skip(4);
    const uint32_t version = h.u32le();
    int64_t candidate = -1;
    if (version == 2 && n >= 16) {
      const uint64_t key = h.u32le();
      // The 64-bit key length keeps the sum from wrapping at 32 bits. Lengths of 294 and 256 put
      // the zip at 16 + 294 + 256 = 566.
      candidate = static_cast<int64_t>(16 + key + h.u32le());
    } else if (version == 3 && n >= 12) {
      candidate = 12 + static_cast<int64_t>(h.u32le());
    }
    char pk[2];
    // The header's lengths are only a hint: without "PK" at the place they give, the whole file is
    // searched instead.
    if (candidate >= 0 && candidate < f.size()) {
      auto r = f.ReadAt(pk, 2, candidate);
      if (r && *r == 2 && pk[0] == 'P' && pk[1] == 'K') return candidate;
    }
  }
  return crxScanZip(f);
}

Result<Listing> crxOpen(std::shared_ptr<const File> file) {
  const int64_t size = file->size();
  const int64_t start = crxZipOffset(*file);
  if (start < 0) return Error("crx: no zip local file header found");
  if (start >= size) return Error("crx: no zip payload after header");

  ZipWalker walker(file, start, size);
  if (Status s = walker.open(); !s) return Error::Wrap("crx: zip", s.error());
  auto cursor = std::make_shared<EntryCursor>([file, start, size]() -> Result<std::unique_ptr<EntryWalker>> {
    auto w = std::make_unique<ZipWalker>(file, start, size);
    if (Status s = w->open(); !s) return s.error();
    return std::unique_ptr<EntryWalker>(std::move(w));
  });
  Listing out;
  for (int64_t index = 0;; ++index) {
    auto e = walker.next();
    if (!e) return Error::Wrap("crx: zip", e.error());
    if (!*e) break;
    const std::string name = entryName(*e);
    // The index still moves on for a folder, because the cursor's walkers return folders too;
    // counting files only would open the wrong entry.
    if (isFolder(*e, name)) continue;
    // Tested before the push, so exactly kCrxMaxMembers files are still accepted.
    if (out.Members.size() == kCrxMaxMembers) return Error("crx: too many members");
    Member m;
    m.Name = name;
    // A size the zip reader does not know is listed as 0.
    m.Size = archive_entry_size_is_set(*e) ? archive_entry_size(*e) : 0;
    m.Open = [cursor, index]() { return cursor->open(index, Error("crx: member index out of range"), ""); };
    out.Members.push_back(std::move(m));
  }
  return out;
}

}  // namespace ravo::containers
