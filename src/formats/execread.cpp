/*
 * Wraps a random-access source in the bounded streams and slices that reading executables calls
 * for. A range stream pulls raw bytes from the source and charges them to a budget it may share
 * with others; the inflating stream can take such a stream as its input, and the capped one puts
 * the same size limits on a decoder made elsewhere. Each of these streams keeps its first error
 * and repeats it on later reads. Ranges, slices and string tables refer to the source without
 * owning it, so it must outlive them.
 */
#include "formats/execread.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace ravo::formats {

const Error ErrReadBound = Error::Named("it is larger than this build reads");

namespace {

// Bytes asked of the source at a time.
constexpr size_t kPiece = 64 << 10;

class Range final : public Stream {
 public:
  Range(const ReaderAt& r, int64_t off, int64_t len, RawBudget* b) : r_(r), off_(off), left_(len), b_(b) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (failed_) return *failed_;
    if (left_ <= 0) return size_t{0};
    // The inner limit of INT64_MAX keeps the cast from turning a huge n negative, which std::min
    // would then pick over left_.
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(std::min<size_t>(n, INT64_MAX)), left_));
    // Tested after left_, so a range already read to its end still ends normally when other
    // streams have spent the shared budget.
    if (b_) {
      if (b_->left <= 0) return fail(ErrReadBound);
      n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), b_->left));
    }
    // Straight into the caller's buffer: no copy of our own.
    size_t got = 0;
    if (!r_.readInto(off_, buf, n, &got)) return fail(Error("cannot read the file"));
    // left_ is above zero here, so an empty read means the source stopped short; the bytes before
    // that went out in earlier calls.
    if (got == 0) return fail(Error("it runs past the end of the file"));
    off_ += static_cast<int64_t>(got);
    left_ -= static_cast<int64_t>(got);
    // Charged by what arrived, not by what was asked for.
    if (b_) b_->left -= static_cast<int64_t>(got);
    return got;
  }

 private:
  Result<size_t> fail(const Error& e) {
    failed_ = e;
    return e;
  }
  const ReaderAt& r_;
  int64_t off_, left_;
  RawBudget* b_;
  std::optional<Error> failed_;
};

class Inflate final : public Stream {
 public:
  Inflate(StreamPtr in, uint64_t declared, uint64_t cap) : in_(std::move(in)), declared_(declared), cap_(cap) {
    // Zeroed fields select zlib's default allocators and, with avail_in at 0, make the first pass
    // of Read fetch input.
    std::memset(&z_, 0, sizeof z_);
  }
  ~Inflate() override {
    if (init_) inflateEnd(&z_);
  }
  Result<size_t> Read(char* buf, size_t n) override {
    if (failed_) return *failed_;
    // The declared size is tested before the cap, so equal values end normally. With declared 100
    // and cap 60, 60 bytes come out and the next read gives ErrReadBound; with both at 100 the
    // read after the last byte gives 0.
    if (out_ >= declared_) return size_t{0};
    if (out_ >= cap_) return fail(ErrReadBound);
    // Set up on the first read that needs output, so a stream that is made but not read costs
    // neither zlib state nor the input buffer.
    if (!init_) {
      if (inflateInit(&z_) != Z_OK) return fail(Error("zlib: cannot start the decompressor"));
      init_ = true;
      inbuf_.resize(kPiece);
    }
    // The 1 << 30 keeps n within the uInt that avail_out holds.
    n = static_cast<size_t>(std::min<uint64_t>({n, declared_ - out_, cap_ - out_, uint64_t{1} << 30}));
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    z_.avail_out = static_cast<uInt>(n);
    // Goes round until at least one byte comes out, because returning 0 would tell the caller the
    // stream has ended. A partly filled buffer is returned as it is.
    while (z_.avail_out == n) {
      // Refilled once zlib has used everything: next_in points into inbuf_, and a new read
      // overwrites it.
      if (z_.avail_in == 0 && !inEnded_) {
        auto r = ReadGuarded(*in_, inbuf_.data(), inbuf_.size());
        if (!r) return fail(r.error());
        if (*r == 0) inEnded_ = true;
        z_.next_in = reinterpret_cast<Bytef*>(inbuf_.data());
        z_.avail_in = static_cast<uInt>(*r);
      }
      const int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        if (z_.avail_out == n) return fail(Error("zlib: the stream ends before its stated size"));
        ended_ = true;
        break;
      }
      // Z_BUF_ERROR says that no progress was made. It is final once the input has ended and is
      // used up; otherwise the loop fetches more.
      if (rc == Z_BUF_ERROR && inEnded_ && z_.avail_in == 0) return fail(Error("zlib: unexpected end of data"));
      if (rc != Z_OK && rc != Z_BUF_ERROR) return fail(Error("zlib: damaged data"));
    }
    const size_t got = n - z_.avail_out;
    out_ += got;
    // When the output stopped exactly at the cap nothing is stored, and the next read's cap test
    // answers with ErrReadBound.
    if (ended_ && out_ < declared_ && out_ < cap_) {
      // What came is given now; the shortfall is the next read's error.
      failed_ = Error("zlib: the stream ends before its stated size");
    }
    return got;
  }

 private:
  Result<size_t> fail(const Error& e) {
    failed_ = e;
    return e;
  }
  StreamPtr in_;
  uint64_t declared_, cap_;
  uint64_t out_ = 0;
  z_stream z_;
  bool init_ = false, inEnded_ = false, ended_ = false;
  std::string inbuf_;
  std::optional<Error> failed_;
};

class Capped final : public Stream {
 public:
  Capped(StreamPtr raw, StreamPtr dec, uint64_t declared, uint64_t cap)
      : raw_(std::move(raw)), dec_(std::move(dec)), declared_(declared), cap_(cap) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (failed_) return *failed_;
    if (out_ >= declared_) return size_t{0};
    if (out_ >= cap_) return fail(ErrReadBound);
    n = static_cast<size_t>(std::min<uint64_t>({n, declared_ - out_, cap_ - out_}));
    auto r = ReadGuarded(*dec_, buf, n);
    if (!r) return fail(r.error());
    // out_ is still below declared_ here, so the decoder's end is a shortfall.
    if (*r == 0) return fail(Error("the stream ends before its stated size"));
    out_ += *r;
    return *r;
  }

 private:
  Result<size_t> fail(const Error& e) {
    failed_ = e;
    return e;
  }
  StreamPtr raw_, dec_;  // dec_ borrows raw_: destroyed first
  uint64_t declared_, cap_;
  uint64_t out_ = 0;
  std::optional<Error> failed_;
};

}  // namespace

// size_ stays 0 for an offset outside the parent or a length that is not positive. In a parent of
// 1,000 bytes, off 900 and len 300 give a size of 100.
SliceAt::SliceAt(const ReaderAt& parent, int64_t off, int64_t len) : p_(parent), off_(off), size_(0) {
  const int64_t psize = parent.size();
  if (off >= 0 && off <= psize && len > 0) size_ = std::min(len, psize - off);
  // substr throws when its offset is past the end, hence the range test is repeated here.
  if (const std::string_view* m = parent.inMemory(); m && off >= 0 && off <= psize)
    mem_ = m->substr(static_cast<size_t>(off), static_cast<size_t>(size_));
}

bool SliceAt::readAt(int64_t off, size_t n, std::string* out) const {
  out->clear();
  if (off < 0) return false;
  // A read at or past the end succeeds with no bytes; callers tell the end by the count.
  if (off >= size_) return true;
  // Without this cut the read would go on into the parent's bytes behind the slice.
  n = static_cast<size_t>(std::min<uint64_t>(n, static_cast<uint64_t>(size_ - off)));
  return p_.readAt(off_ + off, n, out);
}

bool SliceAt::readInto(int64_t off, char* buf, size_t n, size_t* got) const {
  *got = 0;
  if (off < 0) return false;
  if (off >= size_) return true;
  n = static_cast<size_t>(std::min<uint64_t>(n, static_cast<uint64_t>(size_ - off)));
  return p_.readInto(off_ + off, buf, n, got);
}

StreamPtr RangeStream(const ReaderAt& r, int64_t off, int64_t len, RawBudget* budget) {
  return std::make_unique<Range>(r, off, len, budget);
}

StreamPtr InflateStream(StreamPtr compressed, uint64_t declared, uint64_t cap) {
  return std::make_unique<Inflate>(std::move(compressed), declared, cap);
}

StreamPtr CappedDecoded(StreamPtr raw, StreamPtr decoded, uint64_t declared, uint64_t cap) {
  return std::make_unique<Capped>(std::move(raw), std::move(decoded), declared, cap);
}

bool StringTable::Load(const ReaderAt& r, uint64_t off, uint64_t len) {
  r_ = &r;
  // Cleared first, so after a failed Load At gives empty strings and View gives nullopt, even if
  // an earlier Load succeeded.
  held_ = loaded_ = false;
  const int64_t size = r.size();
  if (off >= static_cast<uint64_t>(size) || len == 0) return false;
  // Subtracts rather than testing off + len, which could overflow.
  len = std::min<uint64_t>(len, static_cast<uint64_t>(size) - off);
  off_ = off;
  len_ = len;
  if (const std::string_view* m = r.inMemory()) {
    view_ = m->substr(static_cast<size_t>(off), static_cast<size_t>(len));
    held_ = true;
  } else if (len <= static_cast<uint64_t>(kWholeTable)) {
    // Only the bytes the read gave are looked at: the buffer is not cleared
    // first (a large library's names run to megabytes).
    whole_ = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(len));
    size_t got = 0;
    if (!r.readInto(static_cast<int64_t>(off), whole_.get(), static_cast<size_t>(len), &got) || got == 0)
      return false;
    view_ = std::string_view(whole_.get(), got);
    // A short read shrinks the table, so offsets are later tested against the bytes that really
    // came.
    len_ = got;
    held_ = true;
  }
  loaded_ = true;
  return true;
}

std::string StringTable::At(uint64_t off) const {
  if (!loaded_ || off >= len_) return {};
  if (const auto v = View(off)) return std::string(*v);
  std::string buf;
  // For an offset 10 bytes before the table's end this asks for 10 bytes, not 4,096.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(kMaxString, len_ - off));
  if (!r_->readAt(static_cast<int64_t>(off_ + off), n, &buf)) return {};
  const size_t nul = buf.find('\0');
  if (nul != std::string::npos) buf.resize(nul);
  return buf;
}

}  // namespace ravo::formats
