// The 7z reader: start header, header records, folders as chains of streamed
// coders, and members that share a folder's decoder while opened in order.
#include "containers/sevenzip.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "containers/member.h"
#include "containers/unpack.h"
#include "formats/lzma.h"
#include "formats/xz.h"

namespace ravo::containers {

using namespace ravo::formats;

// Lists the members of a 7z archive and decodes each on demand. sevenzipOpen reads the start
// header, walks the header records into SzStreams and SzFile lists (decoding the header first when
// it is packed), and listMembers pairs files with streams in order. A member's Open goes through
// openMember, which takes the folder's parked decoder or builds a new chain with FolderBuilder,
// moves it forward to the member and wraps it in SzMember. The members share one SzArchive, whose
// mutex guards the parked decoders and noted failures. Header faults travel as SzFail exceptions;
// decoding faults travel as Result errors.
Error szBadSignature() { return Error("7z: bad signature"); }
Error szCorrupt() { return Error("7z: corrupt or malformed archive"); }
Error szTruncated() { return Error("7z: truncated data"); }
Error szUnsupported() { return Error("unsupported 7z coder"); }

namespace {

constexpr uint8_t kSignature[6] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
// The start header's length. Pack positions and the header offset in the archive count from its
// end, so both gather and open add it to get a file position.
constexpr int64_t kStartHeader = 32;
// Counts, indexes and property lengths above this are damage.
constexpr uint64_t kMaxNum = 16'777'216;
// Also bounds the recursion depth in FolderBuilder::output, since a chain cannot be longer than
// the folder's coders.
constexpr size_t kMaxCoders = 32;
// Inputs or outputs of one coder, at most (the widest real coder has four),
// so the walks over a folder's streams stay small.
constexpr uint64_t kMaxCoderStreams = 64;

// Ids as readFolder folds them, first byte highest: the id bytes 03 01 01 become 0x030101. An id
// outside this list ends in szUnsupported() when the folder is built, not when the header is read,
// so the archive still lists.
constexpr uint64_t kCoderCopy = 0x00;
constexpr uint64_t kCoderDelta = 0x03;
constexpr uint64_t kCoderLzma2 = 0x21;
constexpr uint64_t kCoderLzma = 0x030101;
constexpr uint64_t kCoderBzip2 = 0x040202;

// Property ids of the header records.
enum : uint8_t {
  kEnd = 0x00,
  kHeader = 0x01,
  kArchiveProperties = 0x02,
  kAdditionalStreams = 0x03,
  kMainStreams = 0x04,
  kFilesInfo = 0x05,
  kPackInfo = 0x06,
  kUnpackInfo = 0x07,
  kSubStreamsInfo = 0x08,
  kSize = 0x09,
  kCrc = 0x0A,
  kFolder = 0x0B,
  kCodersUnpackSize = 0x0C,
  kNumUnpackStream = 0x0D,
  kEmptyStream = 0x0E,
  kEmptyFile = 0x0F,
  kAnti = 0x10,
  kName = 0x11,
  kEncodedHeader = 0x17,
};

// A fault inside the header walk; the opener turns it into its error.
struct SzFail {
  Error err;
};

// Throws through the nested record readers, so they need no error returns. It may be called only
// below sevenzipOpen, which catches SzFail; the stream classes return their errors instead, as
// they run after the opener has returned.
[[noreturn]] void fail(Error e) { throw SzFail{std::move(e)}; }

// A cursor over one header buffer; every read past its end is szTruncated().
class SzBuf {
 public:
  // Keeps a view, not a copy: the buffer must outlive the cursor and stay unchanged while it is in
  // use.
  explicit SzBuf(std::string_view d) : d_(d) {}
  uint8_t byte() {
    if (pos_ >= d_.size()) fail(szTruncated());
    return static_cast<uint8_t>(d_[pos_++]);
  }
  // The check compares n with what is left rather than adding it to pos_, so a huge n cannot wrap
  // around. The view returned points into the header buffer.
  std::string_view bytes(uint64_t n) {
    if (n > remaining()) fail(szTruncated());
    std::string_view v = d_.substr(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return v;
  }
  void skip(uint64_t n) { (void)bytes(n); }
  uint64_t remaining() const { return d_.size() - pos_; }
  size_t pos() const { return pos_; }
  // Does no range check, so p must be a position already known to lie within the buffer.
  void seek(size_t p) { pos_ = p; }
  uint32_t uint32() {
    std::string_view b = bytes(4);
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[static_cast<size_t>(i)]);
    return v;
  }
  // The leading one bits of the first byte count the bytes that follow (low
  // first); the bits below its first zero bit are the top of the value.
  uint64_t number() {
    // Example: the bytes 81 02 give 258. The top bit of 81 is set, so 02 is read as the low byte;
    // the next bit is clear, so the remaining six bits, value 1, go in above it: 2 + (1 << 8). A
    // first byte of FF takes eight following bytes and adds no bits of its own.
    const uint8_t first = byte();
    uint8_t mask = 0x80;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
      if ((first & mask) == 0) {
        const uint64_t high = first & (mask - 1u);
        return v | (high << (8 * i));
      }
      v |= uint64_t{byte()} << (8 * i);
      mask >>= 1;
    }
    return v;
  }
  // For counts, indexes and lengths. The bound keeps later sums and the casts to size_t small;
  // kMaxNum itself still passes.
  uint64_t num() {
    const uint64_t v = number();
    if (v > kMaxNum) fail(szCorrupt());
    return v;
  }
  // For byte sizes and positions. With each value held to kSzMaxSize, the sums over streams and
  // folders stay far inside 64 bits.
  uint64_t size64() {
    const uint64_t v = number();
    if (v > kSzMaxSize) fail(szCorrupt());
    return v;
  }
  // n flags, most significant bit first; the caller has bounded n.
  std::vector<bool> readBits(uint64_t n) {
    // Checked before the vector is allocated, so a large n with too little data behind it fails
    // without taking memory. Ten flags need two bytes; a first byte of A0 gives true, false, true
    // and then five times false.
    if ((n + 7) / 8 > remaining()) fail(szTruncated());
    std::vector<bool> out(static_cast<size_t>(n));
    uint8_t b = 0;
    for (uint64_t i = 0; i < n; ++i) {
      if (i % 8 == 0) b = byte();
      out[static_cast<size_t>(i)] = (b & (0x80 >> (i % 8))) != 0;
    }
    return out;
  }
  // A nonzero first byte means that all n flags are set and no bits follow. That short form lets
  // one byte ask for n flags, so callers bound n beforehand.
  std::vector<bool> boolVector(uint64_t n) {
    if (byte() != 0) return std::vector<bool>(static_cast<size_t>(n), true);
    return readBits(n);
  }

 private:
  std::string_view d_;
  size_t pos_ = 0;
};

struct SzCoder {
  uint64_t id = 0;
  // One input and one output unless the coder's flag byte says that counts follow.
  uint64_t numIn = 1, numOut = 1;
  std::string props;
};

struct SzBindPair {
  // Joins a coder's input to the output of another that feeds it. Both indexes run over the whole
  // folder, counting the streams of all its coders in order, not within one coder.
  uint64_t inIndex = 0, outIndex = 0;
};

struct SzFolder {
  std::vector<SzCoder> coders;
  std::vector<SzBindPair> bindPairs;
  // The folder inputs fed straight from the file: entry i is the input that reads the folder's
  // i-th pack stream.
  std::vector<uint64_t> packedIndices;
  // One size for each output of each coder in the folder's order, intermediate results included.
  std::vector<uint64_t> unpackSizes;
  uint64_t numInTotal = 0, numOutTotal = 0;
  uint64_t numPackStreams = 0;
  // Tells readSubStreamsInfo that the folder's checksum was already given, so a folder with a
  // single stream has none in the digest list there.
  bool crcDefined = false;
  // The first output no bind pair consumes: the folder's result.
  std::optional<uint64_t> finalOut;

  // Gives 0 when there is no final output or its size was not read, so callers need not check the
  // index first.
  uint64_t outSize() const {
    if (!finalOut || *finalOut >= unpackSizes.size()) return 0;
    return unpackSizes[static_cast<size_t>(*finalOut)];
  }
};

// The first index below n that no bind pair names through field.
std::optional<uint64_t> firstUnbound(const std::vector<SzBindPair>& pairs, uint64_t n,
                                     uint64_t SzBindPair::*field) {
  std::vector<bool> bound(static_cast<size_t>(n));
  for (const auto& bp : pairs) {
    // Indexes at or above n are passed over here, since a bind pair's numbers come unchecked from
    // the header; they mark nothing as bound.
    if (bp.*field < n) bound[static_cast<size_t>(bp.*field)] = true;
  }
  for (uint64_t i = 0; i < n; ++i) {
    if (!bound[static_cast<size_t>(i)]) return i;
  }
  return std::nullopt;
}

struct SzStreams {
  // Where the first pack stream starts, counted from the end of the start header.
  uint64_t packPos = 0;
  std::vector<uint64_t> packSizes;
  std::vector<SzFolder> folders;
  // How many file streams each folder's output is cut into. Their sizes stand in subSizes one
  // folder after another, so a reader must walk both lists together.
  std::vector<uint64_t> numUnpackStreams;
  std::vector<uint64_t> subSizes;
  // Each folder's first pack stream, and the pack sizes summed before each
  // pack stream (one more entry than packSizes).
  std::vector<uint64_t> firstPack;
  std::vector<uint64_t> packBefore;
};

struct SzFile {
  std::string name;
  // Cleared for entries flagged as empty streams. Such an entry takes no stream from the folders,
  // so listMembers must pass over it or every later name would land on the wrong data.
  bool hasStream = true;
};

// ---- Header records ------------------------------------------------------------

void skipDigests(SzBuf& b, uint64_t n) {
  // With nothing to describe, not even the flag byte is read.
  if (n == 0) return;
  // Bounds n before boolVector allocates. Each flag takes a bit, and the extra 8 leaves room for
  // small counts near the end of the header.
  if (n > b.remaining() * 8 + 8) fail(szCorrupt());
  auto defined = b.boolVector(n);
  for (bool d : defined) {
    if (d) b.skip(4);
  }
}

void readPackInfo(SzBuf& b, SzStreams& s) {
  s.packPos = b.size64();
  const uint64_t n = b.num();
  // Each size takes at least one byte, so a larger count cannot be honest and is refused before
  // memory is reserved for it.
  if (n > b.remaining()) fail(szCorrupt());
  bool sized = false;
  for (;;) {
    const uint8_t id = b.byte();
    if (id == kEnd) break;
    if (id == kSize) {
      // A repeated size record replaces the earlier one, which keeps packSizes at exactly n
      // entries.
      s.packSizes.clear();
      s.packSizes.reserve(static_cast<size_t>(n));
      for (uint64_t i = 0; i < n; ++i) s.packSizes.push_back(b.size64());
      sized = true;
    } else if (id == kCrc) {
      skipDigests(b, n);
    } else {
      fail(szCorrupt());
    }
  }
  // Streams that were counted but given no sizes cannot be placed in the file. A count of zero
  // needs no size record.
  if (!sized && n > 0) fail(szCorrupt());
}

// Reads the coders, then the bind pairs, then the packed inputs. The header gives no counts for
// the last two; they follow from the coders' input and output totals, so the order of the reads
// matters.
SzFolder readFolder(SzBuf& b) {
  SzFolder f;
  const uint64_t coders = b.num();
  if (coders < 1 || coders > kMaxCoders) fail(szCorrupt());
  for (uint64_t i = 0; i < coders; ++i) {
    SzCoder c;
    // The low four bits are the length of the id, 0x10 says that stream counts follow and 0x20
    // that properties follow.
    const uint8_t flag = b.byte();
    if (flag & 0x80) fail(szCorrupt());
    std::string_view id = b.bytes(flag & 0x0Fu);
    // A longer id would lose its first bytes when folded into 64 bits and could then pass for a
    // known coder.
    if (id.size() > 8) fail(szCorrupt());
    for (char ch : id) c.id = (c.id << 8) | static_cast<uint8_t>(ch);
    if (flag & 0x10) {
      c.numIn = b.num();
      c.numOut = b.num();
    }
    if (flag & 0x20) c.props = std::string(b.bytes(b.num()));
    // At least one input and one output per coder keeps the totals above zero, which the
    // subtraction of 1 from numOutTotal below relies on.
    if (c.numIn < 1 || c.numOut < 1 || c.numIn > b.remaining() || c.numOut > b.remaining()) fail(szCorrupt());
    if (c.numIn > kMaxCoderStreams || c.numOut > kMaxCoderStreams) fail(szCorrupt());
    f.numInTotal += c.numIn;
    f.numOutTotal += c.numOut;
    f.coders.push_back(std::move(c));
  }
  // Each bind pair and packed index takes at least a byte of the header.
  if (f.numOutTotal - 1 > b.remaining()) fail(szCorrupt());
  // One pair for each output but the last left over. With numOutTotal - 1 pairs for numOutTotal
  // outputs, at least one output stays unbound, even when pairs repeat, so finalOut gets a value.
  for (uint64_t i = 0; i + 1 < f.numOutTotal; ++i) {
    SzBindPair bp;
    bp.inIndex = b.num();
    bp.outIndex = b.num();
    f.bindPairs.push_back(bp);
  }
  // Refuses fewer inputs than outputs, so the unsigned subtraction below gives at least 1. Two
  // plain coders in a row have 2 inputs, 2 outputs, one bind pair and 2 - 2 + 1 = 1 pack stream.
  if (f.numInTotal + 1 <= f.numOutTotal) fail(szCorrupt());
  f.numPackStreams = f.numInTotal - f.numOutTotal + 1;
  f.finalOut = firstUnbound(f.bindPairs, f.numOutTotal, &SzBindPair::outIndex);
  // A single packed input is not written in the header: it is the one input that no bind pair
  // feeds. Reading a number here would shift all that follows.
  if (f.numPackStreams == 1) {
    auto in = firstUnbound(f.bindPairs, f.numInTotal, &SzBindPair::inIndex);
    if (!in) fail(szCorrupt());
    f.packedIndices.push_back(*in);
  } else {
    if (f.numPackStreams > b.remaining()) fail(szCorrupt());
    for (uint64_t i = 0; i < f.numPackStreams; ++i) f.packedIndices.push_back(b.num());
  }
  return f;
}

void readUnpackInfo(SzBuf& b, SzStreams& s) {
  if (b.byte() != kFolder) fail(szCorrupt());
  const uint64_t n = b.num();
  // Zero says that the folder definitions follow in place, the one form read here.
  if (b.byte() != 0) fail(szUnsupported());
  if (n > b.remaining()) fail(szCorrupt());
  s.folders.reserve(static_cast<size_t>(n));
  for (uint64_t i = 0; i < n; ++i) s.folders.push_back(readFolder(b));
  if (b.byte() != kCodersUnpackSize) fail(szCorrupt());
  // The sizes come after all the folders, so the folders must be complete first: numOutTotal tells
  // how many belong to each.
  for (auto& f : s.folders) {
    if (f.numOutTotal > b.remaining()) fail(szCorrupt());
    f.unpackSizes.reserve(static_cast<size_t>(f.numOutTotal));
    for (uint64_t i = 0; i < f.numOutTotal; ++i) f.unpackSizes.push_back(b.size64());
  }
  for (;;) {
    const uint8_t id = b.byte();
    if (id == kEnd) return;
    if (id != kCrc) fail(szCorrupt());
    // Needed before boolVector, whose all-set form would otherwise pass for any count.
    if (n > b.remaining() * 8 + 8) fail(szCorrupt());
    auto defined = b.boolVector(n);
    for (size_t i = 0; i < defined.size(); ++i) {
      if (defined[i]) {
        (void)b.uint32();
        // The index is in range because defined has n entries and so has folders.
        s.folders[i].crcDefined = true;
      }
    }
  }
}

void readSubStreamsInfo(SzBuf& b, SzStreams& s) {
  // One stream per folder stands when the count record is absent.
  s.numUnpackStreams.assign(s.folders.size(), 1);
  uint8_t id = b.byte();
  if (id == kNumUnpackStream) {
    // Streams past one per folder each need a size in the header.
    uint64_t extra = 0;
    for (auto& n : s.numUnpackStreams) {
      n = b.num();
      if (n > 1) extra += n - 1;
      // Tested inside the loop, so the total stops growing once it is past what the header can
      // hold.
      if (extra > b.remaining()) fail(szCorrupt());
    }
    id = b.byte();
  }
  // Without a size record each folder may hold one stream at most, and that stream is the folder's
  // whole output.
  const bool sized = id == kSize;
  for (size_t f = 0; f < s.folders.size(); ++f) {
    const uint64_t n = s.numUnpackStreams[f];
    if (n == 0) continue;
    const uint64_t total = s.folders[f].outSize();
    if (!sized) {
      if (n > 1) fail(szCorrupt());
      s.subSizes.push_back(total);
      continue;
    }
    uint64_t sum = 0;
    // The last stream's size is not written but is what the others leave. A folder of 100 bytes
    // with three streams and the sizes 30 and 50 gives 30, 50 and 20.
    for (uint64_t i = 0; i + 1 < n; ++i) {
      const uint64_t v = b.size64();
      sum += v;
      s.subSizes.push_back(v);
    }
    // Must come before the subtraction, which would wrap to a huge size.
    if (sum > total) fail(szCorrupt());
    s.subSizes.push_back(total - sum);
  }
  // When sized is false, id still holds the byte that was not a size record, and it must be judged
  // below rather than read past.
  if (sized) id = b.byte();
  uint64_t digests = 0;
  for (size_t f = 0; f < s.folders.size(); ++f) {
    const uint64_t n = s.numUnpackStreams[f];
    // A lone stream whose folder has its own checksum is left out of the list. Counting it would
    // skip too many bytes and lose the next record id.
    if (!(n == 1 && s.folders[f].crcDefined)) digests += n;
  }
  if (id == kCrc) {
    skipDigests(b, digests);
    id = b.byte();
  }
  if (id != kEnd) fail(szCorrupt());
}

// Reads the optional records in their fixed order, then fills the tables that gather uses to find
// a folder's data. It serves both the main streams and those of an encoded header.
SzStreams readStreamsInfo(SzBuf& b) {
  SzStreams s;
  uint8_t id = b.byte();
  if (id == kPackInfo) {
    readPackInfo(b, s);
    id = b.byte();
  }
  if (id == kUnpackInfo) {
    readUnpackInfo(b, s);
    id = b.byte();
  }
  bool subs = false;
  if (id == kSubStreamsInfo) {
    readSubStreamsInfo(b, s);
    subs = true;
    id = b.byte();
  }
  if (id != kEnd) fail(szCorrupt());
  // With no substreams record each folder is one stream of its full size, the same result
  // readSubStreamsInfo gives for folders left at one.
  if (!subs) {
    s.numUnpackStreams.assign(s.folders.size(), 1);
    for (const auto& f : s.folders) s.subSizes.push_back(f.outSize());
  }
  // Counts and sizes are bounded (2,048 pack streams a folder, 4 GiB each),
  // so these sums cannot overflow.
  uint64_t first = 0;
  for (const auto& f : s.folders) {
    s.firstPack.push_back(first);
    first += f.numPackStreams;
  }
  // Pack sizes 10, 20 and 5 give 0, 10, 30 and 35, so the third stream starts 30 bytes after
  // packPos.
  s.packBefore.push_back(0);
  for (uint64_t n : s.packSizes) s.packBefore.push_back(s.packBefore.back() + n);
  return s;
}

// UTF-16LE units to UTF-8: an unpaired surrogate becomes U+FFFD, and "\"
// becomes "/".
std::string decodeUtf16(const std::vector<uint16_t>& units) {
  std::string out;
  auto put = [&out](uint32_t cp) {
    if (cp == '\\') cp = '/';
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  };
  for (size_t i = 0; i < units.size(); ++i) {
    const uint32_t u = units[i];
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
      // The units D83D DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra ++i takes the
      // second unit along with the first.
      put(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00u));
      ++i;
    } else if (u >= 0xD800 && u < 0xE000) {
      put(0xFFFD);
    } else {
      put(u);
    }
  }
  return out;
}

// Names are zero-terminated and go to files in order, those without a stream included. Names
// beyond the last file are ignored, as is a name without its terminator; a file left without a
// name gets a numbered one in listMembers.
void parseNames(std::string_view data, std::vector<SzFile>& files) {
  size_t file = 0;
  std::vector<uint16_t> units;
  for (size_t i = 0; i + 1 < data.size() && file < files.size(); i += 2) {
    const uint16_t u = static_cast<uint16_t>(static_cast<uint8_t>(data[i]) | (static_cast<uint8_t>(data[i + 1]) << 8));
    if (u == 0) {
      files[file++].name = decodeUtf16(units);
      units.clear();
    } else {
      units.push_back(u);
    }
  }
}

std::vector<SzFile> parseFilesInfo(SzBuf& b) {
  const uint64_t n = b.num();
  if (n > kSzMaxFiles) fail(szCorrupt());
  // A file takes at least a bit of the header (its empty-stream flag) or a
  // stream whose size the header gives.
  if (n > b.remaining() * 8 + 8) fail(szCorrupt());
  std::vector<SzFile> files(static_cast<size_t>(n));
  uint64_t emptyStreams = 0;
  for (;;) {
    const uint8_t type = b.byte();
    if (type == kEnd) break;
    const uint64_t len = b.num();
    if (len > b.remaining()) fail(szCorrupt());
    const size_t end = b.pos() + static_cast<size_t>(len);
    // Each property is read through its own cursor, so a damaged one fails at its own end rather
    // than reading into the next.
    SzBuf prop(b.bytes(len));
    switch (type) {
      case kEmptyStream: {
        auto bits = prop.readBits(n);
        for (size_t i = 0; i < bits.size(); ++i) {
          if (bits[i]) {
            files[i].hasStream = false;
            // Sizes the flag lists of the two cases below, which hold one flag per empty stream,
            // not per file; the empty-stream property has to come before them.
            ++emptyStreams;
          }
        }
        break;
      }
      case kEmptyFile:
      case kAnti:
        (void)prop.readBits(emptyStreams);
        break;
      case kName:
        if (prop.byte() != 0) fail(szUnsupported());
        parseNames(prop.bytes(prop.remaining()), files);
        break;
      default:
        // Properties of other types, such as times, are passed over by their length.
        break;
    }
    b.seek(end);
  }
  return files;
}

struct SzHeader {
  SzStreams streams;
  std::vector<SzFile> files;
  // Tells an absent files record from one with no entries: without the record listMembers numbers
  // the streams, while with an empty one it reports streams without files.
  bool hasFiles = false;
};

void skipArchiveProps(SzBuf& b) {
  for (;;) {
    if (b.byte() == 0) return;
    b.skip(b.num());
  }
}

// Each section is optional, but they are taken in this order. The additional streams are parsed
// just to get past them.
SzHeader parseMainHeader(SzBuf& b) {
  SzHeader h;
  uint8_t id = b.byte();
  if (id == kArchiveProperties) {
    skipArchiveProps(b);
    id = b.byte();
  }
  if (id == kAdditionalStreams) {
    (void)readStreamsInfo(b);
    id = b.byte();
  }
  if (id == kMainStreams) {
    h.streams = readStreamsInfo(b);
    id = b.byte();
  }
  if (id == kFilesInfo) {
    h.files = parseFilesInfo(b);
    h.hasFiles = true;
  }
  return h;
}

// ---- Coders --------------------------------------------------------------------

// The core's damage texts become the archive's one; read errors pass.
Error fromCore(const Error& e) {
  // Compared by text, so this depends on the wording of the two xz errors staying distinct from
  // that of read errors.
  if (e.what() == xzCorrupt().what() || e.what() == xzTruncated().what()) return szCorrupt();
  return e;
}

// Copy and Delta: the first size bytes of the input, which must have them.
class SzCopy final : public Stream {
 public:
  // delta is the filter's distance, and 0 means a plain copy. The input is held by reference and
  // must outlive this stream.
  SzCopy(Stream& in, uint64_t size, int delta) : in_(in), left_(size) {
    if (delta > 0) delta_.emplace(static_cast<unsigned>(delta));
  }
  Result<size_t> Read(char* buf, size_t n) override {
    if (left_ == 0 || n == 0) return size_t{0};
    auto r = ReadGuarded(in_, buf, static_cast<size_t>(std::min<uint64_t>(n, left_)));
    if (!r) return r.error();
    // The input ended while bytes were still owed, so the declared size was not met.
    if (*r == 0) return szCorrupt();
    if (delta_) delta_->apply(reinterpret_cast<uint8_t*>(buf), *r);
    left_ -= *r;
    return *r;
  }

 private:
  Stream& in_;
  uint64_t left_;
  std::optional<DeltaFilter> delta_;
};

// BZip2: at most size bytes; a shorter output is accepted.
class SzBzip2 final : public Stream {
 public:
  SzBzip2(Stream& in, uint64_t size) : bz_(Bzip2Reader(in)), left_(size) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (left_ == 0 || n == 0) return size_t{0};
    auto r = ReadGuarded(*bz_, buf, static_cast<size_t>(std::min<uint64_t>(n, left_)));
    if (!r) return r.error();
    // A zero-length read leaves left_ as it is and passes on as the end. A member that still needs
    // bytes from the folder then fails in SzMember::Read.
    left_ -= *r;
    return *r;
  }

 private:
  StreamPtr bz_;
  uint64_t left_;
};

// Window bytes decoded per step before they are handed out.
constexpr size_t kStep = size_t{1} << 20;
// LZMA input is topped up when fewer bytes than this are left ahead.
constexpr size_t kRefill = 64;
// While more input may come, a decoding run is limited to this far before the buffered end. It
// must stay below kRefill: a run that was not topped up has at least 64 bytes ahead and so 32 to
// work on.
constexpr size_t kMargin = 32;

// LZMA and LZMA2 with the declared size as the target. The history kept is
// the coder's dictionary, never more than the output.
class SzLzma final : public Stream {
 public:
  SzLzma(Stream& in, bool two, std::string_view props, uint64_t size)
      : in_(in), two_(two), props_(props), size_(size) {}

  // Hands out window bytes before decoding more. An error met after some bytes were copied is kept
  // in err_ and returned by the next call, so good output ahead of the damage is not lost.
  Result<size_t> Read(char* buf, size_t n) override {
    auto* o = reinterpret_cast<uint8_t*>(buf);
    size_t done = 0;
    while (done < n) {
      if (win_.pending() > 0) {
        done += win_.flush(o + done, n - done);
        continue;
      }
      if (done_ || err_) break;
      Status st = advance();
      if (!st) err_ = fromCore(st.error());
    }
    if (done == 0 && err_) return *err_;
    return done;
  }

 private:
  Status advance() {
    if (!started_) return start();
    return two_ ? advance2() : advance1();
  }

  Status start() {
    started_ = true;
    // The fallback dictionary is the whole output, since no match can reach back further than
    // that.
    uint64_t dict = size_;
    if (two_) {
      if (!props_.empty() && static_cast<uint8_t>(props_[0]) <= 40) dict = lzma2DictSize(static_cast<uint8_t>(props_[0]));
      lz2_.start(false);
    } else {
      LzmaProps p;
      if (props_.empty() || !LzmaProps::FromByte(static_cast<uint8_t>(props_[0]), &p)) return szCorrupt();
      if (props_.size() >= 5) {
        dict = 0;
        // Bytes 1 to 4 hold the dictionary size, lowest byte first. With fewer than five property
        // bytes the fallback stands.
        for (size_t i = 4; i >= 1; --i) dict = (dict << 8) | static_cast<uint8_t>(props_[i]);
      }
      lz_.setProps(p);
      lz_.resetState();
    }
    // A 64 MiB dictionary for 10,000 bytes of output gets a window of 10,000, so memory follows
    // the declared size and not the property alone.
    win_.reset(std::min(dict, std::max<uint64_t>(size_, 1)));
    // An empty output is finished without reading any input, even the range coder's first bytes.
    if (size_ == 0) {
      done_ = true;
      return Ok();
    }
    if (!two_) {
      // The LZMA range coder starts from five bytes, which must be there before the first run.
      auto got = in_.need(5);
      if (!got) return got.error();
      if (*got < 5) return szCorrupt();
      at_ = in_.data();
      lz_.initRange(at_);
      in_.seek(at_);
    }
    return Ok();
  }

  Status advance1() {
    if (!in_.ended() && static_cast<size_t>(in_.end() - at_) < kRefill) {
      // The input has to learn how far the decoder got before it refills; at_ is then taken afresh
      // from data(), as the old pointer may no longer hold.
      in_.seek(at_);
      auto got = in_.need(in_.capacity());
      if (!got) return got.error();
      at_ = in_.data();
    }
    // Stops at the window's room, one step or the bytes still owed, whichever is least, so made_
    // cannot pass size_ and size_ - made_ cannot wrap.
    const size_t stop = win_.room(static_cast<size_t>(std::min<uint64_t>(kStep, size_ - made_)));
    const size_t before = win_.pos;
    const bool atEnd = in_.ended();
    // At the end of the input the margin is dropped, or the last 32 bytes would never be decoded.
    const uint8_t* limit = atEnd ? in_.end() : in_.end() - kMargin;
    auto r = lz_.run(win_, stop, at_, limit, atEnd, true);
    if (!r) return r.error();
    in_.seek(at_);
    made_ += win_.pos - before;
    // An end mark finishes the stream even when it is short of the declared size; whoever needs
    // the missing bytes finds the early end.
    if (*r == LzmaDecoder::Stop::kEndMark) {
      done_ = true;
    } else if (made_ == size_) {
      // A match may not run past the declared size.
      if (lz_.pendingMatch() > 0) return szCorrupt();
      done_ = true;
    }
    return Ok();
  }

  Status advance2() {
    if (made_ == size_) {
      // Only the end may follow: any further chunk would pass the size.
      auto r = lz2_.produce(in_, win_, win_.pos, -1);
      if (!r) return r.error();
      if (*r != Lzma2Decoder::Step::kEnd) return szCorrupt();
      done_ = true;
      return Ok();
    }
    const size_t stop = win_.room(static_cast<size_t>(std::min<uint64_t>(kStep, size_ - made_)));
    const size_t before = win_.pos;
    auto r = lz2_.produce(in_, win_, stop, -1);
    if (!r) return r.error();
    made_ += win_.pos - before;
    // The end may come before the declared size here too, and then gives a short output instead of
    // an error.
    if (*r == Lzma2Decoder::Step::kEnd) done_ = true;
    return Ok();
  }

  ByteInput in_;
  bool two_;
  std::string props_;
  uint64_t size_;
  // Bytes decoded into the window so far, which runs ahead of the bytes already handed out by
  // Read.
  uint64_t made_ = 0;
  LzmaWindow win_;
  LzmaDecoder lz_;
  Lzma2Decoder lz2_;
  const uint8_t* at_ = nullptr;
  bool started_ = false;
  bool done_ = false;
  std::optional<Error> err_;
};

Status checkCoderSize(uint64_t size, uint64_t input) {
  // An input of 10 bytes may declare up to 1,000,000 bytes of output, and an empty input none at
  // all.
  if (size > kSzMaxSize || size > kSzMaxRatio * input) return szCorrupt();
  return Ok();
}

Result<std::string> readAll(Stream& s, uint64_t limit) {
  std::string out;
  size_t at = 0;
  for (;;) {
    if (out.size() - at < (size_t{64} << 10)) {
      // Room for one byte past the limit is what makes an overrun visible. With a limit of 10 the
      // buffer is 11 bytes: 10 bytes and then an end are accepted, while an eleventh fills it and
      // the next round fails.
      out.resize(std::min<size_t>(std::max<size_t>(out.size() * 2, size_t{256} << 10), limit + 1));
    }
    if (at == out.size()) return szCorrupt();  // more than the size declared
    auto r = ReadGuarded(s, out.data() + at, out.size() - at);
    if (!r) return r.error();
    if (*r == 0) break;
    at += *r;
  }
  out.resize(at);
  return out;
}

// ---- Folders -------------------------------------------------------------------

// One decode of a folder moving forward: the chain of coder streams, the last
// of which gives the folder's output.
struct FolderRun {
  // The streams refer to one another by address, which holds while the vector grows because each
  // is allocated on its own.
  std::vector<StreamPtr> parts;  // inputs before the coders that read them
  Stream* out = nullptr;
  uint64_t pos = 0;  // output bytes taken
  uint64_t size = 0; // the output the folder declares
};

// Builds the streams that give output index out of folder f, after checking
// every size the way the coders would be run: inputs first, then the size
// of the coder's output against 4 GiB, against 4 GiB less what the folder's
// earlier coders gave, and against 100,000 times its first input.
class FolderBuilder {
 public:
  FolderBuilder(const SzFolder& f, std::vector<std::pair<int64_t, uint64_t>> packs,
                std::shared_ptr<const File> file)
      : f_(f), packs_(std::move(packs)), file_(std::move(file)) {}

  Result<std::unique_ptr<FolderRun>> build() {
    auto fin = f_.finalOut;
    if (!fin) return szCorrupt();
    run_ = std::make_unique<FolderRun>();
    auto r = output(*fin, 0);
    if (!r) return r.error();
    run_->out = *r;
    // Mirrors outSize(), with the index checked because the sizes are read separately from the
    // bind pairs.
    run_->size = f_.unpackSizes.size() > *fin ? f_.unpackSizes[static_cast<size_t>(*fin)] : 0;
    return std::move(run_);
  }

 private:
  // A stream and the bytes it can give at most.
  struct Made {
    Stream* s;
    uint64_t len;
  };

  // Finds what feeds an input: another coder's output if a bind pair names it, else one of the
  // folder's pack streams. An input that neither names is damage.
  Result<Made> input(uint64_t in, size_t depth) {
    for (const auto& bp : f_.bindPairs) {
      if (bp.inIndex == in) {
        auto r = output(bp.outIndex, depth + 1);
        if (!r) return r.error();
        // The index needs no check here, because output() has already refused one outside
        // unpackSizes.
        return Made{*r, f_.unpackSizes[static_cast<size_t>(bp.outIndex)]};
      }
    }
    for (size_t i = 0; i < f_.packedIndices.size(); ++i) {
      if (f_.packedIndices[i] == in) {
        if (i >= packs_.size()) return szCorrupt();
        run_->parts.push_back(FileStream(file_, packs_[i].first, static_cast<int64_t>(packs_[i].second)));
        return Made{run_->parts.back().get(), packs_[i].second};
      }
    }
    return szCorrupt();
  }

  Result<Stream*> output(uint64_t out, size_t depth) {
    // Every output is asked for at most once in a chain; again means a cycle.
    if (depth > kMaxCoders || out >= f_.unpackSizes.size()) return szCorrupt();
    for (uint64_t o : busy_) {
      if (o == out) return szCorrupt();
    }
    // Entries stay for the whole build, so an output wanted by two inputs is refused as well as a
    // cycle.
    busy_.push_back(out);
    uint64_t firstOut = 0, firstIn = 0;
    const SzCoder* c = nullptr;
    // Turns the folder-wide output index into a coder, counting the inputs passed on the way. With
    // coders of one input and one output each, output 1 gives the second coder and its input 1.
    for (const auto& k : f_.coders) {
      if (out < firstOut + k.numOut) {
        c = &k;
        break;
      }
      firstOut += k.numOut;
      firstIn += k.numIn;
    }
    if (!c) return szCorrupt();
    std::vector<Made> ins;
    for (uint64_t i = 0; i < c->numIn; ++i) {
      auto r = input(firstIn + i, depth);
      if (!r) return r.error();
      ins.push_back(*r);
    }
    const uint64_t size = f_.unpackSizes[static_cast<size_t>(out)];
    // produced_ stays at or below kSzMaxSize through this test, so the subtraction cannot wrap.
    if (size > kSzMaxSize - produced_) return szCorrupt();
    produced_ += size;
    Status st = checkCoderSize(size, ins.empty() ? 0 : ins[0].len);
    if (!st) return st.error();
    Stream& in = *ins[0].s;
    const bool simple = c->numIn == 1 && c->numOut == 1;
    StreamPtr s;
    switch (c->id) {
      case kCoderCopy:
        s = std::make_unique<SzCopy>(in, size, 0);
        break;
      case kCoderDelta:
        if (c->props.empty()) return szCorrupt();
        // The property byte stores the distance less one, so 0 to 255 means 1 to 256.
        s = std::make_unique<SzCopy>(in, size, static_cast<uint8_t>(c->props[0]) + 1);
        break;
      case kCoderLzma2:
        s = SzLzma2Reader(in, c->props, size);
        break;
      case kCoderLzma:
        if (c->props.empty()) return szCorrupt();
        s = SzLzmaReader(in, c->props, size);
        break;
      case kCoderBzip2:
        s = std::make_unique<SzBzip2>(in, size);
        break;
      default:
        return szUnsupported();
    }
    // Comes after the switch so that an unknown coder with several inputs is reported as
    // unsupported, while a known one with extra streams counts as damage.
    if (!simple) return szCorrupt();
    run_->parts.push_back(std::move(s));
    return run_->parts.back().get();
  }

  const SzFolder& f_;
  std::vector<std::pair<int64_t, uint64_t>> packs_;
  std::shared_ptr<const File> file_;
  std::unique_ptr<FolderRun> run_;
  std::vector<uint64_t> busy_;
  uint64_t produced_ = 0;
};

// Where each folder's pack streams lie in the file: (offset, size) each.
Result<std::vector<std::pair<int64_t, uint64_t>>> gather(const SzStreams& s, size_t folder, int64_t fileSize) {
  if (folder >= s.folders.size()) return szCorrupt();
  const uint64_t first = s.firstPack[folder];
  const uint64_t count = s.folders[folder].numPackStreams;
  // Written as a subtraction after the first test, so neither part can wrap.
  if (first > s.packSizes.size() || count > s.packSizes.size() - first) return szCorrupt();
  // For pack sizes 10, 20 and 5 with packPos 0, the third stream starts at 32 + 0 + 30 = 62.
  uint64_t pos = kStartHeader + s.packPos + s.packBefore[static_cast<size_t>(first)];
  const uint64_t end = static_cast<uint64_t>(fileSize);
  if (pos > end) return szCorrupt();
  std::vector<std::pair<int64_t, uint64_t>> out;
  uint64_t sum = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t n = s.packSizes[static_cast<size_t>(first + i)];
    sum += n;
    // pos stays at or below end from one round to the next, which keeps end - pos valid.
    if (n > kSzMaxSize || sum > kSzMaxSize || n > end - pos) return szCorrupt();
    out.emplace_back(static_cast<int64_t>(pos), n);
    pos += n;
  }
  return out;
}

Result<std::unique_ptr<FolderRun>> startFolder(const SzStreams& s, size_t folder, std::shared_ptr<const File> f) {
  auto packs = gather(s, folder, f->size());
  if (!packs) return packs.error();
  FolderBuilder b(s.folders[folder], std::move(*packs), std::move(f));
  return b.build();
}

// ---- Archive and members -------------------------------------------------------

struct SzStreamRef {
  size_t folder = 0;
  // Where the stream starts in the folder's decoded output, not in the file.
  uint64_t offset = 0;
  uint64_t size = 0;
};

// An opened archive, alive as long as a member refers to it.
struct SzArchive {
  std::shared_ptr<const File> file;
  SzStreams streams;
  std::vector<uint64_t> folderEnd;  // end of the last listed stream of each folder

  std::mutex mu;
  // Under mu: the decoder each folder left for its next member, and where a
  // folder's decode failed (later members fail with the same error at once).
  std::vector<std::unique_ptr<FolderRun>> parked;
  std::vector<std::optional<std::pair<uint64_t, Error>>> failed;

  // Moves the decoder out, so one member at a time owns it. A second member opened meanwhile finds
  // null and starts its own.
  std::unique_ptr<FolderRun> take(size_t folder) {
    std::lock_guard<std::mutex> g(mu);
    return std::move(parked[folder]);
  }
  void park(size_t folder, std::unique_ptr<FolderRun> run) {
    // folderEnd is read without the lock because listMembers fills it before any member can be
    // opened. With streams of 100 and 50 bytes, a decoder at 100 is kept and one at 150 is
    // dropped, which frees its window.
    if (!run || run->pos >= folderEnd[folder]) return;  // the folder is done
    std::lock_guard<std::mutex> g(mu);
    parked[folder] = std::move(run);
  }
  void noteFailure(size_t folder, uint64_t at, const Error& e) {
    std::lock_guard<std::mutex> g(mu);
    // Keeps the earliest failure, so a later one cannot make an unreadable stretch look readable
    // again.
    if (!failed[folder] || failed[folder]->first > at) failed[folder].emplace(at, e);
  }
  std::optional<Error> failedBefore(size_t folder, uint64_t end) {
    std::lock_guard<std::mutex> g(mu);
    // After a failure at byte 120, a member covering 0 to 100 may still be opened, while one
    // covering 100 to 150 gets the stored error.
    if (failed[folder] && failed[folder]->first < end) return failed[folder]->second;
    return std::nullopt;
  }
};

// Reads one file stream from its folder's decoder, handing the decoder back
// when done, so the next member of the folder goes on from there.
class SzMember final : public Stream {
 public:
  SzMember(std::shared_ptr<SzArchive> ar, size_t folder, std::unique_ptr<FolderRun> run, uint64_t size)
      : ar_(std::move(ar)), folder_(folder), run_(std::move(run)), left_(size) {}
  // Hands back a decoder even from a member read in part; openMember then skips the rest. After a
  // failure run_ is null, which park ignores.
  ~SzMember() override { ar_->park(folder_, std::move(run_)); }

  Result<size_t> Read(char* buf, size_t n) override {
    if (left_ == 0 || n == 0) return size_t{0};
    // run_ is null just after a failed read, which has set err_ first, so later reads repeat the
    // same error.
    if (!run_) return *err_;
    auto r = ReadGuarded(*run_->out, buf, static_cast<size_t>(std::min<uint64_t>(n, left_)));
    if (r && *r == 0) r = szCorrupt();  // the folder ended before the stream
    if (!r) {
      ar_->noteFailure(folder_, run_->pos, r.error());
      err_ = r.error();
      run_.reset();
      return *err_;
    }
    run_->pos += *r;
    left_ -= *r;
    return *r;
  }

 private:
  std::shared_ptr<SzArchive> ar_;
  size_t folder_;
  std::unique_ptr<FolderRun> run_;
  uint64_t left_;
  std::optional<Error> err_;
};

Result<StreamPtr> openMember(const std::shared_ptr<SzArchive>& ar, const SzStreamRef& ref) {
  // An empty member counts as one byte, so a folder that failed to start, noted at position 0,
  // also fails an empty member at offset 0.
  if (auto e = ar->failedBefore(ref.folder, ref.offset + std::max<uint64_t>(ref.size, 1))) return *e;
  std::unique_ptr<FolderRun> run = ar->take(ref.folder);
  // Decoding cannot go backwards: a parked decoder already past the member is dropped and the
  // folder starts again from its first byte. Opening members in listing order avoids that cost.
  if (!run || run->pos > ref.offset) {
    auto r = startFolder(ar->streams, ref.folder, ar->file);
    if (!r) {
      ar->noteFailure(ref.folder, 0, r.error());
      return r.error();
    }
    run = std::move(*r);
  }
  // Forward to the member's first byte.
  std::string scratch;
  while (run->pos < ref.offset) {
    if (scratch.empty()) scratch.resize(size_t{64} << 10);
    // The bytes before the member must be decoded to be passed: a decoder parked at 40 for a
    // member at 100 gives 60 bytes to scratch.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(scratch.size(), ref.offset - run->pos));
    auto r = ReadGuarded(*run->out, scratch.data(), want);
    if (r && *r == 0) r = szCorrupt();
    if (!r) {
      ar->noteFailure(ref.folder, run->pos, r.error());
      return r.error();
    }
    run->pos += *r;
  }
  return StreamPtr(std::make_unique<SzMember>(ar, ref.folder, std::move(run), ref.size));
}

// Lays the streams of all folders out in one list with their offsets, then gives them in order to
// the files that have one. Sizes 30, 50 and 20 in one folder get the offsets 0, 30 and 80.
Listing listMembers(const std::shared_ptr<SzArchive>& ar, const std::vector<SzFile>& files, bool hasFiles) {
  const SzStreams& s = ar->streams;
  std::vector<SzStreamRef> refs;
  size_t next = 0;
  for (size_t f = 0; f < s.folders.size(); ++f) {
    uint64_t offset = 0;
    const uint64_t n = f < s.numUnpackStreams.size() ? s.numUnpackStreams[f] : 0;
    for (uint64_t i = 0; i < n && next < s.subSizes.size(); ++i) {
      const uint64_t size = s.subSizes[next++];
      refs.push_back({f, offset, size});
      offset += size;
    }
  }
  // These tables need one slot per folder before the first Open runs, as the archive's methods
  // index them without a check.
  ar->folderEnd.assign(s.folders.size(), 0);
  ar->parked.resize(s.folders.size());
  ar->failed.resize(s.folders.size());

  Listing out;
  auto add = [&](const std::string& name, size_t i) {
    const SzStreamRef ref = refs[i];
    // Counts listed streams alone, so a folder cut off by the member limit does not keep its
    // decoder for streams nobody can open.
    ar->folderEnd[ref.folder] = std::max(ar->folderEnd[ref.folder], ref.offset + ref.size);
    Member m;
    m.Name = name.empty() ? "file" + std::to_string(i) : name;
    m.Size = static_cast<int64_t>(ref.size);
    // The captured pointer keeps the archive and its file alive after the opener returns. The
    // archive holds no members, so no ownership cycle forms.
    m.Open = [ar, ref]() { return openMember(ar, ref); };
    out.Members.push_back(std::move(m));
  };
  size_t used = 0;
  if (!hasFiles) {
    for (; used < refs.size(); ++used) {
      if (out.Members.size() == static_cast<size_t>(kMaxMembers)) {
        out.Stop = kTooManyNote;
        return out;
      }
      add("", used);
    }
    return out;
  }
  for (const auto& file : files) {
    if (!file.hasStream) continue;
    // Tested before the member limit, so running out of streams is the reason reported when both
    // hold.
    if (used == refs.size()) {
      out.Stop = kStoppedNote;  // files left without streams
      return out;
    }
    if (out.Members.size() == static_cast<size_t>(kMaxMembers)) {
      out.Stop = kTooManyNote;
      return out;
    }
    add(file.name, used++);
  }
  if (used < refs.size()) out.Stop = kStoppedNote;  // streams without files
  return out;
}

// The encoded header's folder 0 decoded whole (at most kSzMaxHeader).
Result<std::string> decodeHeader(const SzStreams& s, const std::shared_ptr<const File>& f) {
  if (s.folders.empty()) return szCorrupt();
  // Refuses a large declared size before any decoder is started.
  if (s.folders[0].outSize() > kSzMaxHeader) return szCorrupt();
  auto run = startFolder(s, 0, f);
  if (!run) return run.error();
  return readAll(*(*run)->out, kSzMaxHeader);
}

Result<Listing> open(std::shared_ptr<const File> f) {
  char start[kStartHeader];
  auto got = f->ReadAt(start, sizeof start, 0);
  if (!got) return got.error();
  if (*got < sizeof start) return szTruncated();
  if (std::memcmp(start, kSignature, sizeof kSignature) != 0) return szBadSignature();
  auto le64 = [&start](size_t at) {
    uint64_t v = 0;
    for (size_t i = 8; i-- > 0;) v = (v << 8) | static_cast<uint8_t>(start[at + i]);
    return v;
  };
  const uint64_t offset = le64(12);
  const uint64_t size = le64(20);
  // No header at all means an empty archive, which is a valid result and not an error.
  if (size == 0) return Listing{};
  if (size > kSzMaxHeader) return szCorrupt();
  const uint64_t fileSize = static_cast<uint64_t>(f->size());
  // The order keeps the subtractions from wrapping: 32 bytes were read, so fileSize - kStartHeader
  // is valid, and size is tested before it is subtracted. In a file of 132 bytes, a 40-byte header
  // fits at offset 60 but not at 61.
  if (offset > fileSize || size > fileSize - kStartHeader || offset > fileSize - kStartHeader - size) {
    return szTruncated();
  }
  std::string raw(static_cast<size_t>(size), '\0');
  got = f->ReadAt(raw.data(), raw.size(), kStartHeader + static_cast<int64_t>(offset));
  if (!got) return got.error();
  if (*got < raw.size()) return szTruncated();

  auto ar = std::make_shared<SzArchive>();
  ar->file = f;
  SzHeader h;
  std::string decoded;
  {
    SzBuf b(raw);
    const uint8_t id = b.byte();
    if (id == kEncodedHeader) {
      SzStreams hs = readStreamsInfo(b);
      auto d = decodeHeader(hs, f);
      if (!d) return d.error();
      decoded = std::move(*d);
      // Frees the packed header before the decoded one is parsed. The cursor b still views raw, so
      // it must not be used after this.
      raw.clear();
      raw.shrink_to_fit();
      if (decoded.empty()) return szTruncated();
      SzBuf db(decoded);
      // The decoded bytes must be a plain header; a second level of encoding is not followed.
      if (db.byte() != kHeader) return szCorrupt();
      h = parseMainHeader(db);
    } else if (id == kHeader) {
      h = parseMainHeader(b);
    } else {
      return szCorrupt();
    }
  }
  ar->streams = std::move(h.streams);
  // The file names are copies, so the header buffers may go when this returns.
  return listMembers(ar, h.files, h.hasFiles);
}

}  // namespace

// The reader copies props but keeps using in, which the caller must keep alive for as long as the
// reader.
StreamPtr SzLzmaReader(Stream& in, std::string_view props, uint64_t size) {
  return std::make_unique<SzLzma>(in, false, props, size);
}

StreamPtr SzLzma2Reader(Stream& in, std::string_view props, uint64_t size) {
  return std::make_unique<SzLzma>(in, true, props, size);
}

// Decodes a whole buffer at once. The size is checked against the input first, so an absurd one is
// refused before decoding; an end mark ahead of size gives a shorter result.
Result<std::string> sevenzipLZMA1(std::string_view props, std::string_view in, uint64_t size) {
  Status st = checkCoderSize(size, in.size());
  if (!st) return st.error();
  // Declared before the decoder that reads from it, so it is destroyed after it.
  StreamPtr src = ViewStream(in);
  SzLzma d(*src, false, props, size);
  return readAll(d, size);
}

Result<std::string> sevenzipLZMA2(std::string_view props, std::string_view in, uint64_t size) {
  Status st = checkCoderSize(size, in.size());
  if (!st) return st.error();
  StreamPtr src = ViewStream(in);
  SzLzma d(*src, true, props, size);
  return readAll(d, size);
}

Result<Listing> sevenzipOpen(std::shared_ptr<const File> f) {
  // The one place where SzFail is caught. Other exceptions pass through to the caller.
  try {
    return open(std::move(f));
  } catch (const SzFail& e) {
    return e.err;
  }
}

}  // namespace ravo::containers
