// squashfs 4.0 images: superblock, metadata blocks, inodes, directory
// listings, fragments and the member streams that rebuild each file.
#include "containers/squashfs.h"

#include <fmt/format.h>
#include <libdeflate.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "containers/member.h"
#include "containers/unpack.h"
#include "formats/zstd.h"
#include "util/bytereader.h"

namespace ravo::containers {

using namespace ravo::formats;

namespace {

constexpr const char* kRefText = "squashfs: reference or size runs past the image";
constexpr const char* kExpandText = "squashfs: file expands further past the image than this build reads";
constexpr const char* kShortText = "squashfs: the file ends before its declared size";
constexpr uint32_t kMagic = 0x73717368;
constexpr uint32_t kNoFragment = 0xFFFFFFFF;
constexpr size_t kSuperSize = 96;
// Fragment table entries in one metadata block (16 bytes each).
constexpr uint32_t kFragPerBlock = 512;

// A failure anywhere inside the reader; the entry points turn it into their
// error.
struct SqfsFail {
  Error err;
};

[[noreturn]] void fail(std::string text) { throw SqfsFail{Error(std::move(text))}; }
[[noreturn]] void failRef() { fail(kRefText); }

enum class Comp { kGzip, kLzma, kLzo, kXz, kLz4, kZstd };

struct Super {
  uint32_t blockSize = 0;
  uint32_t fragCount = 0;
  uint16_t compression = 0;
  uint64_t rootInode = 0;
  int64_t inodeTable = 0;
  int64_t dirTable = 0;
  int64_t fragTable = 0;
};

// One decoded metadata block and where the next one begins.
struct MetaBlock {
  std::string bytes;
  int64_t next = 0;
};
using MetaPtr = std::shared_ptr<const MetaBlock>;

// Metadata blocks by image position, the least recently used dropped first
// once they pass kSqfsMetaCache bytes.
class MetaCache {
 public:
  MetaPtr get(int64_t pos) {
    auto it = index_.find(pos);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }
  void put(int64_t pos, MetaPtr b) {
    bytes_ += cost(*b);
    order_.emplace_front(pos, std::move(b));
    index_[pos] = order_.begin();
    while (bytes_ > kSqfsMetaCache && order_.size() > 1) {
      bytes_ -= cost(*order_.back().second);
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }
  void clear() {
    index_.clear();
    order_.clear();
    bytes_ = 0;
  }

 private:
  static int64_t cost(const MetaBlock& b) { return static_cast<int64_t>(b.bytes.capacity()) + 96; }
  std::list<std::pair<int64_t, MetaPtr>> order_;
  std::unordered_map<int64_t, std::list<std::pair<int64_t, MetaPtr>>::iterator> index_;
  int64_t bytes_ = 0;
};

struct DeflateFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

class Prefetcher;
struct FileRef;

// Bytes the block decoders may read or write past the end of their buffers.
constexpr size_t kSlack = kZstdSlack;

// Room for n bytes and kSlack more, never zero-filled first: a block is
// decoded straight into it.
std::unique_ptr<char[]> rawBuffer(size_t n) { return std::make_unique_for_overwrite<char[]>(n + kSlack); }

// Block buffers of one image, handed back when their block is let go and
// reused, at most kKeep bytes of them: a block a helper decodes is let go on
// the reading thread, and buffers freed across threads are costly to make
// again (the allocator trims and regrows its heaps, and every page faults in
// anew).
class BlockPool {
 public:
  static constexpr size_t kKeep = size_t{16} << 20;

  explicit BlockPool(size_t size) : size_(size), keep_(std::max<size_t>(8, kKeep / size)) {}

  // A buffer of size() bytes and kSlack more.
  std::unique_ptr<char[]> get() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!free_.empty()) {
        auto b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    return rawBuffer(size_);
  }
  void put(std::unique_ptr<char[]> b) {
    std::lock_guard<std::mutex> lock(mu_);
    if (free_.size() < keep_) free_.push_back(std::move(b));
  }
  size_t size() const { return size_; }

 private:
  const size_t size_;
  const size_t keep_;
  std::mutex mu_;
  std::vector<std::unique_ptr<char[]>> free_;
};

// One decoded data or fragment block, its buffer from pool.
struct Block {
  Block() = default;
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() {
    if (pool && bytes) pool->put(std::move(bytes));
  }
  std::shared_ptr<BlockPool> pool;
  std::unique_ptr<char[]> bytes;
  size_t n = 0;
  const char* data() const { return bytes.get(); }
  size_t size() const { return n; }
};
using BlockPtr = std::shared_ptr<const Block>;

// Whether a block entry (or a fragment's size word) says the bytes are kept
// as they are, and how many bytes are stored.
constexpr bool storedPlain(uint32_t word) { return (word & (uint32_t{1} << 24)) != 0; }
constexpr uint32_t storedLen(uint32_t word) { return word & 0xFFFFFF; }

// Runs f and gives the failure it ended with, as the reader reports it.
template <class F>
std::optional<Error> failureOf(F&& f) {
  try {
    f();
  } catch (const SqfsFail& e) {
    return e.err;
  } catch (const std::exception& e) {
    return Error(std::string("squashfs: ") + e.what());
  }
  return std::nullopt;
}

// One block of a run decoded straight into a reader's buffer: the file's
// next blocks, each in the place it takes in the file.
struct RunBlock {
  int64_t pos = 0;
  uint32_t word = 0;
  char* out = nullptr;
  // Decoded elsewhere and copied to out (the decoder may write past a
  // block's end, and the next block is decoded at the same time).
  bool aside = false;
  bool ahead = false;  // asked for ahead, so taken from the helpers' blocks
  size_t made = 0;
  std::optional<Error> err;
};

// Images at least this long decode ahead on helper threads.
std::atomic<int64_t> prefetchFrom{kSqfsAheadFrom};

// One opened image: the bytes [base, base + len) of file.
class Archive {
 public:
  Archive(std::shared_ptr<const File> file, int64_t base, int64_t len);
  ~Archive();

  int64_t len() const { return len_; }
  // Whether helper threads decode blocks ahead of their use.
  bool decodesAhead() const { return ahead_ != nullptr; }
  const Super& super() const { return sb_; }
  int64_t blockSize() const { return sb_.blockSize; }
  bool unsupported() const { return comp_ == Comp::kLzo || comp_ == Comp::kLz4; }
  const char* compName() const {
    static constexpr const char* kNames[] = {"gzip", "lzma", "lzo", "xz", "lz4", "zstd"};
    return kNames[static_cast<int>(comp_)];
  }

  // Reads exactly n bytes at the image position pos into out.
  void readAt(int64_t pos, size_t n, char* out) const {
    if (pos < 0 || pos > len_ || static_cast<uint64_t>(len_ - pos) < n) failRef();
    auto got = file_->ReadAt(out, n, base_ + pos);
    if (!got) throw SqfsFail{got.error()};
    if (*got != n) failRef();  // the file shrank under us
  }

  void parseSuper() {
    if (len_ < static_cast<int64_t>(kSuperSize)) failRef();
    char raw[kSuperSize];
    readAt(0, sizeof raw, raw);
    ByteReader r(std::string_view(raw, sizeof raw));
    const uint32_t magic = r.u32le();
    if (magic != kMagic) fail(fmt::format("squashfs: bad magic {:#x}", magic));
    r.seek(12);
    sb_.blockSize = r.u32le();
    sb_.fragCount = r.u32le();
    sb_.compression = r.u16le();
    const uint16_t blockLog = r.u16le();
    r.seek(28);
    const uint16_t major = r.u16le();
    const uint16_t minor = r.u16le();
    if (major != 4) fail(fmt::format("squashfs: unsupported version {}.{}", major, minor));
    if (blockLog < 12 || blockLog > 20 || sb_.blockSize != (uint32_t{1} << blockLog)) {
      fail(fmt::format("squashfs: bad block size {} (log {})", sb_.blockSize, blockLog));
    }
    switch (sb_.compression) {
      case 1: comp_ = Comp::kGzip; break;
      case 2: comp_ = Comp::kLzma; break;
      case 3: comp_ = Comp::kLzo; break;
      case 4: comp_ = Comp::kXz; break;
      case 5: comp_ = Comp::kLz4; break;
      case 6: comp_ = Comp::kZstd; break;
      default: fail(fmt::format("squashfs: unknown compressor {}", sb_.compression));
    }
    sb_.rootInode = r.u64le();
    r.seek(64);
    sb_.inodeTable = static_cast<int64_t>(r.u64le());
    sb_.dirTable = static_cast<int64_t>(r.u64le());
    sb_.fragTable = static_cast<int64_t>(r.u64le());
    if (sb_.inodeTable < 0 || sb_.dirTable < 0 || sb_.inodeTable >= len_ || sb_.dirTable >= len_) failRef();
    if (comp_ == Comp::kLzma || comp_ == Comp::kXz || comp_ == Comp::kZstd) {
      hasDecoder_ = decoderFor(compName(), &decoder_);
    }
    pool_ = std::make_shared<BlockPool>(sb_.blockSize);
  }

  // The fragment table's index must lie inside the image; its entries are
  // read when a member needs one.
  void checkFragmentTable() const {
    if (sb_.fragCount == 0) return;
    const int64_t indexes = (static_cast<int64_t>(sb_.fragCount) + kFragPerBlock - 1) / kFragPerBlock;
    if (sb_.fragCount > static_cast<uint64_t>(len_) || sb_.fragTable <= 0 || sb_.fragTable > len_ ||
        indexes * 8 > len_ - sb_.fragTable) {
      throw SqfsFail{Error::Wrap("squashfs: fragment table", Error(kRefText))};
    }
  }

  // Decompresses the n bytes at in (followed by kSlack readable bytes) into
  // out (limit + kSlack bytes of room); returns the bytes made, at most
  // limit. A block's decoded size is bounded and small, so gzip and zstd
  // decode it in one call straight into out; lzma and xz go through the
  // registry's stream decoders.
  size_t decompress(const char* in, size_t n, size_t limit, char* out) const {
    if (unsupported()) fail(fmt::format("squashfs {} unsupported", compName()));
    size_t made = 0;
    if (comp_ == Comp::kGzip) {
      made = inflateBlock(in, n, out, limit);
    } else if (comp_ == Comp::kZstd) {
      auto got = zstdDecodeInto(std::span(reinterpret_cast<const uint8_t*>(in), n), reinterpret_cast<uint8_t*>(out),
                                limit);
      if (!got) {
        if (got.error().what() == kZstdCap) exceeds(limit);
        throw SqfsFail{got.error()};
      }
      made = *got;
    } else {
      if (!hasDecoder_) fail(fmt::format("squashfs: no {} decoder registered", compName()));
      StreamPtr src = ViewStream(std::string_view(in, n));
      auto dec = safeDecode(decoder_, *src);
      if (!dec) throw SqfsFail{dec.error()};
      if (!*dec) fail(fmt::format("squashfs: no {} decoder registered", compName()));
      // One byte past the limit shows a block that decodes too long.
      char extra;
      auto got = ReadFull(**dec, out, limit);
      if (!got) throw SqfsFail{got.error()};
      made = *got;
      if (made == limit) {
        auto more = ReadFull(**dec, &extra, 1);
        if (!more) throw SqfsFail{more.error()};
        if (*more > 0) exceeds(limit);
      }
    }
    return made;
  }

  [[noreturn]] static void exceeds(size_t limit) {
    fail(fmt::format("squashfs: decompressed block exceeds {} bytes", limit));
  }

  // The metadata block at pos, through cache when given.
  MetaPtr metaBlock(int64_t pos, MetaCache* cache) const {
    if (pos < 0 || pos > len_ - 2) failRef();
    if (cache) {
      if (auto hit = cache->get(pos)) return hit;
    }
    unsigned char h[2];
    readAt(pos, 2, reinterpret_cast<char*>(h));
    const uint16_t header = static_cast<uint16_t>(h[0] | (h[1] << 8));
    const size_t stored = header & 0x7FFF;
    if (static_cast<int64_t>(stored) > len_ - pos - 2) failRef();
    auto b = std::make_shared<MetaBlock>();
    b->next = pos + 2 + static_cast<int64_t>(stored);
    if (header & 0x8000) {
      b->bytes.resize(stored);
      readAt(pos + 2, stored, b->bytes.data());
    } else {
      auto raw = rawBuffer(stored);
      readAt(pos + 2, stored, raw.get());
      char out[kSqfsMetaBlock + kSlack];
      b->bytes.assign(out, decompress(raw.get(), stored, kSqfsMetaBlock, out));
    }
    if (cache) cache->put(pos, b);
    return b;
  }

  // The data block or fragment block stored at pos as word says, decoded
  // into out (blockSize() + kSlack bytes of room); returns the bytes made.
  size_t decodeInto(int64_t pos, uint32_t word, char* out) const {
    const uint32_t stored = storedLen(word);
    if (pos < 0 || pos > len_ || static_cast<int64_t>(stored) > len_ - pos) failRef();
    const size_t limit = static_cast<size_t>(blockSize());
    if (storedPlain(word)) {
      // Kept as it is, so never longer than a block: more would hand the
      // bytes after it out as this file's.
      if (stored > limit) exceeds(limit);
      readAt(pos, stored, out);
      return stored;
    }
    // The stored bytes are read into a buffer kept by the thread, as large
    // as the largest block it has met.
    thread_local std::unique_ptr<char[]> raw;
    thread_local size_t rawCap = 0;
    if (stored > rawCap) {
      raw = rawBuffer(stored);
      rawCap = stored;
    }
    readAt(pos, stored, raw.get());
    return decompress(raw.get(), stored, limit, out);
  }

  // The data block or fragment block stored at pos as word says, decoded.
  BlockPtr decodeBlock(int64_t pos, uint32_t word) const {
    auto out = std::make_shared<Block>();
    out->pool = pool_;
    out->bytes = pool_->get();
    out->n = decodeInto(pos, word, out->bytes.get());
    return out;
  }

  // Decodes one block of a run into its place; a failure stays with it.
  void decodeInto(RunBlock& b) const {
    b.err = failureOf([&] {
      if (b.aside) {
        // Decoded aside and copied, so what the decoder writes past its end
        // cannot land on the next block while that one is decoded.
        thread_local std::unique_ptr<char[]> spare;
        thread_local size_t spareCap = 0;
        if (spareCap < static_cast<size_t>(blockSize())) {
          spare = rawBuffer(static_cast<size_t>(blockSize()));
          spareCap = static_cast<size_t>(blockSize());
        }
        b.made = decodeInto(b.pos, b.word, spare.get());
        std::memcpy(b.out, spare.get(), b.made);
      } else {
        b.made = decodeInto(b.pos, b.word, b.out);
      }
    });
  }

  // Whether a decoder may write into the kSlack bytes past a block.
  bool writesPastBlock() const { return comp_ == Comp::kZstd; }

  // Decodes the blocks of run, each into its own place: by the helpers and
  // this thread together, or here alone.
  void decodeRun(std::span<RunBlock> run) const;

  // The decoded block at pos: decoded ahead by the helpers, or here.
  BlockPtr block(int64_t pos, uint32_t word) const;
  // Asks the helpers to decode the block at pos ahead of its use.
  void want(int64_t pos, uint32_t word) const;

  // The fragment block of entry index, decoded; the last one is kept.
  BlockPtr fragment(uint32_t index) const {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (lastFrag_ && lastFragIndex_ == index) return lastFrag_;
    }
    const auto [start, word] = fragmentEntry(index);
    BlockPtr out = block(start, word);
    std::lock_guard<std::mutex> lock(mu_);
    lastFrag_ = out;
    lastFragIndex_ = index;
    return out;
  }

  // Asks for the fragment block of entry index ahead of its use, unless it
  // is the one kept.
  void wantFragment(uint32_t index) const {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (lastFrag_ && lastFragIndex_ == index) return;
    }
    const auto [start, word] = fragmentEntry(index);
    want(start, word);
  }

  // Where fragment block index is stored and its size word.
  std::pair<int64_t, uint32_t> fragmentEntry(uint32_t index) const {
    if (index >= sb_.fragCount) failRef();
    const uint32_t tableBlock = index / kFragPerBlock;
    MetaPtr table;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (lastTable_ && lastTableBlock_ == tableBlock) table = lastTable_;
    }
    if (!table) {
      unsigned char p[8];
      readAt(sb_.fragTable + int64_t{8} * tableBlock, 8, reinterpret_cast<char*>(p));
      uint64_t pos = 0;
      for (int i = 8; i-- > 0;) pos = (pos << 8) | p[i];
      if (pos > static_cast<uint64_t>(len_)) failRef();
      table = metaBlock(static_cast<int64_t>(pos), nullptr);
      std::lock_guard<std::mutex> lock(mu_);
      lastTable_ = table;
      lastTableBlock_ = tableBlock;
    }
    const size_t at = size_t{16} * (index % kFragPerBlock);
    if (table->bytes.size() < at + 16) failRef();
    ByteReader r(std::string_view(table->bytes).substr(at, 16));
    const uint64_t start = r.u64le();
    const uint32_t size = r.u32le();
    const uint32_t stored = storedLen(size);
    if (stored == 0 || start > static_cast<uint64_t>(len_) || stored > static_cast<uint64_t>(len_) - start) {
      failRef();
    }
    return {static_cast<int64_t>(start), size};
  }

  // The members' files in listing order, filled by the walk before any
  // member is opened.
  std::vector<FileRef>& files() { return files_; }
  const std::vector<FileRef>& files() const { return files_; }

 private:
  // A zlib stream inflated whole into at most cap bytes at out.
  static size_t inflateBlock(const char* in, size_t n, char* out, size_t cap) {
    thread_local std::unique_ptr<libdeflate_decompressor, DeflateFree> d(libdeflate_alloc_decompressor());
    if (!d) fail("squashfs: zlib: cannot start an inflater");
    size_t made = 0;
    switch (libdeflate_zlib_decompress_ex(d.get(), in, n, out, cap, nullptr, &made)) {
      case LIBDEFLATE_SUCCESS: return made;
      case LIBDEFLATE_INSUFFICIENT_SPACE: exceeds(cap);
      default: fail("squashfs: zlib: truncated or damaged block");
    }
  }

  std::shared_ptr<const File> file_;
  int64_t base_;
  int64_t len_;
  Super sb_;
  Comp comp_ = Comp::kGzip;
  StreamDecoder decoder_;
  bool hasDecoder_ = false;
  mutable std::mutex mu_;
  mutable BlockPtr lastFrag_;
  mutable uint32_t lastFragIndex_ = 0;
  mutable MetaPtr lastTable_;
  mutable uint32_t lastTableBlock_ = 0;
  std::vector<FileRef> files_;
  std::unique_ptr<Prefetcher> ahead_;  // null for a small image; ended first by ~Archive
  std::shared_ptr<BlockPool> pool_;
};

// A position in the metadata: the block's image position and an offset into
// its decoded bytes.
struct MetaPos {
  int64_t block = 0;
  uint64_t offset = 0;
};

// Reads consecutive metadata blocks as one run of bytes.
class MetaReader {
 public:
  MetaReader(const Archive& ar, int64_t pos, MetaCache* cache) : ar_(ar), cache_(cache), next_(pos) {}

  void read(char* out, size_t n) {
    while (n > 0) {
      if (!cur_ || off_ == cur_->bytes.size()) advance();
      const size_t k = std::min(n, cur_->bytes.size() - off_);
      std::memcpy(out, cur_->bytes.data() + off_, k);
      off_ += k;
      out += k;
      n -= k;
    }
  }
  void skip(uint64_t n) {
    while (n > 0) {
      if (!cur_ || off_ == cur_->bytes.size()) advance();
      const size_t k = static_cast<size_t>(std::min<uint64_t>(n, cur_->bytes.size() - off_));
      off_ += k;
      n -= k;
    }
  }
  uint16_t u16() {
    unsigned char b[2];
    read(reinterpret_cast<char*>(b), 2);
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
  }
  uint32_t u32() {
    unsigned char b[4];
    read(reinterpret_cast<char*>(b), 4);
    return uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
  }
  // Where the next byte comes from, the same for every way of reaching it.
  MetaPos here() const {
    if (cur_ && off_ < cur_->bytes.size()) return {curPos_, off_};
    return {next_, 0};
  }

 private:
  void advance() {
    MetaPtr b = ar_.metaBlock(next_, cache_);
    if (b->bytes.empty()) failRef();
    curPos_ = next_;
    next_ = b->next;
    cur_ = std::move(b);
    off_ = 0;
  }

  const Archive& ar_;
  MetaCache* cache_;
  int64_t next_;
  int64_t curPos_ = 0;
  MetaPtr cur_;
  size_t off_ = 0;
};

// Block lists of at most this many entries are read while listing and kept
// with the member; longer ones are read by the member as it goes.
constexpr uint64_t kKeptBlockList = 16;

// What a member needs to rebuild its file.
struct FileRef {
  int64_t size = 0;
  int64_t blocksStart = 0;
  MetaPos list;         // its block list in the inode table
  uint64_t blocks = 0;  // entries in the block list
  std::vector<uint32_t> kept;  // the whole list when it is short
  bool hasFrag = false;
  uint32_t fragIndex = 0;
  uint32_t fragOffset = 0;
};

struct Inode {
  uint16_t type = 0;
  bool isDir = false;
  bool isFile = false;
  uint32_t dirStart = 0;
  uint32_t dirOffset = 0;
  uint32_t dirSize = 0;
  FileRef file;
};

// Blocks decoded ahead of their use by a few helper threads, so a large
// image decodes on several cores while its members are read in order: a
// member's next blocks and the first blocks of the members after it. At most
// kAheadBytes of blocks are held; one never taken makes room for newer ones.
class Prefetcher {
 public:
  static constexpr int64_t kAheadBytes = int64_t{32} << 20;
  static constexpr size_t kAheadJobs = 256;

  explicit Prefetcher(const Archive& ar) : ar_(ar) {}
  ~Prefetcher() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    work_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void want(int64_t pos, uint32_t word) {
    if (storedLen(word) == 0) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_ || jobs_.count(pos)) return;
    while (!order_.empty() && order_.front()->dropped) order_.pop_front();
    if (order_.size() > 4 * kAheadJobs) {
      std::erase_if(order_, [](const std::shared_ptr<Job>& j) { return j->dropped; });
    }
    const int64_t cost = ar_.blockSize();
    while ((held_ + cost > kAheadBytes || jobs_.size() >= kAheadJobs) && !order_.empty()) {
      drop(order_.front());  // the oldest, never taken
      order_.pop_front();
    }
    auto job = std::make_shared<Job>();
    job->pos = pos;
    job->word = word;
    jobs_[pos] = job;
    order_.push_back(job);
    queue_.push_back(job);
    held_ += cost;
    if (threads_.size() < helpers()) threads_.emplace_back([this] { run(); });
    work_.notify_one();
  }

  BlockPtr take(int64_t pos, uint32_t word) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      auto it = jobs_.find(pos);
      if (it != jobs_.end() && it->second->word == word) {
        job = it->second;
        drop(job, true);
        if (!job->running) {
          job->running = true;  // not started: decode it here
        } else {
          done_.wait(lock, [&] { return job->done; });
          if (job->err) throw SqfsFail{*job->err};
          return std::move(job->out);
        }
      }
    }
    return ar_.decodeBlock(pos, word);
  }

  // Decodes a run's blocks: one asked for ahead is taken from the helpers' blocks
  // and copied; the others are shared out to the helpers, and this thread
  // decodes beside them until none is left to start.
  void decodeRun(std::span<RunBlock> blocks) {
    size_t left = 0;
    size_t queued = 0;  // left as the helpers first see it: they count it down
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (RunBlock& b : blocks) {
        auto it = jobs_.find(b.pos);
        b.ahead = it != jobs_.end() && it->second->word == b.word;
        if (!b.ahead) ++left;
      }
      while (threads_.size() < std::min(helpers(), left)) threads_.emplace_back([this] { run(); });
      try {
        for (RunBlock& b : blocks) {
          if (!b.ahead) direct_.push_back({&b, &left});
        }
      } catch (...) {
        // Nothing queued may outlive this call (no helper took any: the
        // lock is still held).
        std::erase_if(direct_, [&](const Direct& d) { return d.left == &left; });
        throw;
      }
      queued = left;
    }
    if (queued > 1) work_.notify_all();
    else if (queued == 1) work_.notify_one();
    for (RunBlock& b : blocks) {
      if (!b.ahead) continue;
      b.err = failureOf([&] {
        BlockPtr got = take(b.pos, b.word);
        std::memcpy(b.out, got->data(), got->size());
        b.made = got->size();
      });
    }
    std::unique_lock<std::mutex> lock(mu_);
    while (left > 0) {
      auto it = std::find_if(direct_.begin(), direct_.end(), [&](const Direct& d) { return d.left == &left; });
      if (it == direct_.end()) {
        done_.wait(lock);  // the rest are on the helpers
        continue;
      }
      RunBlock* b = it->block;
      direct_.erase(it);
      lock.unlock();
      ar_.decodeInto(*b);
      lock.lock();
      --left;
    }
  }

 private:
  struct Job {
    int64_t pos = 0;
    uint32_t word = 0;
    bool running = false;  // a helper took it, or its taker decodes it
    bool done = false;
    bool dropped = false;
    bool taken = false;
    BlockPtr out;
    std::optional<Error> err;
  };

  // A block of a reader's run not yet started, and the count of its run's
  // blocks not yet done.
  struct Direct {
    RunBlock* block;
    size_t* left;
  };

  static size_t helpers() {
    const unsigned n = std::thread::hardware_concurrency();
    return std::clamp<unsigned>(n > 1 ? n - 1 : 1, 1, 4);
  }

  // With mu_ held: forgets the job (a helper that has it finishes it
  // unseen).
  void drop(const std::shared_ptr<Job>& job, bool taken = false) {
    if (job->dropped) return;
    job->dropped = true;
    job->taken = taken;
    if (!taken) job->out.reset();  // evicted unread
    jobs_.erase(job->pos);
    held_ -= ar_.blockSize();
  }

  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      work_.wait(lock, [&] { return stop_ || !queue_.empty() || !direct_.empty(); });
      if (stop_) return;
      if (!direct_.empty()) {
        // A reader waits on these: they go first.
        const Direct d = direct_.front();
        direct_.pop_front();
        lock.unlock();
        ar_.decodeInto(*d.block);
        lock.lock();
        if (--*d.left == 0) done_.notify_all();
        continue;
      }
      auto job = std::move(queue_.front());
      queue_.pop_front();
      if (job->running || job->dropped) continue;
      job->running = true;
      lock.unlock();
      BlockPtr out;
      std::optional<Error> err = failureOf([&] { out = ar_.decodeBlock(job->pos, job->word); });
      lock.lock();
      if (!job->dropped || job->taken) job->out = std::move(out);
      job->err = std::move(err);
      job->done = true;
      done_.notify_all();
    }
  }

  const Archive& ar_;
  std::mutex mu_;
  std::condition_variable work_, done_;
  std::unordered_map<int64_t, std::shared_ptr<Job>> jobs_;
  std::deque<std::shared_ptr<Job>> order_;  // oldest first, dropped ones left in
  std::deque<std::shared_ptr<Job>> queue_;  // not yet taken by a helper
  std::deque<Direct> direct_;               // blocks of readers' runs not yet started
  int64_t held_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

Archive::Archive(std::shared_ptr<const File> file, int64_t base, int64_t len)
    : file_(std::move(file)), base_(base), len_(len) {
  if (len_ >= prefetchFrom.load()) ahead_ = std::make_unique<Prefetcher>(*this);
}

// The helpers decode with the pool, the decoder and the file: they are
// stopped and joined before any other member goes.
Archive::~Archive() { ahead_.reset(); }

BlockPtr Archive::block(int64_t pos, uint32_t word) const {
  return ahead_ ? ahead_->take(pos, word) : decodeBlock(pos, word);
}

void Archive::decodeRun(std::span<RunBlock> run) const {
  if (ahead_) {
    ahead_->decodeRun(run);
    return;
  }
  for (RunBlock& b : run) decodeInto(b);
}

void Archive::want(int64_t pos, uint32_t word) const {
  if (ahead_) ahead_->want(pos, word);
}

// One file rebuilt block by block: holes are handed out as zeros without a
// buffer, and a block is decoded only when its bytes are asked for (or a
// little ahead by the image's helpers).
class FileStream final : public Stream {
 public:
  // Block entries asked for ahead of their use.
  static constexpr size_t kAhead = 8;

  FileStream(std::shared_ptr<const Archive> ar, const FileRef& f)
      : ar_(std::move(ar)), f_(f), pos_(f.blocksStart), aheadPos_(f.blocksStart) {}

  // Decodes the first piece, so a member whose start cannot be rebuilt fails
  // its open. Nothing further is asked for yet: a large read decodes the
  // blocks after it straight into its buffer.
  void prime() { fill(false); }

  bool WantsLargeReads() const override { return true; }

  // A file that is one decoded piece (its fragment, or its one block) lends
  // that piece's block.
  std::optional<Held> TakeWhole(size_t most) override {
    if (failed_ || !cur_ || handed_ != 0 || zeros_ > 0 || built_ != f_.size || next_ < f_.blocks ||
        (f_.hasFrag && !fragDone_) || end_ - off_ > most) {
      return std::nullopt;
    }
    Held out{cur_, std::string_view(cur_->data() + off_, end_ - off_),
             static_cast<size_t>(ar_->blockSize()) + kSlack};
    handed_ += static_cast<int64_t>(end_ - off_);
    off_ = end_;
    cur_.reset();
    return out;
  }

  // A read with room for whole blocks takes them straight into buf, as many
  // as fit, and goes on until buf is full or the file ends; a smaller one
  // hands out at most one piece. The bytes before a failure are handed out
  // first and the failure on the next read, as piece by piece.
  Result<size_t> Read(char* buf, size_t n) override {
    if (failed_) return *failed_;
    const size_t whole = static_cast<size_t>(ar_->blockSize()) + kSlack;
    const bool large = n >= whole;
    size_t done = 0;
    try {
      if (!large) askAhead(0);
      while (done < n && !failed_) {
        if (zeros_ > 0) {
          const size_t k = static_cast<size_t>(std::min<int64_t>(zeros_, static_cast<int64_t>(n - done)));
          std::memset(buf + done, 0, k);
          zeros_ -= static_cast<int64_t>(k);
          done += k;
          continue;
        }
        if (off_ < end_) {
          const size_t k = std::min(end_ - off_, n - done);
          std::memcpy(buf + done, cur_->data() + off_, k);
          off_ += k;
          done += k;
          continue;
        }
        if (large && next_ < f_.blocks) {
          if (n - done < whole) break;
          done += readRun(buf + done, n - done);
          continue;
        }
        if (done > 0 && !large) break;  // hand out what is there before decoding more
        if (!fill(true)) {
          if (handed_ + static_cast<int64_t>(done) < f_.size) throw SqfsFail{Error(kShortText)};
          break;
        }
      }
    } catch (const SqfsFail& e) {
      failed_ = e.err;
    }
    if (failed_ && done == 0) return *failed_;
    handed_ += static_cast<int64_t>(done);
    return done;
  }

 private:
  // One block list entry read ahead: where its block lies, and whether the
  // helpers were asked for it.
  struct Listed {
    uint32_t entry = 0;
    int64_t pos = 0;
    bool asked = false;
  };

  // The next piece of the file into cur_ or zeros_; false at its end. Never
  // more than the declared size in all. ask: the blocks listed after it are
  // asked for ahead.
  bool fill(bool ask) {
    cur_.reset();
    off_ = end_ = 0;
    const int64_t left = f_.size - built_;
    if (left <= 0) return false;
    if (next_ < f_.blocks) {
      listAhead();
      if (ask) askAhead(1);  // the first is decoded here, now
      const uint32_t entry = ahead_.front().entry;
      ahead_.pop_front();
      ++next_;
      const uint32_t stored = storedLen(entry);
      if (stored == 0) {
        zeros_ = std::min<int64_t>(ar_->blockSize(), left);
        built_ += zeros_;
        return true;
      }
      cur_ = ar_->block(pos_, entry);
      pos_ += stored;
      end_ = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(cur_->size()), left));
      built_ += static_cast<int64_t>(end_);
      return true;
    }
    if (f_.hasFrag && !fragDone_) {
      fragDone_ = true;
      cur_ = ar_->fragment(f_.fragIndex);
      if (f_.fragOffset > cur_->size() || static_cast<uint64_t>(left) > cur_->size() - f_.fragOffset) failRef();
      off_ = f_.fragOffset;
      end_ = off_ + static_cast<size_t>(left);
      built_ += left;
      return true;
    }
    return false;
  }

  // The file's next blocks, as many as fit in room bytes at out with kSlack
  // to spare, decoded at once each straight into its place and then laid
  // down as fill would lay them one by one; returns the bytes made. A
  // failure is kept in failed_, behind the bytes before it.
  size_t readRun(char* out, size_t room) {
    const size_t bs = static_cast<size_t>(ar_->blockSize());
    slots_.clear();
    run_.clear();
    std::optional<Error> listFail;
    while (next_ < f_.blocks && (slots_.size() + 1) * bs + kSlack <= room) {
      try {
        listAhead();
      } catch (const SqfsFail& e) {
        listFail = e.err;
        break;
      }
      const uint32_t entry = ahead_.front().entry;
      ahead_.pop_front();
      ++next_;
      char* const at = out + slots_.size() * bs;
      slots_.push_back(entry);
      if (storedLen(entry) == 0) continue;
      RunBlock b;
      b.pos = pos_;
      b.word = entry;
      b.out = at;
      run_.push_back(std::move(b));
      pos_ += storedLen(entry);
    }
    if (ar_->decodesAhead() && ar_->writesPastBlock()) {
      for (size_t i = 0; i + 1 < run_.size(); ++i) run_[i].aside = true;
    }
    ar_->decodeRun(run_);
    // Every block but the file's last is whole unless damaged: a short one
    // moves the bytes after it down.
    size_t made = 0;
    size_t r = 0;
    for (const uint32_t entry : slots_) {
      const int64_t left = f_.size - built_;
      if (storedLen(entry) == 0) {
        const size_t z = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(bs), left));
        std::memset(out + made, 0, z);
        made += z;
        built_ += static_cast<int64_t>(z);
        continue;
      }
      const RunBlock& b = run_[r++];
      if (b.err) {
        failed_ = *b.err;
        return made;
      }
      const size_t k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(b.made), left));
      if (b.out != out + made) std::memmove(out + made, b.out, k);
      made += k;
      built_ += static_cast<int64_t>(k);
    }
    if (listFail) failed_ = std::move(listFail);
    return made;
  }

  // Reads block entries up to kAhead past the next one.
  void listAhead() {
    while (ahead_.size() < kAhead && listed_ < f_.blocks) {
      const uint32_t entry = blockEntry(listed_++);
      ahead_.push_back({entry, aheadPos_, false});
      aheadPos_ += storedLen(entry);
    }
  }

  // Asks the helpers for the blocks listed ahead from the from-th on.
  void askAhead(size_t from) {
    for (size_t i = from; i < ahead_.size(); ++i) {
      Listed& l = ahead_[i];
      if (l.asked) continue;
      l.asked = true;
      const uint32_t stored = storedLen(l.entry);
      if (stored != 0 && l.pos >= 0 && l.pos <= ar_->len() && static_cast<int64_t>(stored) <= ar_->len() - l.pos) {
        ar_->want(l.pos, l.entry);
      }
    }
  }

  uint32_t blockEntry(uint64_t i) {
    if (i < f_.kept.size()) return f_.kept[i];
    if (!sizes_) {
      sizes_.emplace(*ar_, f_.list.block, nullptr);
      sizes_->skip(f_.list.offset);
    }
    return sizes_->u32();
  }

  std::shared_ptr<const Archive> ar_;
  const FileRef& f_;
  std::optional<MetaReader> sizes_;  // the block list, when not kept
  std::deque<Listed> ahead_;  // entries read, not yet used
  std::vector<uint32_t> slots_;  // a run's entries, holes included
  std::vector<RunBlock> run_;    // a run's blocks to decode
  int64_t pos_;
  int64_t aheadPos_;     // where the block after the last one read ahead lies
  uint64_t next_ = 0;    // block entries used
  uint64_t listed_ = 0;  // block entries read
  int64_t built_ = 0;    // file bytes made so far (holes included)
  int64_t handed_ = 0;   // bytes handed out
  int64_t zeros_ = 0;    // hole bytes still to hand out
  bool fragDone_ = false;
  BlockPtr cur_;
  size_t off_ = 0, end_ = 0;
  std::optional<Error> failed_;
};

// Members whose first block is asked for when one is opened.
constexpr size_t kMembersAhead = 8;
// Small files share fragment blocks, a dozen or more to a block, so the
// members just ahead seldom reach the next one: the fragment blocks of the
// next kFragsAhead fragment blocks met within kFragScan members are asked
// for too, or the reading thread decodes every fragment block itself.
constexpr size_t kFragScan = 256;
constexpr size_t kFragsAhead = 2;

// Asks for the first blocks of the members after member i, and for the
// fragment blocks after member i's.
void wantNext(const Archive& ar, size_t i) {
  const auto& files = ar.files();
  auto usable = [&](const FileRef& g) { return g.size > 0 && g.size <= ar.len() * kSqfsMaxExpansion; };
  for (size_t j = i + 1; j < files.size() && j <= i + kMembersAhead; ++j) {
    const FileRef& g = files[j];
    if (!usable(g)) continue;
    try {
      if (!g.kept.empty()) {
        ar.want(g.blocksStart, g.kept.front());
      } else if (g.blocks == 0 && g.hasFrag) {
        ar.wantFragment(g.fragIndex);
      }
    } catch (const SqfsFail&) {
      // Its own open says what is wrong.
    }
  }
  uint32_t seen[kFragsAhead + 1];
  size_t nSeen = 0;
  if (files[i].hasFrag) seen[nSeen++] = files[i].fragIndex;
  for (size_t j = i + 1; j < files.size() && j <= i + kFragScan && nSeen <= kFragsAhead; ++j) {
    const FileRef& g = files[j];
    if (!g.hasFrag || !usable(g) || std::find(seen, seen + nSeen, g.fragIndex) != seen + nSeen) continue;
    seen[nSeen++] = g.fragIndex;
    try {
      ar.wantFragment(g.fragIndex);
    } catch (const SqfsFail&) {
    }
  }
}

Result<StreamPtr> openFile(const std::shared_ptr<const Archive>& ar, size_t i) {
  try {
    const FileRef& f = ar->files()[i];
    if (ar->unsupported()) return Error(fmt::format("squashfs {} unsupported", ar->compName()));
    if (f.size < 0 || f.size > ar->len() * kSqfsMaxExpansion) return Error(kExpandText);
    wantNext(*ar, i);
    auto s = std::make_unique<FileStream>(ar, f);
    s->prime();
    StreamPtr out = std::move(s);
    // Where the helpers decode ahead, a read-ahead thread would only add a
    // copy of every byte, and a thread and its buffers per member.
    if (f.size >= kReadAheadFrom && !ar->decodesAhead()) out = ReadAhead(std::move(out));
    return out;
  } catch (const SqfsFail& e) {
    return e.err;
  } catch (const ShortRead&) {
    return Error(kRefText);
  }
}

// The tree walk of one listing: members in the image's order, and the first
// reason it stopped short.
class Walker {
 public:
  Walker(std::shared_ptr<Archive> ar, Listing& out) : ar_(std::move(ar)), out_(out) {}

  // Walks the whole tree; an error is thrown only when nothing was listed.
  void run() {
    const uint64_t root = ar_->super().rootInode;
    try {
      MetaPos at;
      Inode ino = readInode(root, &at);
      visited_.insert(key(at));
      if (ino.isDir) walk(ino, "", 0);
    } catch (const SqfsFail& e) {
      if (out_.Members.empty()) throw;
      stop(kStoppedNote);
    } catch (const ShortRead&) {
      if (out_.Members.empty()) failRef();
      stop(kStoppedNote);
    }
    cache_.clear();
  }

 private:
  static uint64_t key(MetaPos p) { return (static_cast<uint64_t>(p.block) << 16) ^ p.offset; }

  // Puts the first reason on the listing; stop also ends the walk.
  void note(const char* text) {
    if (out_.Stop.empty()) out_.Stop = text;
  }
  void stop(const char* text) {
    note(text);
    done_ = true;
  }

  // The inode at reference ref; at gets where it begins.
  Inode readInode(uint64_t ref, MetaPos* at) {
    const Super& sb = ar_->super();
    const int64_t block = static_cast<int64_t>(ref >> 16);
    if (block > ar_->len() - sb.inodeTable) failRef();
    MetaReader r(*ar_, sb.inodeTable + block, &cache_);
    r.skip(ref & 0xFFFF);
    if (at) *at = r.here();
    char common[16];
    r.read(common, sizeof common);
    Inode ino;
    ino.type = static_cast<uint16_t>(static_cast<unsigned char>(common[0]) |
                                     (static_cast<unsigned char>(common[1]) << 8));
    char body[40];
    switch (ino.type) {
      case 1: {
        r.read(body, 16);
        ByteReader b(std::string_view(body, 16));
        ino.isDir = true;
        ino.dirStart = b.u32le();
        b.seek(8);
        ino.dirSize = b.u16le();
        ino.dirOffset = b.u16le();
        break;
      }
      case 8: {
        r.read(body, 24);
        ByteReader b(std::string_view(body, 24));
        ino.isDir = true;
        b.seek(4);
        ino.dirSize = b.u32le();
        ino.dirStart = b.u32le();
        b.seek(18);
        ino.dirOffset = b.u16le();
        break;
      }
      case 2: {
        r.read(body, 16);
        ByteReader b(std::string_view(body, 16));
        ino.isFile = true;
        ino.file.blocksStart = b.u32le();
        ino.file.fragIndex = b.u32le();
        ino.file.fragOffset = b.u32le();
        ino.file.size = b.u32le();
        break;
      }
      case 9: {
        r.read(body, 40);
        ByteReader b(std::string_view(body, 40));
        ino.isFile = true;
        const uint64_t start = b.u64le();
        const uint64_t size = b.u64le();
        b.seek(28);
        ino.file.fragIndex = b.u32le();
        ino.file.fragOffset = b.u32le();
        if (start > static_cast<uint64_t>(INT64_MAX) || size > static_cast<uint64_t>(kSqfsMaxFileSize)) failRef();
        ino.file.blocksStart = static_cast<int64_t>(start);
        ino.file.size = static_cast<int64_t>(size);
        break;
      }
      default:
        return ino;
    }
    if (ino.isFile) blockList(ino.file, r);
    return ino;
  }

  // The block count and where the list begins; the list itself is read by
  // the member as it rebuilds the file.
  void blockList(FileRef& f, MetaReader& r) {
    if (f.size > kSqfsMaxFileSize) failRef();
    f.hasFrag = f.fragIndex != kNoFragment;
    const int64_t bs = ar_->blockSize();
    f.blocks = static_cast<uint64_t>(f.hasFrag ? f.size / bs : (f.size + bs - 1) / bs);
    if (f.blocks > static_cast<uint64_t>(ar_->len()) / 4) failRef();
    f.list = r.here();
    if (f.blocks <= kKeptBlockList) {
      f.kept.resize(static_cast<size_t>(f.blocks));
      for (auto& e : f.kept) e = r.u32();
    }
  }

  void walk(const Inode& dir, const std::string& path, int depth) {
    if (depth > kSqfsMaxDepth) {
      note(kTooDeepNote);
      return;
    }
    if (dir.dirSize <= 3) return;
    int64_t left = static_cast<int64_t>(dir.dirSize) - 3;
    const Super& sb = ar_->super();
    if (left > ar_->len() || static_cast<int64_t>(dir.dirStart) > ar_->len() - sb.dirTable) failRef();
    MetaReader r(*ar_, sb.dirTable + dir.dirStart, &cache_);
    r.skip(dir.dirOffset);
    std::string name;
    while (!done_ && left >= 12) {
      const uint32_t count = r.u32();
      const uint32_t start = r.u32();
      r.skip(4);
      left -= 12;
      for (uint64_t i = 0; i <= count && !done_; ++i) {
        if (left < 8) {
          note(kStoppedNote);  // entries declared past the listing's end
          return;
        }
        const uint16_t offset = r.u16();
        r.skip(4);
        const size_t len = size_t{r.u16()} + 1;
        left -= 8;
        if (static_cast<int64_t>(len) > left) {
          note(kStoppedNote);
          return;
        }
        name.resize(len);
        r.read(name.data(), len);
        left -= static_cast<int64_t>(len);
        if (++entries_ > kSqfsMaxEntries) {
          stop(kTooManyNote);
          return;
        }
        if (name == "." || name == "..") continue;
        entry((uint64_t{start} << 16) | offset, path.empty() ? name : path + "/" + name, depth);
      }
    }
    if (!done_ && left > 0) note(kStoppedNote);  // a header cut by the listing's end
  }

  void entry(uint64_t ref, std::string path, int depth) {
    MetaPos at;
    Inode ino;
    try {
      ino = readInode(ref, &at);
    } catch (const SqfsFail&) {
      note(kStoppedNote);  // an unreadable inode: passed over, the walk goes on
      return;
    } catch (const ShortRead&) {
      note(kStoppedNote);
      return;
    }
    if (ino.isDir) {
      if (!visited_.insert(key(at)).second) {
        note(kStoppedNote);  // a folder met twice: a loop or a forged link, listed once
        return;
      }
      walk(ino, path, depth + 1);
      return;
    }
    if (!ino.isFile) return;
    if (static_cast<int64_t>(out_.Members.size()) >= kSqfsMaxMembers) {
      stop(kTooManyNote);
      return;
    }
    nameBytes_ += static_cast<int64_t>(path.size());
    if (nameBytes_ > kSqfsMaxNameBytes) {
      stop(kTooManyNote);
      return;
    }
    Member m;
    m.Name = std::move(path);
    m.Size = ino.file.size;
    const size_t i = ar_->files().size();
    ar_->files().push_back(std::move(ino.file));
    m.Open = [ar = std::shared_ptr<const Archive>(ar_), i]() { return openFile(ar, i); };
    out_.Members.push_back(std::move(m));
  }

  std::shared_ptr<Archive> ar_;
  Listing& out_;
  MetaCache cache_;
  std::unordered_set<uint64_t> visited_;
  int64_t entries_ = 0;
  int64_t nameBytes_ = 0;
  bool done_ = false;
};

}  // namespace

Result<Listing> squashfsAt(std::shared_ptr<const File> f, int64_t base, int64_t size) {
  try {
    auto ar = std::make_shared<Archive>(std::move(f), base, size);
    ar->parseSuper();
    ar->checkFragmentTable();
    Listing out;
    Walker(ar, out).run();
    return out;
  } catch (const SqfsFail& e) {
    return e.err;
  } catch (const ShortRead&) {
    return Error(kRefText);
  }
}

namespace testing {
void SetSquashfsAheadFrom(int64_t n) { prefetchFrom = n < 0 ? kSqfsAheadFrom : n; }
}  // namespace testing

Result<Listing> squashfsOpen(std::shared_ptr<const File> f) {
  const int64_t size = f->size();
  return squashfsAt(std::move(f), 0, size);
}

}  // namespace ravo::containers
