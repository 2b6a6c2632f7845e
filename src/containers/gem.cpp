// gem packages: the outer tar, data.tar.gz listed and read in one pass.
#include "containers/gem.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "containers/archivein.h"
#include "containers/openerkit.h"
#include "util/utf8.h"

namespace ravo::containers {

using namespace ravo::formats;

namespace {

// Lists and reads the files of a gem: the outer tar is walked in place, and each data.tar.gz in it
// is unpacked as a second tar. TarWalker steps through either tar; dataWalker builds the chain of
// file range, gzip reader and tar for the inner one. gemOpen returns members that open later from
// offsets or through a shared EntryCursor, while gemVisit hands each member to a callback during
// the walk. The two must name, order and limit members alike, so a change to listData or gemOpen
// needs its match in visitData or gemVisit.
std::string archiveMessage(struct archive* a) {
  const char* m = archive_error_string(a);
  return m ? m : "damaged tar";
}

// A hard link is left out because it names another entry's content and is not a file of its own
// here.
bool regular(struct archive_entry* e) {
  return archive_entry_filetype(e) == AE_IFREG && archive_entry_hardlink(e) == nullptr;
}

// A tar read through libarchive from one of our streams, which it owns with
// the streams below it.
class TarWalker final : public EntryWalker {
 public:
  // The tar is read from top; below are the streams top reads from.
  TarWalker(std::vector<StreamPtr> below, StreamPtr top, bool regularOnly)
      : below_(std::move(below)), top_(std::move(top)), regularOnly_(regularOnly) {}
  // Frees from the reading end down: the archive reads from top_, and top_ from the streams in
  // below_, which go last as members.
  ~TarWalker() override {
    a_.reset();
    top_.reset();
  }
  Status open() {
    a_.reset(newArchiveReader());
    if (!a_) return Error("out of memory");
    archive_read_support_format_tar(a_.get());
    // Lets a stream with no bytes at all open as a tar without entries instead of failing.
    archive_read_support_format_empty(a_.get());
    // src_ points at top_'s stream and libarchive keeps the address of src_, so a walker must not
    // be moved after open.
    src_.s = top_.get();
    if (archive_read_open(a_.get(), &src_, nullptr, streamRead, nullptr) != ARCHIVE_OK) {
      return Error(archiveMessage(a_.get()));
    }
    return Ok();
  }
  Result<struct archive_entry*> next() override {
    for (;;) {
      struct archive_entry* e = nullptr;
      const int rc = archive_read_next_header(a_.get(), &e);
      if (rc == ARCHIVE_EOF) return static_cast<struct archive_entry*>(nullptr);
      if (rc < ARCHIVE_WARN) return Error(archiveMessage(a_.get()));
      // Skipped entries never reach the caller, so an index counted over next() numbers regular
      // files only when regularOnly_ is set.
      if (!regularOnly_ || regular(e)) return e;
    }
  }
  struct archive* handle() override { return a_.get(); }
  // Bytes of the tar consumed so far: after a header, where its data starts.
  int64_t position() { return archive_filter_bytes(a_.get(), 0); }

 private:
  std::vector<StreamPtr> below_;
  StreamPtr top_;
  bool regularOnly_;
  StreamSource src_;
  ArchivePtr a_;
};

// A walker over the regular files of the data.tar.gz at [off, off+len).
Result<std::unique_ptr<TarWalker>> dataWalker(const std::shared_ptr<const File>& file, int64_t off, int64_t len) {
  std::vector<StreamPtr> below;
  below.push_back(FileStream(file, off, len));
  // The gzip reader refers to the stream object, not to its slot in the vector, so below can be
  // moved into the walker afterwards.
  auto gz = GzipReader(*below.back());
  if (!gz) return Error::Wrap("gem: data.tar.gz gzip", gz.error());
  // Read-ahead is used only for payloads of at least kReadAheadFrom compressed bytes.
  StreamPtr top = len >= kReadAheadFrom ? ReadAhead(std::move(*gz)) : std::move(*gz);
  auto w = std::make_unique<TarWalker>(std::move(below), std::move(top), true);
  if (Status s = w->open(); !s) return Error::Wrap("gem: read data payload", s.error());
  return w;
}

// Lists the files of one data.tar.gz, adding their declared sizes to total.
Status listData(const std::shared_ptr<const File>& file, int64_t off, int64_t len, int64_t& total,
                std::vector<Member>& out) {
  auto w = dataWalker(file, off, len);
  if (!w) return w.error();
  // The factory makes walkers with the same settings as the listing's, so index n means the same
  // file in both.
  auto cursor = std::make_shared<EntryCursor>([file, off, len]() -> Result<std::unique_ptr<EntryWalker>> {
    auto fresh = dataWalker(file, off, len);
    if (!fresh) return fresh.error();
    return std::unique_ptr<EntryWalker>(std::move(*fresh));
  });
  size_t count = 0;
  for (int64_t index = 0;; ++index) {
    auto e = (*w)->next();
    if (!e) return Error::Wrap("gem: read data payload", e.error());
    if (!*e) return Ok();
    const int64_t size = archive_entry_size(*e);
    // total runs over all the data.tar.gz entries of the gem, while count starts anew for each; a
    // negative size adds nothing.
    total += std::max<int64_t>(size, 0);
    if (total > kGemMaxDataBytes) return Error("gem: data payload expands past the read budget");
    Member m;
    m.Name = joinInside("data", gemClean(entryName(*e)));
    m.Size = size;
    // The file is found by index, so two entries of the same name each read their own data; the
    // name serves only the error text.
    m.Open = [cursor, index, name = m.Name]() {
      return cursor->open(index, Error(fmt::format("gem: data file {} not found", utf8::Quoted(name))),
                          "gem: read data payload");
    };
    out.push_back(std::move(m));
    if (++count > kGemMaxDataMembers) return Error("gem: too many data members");
  }
}

// The member of an outer entry other than data.tar.gz, at [off, off+len).
Member outerMember(const std::shared_ptr<const File>& file, const std::string& stored, const std::string& name,
                   int64_t off, int64_t len, bool sparse) {
  Member m;
  // A name that is just ".gz" is not treated as gzip, since nothing would be left of it.
  const bool gz = name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0;
  m.Name = gz ? gemUngzName(name) : name;
  // The decompressed length is not known without reading the stream, so 0 is listed.
  m.Size = gz ? 0 : len;
  // Tested before gz, so a sparse entry never opens. A sparse data.tar.gz also lands here: it is
  // listed as "data.tar", and opening it gives this error.
  if (sparse) {
    m.Open = [err = Error(fmt::format("gem: member {} is a sparse entry this build does not read",
                                      utf8::Quoted(stored)))]() -> Result<StreamPtr> { return err; };
  } else if (gz) {
    m.Open = [file, off, len, stored]() -> Result<StreamPtr> {
      std::vector<StreamPtr> below;
      below.push_back(FileStream(file, off, len));
      auto g = GzipReader(*below.back());
      if (!g) return Error::Wrap(fmt::format("gem: gunzip {}", utf8::Quoted(stored)), g.error());
      // The gzip reader reads from the file stream in below, so both are handed over together and
      // live as long as the member's stream.
      return StreamPtr(std::make_unique<OwningStream>(std::move(below), std::move(*g)));
    };
  } else {
    m.Open = [file, off, len]() -> Result<StreamPtr> { return FileStream(file, off, len); };
  }
  return m;
}

// Reads another stream it does not own.
class Borrowed final : public Stream {
 public:
  explicit Borrowed(Stream& s) : s_(s) {}
  Result<size_t> Read(char* buf, size_t n) override { return ReadGuarded(s_, buf, n); }

 private:
  Stream& s_;
};

// listData's one-pass twin: each data file handed to visit as it passes,
// while reading is true (visit's false ends it); counts as gemOpen would.
Status visitData(const std::shared_ptr<const File>& file, int64_t off, int64_t len, int64_t& total,
                 size_t& members, bool& reading, const MemberVisit& visit) {
  auto w = dataWalker(file, off, len);
  if (!w) return w.error();
  size_t count = 0;
  for (;;) {
    auto e = (*w)->next();
    if (!e) return Error::Wrap("gem: read data payload", e.error());
    if (!*e) return Ok();
    const int64_t size = archive_entry_size(*e);
    total += std::max<int64_t>(size, 0);
    if (total > kGemMaxDataBytes) return Error("gem: data payload expands past the read budget");
    ++members;
    if (++count > kGemMaxDataMembers) return Error("gem: too many data members");
    // After visit has said stop, the walk goes on without calling it, so that damage and the
    // limits still fail the gem as they do in gemOpen.
    if (!reading) continue;
    Member m;
    m.Name = joinInside("data", gemClean(entryName(*e)));
    m.Size = size;
    EntryStream data((*w)->handle(), *e);
    // The member is good only during the visit: data lives in this turn of the loop and reads from
    // the walker's current entry. The visitor may destroy the Borrowed it gets without touching
    // data.
    m.Open = [&data]() -> Result<StreamPtr> { return StreamPtr(std::make_unique<Borrowed>(data)); };
    reading = visit(m);
  }
}

}  // namespace

std::string gemClean(std::string_view name) {
  if (name.substr(0, 2) == "./") name.remove_prefix(2);
  return std::string(name);
}

std::string gemUngzName(std::string_view name) {
  // The size test keeps the subtraction from wrapping on names shorter than 3. "checksums.yaml.gz"
  // gives "checksums.yaml", which has a dot and so gets no suffix.
  std::string out(name.substr(0, name.size() - (name.size() >= 3 && name.substr(name.size() - 3) == ".gz" ? 3 : 0)));
  if (out.find('.') == std::string::npos) out += ".yaml";
  return out;
}

Result<Listing> gemOpen(std::shared_ptr<const File> file) {
  TarWalker outer({}, FileStream(file), true);
  if (Status s = outer.open(); !s) return Error::Wrap("gem: read outer tar", s.error());
  Listing out;
  int64_t total = 0;
  for (;;) {
    auto e = outer.next();
    if (!e) return Error::Wrap("gem: read outer tar", e.error());
    if (!*e) return out;
    const std::string stored = entryName(*e);
    const std::string name = gemClean(stored);
    // Taken right after the header, before the walk moves on. The outer tar is read from the
    // file's first byte, so this position is also the data's offset in the file.
    const int64_t off = outer.position();
    const int64_t len = std::max<int64_t>(archive_entry_size(*e), 0);
    // A sparse entry's stored bytes are not its content.
    const bool sparse = archive_entry_sparse_count(*e) > 0;
    if (name == "data.tar.gz" && !sparse) {
      Status s = listData(file, off, len, total, out.Members);
      if (!s) return s.error();
    } else {
      out.Members.push_back(outerMember(file, stored, name, off, len, sparse));
    }
    // Tested after a whole data.tar.gz has been listed; the limit inside listData bounds how far
    // one payload can overshoot.
    if (out.Members.size() > kGemMaxMembers) return Error("gem: too many members");
  }
}

Result<std::string> gemVisit(std::shared_ptr<const File> file, const MemberVisit& visit) {
  TarWalker outer({}, FileStream(file), true);
  if (Status s = outer.open(); !s) return Error::Wrap("gem: read outer tar", s.error());
  int64_t total = 0;
  size_t members = 0;
  bool reading = true;
  for (;;) {
    auto e = outer.next();
    if (!e) return Error::Wrap("gem: read outer tar", e.error());
    if (!*e) return std::string();
    const std::string stored = entryName(*e);
    const std::string name = gemClean(stored);
    const int64_t off = outer.position();
    const int64_t len = std::max<int64_t>(archive_entry_size(*e), 0);
    const bool sparse = archive_entry_sparse_count(*e) > 0;
    if (name == "data.tar.gz" && !sparse) {
      Status s = visitData(file, off, len, total, members, reading, visit);
      if (!s) return s.error();
    } else {
      ++members;
      // Unlike a data file, an outer member reads the file at its own offsets, so it does not
      // depend on where the walk stands.
      if (reading) reading = visit(outerMember(file, stored, name, off, len, sparse));
    }
    if (members > kGemMaxMembers) return Error("gem: too many members");
  }
}

}  // namespace ravo::containers
