// libarchive over our own streams (archivein.h).
#include "containers/archivein.h"

#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ravo::containers {

using namespace ravo::formats;

la_ssize_t streamRead(struct archive* a, void* ud, const void** out) {
  auto* src = static_cast<StreamSource*>(ud);
  const size_t want = src->block;
  src->block = kArchiveBlock;
  // libarchive is done with the last block once it asks for the next.
  if (src->cap < want) {
    src->buf.reset(new char[want]);
    src->cap = want;
  }
  auto r = ReadGuarded(*src->s, src->buf.get(), want);
  if (!r) {
    if (Is(r.error(), ErrDecodedLimit)) src->limitHit = true;
    src->failed = r.error().what();
    archive_set_error(a, EIO, "%s", r.error().what().c_str());
    return -1;
  }
  if (src->budget) {
    src->budget->decoded += static_cast<int64_t>(*r);
    if (src->budget->decoded > kDecodedLimit) {
      src->limitHit = true;
      archive_set_error(a, EIO, "%s", ErrDecodedLimit.what().c_str());
      return -1;
    }
  }
  *out = src->buf.get();
  return static_cast<la_ssize_t>(*r);
}

Status EntryStream::prime() {
  first_.reset(new char[kMemberPiece]);
  auto r = readRaw(first_.get(), kMemberPiece);
  if (!r) return r.error();
  firstLen_ = *r;
  return Ok();
}

Result<size_t> EntryStream::Read(char* buf, size_t n) {
  if (firstPos_ < firstLen_) {
    size_t k = std::min(n, firstLen_ - firstPos_);
    std::memcpy(buf, first_.get() + firstPos_, k);
    firstPos_ += k;
    return k;
  }
  return readRaw(buf, n);
}

// Copies from the current data block, fetching the next when it is used up.
// Holes of sparse entries read as zeros.
Result<size_t> EntryStream::readRaw(char* buf, size_t n) {
  if (err_) return *err_;
  for (;;) {
    if (holeTo_ > pos_) {
      size_t k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), holeTo_ - pos_));
      std::memset(buf, 0, k);
      pos_ += static_cast<int64_t>(k);
      return k;
    }
    if (blockLeft_ > 0) {
      size_t k = std::min(n, blockLeft_);
      std::memcpy(buf, block_, k);
      block_ += k;
      blockLeft_ -= k;
      pos_ += static_cast<int64_t>(k);
      return k;
    }
    if (warned_) {
      err_ = *warned_;
      return *err_;
    }
    if (eof_) return size_t{0};
    const void* p = nullptr;
    size_t len = 0;
    la_int64_t off = 0;
    int rc = archive_read_data_block(a_, &p, &len, &off);
    if (rc == ARCHIVE_EOF) {
      eof_ = true;
      if (archive_entry_size_is_set(entry_) && pos_ < archive_entry_size(entry_)) {
        // A sparse entry may end in a hole; any other entry that ends short
        // of its declared size is damaged, and no bytes are made up for it.
        if (archive_entry_sparse_count(entry_) == 0) {
          err_ = Error("the member ends before its declared size");
          return *err_;
        }
        holeTo_ = archive_entry_size(entry_);
      }
      continue;
    }
    if (rc < ARCHIVE_WARN) {
      const char* msg = archive_error_string(a_);
      err_ = Error(msg ? msg : "damaged data");
      return *err_;
    }
    if (rc == ARCHIVE_WARN) {
      // Damage found with the data in hand (a zip member whose checksum
      // does not match): the data count, then the damage is reported.
      const char* msg = archive_error_string(a_);
      warned_ = Error(msg ? msg : "damaged data");
    }
    block_ = static_cast<const char*>(p);
    blockLeft_ = len;
    if (off > pos_) holeTo_ = off;
  }
}

// The entry's name as stored.
struct archive* newArchiveReader() {
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  thread_local const bool inUse = utf8 != static_cast<locale_t>(0) && ::uselocale(utf8) != static_cast<locale_t>(0);
  (void)inUse;
  return archive_read_new();
}

std::string entryName(struct archive_entry* e) {
  const char* p = archive_entry_pathname(e);
  if (!p) p = archive_entry_pathname_utf8(e);
  return p ? p : "";
}

// An entry's data that hands its walker back to the cursor when done.
class CursorStream final : public Stream {
 public:
  CursorStream(std::shared_ptr<EntryCursor> c, std::unique_ptr<EntryWalker> w, struct archive_entry* e)
      : cursor_(std::move(c)), walker_(std::move(w)), data_(walker_->handle(), e) {}
  ~CursorStream() override { cursor_->giveBack(std::move(walker_)); }
  Result<size_t> Read(char* buf, size_t n) override { return data_.Read(buf, n); }

 private:
  std::shared_ptr<EntryCursor> cursor_;
  std::unique_ptr<EntryWalker> walker_;
  EntryStream data_;
};

Result<StreamPtr> EntryCursor::open(int64_t index, const Error& notFound, const std::string& readFailed) {
  std::unique_ptr<EntryWalker> w;
  {
    std::lock_guard lock(mu_);
    if (idle_ && idle_->at < index) w = std::move(idle_);
  }
  if (!w) {
    auto fresh = start_();
    if (!fresh) return fresh.error();
    w = std::move(*fresh);
  }
  for (;;) {
    auto e = w->next();
    if (!e) return readFailed.empty() ? e.error() : Error::Wrap(readFailed, e.error());
    if (!*e) return notFound;
    ++w->at;
    if (w->at == index) return StreamPtr(std::make_unique<CursorStream>(shared_from_this(), std::move(w), *e));
  }
}

void EntryCursor::giveBack(std::unique_ptr<EntryWalker> w) {
  std::lock_guard lock(mu_);
  // The walker farthest on serves the members still to come.
  if (!idle_ || idle_->at < w->at) idle_ = std::move(w);
}

}  // namespace ravo::containers
