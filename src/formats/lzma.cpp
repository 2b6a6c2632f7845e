// The range decoder, the LZMA loop, LZMA2 chunks and the history window.
#include "formats/lzma.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace ravo::formats {

Error xzTruncated() { return Error("xz: truncated input"); }
Error xzCorrupt() { return Error("xz: corrupt input"); }
Error xzUnsupportedFilter() { return Error("xz: unsupported filter"); }
Error xzWindowTooLarge() { return Error("xz: window larger than this build keeps"); }

// ---- Input ---------------------------------------------------------------------

ByteInput::ByteInput(Stream& in, size_t capacity)
    : in_(in), cap_(capacity), buf_(new uint8_t[capacity + kSlack]) {
  // Zeroes the slack of the still empty buffer; need() does the same again after each fill.
  std::memset(buf_.get(), 0, kSlack);
}

// Returns how many bytes are ready, which is fewer than n only when the input has ended. n must
// not exceed the capacity. Moving the unread bytes to the front makes earlier pointers from data()
// stale, so callers fetch them again after a call.
Result<size_t> ByteInput::need(size_t n) {
  if (end_ - pos_ >= n || eof_) return end_ - pos_;
  if (pos_ > 0) {
    std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
    base_ += static_cast<int64_t>(pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  while (end_ < n && !eof_) {
    // Asks for all the free space, not just n, so many small requests are served by one read.
    auto r = ReadGuarded(in_, reinterpret_cast<char*>(buf_.get() + end_), cap_ - end_);
    if (!r) return r.error();
    if (*r == 0) eof_ = true;
    end_ += *r;
  }
  // The range decoder tests for the end of its input once a symbol and may run past it; it then
  // finds zeros here instead of leftover bytes.
  std::memset(buf_.get() + end_, 0, kSlack);
  return end_ - pos_;
}

// ---- Window --------------------------------------------------------------------

namespace {
// The circular part is at least this large, so a small dictionary does not
// make the decoder stop every few kilobytes to hand its bytes out.
constexpr size_t kWindowLeast = size_t{1} << 20;
// The buffer starts this small and doubles as output comes.
constexpr size_t kWindowFirst = size_t{64} << 10;
}  // namespace

// The buffer comes from realloc, so it must go back through free and not delete.
void LzmaWindow::Free::operator()(uint8_t* p) const { std::free(p); }

// declared keeps what the stream claims while dictLimit is what matches may really use;
// farDistance needs both to choose its error. The kOver bytes beyond dictLimit mean that a wide
// copy running past pos overwrites bytes too old for a match to reach.
void LzmaWindow::reset(uint64_t decl, uint64_t keep) {
  declared = std::max(decl, kMinDictionary);
  dictLimit = std::min(declared, keep);
  size = std::max(static_cast<size_t>(dictLimit) + kOver, kWindowLeast);
  pos = flushed = 0;
  sinceReset = 0;
  // A buffer of an earlier block is used again as far as it goes.
  cap = buf ? std::min(size, alloc) : 0;
}

// Returns a position to decode up to, not a count. At the end of the buffer it grows it, or wraps
// to 0 once everything is flushed; with bytes still pending it returns pos, meaning no room.
// Growth comes before the first wrap, so the bytes kept by realloc still sit at their right
// positions.
size_t LzmaWindow::room(size_t want) {
  if (pos == cap) {
    if (cap < size) {
      // Doubling, straight to the full size when less than a step is left,
      // grown in place where the allocator can (large blocks are remapped,
      // not copied), so the peak stays near the window itself.
      size_t next = std::max(cap * 2, kWindowFirst);
      // With a size of 1,300 KiB and cap at 512 KiB, next is 1,024 KiB; the 276 KiB left over is
      // less than half of that, so the buffer goes straight to 1,300 KiB.
      if (next >= size || size - next < next / 2) next = size;
      if (next > alloc) {
        void* grown = std::realloc(buf.get(), next + kOver);
        // A failed realloc leaves the old block alone, and buf still owns it.
        if (!grown) throw std::bad_alloc();
        (void)buf.release();
        // realloc has already taken over the old block, so the pointer is released first; reset
        // alone would free it a second time.
        buf.reset(static_cast<uint8_t*>(grown));
        alloc = next;
      }
      cap = next;
    } else if (flushed == pos) {
      pos = flushed = 0;
    } else {
      return pos;
    }
  }
  return pos + std::min(want, cap - pos);
}

// flushed never passes pos, and pos returns to 0 only when the two are equal, so the pending bytes
// are one unbroken run.
size_t LzmaWindow::flush(uint8_t* out, size_t n) {
  const size_t k = std::min(n, pos - flushed);
  std::memcpy(out, buf.get() + flushed, k);
  flushed += k;
  return k;
}

// ---- LZMA ----------------------------------------------------------------------

bool LzmaProps::FromByte(uint8_t b, LzmaProps* out) {
  // The byte is (pb * 5 + lp) * 9 + lc, with 224 the highest value. For example, 93 gives lc 3, lp
  // 0 and pb 2.
  if (b > 224) return false;
  out->lc = b % 9;
  out->lp = (b / 9) % 5;
  out->pb = b / 45;
  return true;
}

namespace {

// Below this the range is refilled by a byte, which keeps range >> 11 large enough to split by a
// probability.
constexpr uint32_t kTop = 1u << 24;
constexpr uint32_t kBitModelTotal = 1u << 11;
constexpr uint32_t kMatchMinLen = 2;

// Offsets of the probability tables in one array.
constexpr uint32_t kIsMatch = 0;
constexpr uint32_t kIsRep = kIsMatch + 12 * 16;
constexpr uint32_t kIsRepG0 = kIsRep + 12;
constexpr uint32_t kIsRepG1 = kIsRepG0 + 12;
constexpr uint32_t kIsRepG2 = kIsRepG1 + 12;
constexpr uint32_t kIsRep0Long = kIsRepG2 + 12;
constexpr uint32_t kPosSlot = kIsRep0Long + 12 * 16;
constexpr uint32_t kSpecPos = kPosSlot + 4 * 64;
constexpr uint32_t kAlign = kSpecPos + 114;
constexpr uint32_t kLenCoder = kAlign + 16;
// Two choice bits, a low and a middle tree of 8 entries for each of 16 position states, and one
// high tree of 256 entries.
constexpr uint32_t kLenSize = 2 + 16 * 8 + 16 * 8 + 256;
constexpr uint32_t kRepLenCoder = kLenCoder + kLenSize;
constexpr uint32_t kLiteral = kRepLenCoder + kLenSize;
// Inside a length coder.
constexpr uint32_t kLenChoice = 0;
constexpr uint32_t kLenChoice2 = 1;
constexpr uint32_t kLenLow = 2;
constexpr uint32_t kLenMid = kLenLow + 16 * 8;
constexpr uint32_t kLenHigh = kLenMid + 16 * 8;

// Copies n bytes from d back (circularly in a window of cap bytes) to pos.
// Writes may run up to 15 bytes past pos + n, which the window allows.
inline void copyMatch(uint8_t* dic, size_t cap, size_t pos, size_t d, size_t n) {
  // When the match begins before the start of the buffer, its source lies near the end, in the
  // previous lap. The unsigned subtraction wraps and adding cap brings it back.
  const size_t src = pos >= d ? pos - d : pos - d + cap;
  uint8_t* o = dic + pos;
  if (src + n <= cap) {
    const uint8_t* s = dic + src;
    // A step may be no wider than d, or it would read bytes that the copy has not written yet.
    // Distances 2 to 7 therefore go byte by byte: d 3 and n 8 after "abc" give "abcabcab".
    if (d >= 16) {
      for (size_t i = 0; i < n; i += 16) std::memcpy(o + i, s + i, 16);
    } else if (d >= 8) {
      for (size_t i = 0; i < n; i += 8) std::memcpy(o + i, s + i, 8);
    } else if (d == 1) {
      std::memset(o, s[0], n);
    } else {
      for (size_t i = 0; i < n; ++i) o[i] = s[i];
    }
    return;
  }
  // The source crosses the end of the buffer, so its index is wrapped byte by byte.
  size_t s = src;
  for (size_t i = 0; i < n; ++i) {
    o[i] = dic[s];
    if (++s == cap) s = 0;
  }
}

}  // namespace

// Sizes the table without setting its values, so resetState must follow before decoding. Each
// literal context takes 0x300 entries: lc 3 with lp 0 makes 8 contexts, or 6,144 entries.
void LzmaDecoder::setProps(const LzmaProps& p) {
  props_ = p;
  const size_t want = kLiteral + (size_t{0x300} << (p.lc + p.lp));
  if (probs_.size() < want) probs_.resize(want);
}

void LzmaDecoder::resetState() {
  const size_t used = kLiteral + (size_t{0x300} << (props_.lc + props_.lp));
  if (probs_.size() < used) probs_.resize(used);
  // Half of the total, 1,024, makes 0 and 1 equally likely. Only the part that the current
  // properties use is filled.
  std::fill(probs_.begin(), probs_.begin() + static_cast<std::ptrdiff_t>(used), uint16_t{kBitModelTotal >> 1});
  state_ = 0;
  rep0_ = rep1_ = rep2_ = rep3_ = 0;
  remLen_ = 0;
}

// Takes five bytes whether or not they are all there. On a cut chunk this leaves in past the
// chunk's end, which the caller tests for. A first byte other than 0 is reported as false.
bool LzmaDecoder::initRange(const uint8_t*& in) {
  const bool zero = in[0] == 0;
  range_ = 0xFFFFFFFFu;
  code_ = (static_cast<uint32_t>(in[1]) << 24) | (static_cast<uint32_t>(in[2]) << 16) |
          (static_cast<uint32_t>(in[3]) << 8) | in[4];
  in += 5;
  remLen_ = 0;
  return zero;
}

// Tells a valid stream from a damaged one. With 64 MiB declared, 8 MiB kept and 20 MiB put out, a
// distance of 10 MiB is the window error; one of 30 MiB is corruption.
Status LzmaDecoder::farDistance(const LzmaWindow& w, uint64_t dist) const {
  // Inside the declared dictionary and behind the first byte, but not kept.
  if (dist < w.sinceReset && dist < w.declared) return xzWindowTooLarge();
  return xzCorrupt();
}

#define RC_NORM                              \
  if (range < kTop) {                        \
    range <<= 8;                             \
    code = (code << 8) | *in++;              \
  }
// Splits range in proportion to the probability of a 0, leaving ttt and bound set. Each branch
// must then run RC_UP0 or RC_UP1 on the same entry before another bit is read.
#define RC_IF0(p)                            \
  ttt = *(p);                                \
  RC_NORM;                                   \
  bound = (range >> 11) * ttt;               \
  if (code < bound)
// Moves the probability a 32nd of the way towards 2,048: 1,024 becomes 1,056.
#define RC_UP0(p)   \
  range = bound;    \
  *(p) = static_cast<uint16_t>(ttt + ((kBitModelTotal - ttt) >> 5));
// The opposite step: 1,024 becomes 992. The shift rounds down to nothing below 32, so the value
// cannot reach 0.
#define RC_UP1(p)     \
  range -= bound;     \
  code -= bound;      \
  *(p) = static_cast<uint16_t>(ttt - (ttt >> 5));
// Walks a binary tree from node 1, so i ends as a leading 1 followed by the bits read.
#define RC_BIT(p, i) \
  RC_IF0(p) {        \
    RC_UP0(p);       \
    i = i + i;       \
  } else {           \
    RC_UP1(p);       \
    i = i + i + 1;   \
  }

// Decodes symbols until pos reaches stop, the input limit is passed, an end mark comes or an error
// is found. stop is a position that room() allowed. The state is worked on in locals and written
// back near the end, so any new way out of the loop has to go through that part.
Result<LzmaDecoder::Stop> LzmaDecoder::run(LzmaWindow& w, size_t stop, const uint8_t*& inRef,
                                           const uint8_t* inLimit, bool limitIsEnd, bool allowEnd) {
  uint8_t* const dic = w.buf.get();
  const size_t cap = w.cap;
  size_t pos = w.pos;
  uint64_t since = w.sinceReset;
  const uint64_t dictLimit = w.dictLimit;

  // Finishes a match that the last call had to cut at its stop. Its distance was tested when it
  // was decoded, and if stop cuts it again the range decoder is left untouched.
  if (remLen_ > 0) {
    const size_t n = std::min<size_t>(remLen_, stop - pos);
    copyMatch(dic, cap, pos, size_t{rep0_} + 1, n);
    pos += n;
    since += n;
    remLen_ -= static_cast<uint32_t>(n);
    if (remLen_ > 0) {
      w.pos = pos;
      w.sinceReset = since;
      return Stop::kOut;
    }
  }

  uint16_t* const probs = probs_.data();
  const uint32_t pbMask = (1u << props_.pb) - 1;
  const uint32_t lpMask = (1u << props_.lp) - 1;
  const uint32_t lc = props_.lc;
  uint32_t range = range_, code = code_, state = state_;
  uint32_t rep0 = rep0_, rep1 = rep1_, rep2 = rep2_, rep3 = rep3_;
  const uint8_t* in = inRef;
  uint32_t ttt, bound;
  Stop why = Stop::kOut;
  int fail = 0;  // 1: corrupt, 2: a distance too far
  uint64_t farDist = 0;
  // Where the current symbol began, so one that ran past the input's end is
  // taken back and never handed out.
  size_t symPos = pos;
  uint64_t symSince = since;

  while (pos < stop) {
    // Equal to the limit is still fine: the decoder may have taken the last byte and hold further
    // symbols in code.
    if (in > inLimit) break;
    symPos = pos;
    symSince = since;
    // Position states count from the last dictionary reset, not from the place in the circular
    // buffer.
    const uint32_t posState = static_cast<uint32_t>(since) & pbMask;
    uint16_t* prob = probs + kIsMatch + (state << 4) + posState;
    RC_IF0(prob) {
      RC_UP0(prob);
      prob = probs + kLiteral;
      if (since != 0) {
        // The byte before position 0 is the last one of the previous lap.
        const uint32_t prev = dic[(pos == 0 ? cap : pos) - 1];
        prob += 0x300 * (((static_cast<uint32_t>(since) & lpMask) << lc) + (prev >> (8 - lc)));
      }
      uint32_t sym = 1;
      // States below 7 follow a literal. The others follow a match, and there the byte at distance
      // rep0 helps to predict this one.
      if (state < 7) {
        do {
          RC_BIT(prob + sym, sym);
        } while (sym < 0x100);
        state = state < 4 ? 0 : state - 3;
      } else {
        const size_t d = size_t{rep0} + 1;
        uint32_t matchByte = dic[pos >= d ? pos - d : pos - d + cap];
        // offs stays 0x100 while the decoded bits agree with matchByte, which selects the second
        // or third group of 0x100 entries. At the first difference it drops to 0, and the rest is
        // read from the plain literal tree.
        uint32_t offs = 0x100;
        do {
          matchByte <<= 1;
          const uint32_t bit = matchByte & offs;
          uint16_t* pl = prob + offs + bit + sym;
          RC_IF0(pl) {
            RC_UP0(pl);
            sym = sym + sym;
            offs &= ~bit;
          } else {
            RC_UP1(pl);
            sym = sym + sym + 1;
            offs &= bit;
          }
        } while (sym < 0x100);
        state = state < 10 ? state - 3 : state - 6;
      }
      dic[pos++] = static_cast<uint8_t>(sym);
      ++since;
      continue;
    }
    RC_UP1(prob);
    prob = probs + kIsRep + state;
    RC_IF0(prob) {
      RC_UP0(prob);
      // The added 12 is a mark, taken off again below, that tells this case from a repeated match
      // once both have read their length.
      state += 12;  // a new match, until its distance is read
      prob = probs + kLenCoder;
    } else {
      RC_UP1(prob);
      if (since == 0) {
        fail = 1;
        break;
      }
      prob = probs + kIsRepG0 + state;
      RC_IF0(prob) {
        RC_UP0(prob);
        prob = probs + kIsRep0Long + (state << 4) + posState;
        RC_IF0(prob) {
          RC_UP0(prob);
          // A short rep: one byte from rep0.
          if (rep0 >= std::min(since, dictLimit)) {
            fail = 2;
            farDist = rep0;
            break;
          }
          const size_t d = size_t{rep0} + 1;
          dic[pos] = dic[pos >= d ? pos - d : pos - d + cap];
          ++pos;
          ++since;
          state = state < 7 ? 9 : 11;
          continue;
        }
        RC_UP1(prob);
      } else {
        RC_UP1(prob);
        // The old distance that is chosen moves to the front and those ahead of it shift back by
        // one, so rep3 changes only when it was the one chosen.
        uint32_t dist;
        prob = probs + kIsRepG1 + state;
        RC_IF0(prob) {
          RC_UP0(prob);
          dist = rep1;
        } else {
          RC_UP1(prob);
          prob = probs + kIsRepG2 + state;
          RC_IF0(prob) {
            RC_UP0(prob);
            dist = rep2;
          } else {
            RC_UP1(prob);
            dist = rep3;
            rep3 = rep2;
          }
          rep2 = rep1;
        }
        rep1 = rep0;
        rep0 = dist;
      }
      state = state < 7 ? 8 : 11;
      prob = probs + kRepLenCoder;
    }

    uint32_t len;
    {
      uint16_t* pl = prob + kLenChoice;
      uint32_t limit, offset;
      RC_IF0(pl) {
        RC_UP0(pl);
        pl = prob + kLenLow + (posState << 3);
        offset = 0;
        limit = 8;
      } else {
        RC_UP1(pl);
        pl = prob + kLenChoice2;
        RC_IF0(pl) {
          RC_UP0(pl);
          pl = prob + kLenMid + (posState << 3);
          offset = 8;
          limit = 8;
        } else {
          RC_UP1(pl);
          pl = prob + kLenHigh;
          offset = 16;
          limit = 256;
        }
      }
      len = 1;
      do {
        RC_BIT(pl + len, len);
      } while (len < limit);
      // Removes the leading 1 of the tree walk and adds the range's start. The trees cover 0 to 7,
      // 8 to 15 and 16 to 271, so lengths come to 2 to 273 once kMatchMinLen is added.
      len = len - limit + offset;
    }

    if (state >= 12) {
      state -= 12;
      // The length picks the slot table, which is why it has to be decoded before the distance.
      prob = probs + kPosSlot + ((len < 4 ? len : 3) << 6);
      uint32_t slot = 1;
      do {
        RC_BIT(prob + slot, slot);
      } while (slot < 64);
      slot -= 64;
      uint32_t dist = slot;
      // Slots 0 to 3 are the distance itself. Higher ones give its top two bits and the number of
      // bits below them: slot 10 means 2 << 4 plus four more bits, so 32 to 47.
      if (slot >= 4) {
        uint32_t nb = (slot >> 1) - 1;
        dist = 2 | (slot & 1);
        if (slot < 14) {
          dist <<= nb;
          // The entries of all these slots are packed end to end. Slot 4 starts at index 4 - 4 - 1
          // + 1 = 0, and slot 13 ends at 96 - 13 - 1 + 31 = 113, the last of the 114.
          uint16_t* pd = probs + kSpecPos + dist - slot - 1;
          uint32_t i = 1, m = 1;
          do {
            RC_IF0(pd + i) {
              RC_UP0(pd + i);
              i = i + i;
            } else {
              RC_UP1(pd + i);
              i = i + i + 1;
              dist |= m;
            }
            m <<= 1;
          } while (--nb);
        } else {
          nb -= 4;
          do {
            RC_NORM;
            range >>= 1;
            code -= range;
            // Reads one bit of even probability without a branch. If the subtraction went below
            // zero, t is all ones: the bit is 0 and range is added back; else t is 0 and the bit
            // is 1.
            const uint32_t t = 0 - (code >> 31);
            dist = (dist << 1) + (t + 1);
            code += range & t;
          } while (--nb);
          dist <<= 4;
          uint16_t* pa = probs + kAlign;
          uint32_t i = 1;
          for (uint32_t m = 1; m < 16; m <<= 1) {
            RC_IF0(pa + i) {
              RC_UP0(pa + i);
              i = i + i;
            } else {
              RC_UP1(pa + i);
              i = i + i + 1;
              dist |= m;
            }
          }
          // All 32 bits set is the end mark, not a distance; it leaves the loop before the rep
          // values change.
          if (dist == 0xFFFFFFFFu) {
            if (allowEnd) {
              why = Stop::kEndMark;
            } else {
              fail = 1;
            }
            break;
          }
        }
      }
      state = state < 7 ? 7 : 10;
      rep3 = rep2;
      rep2 = rep1;
      rep1 = rep0;
      rep0 = dist;
    }

    // Covers new and repeated distances alike, before anything is copied. With nothing put out
    // since the reset, every distance fails here.
    if (rep0 >= std::min(since, dictLimit)) {
      fail = 2;
      farDist = rep0;
      break;
    }
    len += kMatchMinLen;
    const size_t roomLeft = stop - pos;
    const size_t cur = len <= roomLeft ? len : roomLeft;
    copyMatch(dic, cap, pos, size_t{rep0} + 1, cur);
    pos += cur;
    since += cur;
    if (cur < len) {
      // The rest waits in remLen_ and is copied at the start of the next call, using the rep0_
      // stored below.
      remLen_ = static_cast<uint32_t>(len - cur);
      break;
    }
  }

  // As the LZMA SDK does: the range decoder then has taken exactly the bytes
  // the encoder wrote, the last flush byte included, so a stream missing only
  // that byte is seen to be cut.
  if (fail == 0) {
    RC_NORM;
  }
  // The bytes after the input's end read as zeros: a symbol that needed them
  // is damage (a cut stream), never output.
  const bool pastEnd = in > inLimit;
  // The limit test at the loop's top breaks before symPos moves, so the symbol taken back is the
  // one that ran past the end.
  if (fail == 0 && pastEnd && limitIsEnd) {
    pos = symPos;
    since = symSince;
    remLen_ = 0;
    w.pos = pos;
    w.sinceReset = since;
    return xzTruncated();
  }
  // The limit was not the end of the data, so passing it only asks for more input and the decoded
  // symbols stand.
  if (fail == 0 && pastEnd && !limitIsEnd && why != Stop::kEndMark) why = Stop::kInput;

  w.pos = pos;
  w.sinceReset = since;
  range_ = range;
  code_ = code;
  state_ = state;
  rep0_ = rep0;
  rep1_ = rep1;
  rep2_ = rep2;
  rep3_ = rep3;
  inRef = in;
  if (fail == 1) return xzCorrupt();
  if (fail == 2) {
    w.pos = symPos;
    w.sinceReset = symSince;
    return farDistance(w, farDist).error();
  }
  return why;
}

#undef RC_NORM
#undef RC_IF0
#undef RC_UP0
#undef RC_UP1
#undef RC_BIT

// ---- LZMA2 ---------------------------------------------------------------------

uint64_t lzma2DictSize(uint8_t b) {
  if (b >= 40) return 0xFFFFFFFFu;
  // Sizes alternate between 2 and 3 times a power of two: 0 gives 4 KiB, 1 gives 6 KiB, 18 gives 2
  // MiB and 39 gives 3 GiB.
  return uint64_t{2u | (b & 1u)} << (b / 2 + 11);
}

// With needProps_ set, the first LZMA chunk must bring its own properties, and those in turn force
// a state reset.
void Lzma2Decoder::start(bool needDictReset) {
  phase_ = Phase::kControl;
  needDict_ = needDictReset;
  needProps_ = true;
  left_ = 0;
  consumed_ = 0;
  endChunk_ = false;
}

// Alternates between reading a chunk header and decoding that chunk's data into w. Headers need no
// window room, so when the last chunk exactly fills the window, the end chunk is still read in the
// same call. A negative budget means no limit on the compressed bytes.
Result<Lzma2Decoder::Step> Lzma2Decoder::produce(ByteInput& in, LzmaWindow& w, size_t stop, int64_t budget) {
  for (;;) {
    if (phase_ == Phase::kControl) {
      if (budget >= 0 && static_cast<int64_t>(consumed_) >= budget) return Step::kEnd;
      auto got = in.need(1);
      if (!got) return got.error();
      if (*got == 0) return Step::kEnd;  // data without its end chunk
      const uint8_t c = in.data()[0];
      if (c == 0) {
        in.skip(1);
        ++consumed_;
        endChunk_ = true;
        return Step::kEnd;
      }
      if (c >= 3 && c < 0x80) return xzCorrupt();
      // A stored chunk has a control byte and a 2-byte size; an LZMA chunk adds a 2-byte packed
      // size and, from 0xC0 on, a properties byte.
      const size_t hdr = c < 0x80 ? 3 : c >= 0xC0 ? 6 : 5;
      got = in.need(hdr);
      if (!got) return got.error();
      if (*got < hdr) return xzTruncated();
      const uint8_t* h = in.data();
      size_t packed;
      if (c < 0x80) {
        packed = ((size_t{h[1]} << 8) | h[2]) + 1;
        if (c == 1) {
          w.resetDictionary();
          needDict_ = false;
          needProps_ = true;  // as xz: an LZMA chunk after a reset starts afresh
        } else if (needDict_) {
          return xzCorrupt();
        }
        left_ = static_cast<uint32_t>(packed);
      } else {
        // Sizes are stored less one. The control byte's low five bits lead, so a chunk unpacks to
        // at most 2 MiB, while its packed size is at most 64 KiB.
        left_ = ((uint32_t{c} & 0x1F) << 16) + (uint32_t{h[1]} << 8) + h[2] + 1;
        packed = ((size_t{h[3]} << 8) | h[4]) + 1;
        // 0 resets nothing, 1 the state, 2 also brings new properties, and 3 resets the dictionary
        // as well.
        const unsigned reset = (c >> 5) & 3;
        if (reset == 3) {
          w.resetDictionary();
          needDict_ = false;
        } else if (needDict_) {
          return xzCorrupt();
        }
        if (c >= 0xC0) {
          LzmaProps p;
          if (!LzmaProps::FromByte(h[5], &p)) return xzCorrupt();
          lz_.setProps(p);
          needProps_ = false;
        } else if (needProps_) {
          return xzCorrupt();
        }
        // Comes after setProps, because the properties decide how many probabilities have to be
        // filled.
        if (reset >= 1) lz_.resetState();
      }
      // A chunk that runs past the size its block declares: damage.
      if (budget >= 0 && static_cast<int64_t>(consumed_ + hdr + packed) > budget) return xzCorrupt();
      got = in.need(hdr + packed);
      if (!got) return got.error();
      // A chunk cut by the end of the input is decoded as far as its bytes
      // go, as xz does, and then fails as truncated.
      const size_t take = std::min(*got, hdr + packed);
      // The chunk's bytes stay where they are until the next need().
      at_ = in.data() + hdr;
      chunkEnd_ = in.data() + take;
      in.skip(take);
      consumed_ += take;
      if (c < 0x80) {
        phase_ = Phase::kStored;
      } else {
        if (!lz_.initRange(at_)) return xzCorrupt();
        phase_ = Phase::kLzma;
      }
      continue;
    }
    if (w.pos >= stop) return Step::kOutput;
    if (phase_ == Phase::kStored) {
      if (at_ == chunkEnd_) return xzTruncated();  // a stored chunk cut short
      const size_t k = std::min<size_t>({stop - w.pos, left_, static_cast<size_t>(chunkEnd_ - at_)});
      std::memcpy(w.buf.get() + w.pos, at_, k);
      at_ += k;
      w.pos += k;
      w.sinceReset += k;
      left_ -= static_cast<uint32_t>(k);
      if (left_ == 0) phase_ = Phase::kControl;
      continue;
    }
    const size_t before = w.pos;
    // Stops at the chunk's unpacked size as well as at the window's room, so a symbol of the next
    // chunk is not read with this chunk's bytes.
    const size_t until = std::min<size_t>(stop, w.pos + left_);
    if (at_ > chunkEnd_) return xzTruncated();  // fewer than five bytes
    // The chunk's end is a hard end for the range decoder, and an end mark inside an LZMA2 chunk
    // counts as corruption.
    auto r = lz_.run(w, until, at_, chunkEnd_, true, false);
    if (!r) return r.error();
    left_ -= static_cast<uint32_t>(w.pos - before);
    if (left_ == 0) {
      // A match may not run on past its chunk.
      if (lz_.pendingMatch() > 0) return xzCorrupt();
      phase_ = Phase::kControl;
    }
  }
}

// Decodes in steps of at most 1 MiB. Everything pending is flushed on each turn, which lets room()
// wrap the window on the next. A limit of 0 means none; otherwise it is tested before the output
// grows. consumed tells the caller where in data the LZMA2 stream stopped.
Result<Lzma2Bytes> decodeLzma2Bytes(std::string_view data, uint64_t dict, uint64_t limit, uint64_t keep) {
  StreamPtr src = ViewStream(data);
  ByteInput in(*src);
  LzmaWindow w;
  w.reset(dict, keep);
  Lzma2Decoder dec;
  dec.start();
  Lzma2Bytes got;
  for (;;) {
    const size_t stop = w.room(size_t{1} << 20);
    auto r = dec.produce(in, w, stop, -1);
    if (!r) return r.error();
    const size_t n = w.pending();
    if (limit > 0 && got.out.size() + n > limit) return Error::Wrap("xz", ErrDecodedLimit);
    const size_t at = got.out.size();
    got.out.resize(at + n);
    w.flush(reinterpret_cast<uint8_t*>(got.out.data() + at), n);
    if (*r == Lzma2Decoder::Step::kEnd) break;
  }
  got.consumed = static_cast<size_t>(dec.consumed());
  return got;
}

}  // namespace ravo::formats
