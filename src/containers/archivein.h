// libarchive over our own streams: the reader handle, one of our streams as
// libarchive's input (counted against a package's decoded budget), and the
// data of the current entry as one of our streams. Used by the built-in
// unpacking and by the openers that read tar and zip through libarchive.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "containers/member.h"
#include "formats/stream.h"

namespace ravo::containers {

inline constexpr size_t kArchiveBlock = 1 << 20;
inline constexpr size_t kFirstStreamBlock = 4 << 10;

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveFree>;

// libarchive's view of one of our streams.
struct StreamSource {
  formats::Stream* s = nullptr;
  Budget* budget = nullptr;
  // Made at the first read for that read's block, and made again for the
  // full block at the second: a stream libarchive refuses on its first block
  // costs a small buffer, not a megabyte taken and given back.
  std::unique_ptr<char[]> buf;
  size_t cap = 0;
  // The first block is small: it is all libarchive needs to tell whether a
  // tar is there at all, and a gzip file that holds no tar (a manual page, a
  // change log) is then not inflated a megabyte deep for nothing.
  size_t block = kFirstStreamBlock;
  bool limitHit = false;
  // The stream's own error, when a read of it failed (a decoder's reason).
  std::string failed;
};

// The read callback of a StreamSource (its client data).
la_ssize_t streamRead(struct archive* a, void* ud, const void** out);

// The data of the archive's current entry as a stream. A first piece can be
// read ahead, so an entry whose data cannot even start is told apart from one
// that fails part way. The archive must stay on the entry while it is read.
class EntryStream final : public formats::Stream {
 public:
  EntryStream(struct archive* a, struct archive_entry* e) : a_(a), entry_(e) {}
  // Reads the first piece; an error means nothing of the entry could be read.
  Status prime();
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  Result<size_t> readRaw(char* buf, size_t n);

  struct archive* a_;
  struct archive_entry* entry_;
  const char* block_ = nullptr;
  size_t blockLeft_ = 0;
  int64_t pos_ = 0;
  int64_t holeTo_ = 0;
  bool eof_ = false;
  std::optional<Error> warned_;
  std::unique_ptr<char[]> first_;
  size_t firstLen_ = 0;
  size_t firstPos_ = 0;
  std::optional<Error> err_;
};

// The entry's name as stored.
std::string entryName(struct archive_entry* e);

// archive_read_new for this thread, which first reads names in a UTF-8
// character set: libarchive turns a name flagged as UTF-8 (zip) or given in
// UTF-8 (pax) into the thread's locale, and under the C locale it drops
// every such name holding a byte past ASCII, so the members would all share
// an empty path. Only the character classes change; C.UTF-8 classes every
// single byte as C does.
struct archive* newArchiveReader();

// One libarchive reader over an archive from its start, with whatever it
// reads from, walking forward over the entries that count (each walker says
// which), numbered from 0.
class EntryWalker {
 public:
  virtual ~EntryWalker() = default;
  // The next entry that counts; null at the archive's end; an error when the
  // archive cannot be read on.
  virtual Result<struct archive_entry*> next() = 0;
  virtual struct archive* handle() = 0;
  int64_t at = -1;  // the number of the entry the walker stands on
};

// Opens the counted entries of one archive by number for the members of an
// opener. Members opened in order share one walker, so reading them all
// decompresses the archive once; an entry behind the walker, or one opened
// while another member's stream is still being read, starts a walker of its
// own. Safe to call from any thread.
class EntryCursor : public std::enable_shared_from_this<EntryCursor> {
 public:
  using Start = std::function<Result<std::unique_ptr<EntryWalker>>()>;
  explicit EntryCursor(Start start) : start_(std::move(start)) {}

  // The data of entry index. notFound is returned when the archive ends
  // before it; a read error of the archive is wrapped in readFailed (left
  // unwrapped when readFailed is empty).
  Result<formats::StreamPtr> open(int64_t index, const Error& notFound, const std::string& readFailed);

 private:
  friend class CursorStream;
  void giveBack(std::unique_ptr<EntryWalker> w);

  Start start_;
  std::mutex mu_;
  std::unique_ptr<EntryWalker> idle_;  // under mu_
};

}  // namespace ravo::containers
