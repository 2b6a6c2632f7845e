// The xz and LZMA-alone containers: stream, block, index and footer walks over
// the LZMA2 and LZMA layers, with the Delta filter on the way out.
#include "formats/xz.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "formats/lzma.h"
#include "util/hash.h"

namespace ravo::formats {

namespace {

constexpr int64_t kXzOutputCeiling = 2'097'152'000;
constexpr int64_t kXzRatio = 100'000;
// Window bytes decoded per step before they are handed out.
constexpr size_t kStep = size_t{1} << 20;
// LZMA-alone input is topped up when fewer bytes than this are left ahead
// (one symbol reads at most 20).
constexpr size_t kAloneRefill = 64;
constexpr size_t kAloneMargin = 32;

constexpr uint8_t kMagic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
constexpr uint8_t kCheckSizes[16] = {0, 4, 4, 4, 8, 8, 8, 16, 16, 16, 32, 32, 32, 64, 64, 64};
constexpr uint64_t kFilterDelta = 0x03;
constexpr uint64_t kFilterLzma2 = 0x21;

Error capError() { return Error::Wrap("xz", ErrDecodedLimit); }

// An xz variable-length integer from p[*at, end): up to 9 bytes of 7 bits,
// least significant first.
Status readVarint(const uint8_t* p, size_t end, size_t* at, uint64_t* out) {
  uint64_t v = 0;
  for (unsigned i = 0; i < 9; ++i) {
    if (*at >= end) return xzTruncated();
    const uint8_t b = p[(*at)++];
    v |= uint64_t{b & 0x7Fu} << (7 * i);
    if ((b & 0x80) == 0) {
      if (b == 0 && i > 0) return xzCorrupt();
      *out = v;
      return Ok();
    }
  }
  return xzCorrupt();
}

// Hands out the window's bytes, then decodes more with advance(); the bytes
// decoded before an error are given first, the error on the next call.
class WindowStream : public Stream {
 public:
  explicit WindowStream(Stream& in) : in_(in) {}
  Result<size_t> Read(char* buf, size_t n) override {
    auto* o = reinterpret_cast<uint8_t*>(buf);
    size_t done = 0;
    while (done < n) {
      if (win_.pending() > 0) {
        const size_t k = win_.flush(o + done, n - done);
        filter(o + done, k);
        done += k;
        out_ += static_cast<int64_t>(k);
        continue;
      }
      if (done_ || err_) break;
      Status st = advance();
      if (!st) err_ = st.error();
    }
    if (done == 0 && err_) return *err_;
    return done;
  }

  // Input bytes taken so far.
  int64_t taken() const { return in_.taken(); }

 protected:
  virtual Status advance() = 0;
  virtual void filter(uint8_t*, size_t) {}
  // Output bytes allowed now beyond those decoded.
  int64_t allowed() const {
    return std::max<int64_t>(0, xzOutputLimit(in_.taken()) - out_ - static_cast<int64_t>(win_.pending()));
  }
  // Skips n input bytes.
  Status skipBytes(uint64_t n) {
    while (n > 0) {
      auto got = in_.need(static_cast<size_t>(std::min<uint64_t>(n, in_.capacity())));
      if (!got) return got.error();
      if (*got == 0) return xzTruncated();
      const size_t k = static_cast<size_t>(std::min<uint64_t>(n, *got));
      in_.skip(k);
      n -= k;
    }
    return Ok();
  }
  // Skips the padding that brings n bytes to a multiple of four, which must
  // be zero bytes (xz refuses any other).
  Status skipZeroPad(uint64_t n) {
    const size_t pad = static_cast<size_t>((4 - n % 4) % 4);
    auto got = in_.need(pad);
    if (!got) return got.error();
    if (*got < pad) return xzTruncated();
    for (size_t i = 0; i < pad; ++i) {
      if (in_.data()[i] != 0) return xzCorrupt();
    }
    in_.skip(pad);
    return Ok();
  }

  ByteInput in_;
  LzmaWindow win_;
  int64_t out_ = 0;  // bytes handed out
  bool done_ = false;
  std::optional<Error> err_;
};

class XzDecoder final : public WindowStream {
 public:
  using WindowStream::WindowStream;

 private:
  enum class Phase { kPadding, kStreamHeader, kBlockOrIndex, kBlockData, kBlockEnd };

  Status advance() override {
    switch (phase_) {
      case Phase::kPadding:
        return padding();
      case Phase::kStreamHeader:
        return streamHeader();
      case Phase::kBlockOrIndex: {
        auto got = in_.need(1);
        if (!got) return got.error();
        if (*got == 0) return xzTruncated();
        if (in_.data()[0] == 0) {
          Status st = skipIndex();
          if (!st) return st;
          st = footer();
          if (!st) return st;
          phase_ = Phase::kPadding;
          return Ok();
        }
        Status st = decodeBlock();
        if (!st) return st;
        phase_ = Phase::kBlockData;
        return Ok();
      }
      case Phase::kBlockData: {
        const int64_t may = allowed();
        const size_t stop = may > 0 ? win_.room(static_cast<size_t>(std::min<int64_t>(may, kStep))) : win_.pos;
        const size_t before = win_.pos;
        auto r = lz2_.produce(in_, win_, stop, blockBudget_);
        blockOut_ += win_.pos - before;
        if (!r) return r.error();
        if (*r == Lzma2Decoder::Step::kEnd) {
          phase_ = Phase::kBlockEnd;
        } else if (win_.pos == before) {
          return capError();
        }
        return Ok();
      }
      case Phase::kBlockEnd: {
        // As xz: the data ends with its end chunk, at the compressed and
        // uncompressed sizes the header declares; then zero padding to four
        // bytes and the check. The block goes into the digest the index
        // must match.
        const uint64_t data = lz2_.consumed();
        if (!lz2_.endChunk()) return in_.ended() && in_.avail() == 0 ? xzTruncated() : xzCorrupt();
        if ((blockBudget_ >= 0 && data != static_cast<uint64_t>(blockBudget_)) ||
            (blockStatedOut_ >= 0 && blockOut_ != static_cast<uint64_t>(blockStatedOut_))) {
          return xzCorrupt();
        }
        if (Status pad = skipZeroPad(data); !pad) return pad;
        Status st = skipBytes(checkSize_);
        if (!st) return st;
        record(blockHeader_ + data + checkSize_, blockOut_);
        phase_ = Phase::kBlockOrIndex;
        return Ok();
      }
    }
    return Ok();
  }

  void filter(uint8_t* p, size_t n) override {
    for (auto it = deltas_.rbegin(); it != deltas_.rend(); ++it) it->apply(p, n);
  }

  // Zero bytes before a stream or at the end, in multiples of four.
  Status padding() {
    uint64_t zeros = 0;
    for (;;) {
      auto got = in_.need(1);
      if (!got) return got.error();
      if (*got == 0) {
        if (zeros % 4 != 0) return xzCorrupt();
        done_ = true;
        return Ok();
      }
      const uint8_t* p = in_.data();
      const size_t a = in_.avail();
      size_t i = 0;
      while (i < a && p[i] == 0) ++i;
      zeros += i;
      in_.skip(i);
      if (i < a) break;
    }
    if (zeros % 4 != 0) return xzCorrupt();
    phase_ = Phase::kStreamHeader;
    return Ok();
  }

  Status streamHeader() {
    auto got = in_.need(12);
    if (!got) return got.error();
    if (*got < 12) return xzTruncated();
    const uint8_t* p = in_.data();
    if (std::memcmp(p, kMagic, sizeof kMagic) != 0 || p[6] != 0 || (p[7] & 0xF0) != 0) return xzCorrupt();
    checkSize_ = kCheckSizes[p[7] & 0x0F];
    std::memcpy(flags_, p + 6, 2);
    blocks_ = 0;
    records_.emplace();
    in_.skip(12);
    phase_ = Phase::kBlockOrIndex;
    return Ok();
  }

  // A block header: its filters are checked before any of its data is read,
  // so a refused filter fails before the first output byte.
  Status decodeBlock() {
    const size_t hsize = (size_t{in_.data()[0]} + 1) * 4;
    auto got = in_.need(hsize);
    if (!got) return got.error();
    if (*got < hsize) return xzTruncated();
    const uint8_t* h = in_.data();
    const uint8_t flags = h[1];
    if (flags & 0x3C) return xzCorrupt();
    const size_t end = hsize - 4;  // the CRC32 is not checked
    size_t at = 2;
    int64_t compressed = -1;
    int64_t stated = -1;
    uint64_t v = 0;
    if (flags & 0x40) {
      Status st = readVarint(h, end, &at, &v);
      if (!st) return st;
      // Larger than anything a stream can hold: damage.
      if (v > (uint64_t{1} << 62)) return xzCorrupt();
      compressed = static_cast<int64_t>(v);
    }
    if (flags & 0x80) {
      Status st = readVarint(h, end, &at, &v);  // the uncompressed size
      if (!st) return st;
      if (v > (uint64_t{1} << 62)) return xzCorrupt();
      stated = static_cast<int64_t>(v);
    }
    struct Filter {
      uint64_t id = 0;
      size_t props = 0;
      uint64_t propsLen = 0;
    };
    Filter fs[4];
    const unsigned count = (flags & 3u) + 1;
    for (unsigned i = 0; i < count; ++i) {
      Status st = readVarint(h, end, &at, &fs[i].id);
      if (!st) return st;
      st = readVarint(h, end, &at, &fs[i].propsLen);
      if (!st) return st;
      if (fs[i].propsLen > end - at) return xzCorrupt();
      fs[i].props = at;
      at += static_cast<size_t>(fs[i].propsLen);
    }
    for (; at < end; ++at) {
      if (h[at] != 0) return xzCorrupt();
    }
    const Filter& last = fs[count - 1];
    if (last.id != kFilterLzma2) return xzUnsupportedFilter();
    if (last.propsLen != 1 || h[last.props] > 40) return xzCorrupt();
    const uint64_t dict = lzma2DictSize(h[last.props]);
    deltas_.clear();
    for (unsigned i = 0; i + 1 < count; ++i) {
      if (fs[i].id != kFilterDelta) return xzUnsupportedFilter();
      if (fs[i].propsLen != 1) return xzCorrupt();
      deltas_.emplace_back(unsigned{h[fs[i].props]} + 1);
    }
    in_.skip(hsize);
    blockBudget_ = compressed;
    blockStatedOut_ = stated;
    blockHeader_ = hsize;
    blockOut_ = 0;
    win_.reset(dict);
    lz2_.start();
    return Ok();
  }

  Result<uint64_t> varint() {
    auto got = in_.need(9);
    if (!got) return got.error();
    size_t at = 0;
    uint64_t v = 0;
    Status st = readVarint(in_.data(), *got, &at, &v);
    if (!st) return st.error();
    in_.skip(at);
    return v;
  }

  // A block's unpadded and uncompressed sizes into the digest.
  static void addRecord(Hasher& h, uint64_t unpadded, uint64_t uncompressed) {
    uint8_t b[16];
    for (int i = 0; i < 8; ++i) {
      b[i] = static_cast<uint8_t>(unpadded >> (8 * i));
      b[8 + i] = static_cast<uint8_t>(uncompressed >> (8 * i));
    }
    h.Update(b, sizeof b);
  }
  void record(uint64_t unpadded, uint64_t uncompressed) {
    addRecord(*records_, unpadded, uncompressed);
    ++blocks_;
  }

  // The index: as xz, it must list exactly the blocks decoded, and its
  // padding is zero; its CRC32 is not checked.
  Status skipIndex() {
    const int64_t start = in_.taken();
    in_.skip(1);
    auto count = varint();
    if (!count) return count.error();
    if (*count != blocks_) return xzCorrupt();
    Hasher listed;
    for (uint64_t i = 0; i < *count; ++i) {
      auto unpadded = varint();
      if (!unpadded) return unpadded.error();
      auto uncompressed = varint();
      if (!uncompressed) return uncompressed.error();
      addRecord(listed, *unpadded, *uncompressed);
    }
    if (listed.Final() != records_->Final()) return xzCorrupt();
    if (Status pad = skipZeroPad(in_.taken() - start); !pad) return pad;
    indexSize_ = in_.taken() - start + 4;
    return skipBytes(4);
  }

  // The footer: "YZ", the header's flags and the index's size; its CRC32
  // is not checked.
  Status footer() {
    auto got = in_.need(12);
    if (!got) return got.error();
    if (*got < 12) return xzTruncated();
    const uint8_t* f = in_.data();
    const int64_t backward = (int64_t{f[4]} | int64_t{f[5]} << 8 | int64_t{f[6]} << 16 | int64_t{f[7]} << 24);
    if (f[10] != 'Y' || f[11] != 'Z' || std::memcmp(f + 8, flags_, 2) != 0 || (backward + 1) * 4 != indexSize_) {
      return xzCorrupt();
    }
    in_.skip(12);
    return Ok();
  }

  Phase phase_ = Phase::kPadding;
  Lzma2Decoder lz2_;
  std::vector<DeltaFilter> deltas_;
  uint32_t checkSize_ = 0;
  int64_t blockBudget_ = -1;
  int64_t blockStatedOut_ = -1;  // the uncompressed size a block declares, -1: none
  uint64_t blockHeader_ = 0;
  uint64_t blockOut_ = 0;        // the block's LZMA2 output so far
  uint8_t flags_[2] = {0, 0};    // the stream header's flags
  uint64_t blocks_ = 0;
  std::optional<Hasher> records_;  // the blocks' records, as the index must give them
  int64_t indexSize_ = 0;
};

class AloneDecoder final : public WindowStream {
 public:
  using WindowStream::WindowStream;

 private:
  Status advance() override {
    if (!started_) return header();
    const int64_t produced = out_ + static_cast<int64_t>(win_.pending());
    if (known_ && static_cast<uint64_t>(produced) >= size_) return sizeReached();
    // Input: topped up while at least a symbol's worth is not ahead.
    if (!in_.ended() && static_cast<size_t>(in_.end() - at_) < kAloneRefill) {
      in_.seek(at_);
      auto got = in_.need(in_.capacity());
      if (!got) return got.error();
      at_ = in_.data();
    }
    const int64_t may = allowed();
    if (may <= 0) return capError();
    uint64_t want = std::min<uint64_t>(static_cast<uint64_t>(may), kStep);
    if (known_) want = std::min<uint64_t>(want, size_ - static_cast<uint64_t>(produced));
    const size_t stop = win_.room(static_cast<size_t>(want));
    const bool atEnd = in_.ended();
    const uint8_t* limit = atEnd ? in_.end() : in_.end() - kAloneMargin;
    auto r = lz_.run(win_, stop, at_, limit, atEnd, !known_);
    if (!r) {
      // The decoder took the bytes up to where it stopped: all of them when
      // they ran out.
      in_.seek(r.error().what() == xzTruncated().what() ? in_.end() : std::min(at_, in_.end()));
      return r.error();
    }
    in_.seek(at_);
    if (*r == LzmaDecoder::Stop::kEndMark) {
      // As xz: the range decoder ends finished after the end marker.
      if (!lz_.finished()) return xzCorrupt();
      done_ = true;
    }
    return Ok();
  }

  // The declared size is decoded (advance runs only once every byte was
  // handed out). As xz, the data must end there: the range decoder
  // finished, or an end marker next; a match running past the size, or
  // anything else, is damage.
  Status sizeReached() {
    if (lz_.pendingMatch() > 0) return xzCorrupt();
    if (!lz_.finished()) {
      if (!in_.ended() && static_cast<size_t>(in_.end() - at_) < kAloneRefill) {
        in_.seek(at_);
        auto got = in_.need(in_.capacity());
        if (!got) return got.error();
        at_ = in_.data();
      }
      const size_t before = win_.room(1);
      if (before == win_.pos) return xzCorrupt();  // never: every byte was handed out
      const size_t pos = win_.pos;
      auto r = lz_.run(win_, before, at_, in_.end(), true, true);
      if (!r) return r.error();
      in_.seek(at_);
      if (*r != LzmaDecoder::Stop::kEndMark || win_.pos != pos || !lz_.finished()) return xzCorrupt();
    }
    done_ = true;
    return Ok();
  }

  Status header() {
    auto got = in_.need(13 + 5);
    if (!got) return got.error();
    if (*got < 13) return xzTruncated();
    const uint8_t* p = in_.data();
    LzmaProps props;
    if (!LzmaProps::FromByte(p[0], &props)) return xzCorrupt();
    uint64_t dict = 0;
    for (int i = 4; i >= 1; --i) dict = (dict << 8) | p[i];
    size_ = 0;
    for (int i = 12; i >= 5; --i) size_ = (size_ << 8) | p[i];
    known_ = size_ != ~uint64_t{0};
    in_.skip(13);
    started_ = true;
    lz_.setProps(props);
    lz_.resetState();
    win_.reset(dict);
    // Even a declared size of 0 has its range decoder's five bytes, which
    // must end finished (or in an end marker), as xz reads them.
    at_ = in_.data();
    const bool zero = lz_.initRange(at_);
    if (at_ > in_.end()) return xzTruncated();
    if (!zero) return xzCorrupt();
    in_.seek(at_);
    return Ok();
  }

  LzmaDecoder lz_;
  const uint8_t* at_ = nullptr;
  bool started_ = false;
  bool known_ = false;
  uint64_t size_ = 0;
};

Result<std::string> readWhole(Stream& s) {
  std::string out;
  size_t at = 0;
  for (;;) {
    if (out.size() - at < (size_t{64} << 10)) out.resize(std::max<size_t>(out.size() * 2, size_t{256} << 10));
    auto r = s.Read(out.data() + at, out.size() - at);
    if (!r) return r.error();
    if (*r == 0) break;
    at += *r;
  }
  out.resize(at);
  return out;
}

}  // namespace

int64_t xzOutputLimit(int64_t n) {
  if (n <= 0) return 0;
  if (n > kXzOutputCeiling / kXzRatio) return kXzOutputCeiling;
  return n * kXzRatio;
}

void DeltaFilter::apply(uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    p[i] = static_cast<uint8_t>(p[i] + hist_[static_cast<uint8_t>(dist_ + pos_)]);
    hist_[pos_--] = p[i];
  }
}

void deltaDecode(uint8_t* p, size_t n, unsigned distance) {
  DeltaFilter f(distance);
  f.apply(p, n);
}

StreamPtr XzReader(Stream& in) { return std::make_unique<XzDecoder>(in); }
StreamPtr LzmaAloneReader(Stream& in) { return std::make_unique<AloneDecoder>(in); }

Result<std::string> decodeXz(std::string_view in) {
  StreamPtr src = ViewStream(in);
  XzDecoder d(*src);
  return readWhole(d);
}

Result<std::string> decodeLzmaAlone(std::string_view in) {
  StreamPtr src = ViewStream(in);
  AloneDecoder d(*src);
  return readWhole(d);
}

Result<int64_t> lzmaAloneExtent(Stream& in, int64_t most, int64_t* upTo) {
  AloneDecoder d(in);
  auto sink = std::make_unique_for_overwrite<char[]>(kStep);
  int64_t made = 0;
  for (;;) {
    auto r = d.Read(sink.get(), kStep);
    if (upTo) *upTo = d.taken();
    if (!r) return r.error();
    if (*r == 0) return d.taken();
    made += static_cast<int64_t>(*r);
    if (made > most) return Error(kPastLimit);
  }
}

Result<StreamPtr> xzStream(Stream& in) { return StartDecoded(XzReader(in)); }
Result<StreamPtr> lzmaStream(Stream& in) { return StartDecoded(LzmaAloneReader(in)); }

}  // namespace ravo::formats
