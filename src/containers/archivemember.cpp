// One member of a zip or tar file read into memory (archivemember.h).
#include "containers/archivemember.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "containers/archivein.h"
#include "util/file.h"

namespace ravo::containers {

namespace {

// Reads at most limit bytes of the current member.
Result<std::string> readMember(struct archive* a, const std::string& path, size_t limit) {
  std::string out;
  char buf[65536];
  // Asks for no more than what is left of limit, so nothing past it is requested: with a limit of
  // 100000 and full reads, want is 65536 and then 34464. A limit of 0 returns an empty string
  // without touching the archive.
  while (out.size() < limit) {
    size_t want = std::min(sizeof buf, limit - out.size());
    la_ssize_t n = archive_read_data(a, buf, want);
    // libarchive may hold no message for a failure, and a null string must not reach the
    // formatter.
    if (n < 0) return Error(fmt::format("{}: {}", path, archive_error_string(a) ? archive_error_string(a) : "read error"));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Feeds libarchive's tar reader from a file, through zlib when gzip is set
// (several gzip members back to back read as one stream).
struct TarSource {
  int fd = -1;
  bool gzip = false;
  z_stream z{};
  // Set once inflateInit2 has succeeded. The destructor calls inflateEnd only then, so a plain tar
  // never hands zlib a stream that was not started.
  bool zInit = false;
  bool zEnd = false;
  char in[65536];
  char out[65536];
  std::string err;

  ~TarSource() {
    if (zInit) inflateEnd(&z);
  }

  // The read callback for libarchive. It hands out the struct's own buffer, so the bytes hold
  // until the next call, and returns their count, 0 at the end or a negative number on failure.
  static la_ssize_t read(struct archive*, void* self, const void** buf) {
    auto* s = static_cast<TarSource*>(self);
    *buf = s->out;
    if (!s->gzip) {
      for (;;) {
        ssize_t n = ::read(s->fd, s->out, sizeof s->out);
        if (n < 0 && errno == EINTR) continue;
        return n;
      }
    }
    if (s->zEnd) return 0;
    s->z.next_out = reinterpret_cast<Bytef*>(s->out);
    s->z.avail_out = sizeof s->out;
    // A return of 0 would tell libarchive that the stream is over, and an inflate call may consume
    // input without producing output. The loop therefore goes on until at least one byte is made
    // or the input ends.
    while (s->z.avail_out == sizeof s->out) {
      if (s->z.avail_in == 0) {
        ssize_t n = ::read(s->fd, s->in, sizeof s->in);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) {
          s->zEnd = true;
          break;
        }
        s->z.next_in = reinterpret_cast<Bytef*>(s->in);
        s->z.avail_in = static_cast<uInt>(n);
      }
      int r = inflate(&s->z, Z_NO_FLUSH);
      if (r == Z_STREAM_END) {
        // Another gzip member may follow.
        if (s->z.avail_in == 0) {
          // One byte is enough to learn whether anything follows. It becomes the first input byte
          // again, because the next member's header starts with it.
          char probe;
          ssize_t n = ::read(s->fd, &probe, 1);
          if (n <= 0) {
            s->zEnd = true;
            break;
          }
          s->in[0] = probe;
          s->z.next_in = reinterpret_cast<Bytef*>(s->in);
          s->z.avail_in = 1;
        }
        // Leaves next_in and avail_in alone, so input still in the buffer is read as the next
        // member's header. It also drops the gz_header registered by gzipHeaderReads, a local that
        // no longer exists by now.
        inflateReset(&s->z);
        continue;
      }
      if (r != Z_OK && r != Z_BUF_ERROR) return -1;
      // Z_BUF_ERROR means no progress was possible. With the input used up that only calls for a
      // refill; with input left, another round would change nothing and the loop would not end.
      if (r == Z_BUF_ERROR && s->z.avail_in != 0) return -1;
    }
    return static_cast<la_ssize_t>(sizeof s->out - s->z.avail_out);
  }
};

// True when the gzip header at the start of the stream reads.
bool gzipHeaderReads(TarSource& s) {
  // Adding 16 to the window bits makes zlib take a gzip wrapper and nothing else, so other data
  // fails in the inflate call below.
  if (inflateInit2(&s.z, 16 + MAX_WBITS) != Z_OK) return false;
  s.zInit = true;
  gz_header head{};
  if (inflateGetHeader(&s.z, &head) != Z_OK) return false;
  // Inflate until the header is done (head.done) without producing output.
  char one;
  while (head.done == 0) {
    if (s.z.avail_in == 0) {
      ssize_t n = ::read(s.fd, s.in, sizeof s.in);
      if (n <= 0) return false;
      s.z.next_in = reinterpret_cast<Bytef*>(s.in);
      s.z.avail_in = static_cast<uInt>(n);
    }
    // zlib rejects a null next_out even when there is no room, hence the one-byte target. Input
    // read past the header stays in s.in, and TarSource::read carries on from there.
    s.z.next_out = reinterpret_cast<Bytef*>(&one);
    s.z.avail_out = 0;
    int r = inflate(&s.z, Z_BLOCK);
    if (r != Z_OK && r != Z_BUF_ERROR) return false;
    if (r == Z_BUF_ERROR && s.z.avail_in != 0 && head.done == 0) return false;
  }
  return head.done == 1;
}

Result<std::optional<std::string>> zipMember(const std::string& path,
                                             const std::function<bool(std::string_view)>& test, size_t limit) {
  auto f = File::OpenFollow(path);
  if (!f) return std::optional<std::string>();
  struct archive* a = newArchiveReader();
  archive_read_support_format_zip_seekable(a);
  std::optional<std::string> found;
  Result<std::optional<std::string>> result = found;
  if (archive_read_open_fd(a, f->fd(), 65536) == ARCHIVE_OK) {
    struct archive_entry* e = nullptr;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
      const char* name = archive_entry_pathname(e);
      if (!name || !test(name)) continue;
      auto data = readMember(a, path, limit);
      if (!data) {
        result = data.error();
      } else {
        result = std::optional<std::string>(std::move(*data));
      }
      // The first accepted name settles the answer: even when its data fails, later members are
      // not tried.
      break;
    }
  }
  archive_read_free(a);
  return result;
}

Result<std::optional<std::string>> tarMember(const std::string& path, bool gzip,
                                             const std::function<bool(std::string_view)>& test, size_t limit) {
  auto f = File::OpenFollow(path);
  if (!f) return f.error();
  // Must outlive the archive handle, which keeps its address and calls read through it;
  // archive_read_free therefore runs before this goes out of scope.
  TarSource src;
  src.fd = f->fd();
  src.gzip = gzip;
  if (gzip && !gzipHeaderReads(src)) return std::optional<std::string>();
  struct archive* a = newArchiveReader();
  archive_read_support_format_tar(a);
  std::optional<std::string> found;
  if (archive_read_open(a, &src, nullptr, &TarSource::read, nullptr) == ARCHIVE_OK) {
    struct archive_entry* e = nullptr;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
      const char* name = archive_entry_pathname(e);
      // Tested before the name, so accept is not called for folders or links.
      if (archive_entry_filetype(e) != AE_IFREG || archive_entry_hardlink(e) != nullptr) continue;
      if (!name || !test(name)) continue;
      auto data = readMember(a, path, limit);
      if (data) found = std::move(*data);
      break;
    }
  }
  archive_read_free(a);
  return found;
}

}  // namespace

Result<std::optional<std::string>> readArchiveMember(const std::string& path, MemberArchive kind,
                                                     const std::function<bool(std::string_view)>& accept,
                                                     size_t limit) {
  switch (kind) {
    case MemberArchive::Zip:
      return zipMember(path, accept, limit);
    case MemberArchive::Tar:
      return tarMember(path, false, accept, limit);
    case MemberArchive::GzipTar:
      return tarMember(path, true, accept, limit);
  }
  return std::optional<std::string>();
}

}  // namespace ravo::containers
