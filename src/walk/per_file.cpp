// The per-file analysis: one regular file on disk into one Entry, and its
// members when unpacking is asked. The file is opened once; a file up to
// kWholeFileLimit is read once into one buffer that the hash, the scanner and
// every whole-file step share, a larger one streams past the hash and the
// scanner in chunks. The file is never run.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "analysis/analysis.h"
#include "analysis/bplist.h"
#include "analysis/cannotrun.h"
#include "containers/identify.h"
#include "containers/member.h"
#include "containers/rawbytes.h"
#include "containers/registry.h"
#include "containers/unpack.h"
#include "detect/binary.h"
#include "detect/capscan.h"
#include "detect/classify.h"
#include "detect/detectors.h"
#include "detect/gitconfig.h"
#include "detect/hiddencode.h"
#include "detect/hosts.h"
#include "detect/lookups.h"
#include "detect/manifest.h"
#include "detect/sign.h"
#include "inv/inventory.h"
#include "util/file.h"
#include "util/hash.h"
#include "util/readerat.h"
#include "util/startup.h"
#include "util/timeup.h"
#include "util/utf8.h"
#include "walk/walk.h"

namespace ravo::walk {

using namespace ravo::inv;
using namespace ravo::detect;
using namespace ravo::analysis;
using namespace ravo::containers;
using namespace ravo::formats;

namespace {

// Bytes read, hashed and scanned at a time: few enough to stay in the core's
// cache between the three, and a whole number of scanner windows.
constexpr size_t kReadPiece = 4 * CapScanner::kChunkSize;

// A worker's read buffers, kept from file to file so that a file is read
// into memory already mapped instead of fresh pages, and never filled before
// the read overwrites it. A file takes one for its analysis and gives it back
// after; a read nested inside that one gets a buffer of its own. Slot 0 is
// for any file; slot 1 for the second of two small files read before either
// is hashed, so it stays small.
struct Block {
  std::unique_ptr<char[]> bytes;
  size_t size = 0;
  Block() = default;
  // A block moved from is left empty, size and all.
  Block(Block&& o) noexcept : bytes(std::move(o.bytes)), size(std::exchange(o.size, 0)) {}
  Block& operator=(Block&& o) noexcept {
    bytes = std::move(o.bytes);
    size = std::exchange(o.size, 0);
    return *this;
  }
};
// Room for any file held whole, and for the second of a pair.
constexpr size_t kHeldRoom = static_cast<size_t>(kWholeFileLimit) + 1;
constexpr size_t kPairRoom = static_cast<size_t>(kPairedHashLimit) + 1;
Block& idleBlock(int slot) {
  thread_local Block b[2];
  return b[slot];
}
struct ReadBuffer {
  Block b;
  const int slot;
  const size_t least;  // the room its block is made with at least
  explicit ReadBuffer(int slot = 0)
      : b(std::move(idleBlock(slot))), slot(slot), least(slot == 0 ? kHeldRoom : kPairRoom) {}
  ~ReadBuffer() {
    if (b.size <= least) idleBlock(slot) = std::move(b);
  }
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  // At least n bytes of room; what it held before is not kept. The block is
  // made large enough for any file its slot holds whole at once: its pages
  // count only once touched, and a worker whose files come larger and larger
  // then reads each into pages it touched before, not into a fresh larger
  // block (every page of which the kernel would clear first).
  char* room(size_t n) {
    if (n > b.size) {
      const size_t want = std::max(n, least);
      b.bytes.reset();
      b.bytes = std::make_unique_for_overwrite<char[]>(want);
      b.size = want;
    }
    return b.bytes.get();
  }
};

std::atomic<bool> hashOnly{false};

// The most of a git configuration file read for its settings when it is too
// large to be held already: none that git wrote comes near it.
constexpr int64_t kGitConfigLimit = int64_t{64} << 20;

// Whether git reads settings from the file at full (rel in the walk): named
// as such a file, or the "config" of a bare repository named otherwise, told
// as git tells one by HEAD, "objects" and "refs" beside it.
bool gitReadsSettings(const std::string& full, std::string_view rel) {
  if (isGitConfig(rel)) return true;
  const size_t slash = full.rfind('/');
  if (std::string_view(full).substr(slash + 1) != "config") return false;
  const std::string dir = slash == std::string::npos ? std::string(".") : full.substr(0, slash);
  struct stat st {};
  auto is = [&](const char* name, bool folder) {
    if (::stat((dir + "/" + name).c_str(), &st) != 0) return false;
    return folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  };
  return is("HEAD", false) && is("objects", true) && is("refs", true);
}

// ---- Places of later producers ----------------------------------------------
// Each answers nothing until the rule it stands for plugs in here.

// The executable readers, over the bytes already read when the whole file
// is held, else from what followed the file as it streamed past, else over
// the open file.
BinaryFacts readExecutable(const File& f, int64_t size, std::optional<std::string_view> content,
                           ExecStream* streamed, const HeldExec* hashed) {
  return binaryFacts(hashed     ? ReadExecutable(*hashed)
                     : content  ? ReadExecutable(BytesAt(*content), static_cast<int64_t>(content->size()))
                     : streamed ? streamed->Finish()
                                : ReadExecutable(FileAt(f, size), size));
}
bool hiddenCodeIn(const File& f, int64_t size, std::optional<std::string_view> content) {
  if (content) return HiddenCode(BytesAt(*content));
  return HiddenCode(FileAt(f, size));
}
// Only a head that begins as a PE or Mach-O file is read further.
bool signedFromFile(const File& f, std::string_view head) {
  if (head.size() < 2) return false;
  const bool candidate = (head[0] == 'M' && head[1] == 'Z') ||
                         (head.size() >= 4 && (head.compare(0, 3, "\xCA\xFE\xBA") == 0 ||
                                               head.compare(1, 3, "\xFA\xED\xFE") == 0));
  return candidate && SignedFromFile(FileAt(f, f.size()));
}

}  // namespace

namespace testing {
void SetHashOnly(bool on) { hashOnly.store(on); }
}  // namespace testing

// A file whose bytes are all raw (a compressed stream): nothing read from
// them stands, whatever reading gave it.
static void forgetRawScan(Entry& e) {
  e.Caps.clear();
  e.Dests.clear();
  e.Counts.clear();
  e.Triggers.clear();
  e.Bands.clear();
}

// Whether the file is a gzip or bzip2 stream that decodes, whole, to no
// bytes: read as a tar, it is an empty archive and gives no member, though
// it was decoded.
static bool decodesToNothing(const std::shared_ptr<const File>& file) {
  char magic[16];
  auto got = file->ReadAt(magic, sizeof magic, 0);
  if (!got) return false;
  const std::string_view comp = compressedMagic(std::string_view(magic, *got));
  if (comp != "gzip" && comp != "bzip2") return false;
  StreamPtr raw = FileStream(file);
  StreamPtr decoded;
  if (comp == "bzip2") {
    decoded = Bzip2Reader(*raw);
  } else if (auto g = GzipReader(*raw)) {
    decoded = std::move(*g);
  }
  if (!decoded) return false;
  char one;
  auto n = ReadGuarded(*decoded, &one, 1);
  return n && *n == 0;
}

// 17. Inert: nothing in it can act and nothing says what it is (sealed: its
// entry carried a note at the time).
static void markInert(Inventory& inv, Entry& e, const std::string& rel, std::string_view head, bool sealed) {
  if (!e.Text && !sealed && e.Size > 0 && e.Sections.empty() && e.Caps.empty() && e.Dests.empty() &&
      !loadsAsCode(rel) && !runnableMagic(head)) {
    e.Inert = true;
    inv.Cov.addUnknown(UnknownBlob{extOf(rel), guessShape(head, e.Format), missedRunnable(), e.SHA256});
  }
}

// Tells a file's raw bytes that waited for its unpacking (RawBytes::pending)
// from the stream ends the unpacking's decode noted (null: none noted).
using SettleRaw = std::function<void(const StreamEnds*)>;

// 19. Containers: the members of the file whose entry is inv.Entries[self],
// identified as sig. Raw bytes that no reader decodes leave the file unread.
static Status openContainers(Inventory& inv, const std::shared_ptr<const File>& file, const std::string& rel,
                             const Options& opts, size_t self, const Signature* sig, RawBytes& raw,
                             const SettleRaw& settle = {}) {
  if (!opts.Unpack) {
    if (!raw.none()) markSealed(inv, rel, raw.note());
    return Ok();
  }
  const bool text = inv.Entries[self].Text;
  const std::string format = inv.Entries[self].Format;
  const auto settled = [&](const StreamEnds* ends) {
    if (raw.pending() && settle) settle(ends);
  };
  if (openRegistered(inv, file, rel)) {
    settled(nullptr);
    return Ok();
  }
  if (auto sealed = SealedByContent(sig, rel); sealed && !text) {
    settled(nullptr);
    markSealed(inv, rel, *sealed);
    inv.Cov.unread(format.empty() ? "unknown" : format);
    return Ok();
  }
  const size_t before = inv.Entries.size();
  // A gzip or bzip2 file's stream ends are told from this one decode.
  StreamEnds ends;
  auto unpacked = unpack(inv, file, rel, raw.takeInflated(), raw.pending() ? &ends : nullptr);
  settled(&ends);
  if (!unpacked) return Error::Wrap("unpack " + rel, unpacked.error());
  // Bytes that no decoding tells apart from a stream: never called read,
  // whatever the unpacking found.
  if (!raw.untold().empty()) markSealed(inv, rel, raw.untold());
  if (inv.Entries.size() == before) {
    if (!raw.none() && inv.Entries[self].Sealed.empty() && !decodesToNothing(file)) {
      // Raw bytes that no reader decoded (a header that does not read, a
      // stream whose name no reader takes): never "found nothing inside".
      markSealed(inv, rel, raw.note());
      inv.Cov.unread(format.empty() ? "unknown" : format);
    } else if (!inv.Entries[self].Text && holdsFiles(sig, rel)) {
      markSealed(inv, rel, "this build read it as a container and found nothing inside");
      inv.Cov.unread(format.empty() ? "unknown" : format);
    }
  }
  return Ok();
}

// Reads f from its start into bytes, up to room, in pieces of at most
// kReadPiece, handing each piece to each(offset, length) as it arrives;
// returns the bytes read, fewer than room at the file's end.
template <class Each>
static Result<size_t> readWhole(const File& f, char* bytes, size_t room, Each&& each) {
  size_t got = 0;
  while (got < room) {
    const size_t want = std::min(kReadPiece, room - got);
    auto n = f.ReadAt(bytes + got, want, static_cast<int64_t>(got));
    if (!n) return n.error();
    each(got, *n);
    got += *n;
    if (*n < want) break;
  }
  return got;
}

// The file's reads come from its bytes, read whole, while this lives (the
// bytes outlive it). Every member of a container goes through the one
// File, so none of them reads the disk again.
class HeldWhile {
 public:
  HeldWhile(File& f, std::string_view whole) : f_(f) { f_.Hold(whole); }
  ~HeldWhile() { f_.Release(); }
  HeldWhile(const HeldWhile&) = delete;
  HeldWhile& operator=(const HeldWhile&) = delete;

 private:
  File& f_;
};

namespace {

// One file's analysis, in two parts, so that a walk can read two small
// files before hashing either and hash them side by side: read() opens the
// file and reads it, scanning the pieces as they come; the digest is made
// there too unless the caller asked to make it (owed()), then finish() does
// the rest. A file unchanged since this program last answered for it takes
// that answer once its bytes, read whole and hashed, are shown the same;
// anything else is analysed, and read again for that.
class FileWork {
 public:
  FileWork(Inventory& inv, const std::string& full, const std::string& rel, const Options& opts,
           const struct stat* listed, int slot)
      : inv_(inv), full_(full), rel_(rel), opts_(opts), listed_(listed),
        analyse_(!hashOnly.load(std::memory_order_relaxed)), held_(slot) {}

  // Opens and reads the file. A file of at most deferUpTo bytes read whole
  // is left for the caller to hash (none with 0).
  Status read(int64_t deferUpTo);
  // The bytes whose digest the caller owes, if any: pay it before finish().
  std::optional<std::string_view> owed() const {
    return owes_ ? whole_ : std::nullopt;
  }
  void pay(std::string hex) {
    digest_ = std::move(hex);
    owes_ = false;
  }
  Status finish();

 private:
  Status readForReuse(bool defer);
  Status readForAnalysis(bool defer);
  Status streamFrom(int64_t off, bool keepHead, char* buf);
  void firstPiece(std::string_view piece, bool held);
  Result<std::string_view> wholeOr(size_t n, std::string& reread);
  Status reuse();
  Status analyseRest();
  Spans spansFor(std::string_view head) const;
  void settleRaw(size_t self, const StreamEnds* ends, bool sealed);
  Hasher& sha() {
    if (!sha_) sha_.emplace();
    return *sha_;
  }

  Inventory& inv_;
  const std::string& full_;
  const std::string& rel_;
  const Options& opts_;
  const struct stat* listed_;
  const bool analyse_;
  ReadBuffer held_;
  std::shared_ptr<File> file_;
  int64_t size_ = 0;
  // The earlier answer, while it may still be taken.
  const Entry* was_ = nullptr;
  // The whole file's bytes once read into held_ (when it is small enough).
  std::optional<std::string_view> whole_;
  // The first kHeadSize bytes: a view of whole_ when the file is held, else
  // of headCopy_, taken from the first piece as the file streamed past.
  std::string_view head_;
  std::string headCopy_;
  std::unique_ptr<CapScanner> scanner_;
  // The bytes the scanner leaves out, judged on the first piece, or once the
  // file is read whole (rawLater_).
  RawBytes raw_;
  bool rawLater_ = false;
  std::optional<Hasher> sha_;
  // An x86 ELF file too large to hold has its sections hashed and its code
  // walked from the stream's pieces, not read again after.
  std::optional<FileAt> execAt_;
  std::unique_ptr<ExecStream> exec_;
  // An ELF file held whole is hashed once it is all read, in one pass with
  // its sections' hashes (which then are not made again).
  bool hashLater_ = false;
  bool owes_ = false;
  std::string digest_;  // the digest made apart from sha_, when there is one
};

Status FileWork::read(int64_t deferUpTo) {
  // 1-2. Open once; every later read goes through this descriptor.
  auto opened = File::OpenRead(full_, listed_);
  if (!opened) return opened.error();
  file_ = std::make_shared<File>(std::move(*opened));
  const File& f = *file_;
  size_ = f.size();
  const bool defer = deferUpTo > 0 && size_ <= deferUpTo;
  if (const Entry* was = opts_.Known ? opts_.Known->find(rel_) : nullptr;
      was && size_ <= kWholeFileLimit && was->Size == size_ && was->Mode == modeBits(f.st().st_mode) &&
      !hashOnly.load(std::memory_order_relaxed)) {
    was_ = was;
    return readForReuse(defer);
  }
  return readForAnalysis(defer);
}

// The file's bytes, whole, for the earlier answer's digest to be compared.
Status FileWork::readForReuse(bool defer) {
  const File& f = *file_;
  // One byte more than the stated size shows a file that grew since.
  const size_t room = static_cast<size_t>(size_) + 1;
  char* const bytes = held_.room(room);
  auto read = readWhole(f, bytes, room, [&](size_t at, size_t n) {
    if (!defer) sha().Update(bytes + at, n);
  });
  if (!read) return read.error();
  whole_ = std::string_view(bytes, *read);
  owes_ = defer && *read == static_cast<size_t>(size_);
  return Ok();
}

Status FileWork::finish() {
  if (was_) {
    if (whole_->size() == static_cast<size_t>(size_) && was_->SHA256 == (sha_ ? sha_->HexFinal() : digest_)) {
      // The answer was given by this program for these bytes, raw areas and
      // all (answers are only taken from it): only whether there are raw
      // bytes, and their note, matter here, so no stream is decoded for it.
      const BytesAt at(*whole_);
      raw_ = RawBytes::Of(whole_->substr(0, kHeadSize), &at, Spans::kNone);
      return reuse();
    }
    // Not the same bytes: analysed, and read again for that.
    was_ = nullptr;
    whole_.reset();
    sha_.reset();
    digest_.clear();
    if (Status s = readForAnalysis(false); !s) return s;
  }
  return analyseRest();
}

// The earlier answer, for bytes that are still those it was given for. What
// the analysis would have added to the coverage is added from the answer,
// and the containers are opened as for any file, since members are never
// taken from an earlier walk.
Status FileWork::reuse() {
  const std::string_view whole = *whole_;
  Entry e = *was_;
  e.Container = false;  // the walk of a single file sets it, after this
  for (const auto& m : e.Partial)
    if (!m.empty()) inv_.Cov.partial(m);
  inv_.Cov.scanned(size_);
  if (e.Inert)
    inv_.Cov.addUnknown(UnknownBlob{extOf(rel_), guessShape(whole.substr(0, kHeadSize), e.Format),
                                    missedRunnable(), e.SHA256});
  const size_t self = inv_.Entries.size();
  inv_.Entries.push_back(std::move(e));
  const HeldWhile holding(*file_, whole);
  return openContainers(inv_, file_, rel_, opts_, self, IdentifyBytes(whole), raw_);
}

// A file whose head is not text keeps no counts and no hidden-character
// figures: only a text's are read. Decided on the first piece, when it holds
// the whole head, the way the text flag is decided later. The raw bytes of a
// file held whole are judged once it is all read, from its bytes in memory
// (a compressed stream is decoded for its spans), and it is scanned then; a
// file streamed past is judged now, through the file.
void FileWork::firstPiece(std::string_view piece, bool held) {
  if (analyse_) {
    rawLater_ = held && RawBytes::Possible(piece.substr(0, kHeadSize));
    if (!rawLater_) {
      const FileAt at(*file_, size_);
      raw_ = RawBytes::Of(piece.substr(0, kHeadSize), &at, spansFor(piece.substr(0, kHeadSize)));
    }
  }
  if (analyse_ && piece.size() >= kHeadSize && !IsText(piece.substr(0, kHeadSize)) &&
      !(isDataFile(rel_) && size_ < kDataFileLimit))
    scanner_->NotText();
}

// How the ends of the file's compressed streams are found: a run that does
// not unpack decodes none of them (their data is raw under the note of what
// was not unpacked); one that does takes a gzip or bzip2 file's ends from
// the unpacking's own decode, so the file is decoded once, and decodes the
// rest (members of packages, lzma) against the file's budget. A head that
// reads as text is scanned in the first pass, with its areas told before.
Spans FileWork::spansFor(std::string_view head) const {
  if (!opts_.Unpack) return Spans::kNoDecode;
  return IsText(head) ? Spans::kDecode : Spans::kLater;
}

// A gzip or bzip2 file whose raw bytes waited for its unpacking: they are
// told now, and the bytes outside them scanned, read again from the bytes
// held or the open file (a header's name, a trailer, what follows the last
// stream: rarely more than a few bytes). Its entry had nothing from the
// scan (all raw until now) and gets it as any other file's does, and only
// then is it judged inert.
void FileWork::settleRaw(size_t self, const StreamEnds* ends, bool sealed) {
  std::optional<BytesAt> mem;
  std::optional<FileAt> disk;
  const bool held = whole_ && whole_->size() == static_cast<size_t>(size_);
  const ReaderAt& at = held ? static_cast<const ReaderAt&>(mem.emplace(*whole_)) : disk.emplace(*file_, size_);
  raw_.Settle(at, ends);
  Entry& e = inv_.Entries[self];
  if (!raw_.whole()) {
    CapScanner sc;
    if (!(isDataFile(rel_) && size_ < kDataFileLimit)) sc.NotText();
    raw_.ScanOutside(sc, at);
    // As step 9 gives them; the file's entry had none from the scan.
    std::vector<std::string> caps = gateDocAutorun(sc.caps(), head_);
    if (e.Caps.empty()) {
      e.Caps = std::move(caps);
    } else {
      addCaps(e, caps);
    }
    addDests(e, sortedHosts(sc.hosts));
    e.Counts = keptCounts(sc, e.Text);
    e.Triggers = keptTriggers(sc, e.Caps);
    e.Bands = keptBands(sc, e.Caps, size_);
  }
  markInert(inv_, e, rel_, head_, sealed);
}

// Streams from off to the end through buf, whose first CapScanner::kTailSize
// bytes carry the end of the previous piece, so the scanner reads in place.
Status FileWork::streamFrom(int64_t off, bool keepHead, char* buf) {
  constexpr size_t kCarry = CapScanner::kTailSize;
  const File& f = *file_;
  size_t carried = 0;
  for (;;) {
    char* piece = buf + kCarry;
    auto n = f.ReadAt(piece, kReadPiece, off);
    if (!n) return n.error();
    if (*n == 0) return Ok();
    if (keepHead && off == 0) {
      headCopy_.assign(piece, std::min(*n, kHeadSize));
      head_ = headCopy_;
      firstPiece(std::string_view(piece, *n), false);
      if (analyse_ && head_.starts_with("\x7F" "ELF")) {
        execAt_.emplace(f, size_);
        exec_ = ExecStream::Start(*execAt_);
      }
    }
    if (StopForTime()) return ErrRanOut();
    // An x86 ELF file's stream hashes the file, with its sections.
    if (!exec_) sha().Update(piece, *n);
    if (analyse_) raw_.Write(*scanner_, std::string_view(piece, *n), off, carried);
    if (exec_) exec_->Feed(static_cast<uint64_t>(off), std::string_view(piece, *n));
    off += static_cast<int64_t>(*n);
    carried = std::min(*n, kCarry);
    std::memmove(buf + kCarry - carried, piece + *n - carried, carried);
  }
}

// 3-5. One read of the file into the hash and the scanner together: whole
// into a buffer when it is small enough for the whole-file steps, else
// streamed. Either way it is read in pieces that the hash and the scanner
// take while they are fresh in the cache; with defer, the hash of a file
// held whole is left to the caller, over bytes still in the cache.
Status FileWork::readForAnalysis(bool defer) {
  constexpr size_t kCarry = CapScanner::kTailSize;
  const File& f = *file_;
  scanner_ = std::make_unique<CapScanner>();
  if (size_ <= kWholeFileLimit) {
    // One byte more than the stated size shows a file that grew since.
    const size_t room = static_cast<size_t>(size_) + 1;
    char* const bytes = held_.room(room);
    auto read = readWhole(f, bytes, room, [&](size_t at, size_t n) {
      if (at == 0) {
        firstPiece(std::string_view(bytes, n), true);
        hashLater_ = analyse_ && n >= 4 && std::memcmp(bytes, "\x7F" "ELF", 4) == 0;
      }
      if (!hashLater_ && !defer) sha().Update(bytes + at, n);
      if (analyse_ && !rawLater_)
        raw_.Write(*scanner_, std::string_view(bytes + at, n), static_cast<int64_t>(at), at, true);
    });
    if (!read) return read.error();
    const size_t got = *read;
    whole_ = std::string_view(bytes, got);
    if (rawLater_) {
      const BytesAt at(*whole_);
      raw_ = RawBytes::Of(whole_->substr(0, kHeadSize), &at, spansFor(whole_->substr(0, kHeadSize)));
      raw_.Write(*scanner_, *whole_, 0, 0, true);
    }
    if (static_cast<int64_t>(got) > size_) {
      if (hashLater_ || defer) sha().Update(bytes, got);
      hashLater_ = false;
      // The file grew since its status was read: hash and scan the rest too.
      auto rest = std::make_unique_for_overwrite<char[]>(kCarry + kReadPiece);
      if (auto st = streamFrom(static_cast<int64_t>(got), false, rest.get()); !st) return st;
    } else {
      owes_ = defer && !hashLater_;
    }
    if (analyse_) scanner_->Flush();
    head_ = whole_->substr(0, kHeadSize);
  } else {
    if (auto st = streamFrom(0, true, held_.room(kCarry + kReadPiece)); !st) return st;
    if (analyse_) scanner_->Flush();
  }
  return Ok();
}

// The file's bytes: those held, else up to n read again through the open
// descriptor into reread, which the caller keeps while it reads them.
Result<std::string_view> FileWork::wholeOr(size_t n, std::string& reread) {
  if (whole_) return *whole_;
  auto r = file_->ReadRange(0, n);
  if (!r) return r.error();
  reread = std::move(*r);
  return std::string_view(reread);
}

Status FileWork::analyseRest() {
  const File& f = *file_;
  const int64_t size = size_;
  const std::string& rel = rel_;
  const std::string_view head = head_;
  const std::optional<std::string_view>& whole = whole_;
  Inventory& inv = inv_;

  Entry e;
  e.Path = rel;
  // An ELF file held whole is parsed once, here, for its hash and its reading.
  std::optional<HeldExec> hashed;
  e.SHA256 = hashLater_ ? HashWholeFile(hashed.emplace(*whole))
             : exec_    ? exec_->FileHexFinal()
             : sha_     ? sha_->HexFinal()
                        : std::move(digest_);
  e.Size = size;
  e.Mode = modeBits(f.st().st_mode);
  if (!analyse_) {
    e.Text = IsText(head);
    inv.Cov.scanned(size);
    inv.Entries.push_back(std::move(e));
    return Ok();
  }

  // The budget ran out inside this file: its entry keeps what was found so
  // far and says the rest was not checked; the walk then fails on the spent
  // budget.
  auto outOfTime = [&] {
    e.Sealed = kOutOfTimeNote;
    inv.Cov.scanned(size);
    inv.Entries.push_back(std::move(e));
    return Ok();
  };
  if (StopForTime()) return outOfTime();

  // 6. Manifest narrowing: the powers, triggers and counts of a manifest come
  // from the bytes that can run, its hosts and hidden-text figures from the
  // whole file; it gets no bands.
  std::optional<std::string> narrowed;
  if (size > 0 && size <= kWholeFileLimit && whole) {
    narrowed = manifestExecBytes(rel, *whole);
    if (narrowed) {
      auto second = std::make_unique<CapScanner>();
      second->WriteLast(*narrowed);
      second->adoptWholeFileEvidence(*scanner_);
      scanner_ = std::move(second);
    }
  }
  CapScanner& sc = *scanner_;

  // 7. Text flag.
  e.Text = IsText(head);

  // 8. Data files.
  std::string note;
  if (isDataFile(rel) && size < kDataFileLimit) {
    std::string reread;
    if (auto bytes = wholeOr(static_cast<size_t>(size), reread)) {
      DataVerdict v = readsAsData(rel, head, *bytes);
      if (v.parses) {
        e.Text = true;
      } else if (!v.reason.empty()) {
        note = v.reason;
      }
    }
  }

  // 9. The entry from the scanner.
  e.Caps = gateDocAutorun(sc.caps(), head);
  e.Dests = sortedHosts(sc.hosts);
  e.Signed = signedFromFile(f, head);
  e.Sealed = note;

  // 10. Evidence, for the powers so far.
  e.Counts = keptCounts(sc, e.Text);
  e.Triggers = keptTriggers(sc, e.Caps);
  e.Bands = keptBands(sc, e.Caps, size);

  // 11. Hidden text.
  if (e.Text && hasHidden(sc, rel)) addCaps(e, {"hidden-text"});

  // 12. Text rules, on the buffer the file was read into: only its bytes
  // outside the raw areas, as the scanner read them.
  if (e.Text && size > 0 && size <= kWholeFileLimit) {
    if (whole && !raw_.none()) {
      runTextRules(e, rel, std::optional<std::string_view>(raw_.Outside(*whole)), narrowed);
    } else {
      runTextRules(e, rel, whole, narrowed);
    }
  }
  // git reads its settings whatever bytes the file holds: text or not, the
  // whole file is read for them.
  if (size > 0 && gitReadsSettings(full_, rel)) {
    std::string reread;
    if (auto bytes = wholeOr(static_cast<size_t>(std::min(size, kGitConfigLimit)), reread))
      addCaps(e, gitConfigCaps(*bytes));
    // git reads the rest: a setting past the limit is not called absent.
    if (size > kGitConfigLimit && e.Sealed.empty())
      e.Sealed =
          "a git configuration larger than this build reads for its settings, so only the first part was checked";
  }
  if (StopForTime()) return outOfTime();

  // 13. Identification, on the bytes already read (one read of the first
  // 64 KiB through the open descriptor for a file too large to hold).
  const Signature* sig = whole ? IdentifyBytes(*whole) : IdentifyFile(f);
  if (sig) e.Format = sig->Type;

  // 14. Executables, through the descriptor already open.
  const BinaryFacts bin = readExecutable(f, size, whole, exec_.get(), hashed ? &*hashed : nullptr);
  applyBinaryFacts(e, bin, inv.Cov);
  if (hiddenCodeIn(f, size, whole)) addCaps(e, {"code-hidden"});

  // 15. Binary property lists.
  if (head.size() >= 8 && head.compare(0, 8, "bplist00") == 0) {
    if (size <= kPlistLimit) {
      std::string reread;
      auto data = wholeOr(static_cast<size_t>(kPlistLimit) + 1, reread);
      if (!data) {
        e.Sealed = utf8::Sanitize("binary plist could not be read: " + data.error().what());
      } else {
        readPlistEntry(e, *data);
      }
    } else {
      e.Sealed = "binary plist exceeds the reader limit";
    }
  }

  // A source map whose content is a JSON object cannot run.
  quietenSourceMap(e, rel, whole);

  if (raw_.whole()) forgetRawScan(e);
  // Raw bytes that this run does not unpack were not read: the note goes on
  // now, so the file is no inert blob either.
  if (!opts_.Unpack && !raw_.none() && e.Sealed.empty()) e.Sealed = raw_.note();

  // 16. Coverage.
  inv.Cov.scanned(size);

  // 17. Inert; for a file whose raw bytes wait for its unpacking, once they
  // are told.
  const bool sealed = !e.Sealed.empty();
  if (!raw_.pending()) markInert(inv, e, rel, head, sealed);

  // 18. The entry.
  const size_t self = inv.Entries.size();
  inv.Entries.push_back(std::move(e));

  // 19. Containers, read from the bytes already held when the file was read
  // whole and held all it has.
  std::optional<HeldWhile> holding;
  if (whole && whole->size() == static_cast<size_t>(size)) holding.emplace(*file_, *whole);
  return openContainers(inv, file_, rel, opts_, self, sig, raw_,
                        [&](const StreamEnds* ends) { settleRaw(self, ends, sealed); });
}

}  // namespace

// ---- addFile ------------------------------------------------------------------

Status addFile(Inventory& inv, const std::string& full, const std::string& rel, const Options& opts,
               const struct stat* listed) {
  FileWork w(inv, full, rel, opts, listed, 0);
  if (Status s = w.read(0); !s) return s;
  return w.finish();
}

void addFilePair(FileToAdd& a, FileToAdd& b, const Options& opts) {
  FileWork wa(a.inv, a.full, a.rel, opts, a.listed, 0);
  FileWork wb(b.inv, b.full, b.rel, opts, b.listed, 1);
  a.status = wa.read(kPairedHashLimit);
  b.status = wb.read(kPairedHashLimit);
  const auto oa = a.status ? wa.owed() : std::nullopt;
  const auto ob = b.status ? wb.owed() : std::nullopt;
  if (oa && ob) {
    std::string ha, hb;
    Sha256HexTwo(*oa, *ob, ha, hb);
    wa.pay(std::move(ha));
    wb.pay(std::move(hb));
  } else if (oa) {
    wa.pay(Sha256Hex(*oa));
  } else if (ob) {
    wb.pay(Sha256Hex(*ob));
  }
  if (a.status) a.status = wa.finish();
  if (b.status) b.status = wb.finish();
}

void addFilesBeside(FileToAdd& held, std::span<FileToAdd> small, const Options& opts) {
  std::optional<FileWork> wh(std::in_place, held.inv, held.full, held.rel, opts, held.listed, 0);
  held.status = wh->read(kWholeFileLimit);
  const auto owed = held.status ? wh->owed() : std::nullopt;
  if (!owed) {
    // Nothing to hash beside (an ELF file is hashed with its sections): the
    // small files go two at a time, as without it. The held file is done
    // with first, so that they read into the buffer it gives back: held
    // while they were read, it made each of them take a block of its size
    // afresh, whose pages the kernel cleared, and give it back at once.
    if (held.status) held.status = wh->finish();
    wh.reset();
    size_t k = 0;
    for (; k + 1 < small.size(); k += 2) addFilePair(small[k], small[k + 1], opts);
    if (k < small.size()) small[k].status = addFile(small[k].inv, small[k].full, small[k].rel, opts, small[k].listed);
    return;
  }
  Sha256Beside beside(*owed);
  for (FileToAdd& s : small) {
    // Slot 1: the held file keeps slot 0's buffer until it is finished.
    FileWork ws(s.inv, s.full, s.rel, opts, s.listed, 1);
    s.status = ws.read(kPairedHashLimit);
    if (!s.status) continue;
    if (const auto o = ws.owed()) ws.pay(beside.HexBeside(*o));
    s.status = ws.finish();
  }
  wh->pay(beside.HexFinal());
  held.status = wh->finish();
}

}  // namespace ravo::walk
