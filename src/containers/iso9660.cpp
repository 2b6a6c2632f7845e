// ISO 9660 images: the primary volume descriptor, a breadth-first walk of
// its directory records, and files as ranges of the open image.
#include "containers/iso9660.h"

#include <fmt/format.h>

#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "containers/member.h"
#include "util/bytereader.h"

namespace ravo::containers {

using namespace ravo::formats;

namespace {

constexpr int64_t kFirstDescriptor = 16;
constexpr uint8_t kTypePrimary = 1;
constexpr uint8_t kTypeTerminator = 255;
// The root directory record inside the primary descriptor.
constexpr size_t kRootRecord = 156;
// The smallest directory record that is read.
constexpr size_t kMinRecord = 34;
constexpr uint8_t kFlagDir = 0x02;
// Directory bytes read at once: whole sectors, so records never straddle.
constexpr size_t kDirPiece = 1 << 20;

// A directory waiting to be read.
struct DirJob {
  uint32_t lba;
  uint32_t size;
  std::string prefix;
};

// Go's names for a read that came up short: nothing at all, or part.
Error shortRead(size_t got) { return Error(got == 0 ? "EOF" : "unexpected EOF"); }

struct Root {
  uint32_t lba;
  uint32_t size;
};

Result<Root> isoReadPVD(const File& f) {
  char sector[kIsoSector];
  for (int i = 0; i < kIsoMaxDescriptors; ++i) {
    const int64_t n = kFirstDescriptor + i;
    auto got = f.ReadAt(sector, sizeof sector, n * kIsoSector);
    Error cause = got ? shortRead(*got) : got.error();
    if (!got || *got != sizeof sector) {
      return Error::Wrap("iso9660: no primary volume descriptor before EOF", cause);
    }
    if (std::memcmp(sector + 1, "CD001", 5) != 0) {
      return Error(fmt::format("iso9660: bad standard identifier at sector {}", n));
    }
    const auto type = static_cast<uint8_t>(sector[0]);
    if (type == kTypePrimary) {
      ByteReader r(std::string_view(sector, sizeof sector));
      r.seek(kRootRecord + 2);
      const uint32_t lba = r.u32le();
      r.seek(kRootRecord + 10);
      return Root{lba, r.u32le()};
    }
    if (type == kTypeTerminator) return Error("iso9660: volume descriptor set terminator found before a PVD");
  }
  return Error(fmt::format("iso9660: gave up after {} volume descriptors without a PVD", kIsoMaxDescriptors));
}

Member extentMember(const std::shared_ptr<const File>& file, std::string name, uint32_t lba, uint32_t size) {
  Member m;
  m.Name = std::move(name);
  m.Size = size;
  const int64_t off = static_cast<int64_t>(lba) * kIsoSector;
  // A fixed-length range: an extent past the image is a read error, not a
  // short member taken for whole.
  m.Open = [file, off, size]() -> Result<StreamPtr> { return FileStream(file, off, size); };
  return m;
}

class IsoWalk {
 public:
  IsoWalk(std::shared_ptr<const File> file) : file_(std::move(file)) {}

  Result<Listing> run(Root root) {
    if (auto s = queue(root.lba, root.size, ""); !s) return s.error();
    std::string buf;
    while (!jobs_.empty() && out_.Stop.empty()) {
      DirJob job = std::move(jobs_.front());
      jobs_.pop_front();
      if (job.size == 0) continue;
      if (job.size > kIsoMaxDirExtent) {
        return Error(fmt::format("iso9660: directory extent at LBA {} is {} bytes, over the {} cap", job.lba,
                                 job.size, kIsoMaxDirExtent));
      }
      if (!seen_.insert({job.lba, job.size}).second) continue;
      const int64_t off = static_cast<int64_t>(job.lba) * kIsoSector;
      const int64_t avail = std::max<int64_t>(0, file_->size() - off);
      if (avail < job.size) {
        return Error::Wrap(fmt::format("iso9660: reading directory extent at LBA {}", job.lba),
                           shortRead(static_cast<size_t>(avail)));
      }
      for (uint32_t at = 0; at < job.size && out_.Stop.empty();) {
        const size_t n = std::min<size_t>(kDirPiece, job.size - at);
        buf.resize(n);
        auto got = file_->ReadAt(buf.data(), n, off + at);
        if (!got || *got != n) {
          return Error::Wrap(fmt::format("iso9660: reading directory extent at LBA {}", job.lba),
                             got ? shortRead(*got) : got.error());
        }
        for (size_t b = 0; b < n && out_.Stop.empty(); b += kIsoSector) {
          const std::string_view block(buf.data() + b, std::min<size_t>(kIsoSector, n - b));
          if (auto s = records(block, job.prefix); !s) return s.error();
        }
        at += static_cast<uint32_t>(n);
      }
    }
    return std::move(out_);
  }

 private:
  // Counts one more directory or file; the error once past the limit.
  Status count() {
    if (++entries_ > kIsoMaxEntries) {
      return Error(fmt::format("iso9660: over {} directories/files, stopping", kIsoMaxEntries));
    }
    return {};
  }

  // Whether a path of n more bytes may be held; when not, the listing stops
  // with its note.
  bool hold(size_t n) {
    if (n > kIsoMaxNameBytes - nameBytes_) {
      out_.Stop = kTooManyNote;
      return false;
    }
    nameBytes_ += n;
    return true;
  }

  // Directories count when queued, so one huge directory cannot queue
  // millions of jobs before the limit is seen.
  Status queue(uint32_t lba, uint32_t size, std::string prefix) {
    if (auto s = count(); !s) return s;
    if (!hold(prefix.size())) return {};
    jobs_.push_back({lba, size, std::move(prefix)});
    return {};
  }

  // The records of one block of a directory; malformed ones end the block
  // or are skipped.
  Status records(std::string_view block, const std::string& prefix) {
    for (size_t p = 0; p < block.size();) {
      const std::string_view rest = block.substr(p);
      const auto len = static_cast<uint8_t>(rest[0]);
      if (len == 0 || rest.size() < kMinRecord || len > rest.size()) return {};
      p += len;
      ByteReader r(rest.substr(0, len));
      const auto idLen = static_cast<uint8_t>(rest[32]);
      if (len < 33u + idLen) continue;
      r.seek(2);
      const uint32_t lba = r.u32le();
      r.seek(10);
      const uint32_t size = r.u32le();
      const bool dir = (static_cast<uint8_t>(rest[25]) & kFlagDir) != 0;
      std::string_view name = rest.substr(33, idLen);
      if (idLen == 1 && (name[0] == '\0' || name[0] == '\1')) continue;  // itself and its parent
      if (!dir) {
        const size_t semi = name.rfind(';');
        if (semi != std::string_view::npos) name = name.substr(0, semi);
      }
      std::string path = prefix.empty() ? std::string(name) : prefix + "/" + std::string(name);
      if (dir) {
        if (auto s = queue(lba, size, std::move(path)); !s) return s;
        if (!out_.Stop.empty()) return {};
        continue;
      }
      if (auto s = count(); !s) return s;
      if (!hold(path.size())) return {};
      out_.Members.push_back(extentMember(file_, std::move(path), lba, size));
    }
    return {};
  }

  std::shared_ptr<const File> file_;
  std::deque<DirJob> jobs_;
  std::set<std::pair<uint32_t, uint32_t>> seen_;
  int64_t entries_ = 0;
  uint64_t nameBytes_ = 0;
  Listing out_;
};

}  // namespace

Result<Listing> isoOpen(std::shared_ptr<const File> file) {
  auto root = isoReadPVD(*file);
  if (!root) return root.error();
  return IsoWalk(std::move(file)).run(*root);
}

}  // namespace ravo::containers
