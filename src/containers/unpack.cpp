// The built-in unpacking: reader choice, zip, tar, compressed files and RPM
// payloads.
#include "containers/unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <libdeflate.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <cstring>
#include <functional>
#include <string_view>

#include "containers/ar_deb.h"
#include "containers/archivein.h"
#include "containers/cpio.h"
#include "containers/identify.h"
#include "containers/registry.h"
#include "formats/rpm.h"
#include "formats/zipfast.h"
#include "util/ascii.h"
#include "util/readerat.h"
#include "util/timeup.h"

namespace ravo::containers {

using namespace ravo::formats;
using namespace ravo::inv;

namespace {

// A zip reader reads less at a time: it walks the local headers, most members
// are small and taken from its block, and a larger one is read on its own
// instead of twice.
constexpr size_t kZipBlock = 64 << 10;

// Bytes that the stream hands over whole, to be shared with the member's
// analysis instead of copied.
class SharedBytes final : public Stream {
 public:
  SharedBytes(std::shared_ptr<const char[]> owner, size_t size) : owner_(std::move(owner)), size_(size) {}
  Result<size_t> Read(char* buf, size_t n) override {
    n = std::min(n, size_ - pos_);
    if (n == 0) return size_t{0};
    std::memcpy(buf, owner_.get() + pos_, n);
    pos_ += n;
    return n;
  }
  std::optional<Held> TakeWhole(size_t most) override {
    if (pos_ != 0 || size_ > most) return std::nullopt;
    pos_ = size_;
    return Held{owner_, std::string_view(owner_.get(), size_), size_};
  }

 private:
  std::shared_ptr<const char[]> owner_;
  size_t size_;
  size_t pos_ = 0;
};

// The size an archive entry declares for its data, -1 when it gives none:
// a hint for the member's reading only.
int64_t declaredSize(struct archive_entry* e) {
  return archive_entry_size_is_set(e) ? archive_entry_size(e) : -1;
}

bool endsWithAny(const std::string& s, std::initializer_list<std::string_view> suffixes) {
  for (auto suffix : suffixes) {
    if (s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0) return true;
  }
  return false;
}

// libarchive's view of an open file, seekable.
struct FileSource {
  explicit FileSource(std::shared_ptr<const File> file, size_t block = kArchiveBlock)
      : f(std::move(file)),
        cap(static_cast<size_t>(std::clamp<int64_t>(f->size(), 4096, static_cast<int64_t>(block)))),
        buf(new char[cap]) {}
  // The bytes of the last block read, from file offset heldAt; libarchive
  // only reads them, so they stand until the next read.
  std::string_view held() const { return {buf.get(), heldLen}; }
  std::shared_ptr<const File> f;
  int64_t off = 0;
  size_t cap;  // a small file gets a small buffer
  std::unique_ptr<char[]> buf;
  int64_t heldAt = 0;
  size_t heldLen = 0;
  // Bytes read in place of the file's from overAt on (none when empty).
  std::string over;
  int64_t overAt = 0;
};

la_ssize_t fileRead(struct archive* a, void* ud, const void** out) {
  auto* src = static_cast<FileSource*>(ud);
  src->heldLen = 0;
  auto r = src->f->ReadAt(src->buf.get(), src->cap, src->off);
  if (!r) {
    archive_set_error(a, EIO, "%s", r.error().what().c_str());
    return -1;
  }
  if (!src->over.empty()) {
    const int64_t from = std::max(src->off, src->overAt);
    const int64_t to =
        std::min(src->off + static_cast<int64_t>(*r), src->overAt + static_cast<int64_t>(src->over.size()));
    if (from < to) {
      std::memcpy(src->buf.get() + (from - src->off), src->over.data() + (from - src->overAt),
                  static_cast<size_t>(to - from));
    }
  }
  src->heldAt = src->off;
  src->heldLen = *r;
  src->off += static_cast<int64_t>(*r);
  *out = src->buf.get();
  return static_cast<la_ssize_t>(*r);
}

la_int64_t fileSeek(struct archive*, void* ud, la_int64_t offset, int whence) {
  auto* src = static_cast<FileSource*>(ud);
  int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? src->off : src->f->size();
  int64_t to = base + offset;
  if (to < 0) return ARCHIVE_FATAL;
  src->off = to;
  return to;
}

la_int64_t fileSkip(struct archive*, void* ud, la_int64_t request) {
  auto* src = static_cast<FileSource*>(ud);
  int64_t left = std::max<int64_t>(0, src->f->size() - src->off);
  int64_t n = std::min<int64_t>(request, left);
  src->off += n;
  return n;
}

Status openError(const Result<File>& f) { return f.error(); }

// The entry count a zip's end records declare (the zip64 one when present),
// or -1 when no end record is found. The seekable zip reader takes the whole
// central directory in at once, so an archive that declares more entries than
// this build lists is refused before it is handed over.
int64_t zipDeclaredEntries(const File& f) {
  constexpr int64_t kEndMax = 22 + 65535;
  const int64_t size = f.size();
  const int64_t from = std::max<int64_t>(0, size - kEndMax);
  auto tail = f.ReadRange(from, static_cast<size_t>(size - from));
  if (!tail) return -1;
  const std::string& t = *tail;
  for (size_t i = t.size() >= 22 ? t.size() - 22 + 1 : 0; i-- > 0;) {
    if (t.compare(i, 4, "PK\x05\x06") != 0) continue;
    int64_t count = static_cast<uint8_t>(t[i + 10]) | (static_cast<uint8_t>(t[i + 11]) << 8);
    // A zip64 locator stands just before the end record.
    if (i >= 20 && t.compare(i - 20, 4, "PK\x06\x07") == 0) {
      uint64_t at = 0;
      for (int k = 7; k >= 0; --k) at = (at << 8) | static_cast<uint8_t>(t[i - 20 + 8 + static_cast<size_t>(k)]);
      auto rec = f.ReadRange(static_cast<int64_t>(std::min<uint64_t>(at, static_cast<uint64_t>(size))), 56);
      if (rec && rec->size() == 56 && rec->compare(0, 4, "PK\x06\x06") == 0) {
        uint64_t n = 0;
        for (int k = 7; k >= 0; --k) n = (n << 8) | static_cast<uint8_t>((*rec)[32 + static_cast<size_t>(k)]);
        count = static_cast<int64_t>(std::min<uint64_t>(n, uint64_t{1} << 62));
      }
    }
    return count;
  }
  return -1;
}

}  // namespace

std::string cannotDecompressNote(const std::string& compression, const Error* why) {
  if (!why) return "a " + compression + " stream this build cannot decompress";
  const std::string reason = why->what();
  // A stream that ends early is damaged, not beyond this build: say so.
  if (reason.find("truncated") != std::string::npos || reason.ends_with("EOF") ||
      reason.find("unexpected end") != std::string::npos) {
    return "a " + compression + " stream that is truncated, so nothing in it was checked: " + reason;
  }
  // Only a limit of this build (a filter or dictionary it lacks, a size it
  // does not go to) is beyond it; any other refusal is damage.
  for (const char* beyond :
       {"unsupported", "not supported", "this build", "exceeds cap", "bad magic", "decoder fault"}) {
    if (reason.find(beyond) != std::string::npos) {
      return "a " + compression + " stream this build cannot decompress: " + reason;
    }
  }
  return "a " + compression + " stream that is damaged, so nothing in it was checked: " + reason;
}

namespace {

// readTarStream, also telling whether a first header was read: a compressed
// file read as a tar whose first header fails holds no tar at all.
std::string readTarEntries(Inventory& inv, Stream& tar, const std::string& label, Budget& budget,
                           bool* headerRead) {
  *headerRead = false;
  ArchivePtr a(newArchiveReader());
  if (!a) return kStoppedNote;
  archive_read_support_format_tar(a.get());
  archive_read_support_format_empty(a.get());
  StreamSource src;
  src.s = &tar;
  src.budget = &budget;
  // A stop the stream caused says why: a decoder's own reason (truncated,
  // a checksum that fails) follows the note.
  auto stopped = [&]() -> std::string {
    if (src.limitHit) return kBudgetNote;
    return src.failed.empty() ? kStoppedNote : std::string(kStoppedNote) + ": " + src.failed;
  };
  if (archive_read_open(a.get(), &src, nullptr, streamRead, nullptr) != ARCHIVE_OK) return stopped();
  for (;;) {
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    // A stream that failed before a whole first block leaves libarchive
    // nothing to read, which its empty format takes as an empty archive:
    // the stream's failure is the stop.
    if (rc == ARCHIVE_EOF) return src.failed.empty() && !src.limitHit ? "" : stopped();
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return stopped();
    *headerRead = true;
    if (!budget.another()) return kTooManyNote;
    // Only regular files count: links (hard links included), folders and
    // devices are passed over.
    if (archive_entry_filetype(e) != AE_IFREG || archive_entry_hardlink(e) != nullptr) continue;
    if (budget.spent()) return kBudgetNote;
    EntryStream data(a.get(), e);
    MemberRead got =
        hashMember(inv, data, entryName(e), label, modeBits(archive_entry_mode(e)), declaredSize(e), &budget);
    budget.read += got.read;
    if (got.failed) return stopped();
  }
}

}  // namespace

std::string readTarStream(Inventory& inv, Stream& tar, const std::string& label, Budget& budget) {
  bool headerRead = false;
  return readTarEntries(inv, tar, label, budget, &headerRead);
}

void readTar(Inventory& inv, Stream& tar, const std::string& label, const std::string& sealOn,
             Budget& budget) {
  std::string reason = readTarStream(inv, tar, label, budget);
  if (!reason.empty()) markSealed(inv, sealOn, reason);
}

namespace {

// ---- Zip members in ranges ----------------------------------------------------
//
// A zip with many members is read in ranges of members, each range by a reader
// of its own on the shared open file, so idle hands inflate one archive beside
// the worker that opened it. The ranges depend only on the archive, never on
// the number of hands. Each range records what every central-directory entry
// in it gave, and the owner then replays the records in order against one
// budget, so the entries, notes and coverage are those of a single reader
// going front to back.

constexpr int64_t kZipRangeMembers = 4096;  // members per range, at most about
constexpr int64_t kZipRangeBytes = int64_t{16} << 20;  // archive bytes per range, about
constexpr int64_t kZipRangeLeast = 32;  // members per range, at least
constexpr int64_t kZipMaxRanges = 8;
// Each reader holds the whole central directory (a few hundred bytes an
// entry): a zip with more entries than this is read by one reader only.
constexpr int64_t kZipRangeMaxEntries = int64_t{1} << 17;
std::atomic<int64_t> zipRangeMembers{kZipRangeMembers};

// ---- The quick way to a member's data -------------------------------------------

std::atomic<bool> zipQuick{true};
std::atomic<int64_t> zipQuickTaken{0};
std::atomic<int64_t> zipSlicesTaken{0};

// Reads the data of e, the index-th entry libarchive gave (its header just
// read, its data untouched), the quick way into scratch, when that applies;
// false leaves the member to libarchive.
bool takeQuick(const ZipDirectory* dir, const File& f, struct archive* a, struct archive_entry* e, int64_t index,
               const std::string& member, ZipScratch& scratch, std::string_view* data, std::string_view held,
               int64_t heldAt, std::shared_ptr<const char[]>* lent) {
  if (!dir || !zipQuick.load(std::memory_order_relaxed)) return false;
  if (archive_entry_filetype(e) != AE_IFREG || archive_entry_is_encrypted(e) || !archive_entry_size_is_set(e)) {
    return false;
  }
  // libarchive stands where the member's data starts.
  if (!dir->Take(f, index, member, archive_filter_bytes(a, 0), archive_entry_size(e), scratch, data, held, heldAt,
                 lent)) {
    return false;
  }
  zipQuickTaken.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// One seekable zip reader over the shared file.
struct ZipReader {
  ZipReader(std::shared_ptr<const File> f, const ZipDirectory* d) : src(std::move(f), kZipBlock), dir(d) {}
  // False when the archive does not open as a zip.
  bool open() {
    a.reset(newArchiveReader());
    if (!a) return false;
    archive_read_support_format_zip_seekable(a.get());
    archive_read_set_read_callback(a.get(), fileRead);
    archive_read_set_seek_callback(a.get(), fileSeek);
    archive_read_set_skip_callback(a.get(), fileSkip);
    archive_read_set_callback_data(a.get(), &src);
    return archive_read_open1(a.get()) == ARCHIVE_OK;
  }
  // The next header; counts the ones read, so the quick way knows which
  // directory entry libarchive stands on.
  int next(struct archive_entry** e) {
    const int rc = archive_read_next_header(a.get(), e);
    if (rc == ARCHIVE_OK || rc == ARCHIVE_WARN) ++headers;
    return rc;
  }
  // Reads the member whose header e was just read, into the inventory into:
  // the quick way when it applies, else through libarchive. Adds the bytes
  // read to *read, and what a compressed member unpacks to to unpack's
  // total; false when its data could not start (it then gets an unopened
  // entry).
  bool readMember(Inventory& into, struct archive_entry* e, const std::string& member, const std::string& name,
                  int64_t* read, Budget* unpack) {
    const uint32_t mode = modeBits(archive_entry_mode(e));
    if (archive_entry_filetype(e) == AE_IFLNK) {
      // A link member's stored bytes are its target: libarchive hands them
      // over as the link, not as data.
      const char* target = archive_entry_symlink(e);
      StreamPtr data = ViewStream(target ? std::string_view(target) : std::string_view());
      *read += hashMember(into, *data, member, name, mode, -1, unpack).read;
      return true;
    }
    std::string_view quick;
    std::shared_ptr<const char[]> lent;
    if (takeQuick(dir, *src.f, a.get(), e, headers - 1, member, scratch, &quick, src.held(), src.heldAt, &lent)) {
      // An inflated member's own buffer is shared with its analysis; stored
      // bytes lie in the reader's block or scratch and are copied.
      StreamPtr data = lent ? std::make_unique<SharedBytes>(std::move(lent), quick.size()) : ViewStream(quick);
      *read += hashMember(into, *data, member, name, mode, static_cast<int64_t>(quick.size()), unpack).read;
      scratch.release();
      return true;
    }
    EntryStream data(a.get(), e);
    Status primed = archive_entry_is_encrypted(e) ? Status(Error("the member is encrypted")) : data.prime();
    if (!primed) {
      addUnopened(into, member, name, mode, primed.error());
      if (archive_entry_size_is_set(e)) into.Cov.skipped(archive_entry_size(e));
      return false;
    }
    *read += hashMember(into, data, member, name, mode, declaredSize(e), unpack).read;
    return true;
  }

  FileSource src;
  ArchivePtr a;
  const ZipDirectory* dir;  // null: no member takes the quick way
  ZipScratch scratch;
  // A member read on its own lands here, kept from one member to the next so
  // that each does not allocate its list of entries anew.
  Inventory one;
  int64_t headers = 0;
};

// What one central-directory entry gave.
struct ZipRecord {
  enum Kind {
    kEnd,       // the archive ended before it
    kBroken,    // its header did not read
    kDir,       // a folder
    kUnopened,  // a member whose data could not start
    kMember,    // a member, read
    kUnread,    // a member left unread: the budget is spent before it
  };
  Kind kind = kEnd;
  Entry entry;
  // The member's decoded content, when it was one compressed stream.
  std::optional<Entry> decoded;
  // The member's coverage: most hold only byte counts, kept here; one with
  // more (notes, unread formats, unclassified blobs) keeps it whole in full.
  int64_t scanned = 0;
  int64_t skipped = 0;
  int64_t unopened = 0;
  std::unique_ptr<Coverage> full;
  int64_t read = 0;

  void keep(Coverage&& cov) {
    if (cov.UnreadFormats.empty() && cov.PartialFailures.empty() && cov.Unclassified.empty()) {
      scanned = cov.BytesScanned;
      skipped = cov.BytesSkipped;
      unopened = cov.MembersUnopened;
    } else {
      full = std::make_unique<Coverage>(std::move(cov));
    }
  }
  // Every field of a coverage is one of these.
  static_assert(sizeof(Coverage) == 2 * sizeof(Coverage::UnreadFormats) + 3 * sizeof(int64_t) +
                                        sizeof(Coverage::Unclassified));
  Coverage take() {
    if (full) return std::move(*full);
    Coverage cov;
    cov.BytesScanned = scanned;
    cov.BytesSkipped = skipped;
    cov.MembersUnopened = unopened;
    return cov;
  }
};

// unpack: the total of what compressed members unpack to, in this reading.
ZipRecord::Kind nextZipEntry(ZipReader& r, const std::string& name, bool readData, ZipRecord& rec,
                             Budget* unpack) {
  struct archive_entry* e = nullptr;
  const int rc = r.next(&e);
  if (rc == ARCHIVE_EOF) return rec.kind = ZipRecord::kEnd;
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return rec.kind = ZipRecord::kBroken;
  const std::string member = entryName(e);
  if (archive_entry_filetype(e) == AE_IFDIR || (!member.empty() && member.back() == '/')) {
    return rec.kind = ZipRecord::kDir;
  }
  if (!readData) return rec.kind = ZipRecord::kUnread;
  Inventory& one = r.one;
  one.Entries.clear();
  one.Cov = Coverage();
  rec.kind = r.readMember(one, e, member, name, &rec.read, unpack) ? ZipRecord::kMember : ZipRecord::kUnopened;
  rec.entry = std::move(one.Entries.front());
  if (one.Entries.size() > 1) rec.decoded = std::move(one.Entries[1]);
  rec.keep(std::move(one.Cov));
  return rec.kind;
}

// Appends a member's entry as the batch of the container would.
void addRecorded(Inventory& inv, Entry e, Coverage cov) {
  if (MemberBatch* batch = MemberBatch::active(inv)) {
    batch->addEntry(std::move(e), std::move(cov));
    return;
  }
  inv.Entries.push_back(std::move(e));
  inv.Cov.merge(cov);
}

class ZipRanges final : public CrewWork {
 public:
  ZipRanges(std::shared_ptr<const File> f, const ZipDirectory* dir, const std::string& name, int64_t declared,
            int64_t count)
      : f_(std::move(f)), dir_(dir), name_(name), ranges_(static_cast<size_t>(count)) {
    for (int64_t r = 0; r < count; ++r) {
      Range& g = ranges_[static_cast<size_t>(r)];
      const int64_t next = declared * (r + 1) / count;
      g.from = declared * r / count;
      g.to = r + 1 < count ? next : -1;
      g.room = next - g.from;
    }
    back_ = ranges_.size();
  }

  // Reads every range: the owner's reader takes them from the front, going on
  // from one to the next, while idle hands of the crew take them from the back.
  void run(ZipReader& reader, Crew* crew) {
    std::unique_ptr<OwnCrew> own;
    if (!crew) {
      own = std::make_unique<OwnCrew>(ownHelpers(static_cast<unsigned>(ranges_.size() - 1)));
      crew = &own->crew();
    }
    crew_ = crew;
    std::unique_lock lock(crew->mu);
    size_t r = front_++;
    crew->list(this);
    crew->cv.notify_all();
    for (;;) {
      lock.unlock();
      const bool whole = readRange(r, reader);
      lock.lock();
      if (!whole) {
        // Nothing after this range counts: the ones nobody took are dropped.
        back_ = front_;
        crew->unlist(this);
        break;
      }
      if (front_ < back_) {
        r = front_++;
        if (front_ == back_) crew->unlist(this);
        continue;
      }
      lock.unlock();
      peekAfter(r, reader);
      lock.lock();
      break;
    }
    crew->unlist(this);
    // While its last ranges finish elsewhere, the owner lends a hand to
    // whatever else the crew has queued.
    while (running_ > 0) {
      if (!crew->runOne(lock)) done_.wait(lock);
    }
  }

  // The records in order, against one budget, into inv (they are moved out).
  void replay(Inventory& inv) {
    // Room for every entry at once, not moved at each doubling; still
    // doubling at least, for an inventory that takes several such zips.
    size_t need = inv.Entries.size();
    for (const Range& g : ranges_) need += g.recs.size();
    if (need > inv.Entries.capacity()) inv.Entries.reserve(std::max(need, 2 * inv.Entries.capacity()));
    Budget budget;
    int64_t i = 0;
    for (Range& g : ranges_) {
      for (ZipRecord& rec : g.recs) {
        if (rec.kind == ZipRecord::kEnd) return;
        if (rec.kind == ZipRecord::kBroken) {
          // Not a zip at all: nothing is added. Damage after the first member:
          // the rest was not read, and the entry says so.
          if (i > 0) markSealed(inv, name_, kStoppedNote);
          return;
        }
        if (!budget.another()) {
          markSealed(inv, name_, kTooManyNote);
          return;
        }
        ++i;
        if (rec.kind == ZipRecord::kDir) continue;
        if (budget.spent() || rec.kind == ZipRecord::kUnread) {
          markSealed(inv, name_, kBudgetNote);
          return;
        }
        budget.read += rec.read;
        addRecorded(inv, std::move(rec.entry), rec.take());
        if (rec.decoded) addRecorded(inv, std::move(*rec.decoded), Coverage{});
      }
      if (g.to >= 0 && i < g.to) {
        // A range that stopped short without saying why (never expected).
        markSealed(inv, name_, kStoppedNote);
        return;
      }
      if (g.after) {
        if (g.after->kind == ZipRecord::kBroken && i > 0) markSealed(inv, name_, kStoppedNote);
        return;
      }
    }
  }

 private:
  struct Range {
    int64_t from = 0;
    int64_t to = -1;  // -1: to the end of the archive
    int64_t room = 0;  // the records expected, from the declared count
    std::vector<ZipRecord> recs;  // for from, from+1, ...
    std::optional<ZipRecord> after;  // the header at `to`, when it ended the archive
    std::atomic<int64_t> read{0};    // member bytes read so far
    // What its compressed members unpacked to: each range has an allowance
    // of its own, so that which members are decoded never hangs on timing.
    Budget unpack;
  };

  bool runNext(std::unique_lock<std::mutex>& lock) override {
    if (front_ >= back_) return false;
    const size_t r = --back_;
    if (front_ == back_) crew_->unlist(this);
    ++running_;
    lock.unlock();
    ZipReader reader(f_, dir_);
    Range& g = ranges_[r];
    // The reader is shown a directory of only its range and the header after
    // it, so it neither takes in the whole directory nor reads its way past
    // every header before the range. An entry before the range that would
    // stop a reader going front to back stops the replay before this range.
    const bool sliced =
        dir_ && dir_->Slice(g.from, g.to < 0 ? -1 : g.to + 1, &reader.src.over, &reader.src.overAt);
    bool placed = reader.open();
    if (sliced) {
      reader.headers = g.from;
      zipSlicesTaken.fetch_add(1, std::memory_order_relaxed);
    }
    for (int64_t i = 0; !sliced && placed && i < g.from; ++i) {
      struct archive_entry* e = nullptr;
      const int rc = reader.next(&e);
      placed = rc == ARCHIVE_OK || rc == ARCHIVE_WARN;
    }
    if (!placed) {
      // The range's start cannot be reached; a reader going front to back
      // stops before it (and says so) or here.
      ZipRecord rec;
      rec.kind = ZipRecord::kBroken;
      g.recs.push_back(std::move(rec));
    } else if (readRange(r, reader)) {
      peekAfter(r, reader);
    }
    lock.lock();
    --running_;
    // The ranges outlive this: the owner waits for running_ to reach 0 under
    // the lock before it ends.
    if (running_ == 0) done_.notify_all();
    return true;
  }

  // Records range r from where reader stands; true when it read through the
  // range's end, false when it stopped at something that ends the replay.
  bool readRange(size_t r, ZipReader& reader) {
    Range& g = ranges_[r];
    // Room for the range at once, up to kRangeRoom records: the count comes
    // from the archive's own header (bounded by the file's size), so a forged
    // one reserves little. The last range too: growing copies every record
    // at each doubling, into memory touched for the first time.
    g.recs.reserve(static_cast<size_t>(std::min<int64_t>(g.room, kRangeRoom)));
    bool spent = false;
    for (int64_t i = g.from; g.to < 0 || i < g.to; ++i) {
      ZipRecord rec;
      const ZipRecord::Kind kind = nextZipEntry(reader, name_, !spent, rec, &g.unpack);
      const int64_t read = rec.read;
      g.recs.push_back(std::move(rec));
      if (kind == ZipRecord::kEnd || kind == ZipRecord::kBroken || kind == ZipRecord::kUnread) return false;
      if (i + 1 > kMaxMembers) return false;
      if (kind == ZipRecord::kMember) {
        g.read.fetch_add(read, std::memory_order_relaxed);
        // The bytes read before this point are at least what the earlier
        // ranges read so far: past the budget, no later member is read.
        int64_t before = 0;
        for (size_t q = 0; q <= r; ++q) before += ranges_[q].read.load(std::memory_order_relaxed);
        if (before > ContainerBudget()) spent = true;
      }
    }
    return true;
  }

  // The header after a range read through, as one reader going on would see it.
  void peekAfter(size_t r, ZipReader& reader) {
    Range& g = ranges_[r];
    if (g.to < 0) return;
    ZipRecord rec;
    const ZipRecord::Kind kind = nextZipEntry(reader, name_, false, rec, nullptr);
    if (kind == ZipRecord::kEnd || kind == ZipRecord::kBroken) g.after = std::move(rec);
  }

  // No range of a zip shared out holds more records than this (untouched
  // room costs no memory).
  static constexpr int64_t kRangeRoom = kZipRangeMaxEntries / kZipMaxRanges;

  std::shared_ptr<const File> f_;
  const ZipDirectory* dir_;
  const std::string& name_;
  std::vector<Range> ranges_;
  Crew* crew_ = nullptr;
  // Under crew_->mu:
  size_t front_ = 0;  // the owner's next range
  size_t back_ = 0;   // the ranges [front_, back_) are untaken
  int running_ = 0;   // ranges on other hands
  std::condition_variable done_;
};

}  // namespace

namespace testing {
void SetZipRangeMembers(int64_t n) { zipRangeMembers.store(n > 0 ? n : kZipRangeMembers); }
void SetZipQuick(bool on) { zipQuick.store(on); }
int64_t ZipQuickTaken() { return zipQuickTaken.load(); }
int64_t ZipSlicesTaken() { return zipSlicesTaken.load(); }
}  // namespace testing

Status unpackZip(Inventory& inv, std::shared_ptr<const File> f, const std::string& name) {
  const int64_t declared = zipDeclaredEntries(*f);
  if (declared > kMaxMembers) {
    markSealed(inv, name, kTooManyNote);
    return Ok();
  }
  // Ranges by members and by bytes, so a zip of few large members is shared
  // out too; never so many that a range holds only a handful. The count is
  // bounded by what the file can hold (an entry takes at least 76 bytes: its
  // local and central headers), so a forged count starts no readers.
  const int64_t entries = std::min(declared, f->size() / 76);
  const int64_t ranges = std::min({kZipMaxRanges, entries / kZipRangeLeast,
                                   std::max(entries / zipRangeMembers.load(), f->size() / kZipRangeBytes)});
  const std::unique_ptr<const ZipDirectory> dir = ZipDirectory::Read(*f);
  if (ranges >= 2 && entries <= kZipRangeMaxEntries) {
    ZipReader reader(f, dir.get());
    if (!reader.open()) return Ok();
    ZipRanges zr(f, dir.get(), name, entries, ranges);
    zr.run(reader, Crew::Current());
    zr.replay(inv);
    return Ok();
  }
  ZipReader reader(std::move(f), dir.get());
  if (!reader.open()) return Ok();
  Budget budget;
  bool any = false;
  for (;;) {
    struct archive_entry* e = nullptr;
    int rc = reader.next(&e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      // Not a zip at all: nothing is added. Damage after the first member: the
      // rest was not read, and the entry says so.
      if (any) markSealed(inv, name, kStoppedNote);
      break;
    }
    any = true;
    if (!budget.another()) {
      markSealed(inv, name, kTooManyNote);
      break;
    }
    const std::string member = entryName(e);
    if (archive_entry_filetype(e) == AE_IFDIR || (!member.empty() && member.back() == '/')) continue;
    if (budget.spent()) {
      markSealed(inv, name, kBudgetNote);
      break;
    }
    reader.readMember(inv, e, member, name, &budget.read, &budget);
  }
  return Ok();
}

namespace {

// A decompressor of a large input runs on a thread of its own.
StreamPtr aheadWhenLarge(StreamPtr s, int64_t compressed) {
  return compressed >= kReadAheadFrom ? ReadAhead(std::move(s)) : std::move(s);
}

}  // namespace

namespace {

// The decompressed stream of a file read as a tar; null when it does not
// start (its note, if any, is then the caller's). With ends, the stream's
// decompressor notes there where its streams end.
using Decompress = std::function<StreamPtr(Stream& raw, int64_t size, StreamEnds* ends)>;

// Once the reading took what it wanted from s: the rest is decoded, the
// output thrown away, until the decompressor noted where its last stream
// ends, so that the file's raw bytes are told from this decode and not from
// a second one; within the budget for finding ends and the walk's deadline.
// Damage met on the way is kept as the stop, and is not looked for again.
void drainForEnds(Stream& s, StreamEnds& ends, std::string_view format) {
  constexpr size_t kDrainPiece = size_t{1} << 20;
  auto sink = std::make_unique_for_overwrite<char[]>(kDrainPiece);
  for (;;) {
    if (StopForTime()) {
      ends.stop = EndPastDeadline();
      return;
    }
    auto r = ReadGuarded(s, sink.get(), kDrainPiece);
    if (!r) {
      ends.stop = r.error();
      ends.damaged = !StopForTime();
      return;
    }
    if (*r == 0) return;
    ends.drained += static_cast<int64_t>(*r);
    if (ends.drained > FindEndsBudget()) {
      ends.stop = EndPastBudget(format);
      return;
    }
  }
}

// Reads the file f as a tar through decompress. A file whose first tar header
// fails holds one compressed stream (a manual page, a change log), not a tar:
// it is read again from its start as one member named as a single compressed
// file's member is, and carries no note of its own. A tar that fails after its
// first header keeps the stop note.
// declared is the single stream's size as the file gives it (-1: unknown),
// a hint for reading it as one member.
// Reads tar as the tar the file name may hold; false when its first header
// fails, so that the caller reads the bytes again as one member. A tar that
// fails after its first header, or for another reason, gets its note here.
bool readAsTar(Inventory& inv, Stream& tar, const std::string& name) {
  bool headerRead = false;
  Budget budget;
  const std::string reason = readTarEntries(inv, tar, name, budget, &headerRead);
  if (reason.empty()) return true;
  if (headerRead || !std::string_view(reason).starts_with(kStoppedNote)) {
    markSealed(inv, name, reason);
    return true;
  }
  return false;
}

// The bytes of f its streams take, when the format's layout tells where the
// last whole stream ends without decoding (xz, zstd, lz4) and bytes that
// begin no stream follow it: those are the file's own (a line appended to
// it), scanned as its text, and no decoder is to read on into them as if a
// damaged next stream began there. -1 (all of them) otherwise.
int64_t streamsExtent(const File& f) {
  EndsFrom how;
  how.decode = false;
  how.probe = false;
  how.keepWhole = false;
  const FileAt at(f, f.size());
  auto s = FindPackedSpans(at, 0, f.size(), &how);
  if (!s || s->damage || s->untold || s->undecoded || s->end <= 0 || s->end >= f.size()) return -1;
  return s->end;
}

void readCompressedTar(Inventory& inv, const std::shared_ptr<const File>& f, const std::string& name,
                       const Decompress& decompress, int64_t declared = -1, StreamEnds* ends = nullptr,
                       std::string_view format = {}, int64_t extent = -1) {
  const int64_t size = extent < 0 ? f->size() : extent;
  {
    StreamPtr raw = FileStream(f, 0, extent);
    StreamPtr tar = decompress(*raw, size, ends);
    if (!tar) return;
    if (readAsTar(inv, *tar, name)) {
      if (ends) drainForEnds(*tar, *ends, format);
      return;
    }
  }
  // The ends are those of the decode that reads the file as one member.
  if (ends) ends->reset();
  StreamPtr raw = FileStream(f, 0, extent);
  StreamPtr one = decompress(*raw, size, ends);
  if (!one) {
    markSealed(inv, name, kStoppedNote);
    return;
  }
  hashDecoded(inv, *one, withoutLastExt(name), name, declared);
  if (ends) drainForEnds(*one, *ends, format);
}

// The unpacked size a gzip file states in its last four bytes (modulo 4 GiB,
// of its last member only), bounded by what deflate can make of the file's
// bytes; -1 when it states none. Only ever a hint.
int64_t gzipStatedSize(const File& f) {
  // Deflate gives at most 1,032 bytes per byte of input.
  constexpr int64_t kMostPerByte = 1032;
  const int64_t size = f.size();
  unsigned char t[4];
  if (size < 20) return -1;
  auto got = f.ReadAt(reinterpret_cast<char*>(t), sizeof t, size - 4);
  if (!got || *got != sizeof t) return -1;
  const int64_t stated = int64_t{t[0]} | int64_t{t[1]} << 8 | int64_t{t[2]} << 16 | int64_t{t[3]} << 24;
  return std::min(stated, size * kMostPerByte);
}

// ---- The quick way to a small gzip file ------------------------------------------
//
// Most gzip files are small and hold one text (a manual page, a change log),
// not a tar. Streamed, such a file is inflated twice with zlib: its first
// piece for the tar reader to refuse, then all of it as the one member. A
// small file is instead inflated once, in one call with libdeflate, and the
// tar reader and the member are given those bytes. This is taken only when it
// gives exactly the bytes the stream would: one gzip member that ends at the
// file's end with its recorded length and CRC-32, and no header CRC (which
// zlib checks and libdeflate skips); anything else is streamed as before, so
// damaged files keep their notes.

constexpr int64_t kGzipQuickMax = int64_t{8} << 20;  // the file and its inflated bytes, at most

std::atomic<bool> gzipQuick{true};
std::atomic<int64_t> gzipQuickTaken{0};

struct InflaterFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// The gzip file f inflated whole, when the quick way applies to it; null
// otherwise (the file is then streamed). *size is set to the inflated size.
std::shared_ptr<const char[]> inflateGzipWhole(const File& f, size_t* size) {
  if (!gzipQuick.load(std::memory_order_relaxed)) return nullptr;
  const int64_t n = f.size();
  constexpr int64_t kLeast = 10 + 2 + 8;  // header, the least deflate stream, trailer
  if (n < kLeast || n > kGzipQuickMax) return nullptr;
  // The file's bytes where it holds them, else a copy read from it.
  const char* src = f.held() && f.heldSize() == static_cast<size_t>(n) ? f.held() : nullptr;
  std::unique_ptr<char[]> in;
  if (!src) {
    in = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(n));
    auto got = f.ReadAt(in.get(), static_cast<size_t>(n), 0);
    if (!got || *got != static_cast<size_t>(n)) return nullptr;
    src = in.get();
  }
  const auto* b = reinterpret_cast<const unsigned char*>(src);
  constexpr unsigned char kHeaderCRC = 0x02;
  if (b[0] != 0x1f || b[1] != 0x8b || b[2] != 8 || (b[3] & (0xe0 | kHeaderCRC)) != 0) return nullptr;
  const uint32_t stated = uint32_t{b[n - 4]} | uint32_t{b[n - 3]} << 8 | uint32_t{b[n - 2]} << 16 |
                          uint32_t{b[n - 1]} << 24;
  if (stated > kGzipQuickMax) return nullptr;
  thread_local const std::unique_ptr<libdeflate_decompressor, InflaterFree> d(libdeflate_alloc_decompressor());
  if (!d) return nullptr;
  // One byte more than stated, so an empty member has room too.
  std::shared_ptr<char[]> out(new char[stated + 1]);
  size_t usedIn = 0, madeOut = 0;
  const libdeflate_result r =
      libdeflate_gzip_decompress_ex(d.get(), src, static_cast<size_t>(n), out.get(), stated, &usedIn, &madeOut);
  // libdeflate checks the recorded CRC-32 and length itself.
  if (r != LIBDEFLATE_SUCCESS || usedIn != static_cast<size_t>(n) || madeOut != stated) return nullptr;
  *size = madeOut;
  gzipQuickTaken.fetch_add(1, std::memory_order_relaxed);
  return out;
}

// Whether the tar reader (tar and empty formats) refuses bytes at once,
// before any header: they are not empty and hold no whole first block, or
// that block is a header whose checksum field holds a byte other than an
// octal digit, a space or a NUL (such a block is no end mark of zeros
// either). A manual page or change log is then not handed to it at all.
bool refusedAsTar(std::string_view b) {
  constexpr size_t kBlock = 512, kSumAt = 148, kSumLen = 8;
  if (b.empty()) return false;
  if (b.size() < kBlock) return true;
  for (size_t i = kSumAt; i < kSumAt + kSumLen; ++i) {
    const char c = b[i];
    if (c != ' ' && c != '\0' && (c < '0' || c > '7')) return true;
  }
  return false;
}

// readCompressedTar for a gzip file inflated whole: the same entries and
// notes from its bytes in memory.
void readInflatedTar(Inventory& inv, std::shared_ptr<const char[]> bytes, size_t size, const std::string& name,
                     int64_t declared) {
  if (!refusedAsTar(std::string_view(bytes.get(), size))) {
    StreamPtr tar = ViewStream(std::string_view(bytes.get(), size));
    if (readAsTar(inv, *tar, name)) return;
  }
  SharedBytes one(std::move(bytes), size);
  hashDecoded(inv, one, withoutLastExt(name), name, declared);
}

}  // namespace

namespace testing {
void SetGzipQuick(bool on) { gzipQuick.store(on); }
int64_t GzipQuickTaken() { return gzipQuickTaken.load(); }
}  // namespace testing

Status unpackTar(Inventory& inv, std::shared_ptr<const File> f, const std::string& name, bool gzip,
                 InflatedWhole inflated, StreamEnds* ends) {
  // Inflated already, while its raw bytes were judged: the same bytes the
  // quick way would give.
  if (gzip && inflated.bytes && gzipQuick.load(std::memory_order_relaxed)) {
    gzipQuickTaken.fetch_add(1, std::memory_order_relaxed);
    readInflatedTar(inv, std::move(inflated.bytes), inflated.size, name, gzipStatedSize(*f));
    return Ok();
  }
  if (gzip) {
    size_t size = 0;
    if (auto whole = inflateGzipWhole(*f, &size)) {
      // One member that ends the file.
      if (ends) {
        ends->reset();
        ends->at.push_back(f->size());
        ends->all = true;
      }
      readInflatedTar(inv, std::move(whole), size, name, gzipStatedSize(*f));
      return Ok();
    }
  }
  if (!gzip) {
    StreamPtr raw = FileStream(std::move(f));
    Budget budget;
    readTar(inv, *raw, name, name, budget);
    return Ok();
  }
  readCompressedTar(
      inv, f, name,
      [](Stream& raw, int64_t size, StreamEnds* noted) -> StreamPtr {
        auto g = GzipReader(raw, noted);
        if (!g) return nullptr;
        return aheadWhenLarge(std::move(*g), size);
      },
      gzipStatedSize(*f), ends, "gzip");
  return Ok();
}

Status unpackBzip2Tar(Inventory& inv, std::shared_ptr<const File> f, const std::string& name, StreamEnds* ends) {
  readCompressedTar(
      inv, f, name,
      [](Stream& raw, int64_t size, StreamEnds* noted) { return aheadWhenLarge(Bzip2Reader(raw, noted), size); }, -1,
      ends, "bzip2");
  return Ok();
}

Status unpackCompressedTar(Inventory& inv, std::shared_ptr<const File> f, const std::string& name,
                           const std::string& compression) {
  StreamDecoder decoder;
  bool started = false;
  std::optional<Error> why;
  if (decoderFor(compression, &decoder)) {
    readCompressedTar(inv, f, name, [&](Stream& raw, int64_t size, StreamEnds*) -> StreamPtr {
      auto s = safeDecode(decoder, raw);
      if (!s || !*s) {
        if (!s) why = s.error();
        return nullptr;
      }
      started = true;
      return aheadWhenLarge(std::move(*s), size);
    }, -1, nullptr, {}, streamsExtent(*f));
  }
  if (!started) markSealed(inv, name, cannotDecompressNote(compression, why ? &*why : nullptr));
  return Ok();
}

Status unpackCompressedStream(Inventory& inv, std::shared_ptr<const File> f, const std::string& name,
                              const std::string& compression) {
  StreamDecoder decoder;
  if (!decoderFor(compression, &decoder)) {
    markSealed(inv, name, cannotDecompressNote(compression));
    return Ok();
  }
  const int64_t extent = streamsExtent(*f);
  const int64_t size = extent < 0 ? f->size() : extent;
  StreamPtr raw = FileStream(std::move(f), 0, extent);
  auto s = safeDecode(decoder, *raw);
  if (!s || !*s) {
    markSealed(inv, name, cannotDecompressNote(compression, s ? nullptr : &s.error()));
    return Ok();
  }
  StreamPtr one = aheadWhenLarge(std::move(*s), size);
  hashDecoded(inv, *one, withoutLastExt(name), name);
  return Ok();
}

Status unpackRpm(Inventory& inv, std::shared_ptr<const File> f, const std::string& name) {
  auto off = rpmPayloadOffset(*f);
  if (!off) return Ok();
  char magic[6];
  auto got = f->ReadAt(magic, sizeof magic, *off);
  if (!got || *got < sizeof magic) return Ok();
  auto m = reinterpret_cast<const unsigned char*>(magic);
  std::string comp;
  if (m[0] == 0x1f && m[1] == 0x8b) {
    comp = "gzip";
  } else if (m[0] == 0x42 && m[1] == 0x5a && m[2] == 0x68) {
    comp = "bzip2";
  } else if (m[0] == 0xfd && m[1] == 0x37 && m[2] == 0x7a) {
    comp = "xz";
  } else if (m[0] == 0x28 && m[1] == 0xb5 && m[2] == 0x2f && m[3] == 0xfd) {
    comp = "zstd";
  } else if (m[0] == 0x04 && m[1] == 0x22 && m[2] == 0x4d && m[3] == 0x18) {
    comp = "lz4";
  } else if (m[0] == 0x5d && m[1] == 0x00 && m[2] == 0x00) {
    comp = "lzma";
  }
  StreamPtr raw = FileStream(f, *off);
  Budget budget;
  const int64_t payload = f->size() - *off;
  if (comp == "gzip") {
    auto g = GzipReader(*raw);
    if (!g) return Ok();
    StreamPtr gz = aheadWhenLarge(std::move(*g), payload);
    unpackCpio(inv, *gz, name, budget);
    return Ok();
  }
  if (comp == "bzip2") {
    StreamPtr bz = aheadWhenLarge(Bzip2Reader(*raw), payload);
    unpackCpio(inv, *bz, name, budget);
    return Ok();
  }
  StreamDecoder decoder;
  if (comp.empty() || !decoderFor(comp, &decoder)) {
    markSealed(inv, name, kRpmPayloadNote);
    return Ok();
  }
  auto s = safeDecode(decoder, *raw);
  if (!s || !*s) {
    markSealed(inv, name, s ? std::string(kRpmPayloadNote) : std::string(kRpmPayloadNote) + ": " + s.error().what());
    return Ok();
  }
  unpackCpio(inv, **s, name, budget);
  return Ok();
}

namespace {

// The built-in readers a name picks by its ending, in the order tried.
enum class Named { kNone, kZip, kTar, kTarGz, kTarBz2, kCompressedTar, kCompressedStream, kAr, kRpm, kCpio };

Named namedReader(const std::string& lowerName) {
  const std::string& n = lowerName;
  if (endsWithAny(n, {".zip", ".jar", ".war", ".ear", ".whl", ".nupkg", ".egg", ".apk", ".aar", ".vsix", ".xpi",
                      ".appx", ".appxbundle", ".msix", ".msixbundle"})) {
    return Named::kZip;
  }
  if (endsWithAny(n, {".tar"})) return Named::kTar;
  if (endsWithAny(n, {".tar.gz", ".tgz"})) return Named::kTarGz;
  if (endsWithAny(n, {".tar.bz2", ".tbz2"})) return Named::kTarBz2;
  if (endsWithAny(n, {".tar.xz", ".txz", ".tar.zst", ".tzst", ".tar.lz4", ".tar.lzma", ".tar.z", ".taz"})) {
    return Named::kCompressedTar;
  }
  if (endsWithAny(n, {".xz", ".zst", ".zstd", ".lz4", ".lzma", ".z"})) return Named::kCompressedStream;
  if (endsWithAny(n, {".deb", ".ipk"})) return Named::kAr;
  if (endsWithAny(n, {".rpm"})) return Named::kRpm;
  if (endsWithAny(n, {".cpio"})) return Named::kCpio;
  return Named::kNone;
}

// A compression whose decoder is registered by name (gzip and bzip2 are
// read by unpackTar and unpackBzip2Tar).
bool registeredCompression(std::string_view kind) {
  return kind == "xz" || kind == "zstd" || kind == "lz4" || kind == "compress";
}

// Whether the reader the name picked takes bytes whose magic is kind (from
// BuiltInMagic) and whose first bytes are head: they carry its format's own
// magic.
bool namedTakes(Named named, std::string_view kind, std::string_view head) {
  switch (named) {
    case Named::kZip: return kind == "zip";
    case Named::kTar: return kind == "tar";
    case Named::kTarGz: return kind == "gzip";
    case Named::kTarBz2: return kind == "bzip2";
    case Named::kCompressedTar:
    case Named::kCompressedStream: return registeredCompression(kind);
    case Named::kAr: return kind == "deb" || head.starts_with("!<arch>\n");
    case Named::kRpm: return kind == "rpm";
    case Named::kCpio: return kind == "cpio";
    case Named::kNone: break;
  }
  return false;
}

Status unpackCpioFile(Inventory& inv, const std::shared_ptr<const File>& f, const std::string& name) {
  StreamPtr s = FileStream(f);
  unpackCpio(inv, *s, name);
  return Ok();
}

}  // namespace

bool UnpackTakesByName(const std::string& name, std::string_view head) {
  const Named named = namedReader(asciiLower(name));
  return named != Named::kNone && namedTakes(named, BuiltInMagic(head), head);
}

Status unpack(Inventory& inv, std::shared_ptr<const File> f, const std::string& name, InflatedWhole inflated,
              StreamEnds* ends) {
  // Members of a large container are analysed beside the reading.
  MemberBatch batch(inv);
  const std::string n = asciiLower(name);
  char buf[kMagicHead];
  auto got = f->ReadAt(buf, sizeof buf, 0);
  const std::string_view head(buf, got ? *got : 0);
  const std::string_view kind = BuiltInMagic(head);

  // The name's reader, where the bytes carry its own magic or none.
  const Named named = namedReader(n);
  if (named != Named::kNone && (kind.empty() || namedTakes(named, kind, head))) {
    switch (named) {
      case Named::kZip: return unpackZip(inv, f, name);
      case Named::kTar: return looksLikeImage(*f) ? unpackImage(inv, f, name) : unpackTar(inv, f, name, false);
      case Named::kTarGz:
        return gzImageHint(*f) ? unpackGzImage(inv, f, name)
                               : unpackTar(inv, f, name, true, std::move(inflated), ends);
      case Named::kTarBz2: return unpackBzip2Tar(inv, f, name, ends);
      case Named::kCompressedTar:
        return unpackCompressedTar(inv, f, name, kind.empty() ? compressionOf(n) : std::string(kind));
      case Named::kCompressedStream:
        return unpackCompressedStream(inv, f, name, kind.empty() ? compressionOf(n) : std::string(kind));
      case Named::kAr: return unpackAr(inv, f, name);
      case Named::kRpm: return unpackRpm(inv, f, name);
      case Named::kCpio: return unpackCpioFile(inv, f, name);
      case Named::kNone: break;
    }
  }

  // Else the reader the magic names, whatever the name says.
  if (kind == "zip") return unpackZip(inv, f, name);
  if (kind == "tar") return looksLikeImage(*f) ? unpackImage(inv, f, name) : unpackTar(inv, f, name, false);
  if (kind == "gzip") return unpackTar(inv, f, name, true, std::move(inflated), ends);
  if (kind == "bzip2") return unpackBzip2Tar(inv, f, name, ends);
  if (registeredCompression(kind)) return unpackCompressedTar(inv, f, name, std::string(kind));
  if (kind == "deb") return unpackAr(inv, f, name);
  if (kind == "rpm") return unpackRpm(inv, f, name);
  if (kind == "cpio") return unpackCpioFile(inv, f, name);

  // No magic and no suffix: the format identified on the file's own entry
  // decides.
  std::string type;
  for (const auto& e : inv.Entries) {
    if (e.Path == name && e.Archive.empty()) {
      type = e.Format;
      break;
    }
  }
  if (type == "GZ" || type == "GZIP") return unpackTar(inv, f, name, true);
  if (type == "TAR") return looksLikeImage(*f) ? unpackImage(inv, f, name) : unpackTar(inv, f, name, false);
  if (type == "ZIP" || type == "JAR") return unpackZip(inv, f, name);
  if (type == "BZ2" || type == "BZIP2") return unpackBzip2Tar(inv, f, name);
  if (type == "DEB") return unpackAr(inv, f, name);
  if (type == "RPM") return unpackRpm(inv, f, name);
  if (type == "CPIO") return unpackCpioFile(inv, f, name);
  return Ok();
}

Status unpack(Inventory& inv, const std::string& path, const std::string& name) {
  auto f = File::OpenRead(path);
  if (!f) return openError(f);
  return unpack(inv, std::make_shared<const File>(std::move(*f)), name);
}

}  // namespace ravo::containers
