// Streams over files and memory, and the zlib and libbz2 decompressors.
#include "formats/stream.h"

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "util/timeup.h"

namespace ravo::formats {

// Implements pull-style byte streams, where each Read hands on bytes from a file range, from
// memory, or from a zlib or libbz2 decoder that pulls its own input from another stream. Both
// decoders take compressed bytes through Buffered, which lets them look at a header without
// consuming it and tells how far into the input they are. Ahead moves such a chain onto a second
// thread and passes finished pieces back through a queue under one mutex. Calls from one stream to
// another go through ReadGuarded, so an exception from a decoder arrives as an ordinary error.
const Error ErrDecodedLimit =
    Error::Named("it decompresses to more than this build reads");

namespace {
// A decompressor looks at the walk's deadline at every read, so that a
// stream that decodes to a great deal stops with the walk, not after it.
Error outOfTime() { return Error("the time budget ran out while it was decompressed"); }
}  // namespace

namespace {

constexpr size_t kInBuf = 256 << 10;

// from_ keeps the starting offset while off_ moves with each read; comparing them tells whether
// reading has begun. An end_ of -1 means the range runs to wherever the file ends, and only then
// is a read of zero bytes a normal end.
class FileRange final : public Stream {
 public:
  FileRange(std::shared_ptr<const File> f, int64_t off, int64_t len)
      : f_(std::move(f)), from_(off), off_(off), end_(len < 0 ? -1 : off + len) {}
  // A container held in memory lends a member's bytes instead of copying
  // them; they stay alive while the holder keeps them, which is past every
  // analysis of the container's members. A range the held bytes do not fill
  // is read as usual, so damage is reported as before.
  std::optional<Held> TakeWhole(size_t most) override {
    const char* held = f_->held();
    if (!held || off_ != from_ || off_ < 0) return std::nullopt;
    const auto size = static_cast<int64_t>(f_->heldSize());
    const int64_t end = end_ < 0 ? size : end_;
    // With off 100 and len 50 over 120 held bytes, end is 150, past the held size, so nothing is
    // lent and Read meets the shortfall instead. A range longer than most is refused the same way,
    // with off_ unchanged, so the caller can still read it normally.
    if (off_ > end || end > size || end - off_ > static_cast<int64_t>(most)) return std::nullopt;
    const auto n = static_cast<size_t>(end - off_);
    const std::string_view bytes(held + off_, n);
    off_ = end;
    // The owner pointer shares f_'s reference count while pointing at the held bytes, so the view
    // stays valid after this stream is destroyed.
    return Held{std::shared_ptr<const void>(f_, held), bytes, n};
  }
  Result<size_t> Read(char* buf, size_t n) override {
    // Clamps the request to the range: 30 bytes left and n of 4096 gives 30. At the end of the
    // range n becomes 0, which returns the end of the stream before the damage check below.
    if (end_ >= 0) n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), end_ - off_));
    if (n == 0) return size_t{0};
    auto r = f_->ReadAt(buf, n, off_);
    if (!r) return r.error();
    // A range that the file cannot fill is damage, not an end.
    if (*r == 0 && end_ >= 0) return Error("unexpected end of file at offset " + std::to_string(off_));
    off_ += static_cast<int64_t>(*r);
    return *r;
  }

 private:
  std::shared_ptr<const File> f_;
  int64_t from_;
  int64_t off_;
  int64_t end_;
};

// d_ is what Read uses in both cases; own_ is filled only when the stream owns its bytes. Since d_
// may point into own_, own_ must stay declared before d_ so that it is built first, and the object
// must not be moved or copied, as a short string's bytes move with it.
class Memory final : public Stream {
 public:
  explicit Memory(std::string d) : own_(std::move(d)), d_(own_) {}
  explicit Memory(std::string_view d) : d_(d) {}
  Result<size_t> Read(char* buf, size_t n) override {
    n = std::min(n, d_.size() - pos_);
    // An empty view may have no data pointer at all, and memcpy takes none.
    if (n == 0) return size_t{0};
    std::memcpy(buf, d_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string own_;
  std::string_view d_;
  size_t pos_ = 0;
};

// Shared input buffering for the decompressors.
class Buffered {
 public:
  explicit Buffered(Stream& in) : in_(in), buf_(new char[kInBuf]) {}
  // Makes at least one byte available; false at the end of the input.
  Result<bool> fill() {
    // Leftover bytes are never overwritten here: new input is fetched only once the buffer is
    // empty. eof_ is remembered so that an ended input is not read again.
    if (avail_ > 0) return true;
    if (eof_) return false;
    auto r = ReadGuarded(in_, buf_.get(), kInBuf);
    if (!r) return r.error();
    if (*r == 0) {
      eof_ = true;
      return false;
    }
    next_ = buf_.get();
    avail_ = *r;
    fetched_ += static_cast<int64_t>(*r);
    return true;
  }
  // Tops the buffer up to at least n bytes when the input has them.
  Result<size_t> want(size_t n) {
    // May return fewer than n, but only when the input has ended, so callers must check the count.
    // n must not exceed kInBuf, the buffer's whole size.
    if (avail_ >= n) return avail_;
    // A header can straddle two input reads. With 3 bytes left at the buffer's tail and 10 wanted,
    // the 3 move to the front and new input is appended behind them; memmove is needed because the
    // two areas may overlap.
    if (avail_ > 0) std::memmove(buf_.get(), next_, avail_);
    next_ = buf_.get();
    while (avail_ < n && !eof_) {
      auto r = ReadGuarded(in_, buf_.get() + avail_, kInBuf - avail_);
      if (!r) return r.error();
      if (*r == 0) eof_ = true;
      avail_ += *r;
      fetched_ += static_cast<int64_t>(*r);
    }
    return avail_;
  }
  // The input offset of the next byte not yet taken.
  int64_t offset() const { return fetched_ - static_cast<int64_t>(avail_); }
  Stream& in_;
  std::unique_ptr<char[]> buf_;
  char* next_ = nullptr;
  size_t avail_ = 0;
  bool eof_ = false;
  int64_t fetched_ = 0;
};

class Gzip final : public Stream {
 public:
  // Zeroing z_ leaves its allocator pointers null, which makes zlib use its default allocators.
  Gzip(Stream& in, StreamEnds* ends) : in_(in), ends_(ends) { std::memset(&z_, 0, sizeof z_); }
  ~Gzip() override {
    if (init_) inflateEnd(&z_);
  }
  Status start() {
    auto ok = header();
    if (!ok) return ok.error();
    if (!*ok) return Error("gzip: invalid header");
    // Adding 16 to the window bits makes zlib parse the gzip header and check the trailer itself.
    // header() has only peeked, so the member's first byte is still the next one given to inflate.
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) return Error("gzip: cannot start the decompressor");
    init_ = true;
    return Ok();
  }
  Result<size_t> Read(char* buf, size_t n) override {
    if (err_) return *err_;
    if (done_ || n == 0) return size_t{0};
    if (StopForTime()) return fail(outOfTime());
    size_t produced = 0;
    // Returning 0 would mean the end of the stream, so the loop goes on while inflate consumes
    // input without giving output, as it may within a header or across an empty member.
    while (produced == 0) {
      if (in_.avail_ == 0) {
        auto f = in_.fill();
        if (!f) return fail(f.error());
        if (!*f) return fail(Error("gzip: unexpected end of data"));
      }
      // The pointers are set afresh on every pass because fill() and want() can move the unread
      // bytes within the buffer.
      z_.next_in = reinterpret_cast<Bytef*>(in_.next_);
      z_.avail_in = static_cast<uInt>(in_.avail_);
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      // zlib counts output in a 32-bit uInt, so a larger n is capped at 1 GiB instead of being
      // truncated; the caller simply gets a shorter read.
      z_.avail_out = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
      int rc = inflate(&z_, Z_NO_FLUSH);
      size_t used = in_.avail_ - z_.avail_in;
      in_.next_ += used;
      in_.avail_ -= used;
      produced = static_cast<size_t>(reinterpret_cast<char*>(z_.next_out) - buf);
      if (rc == Z_STREAM_END) {
        // The gzip trailer has been consumed by now, so the offset is the first byte after this
        // member.
        if (ends_) ends_->at.push_back(in_.offset());
        // Another member may follow; anything else after the end is ignored,
        // as the gzip tool does with trailing bytes.
        auto more = header();
        if (!more) return fail(more.error());
        if (!*more) {
          done_ = true;
          if (ends_) ends_->all = true;
        } else {
          // Readies the same decoder for the next member, keeping its gzip setting and without a
          // new inflateInit2.
          inflateReset(&z_);
        }
        // The last member ended without giving a byte in this call, so 0 is returned as the end.
        // If bytes were produced they are returned first, and done_ gives the 0 on the next call.
        if (produced == 0 && done_) break;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return fail(Error(std::string("gzip: ") + (z_.msg ? z_.msg : "corrupt data")));
      } else if (rc == Z_BUF_ERROR && used == 0 && produced == 0) {
        // Z_BUF_ERROR alone only means that no progress was possible with the buffers given. Here
        // there was both input and output space, so no progress at all is treated as corruption,
        // which also keeps the loop from spinning.
        return fail(Error("gzip: corrupt data"));
      }
    }
    total_ += static_cast<int64_t>(produced);
    // The total spans all members, so many small members cannot add up past the limit. Exactly
    // kDecodedLimit bytes still pass.
    if (total_ > kDecodedLimit) return fail(ErrDecodedLimit);
    return produced;
  }

 private:
  // True when a gzip member header starts here; false at the end or before
  // bytes that are not a gzip header.
  Result<bool> header() {
    // Ten bytes is the fixed part of a gzip header: the two magic bytes, method 8 (deflate), then
    // flags whose top three bits are reserved and must be zero. Fewer than ten remaining bytes
    // count as no header.
    auto r = in_.want(10);
    if (!r) return r.error();
    if (*r < 10) return false;
    auto* p = reinterpret_cast<const unsigned char*>(in_.next_);
    return p[0] == 0x1f && p[1] == 0x8b && p[2] == 8 && (p[3] & 0xe0) == 0;
  }
  Result<size_t> fail(const Error& e) {
    // Storing the error makes every later Read return it again instead of calling the decoder in a
    // failed state.
    err_ = e;
    return e;
  }
  Buffered in_;
  StreamEnds* ends_;
  z_stream z_;
  bool init_ = false;
  bool done_ = false;
  int64_t total_ = 0;
  std::optional<Error> err_;
};

// init_ says that a libbz2 decoder is live and must be released; started_ says that at least one
// stream header was accepted. The second decides whether bytes that are not a header are trailing
// data or a bad input.
class Bzip2 final : public Stream {
 public:
  Bzip2(Stream& in, StreamEnds* ends) : in_(in), ends_(ends) { std::memset(&z_, 0, sizeof z_); }
  ~Bzip2() override {
    if (init_) BZ2_bzDecompressEnd(&z_);
  }
  Result<size_t> Read(char* buf, size_t n) override {
    if (err_) return *err_;
    if (done_ || n == 0) return size_t{0};
    if (StopForTime()) return fail(outOfTime());
    size_t produced = 0;
    while (produced == 0) {
      if (!init_) {
        // The header is checked between streams only, while no decoder is live. It is "BZh" and a
        // block size digit from 1 to 9; the four bytes stay in the buffer for libbz2 to read
        // itself.
        auto r = in_.want(4);
        if (!r) return fail(r.error());
        if (*r == 0 && started_) {
          done_ = true;
          if (ends_) ends_->all = true;
          break;
        }
        if (*r < 4 || std::memcmp(in_.next_, "BZh", 3) != 0 || in_.next_[3] < '1' ||
            in_.next_[3] > '9') {
          if (started_) {
            done_ = true;  // trailing bytes after a complete stream
            if (ends_) ends_->all = true;
            break;
          }
          return fail(Error("bzip2: invalid header"));
        }
        if (BZ2_bzDecompressInit(&z_, 0, 0) != BZ_OK) return fail(Error("bzip2: cannot start the decompressor"));
        init_ = true;
        started_ = true;
      }
      if (in_.avail_ == 0) {
        auto f = in_.fill();
        if (!f) return fail(f.error());
        if (!*f) return fail(Error("bzip2: unexpected end of data"));
      }
      z_.next_in = in_.next_;
      z_.avail_in = static_cast<unsigned>(in_.avail_);
      z_.next_out = buf;
      z_.avail_out = static_cast<unsigned>(std::min<size_t>(n, 1u << 30));
      int rc = BZ2_bzDecompress(&z_);
      size_t used = in_.avail_ - z_.avail_in;
      in_.next_ += used;
      in_.avail_ -= used;
      produced = static_cast<size_t>(z_.next_out - buf);
      if (rc == BZ_STREAM_END) {
        if (ends_) ends_->at.push_back(in_.offset());
        // libbz2 has no reset call, so each stream gets a new decoder. Clearing init_ sends the
        // next pass, or the next Read if this one produced bytes, back to the header check, and
        // keeps the destructor from releasing the decoder twice.
        BZ2_bzDecompressEnd(&z_);
        init_ = false;
      } else if (rc != BZ_OK) {
        return fail(Error("bzip2: corrupt data"));
      }
    }
    total_ += static_cast<int64_t>(produced);
    if (total_ > kDecodedLimit) return fail(ErrDecodedLimit);
    return produced;
  }

 private:
  Result<size_t> fail(const Error& e) {
    err_ = e;
    return e;
  }
  Buffered in_;
  StreamEnds* ends_;
  bz_stream z_;
  bool init_ = false;
  bool started_ = false;
  bool done_ = false;
  int64_t total_ = 0;
  std::optional<Error> err_;
};

class Ahead final : public Stream {
 public:
  // The reading thread works under the deadline of the thread that made it.
  explicit Ahead(StreamPtr in) : in_(std::move(in)), deadline_(CurrentDeadline()) {}
  // stop_ is set under the mutex so that the thread cannot miss it between testing its condition
  // and going to sleep. The join must come before the members are destroyed, since the thread uses
  // them; it waits for a piece being read to finish. If nothing was ever read there is no thread
  // to join.
  ~Ahead() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (t_.joinable()) t_.join();
  }
  Result<size_t> Read(char* buf, size_t n) override {
    if (!started_) {
      started_ = true;
      t_ = std::thread([this] { produce(); });
    }
    // cur_ and curPos_ belong to the reading side alone, so copying from a piece needs no lock.
    // Only when the piece is used up is the lock taken, to hand its buffer back and fetch the
    // next.
    if (curPos_ == cur_.len) {
      std::unique_lock lock(mu_);
      if (cur_.data) spare_.push_back(std::move(cur_.data));
      cur_ = Piece{};
      curPos_ = 0;
      cv_.notify_all();
      cv_.wait(lock, [this] { return !ready_.empty() || done_; });
      // Queued pieces are handed out before the end or an error is reported, so the bytes decoded
      // ahead of it are not lost. done_ stays set, so later reads get the same answer.
      if (ready_.empty()) {
        if (err_) return *err_;
        return size_t{0};
      }
      cur_ = std::move(ready_.front());
      ready_.pop_front();
      cv_.notify_all();
    }
    const size_t k = std::min(n, cur_.len - curPos_);
    std::memcpy(buf, cur_.data.get() + curPos_, k);
    curPos_ += k;
    return k;
  }

 private:
  static constexpr size_t kPiece = 1 << 20;
  static constexpr size_t kAhead = 4;
  struct Piece {
    std::unique_ptr<char[]> data;
    size_t len = 0;
  };

  void produce() {
    const DeadlineScope scope(deadline_);
    for (;;) {
      std::unique_ptr<char[]> buf;
      {
        std::unique_lock lock(mu_);
        // Waiting for room bounds the memory: at most four pieces are queued, and with buffers
        // reused through spare_ no more than five of 1 MiB are ever allocated.
        cv_.wait(lock, [this] { return stop_ || ready_.size() < kAhead; });
        if (stop_) return;
        if (!spare_.empty()) {
          buf = std::move(spare_.back());
          spare_.pop_back();
        }
      }
      if (!buf) buf.reset(new char[kPiece]);
      // The slow read runs without the lock, so the reader can go on taking queued pieces
      // meanwhile.
      auto r = ReadFull(*in_, buf.get(), kPiece);
      std::lock_guard lock(mu_);
      if (!r) {
        err_ = r.error();
        done_ = true;
      } else if (*r == 0) {
        done_ = true;
      } else {
        ready_.push_back(Piece{std::move(buf), *r});
        // ReadFull stops short only at the end of the input, so a short piece is the last. A
        // stream of 2.5 MiB ends with its third piece; one of exactly 2 MiB needs a third read
        // that returns 0.
        if (*r < kPiece) done_ = true;
      }
      cv_.notify_all();
      if (done_) return;
    }
  }

  StreamPtr in_;
  std::optional<int64_t> deadline_;
  std::thread t_;
  bool started_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Piece> ready_;
  std::vector<std::unique_ptr<char[]>> spare_;
  bool done_ = false;
  bool stop_ = false;
  std::optional<Error> err_;
  Piece cur_;
  size_t curPos_ = 0;
};

// A decoder's stream with its first piece already read.
class Started final : public Stream {
 public:
  Started(StreamPtr s, std::string first) : s_(std::move(s)), first_(std::move(first)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ < first_.size()) {
      const size_t k = std::min(n, first_.size() - pos_);
      std::memcpy(buf, first_.data() + pos_, k);
      pos_ += k;
      if (pos_ == first_.size()) std::string().swap(first_), pos_ = 0;
      return k;
    }
    return ReadGuarded(*s_, buf, n);
  }

 private:
  StreamPtr s_;
  std::string first_;
  size_t pos_ = 0;
};

}  // namespace

Result<StreamPtr> StartDecoded(StreamPtr s) {
  std::string first(4096, '\0');
  // A single read, not ReadFull: going on to fill all 4096 bytes could meet damage that lies after
  // good output and wrongly fail the start.
  auto r = ReadGuarded(*s, first.data(), first.size());
  if (!r) return r.error();
  first.resize(*r);
  return StreamPtr(std::make_unique<Started>(std::move(s), std::move(first)));
}

StreamPtr ReadAhead(StreamPtr in) { return std::make_unique<Ahead>(std::move(in)); }

StreamPtr FileStream(std::shared_ptr<const File> f, int64_t off, int64_t len) {
  return std::make_unique<FileRange>(std::move(f), off, len);
}

StreamPtr MemoryStream(std::string data) { return std::make_unique<Memory>(std::move(data)); }

StreamPtr ViewStream(std::string_view data) { return std::make_unique<Memory>(data); }

Result<StreamPtr> GzipReader(Stream& in, StreamEnds* ends) {
  auto g = std::make_unique<Gzip>(in, ends);
  auto st = g->start();
  if (!st) return st.error();
  return StreamPtr(std::move(g));
}

StreamPtr Bzip2Reader(Stream& in, StreamEnds* ends) { return std::make_unique<Bzip2>(in, ends); }

Result<size_t> ReadGuarded(Stream& s, char* buf, size_t n) {
  try {
    return s.Read(buf, n);
  } catch (const std::exception& e) {
    return Error(std::string("a decoder fault on this stream: ") + e.what());
  } catch (...) {
    return Error("a decoder fault on this stream: unknown fault");
  }
}

// Repeats because one Read may give fewer bytes than asked before the end. A result below n
// therefore means the stream ended; an error is returned in place of the count.
Result<size_t> ReadFull(Stream& s, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = ReadGuarded(s, buf + got, n - got);
    if (!r) return r.error();
    if (*r == 0) break;
    got += *r;
  }
  return got;
}

Result<std::string> ReadToEnd(Stream& s) {
  std::string out;
  char buf[1 << 16];
  for (;;) {
    auto r = ReadGuarded(s, buf, sizeof buf);
    if (!r) return r.error();
    if (*r == 0) return out;
    out.append(buf, *r);
  }
}

Result<int64_t> Discard(Stream& s, int64_t n) {
  char buf[32768];
  int64_t done = 0;
  while (done < n) {
    auto r = ReadGuarded(s, buf, static_cast<size_t>(std::min<int64_t>(n - done, sizeof buf)));
    if (!r) return r.error();
    if (*r == 0) break;
    done += static_cast<int64_t>(*r);
  }
  return done;
}

}  // namespace ravo::formats
