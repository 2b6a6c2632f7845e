/*
 * Formats receipts, sends them to the system log and to one log file per tag in a witness folder,
 * and finds the highest believable one again. Both read paths run Best over the same text twice: a
 * first pass counts the tag's receipts, and a second takes that count as the bound on heights. The
 * system log arrives as one string, while a folder log is fed in blocks through feedFile. The
 * folder itself is a setting in config.json, which ExternalDir reads and SetExternalDir writes;
 * the append and read functions take it as an argument, and an empty one means there is nothing to
 * do.
 */
#include "witness/witness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>
#include <re2/re2.h>

#include "store/record.h"
#include "util/file.h"
#include "util/json.h"
#include "util/jsonparse.h"
#include "witness/syslog.h"

namespace ravo::witness {

namespace {

// Also spelled out in receiptPattern and in the filter of TrustedJournalText; change all three
// together, or written receipts are no longer found.
constexpr const char* kPrefix = "RAVO-WITNESS";
constexpr int64_t kMaxConfig = 1 << 20;
// The witness log is read in blocks of this size, line by line, so a log of
// any length is read whole with bounded memory.
constexpr size_t kReadBlock = size_t{1} << 20;

const RE2& receiptPattern() {
  static const RE2 re(
      R"(RAVO-WITNESS t=([0-9a-f]+) h=(\d+) id=([0-9a-f]+)(?: b=([0-9a-f]*))?(?: n=(\d+))?)");
  return re;
}

// Succeeds only when the whole of s is one number that fits: empty, "12x" and a value past the
// int64_t range all give false. After false, out may still have been changed ("12x" stores 12), so
// use it only on true.
bool readInt(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Keeps the best receipt of one tag over text fed in pieces that never split a
// line (a receipt never spans lines).
class Best {
 public:
  // A bound of 0 means no bound. The tag is held as a view, so its text must outlive this object.
  Best(std::string_view tag, int64_t bound) : tag_(tag), bound_(bound) {}

  void feed(std::string_view text) {
    re2::StringPiece in(text.data(), text.size());
    re2::StringPiece g[5];
    const RE2::Arg a[5] = {&g[0], &g[1], &g[2], &g[3], &g[4]};
    const RE2::Arg* args[5] = {&a[0], &a[1], &a[2], &a[3], &a[4]};
    // An optional group that did not match comes back empty, so a receipt without b= or n= gets an
    // empty fingerprint and a count of 0.
    while (RE2::FindAndConsumeN(&in, receiptPattern(), args, 5)) {
      if (std::string_view(g[0].data(), g[0].size()) != tag_) continue;
      // Counted before the height is checked, so a receipt with height 0 or an overflowing one
      // still raises the count.
      ++count_;
      int64_t h = 0;
      if (!readInt(std::string_view(g[1].data(), g[1].size()), &h) || h <= 0) continue;
      if (bound_ > 0 && h > bound_) continue;
      // Strictly higher wins, so among equal heights the first one fed is kept.
      if (r_.Found && h <= r_.Height) continue;
      r_.Found = true;
      r_.Height = h;
      r_.Seal.assign(g[2].data(), g[2].size());
      r_.Fingerprint.assign(g[3].data(), g[3].size());
      int64_t n = 0;
      r_.Count = readInt(std::string_view(g[4].data(), g[4].size()), &n) ? n : 0;
    }
  }

  const Receipt& receipt() const { return r_; }
  // Matches of this tag seen so far.
  int64_t count() const { return count_; }

 private:
  std::string_view tag_;
  int64_t bound_;
  int64_t count_ = 0;
  Receipt r_;
};

std::string configPath(const std::string& userDir) { return userDir + "/config.json"; }

std::string logPath(const std::string& dir, std::string_view tag) {
  return fmt::format("{}/ravo-{}.log", dir, tag);
}

// Feeds every line of an open file to best, one block at a time.
bool feedFile(int fd, Best& best) {
  // Holds the unfinished last line of a block until the next block completes it.
  std::string buf;
  std::string chunk(kReadBlock, '\0');
  off_t off = 0;
  for (;;) {
    // Reading at an explicit offset leaves the descriptor's own position alone, so a second call
    // on the same fd starts at the beginning again.
    ssize_t n = ::pread(fd, chunk.data(), chunk.size(), off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    off += n;
    buf.append(chunk.data(), static_cast<size_t>(n));
    size_t nl = buf.rfind('\n');
    if (nl != std::string::npos) {
      best.feed(std::string_view(buf).substr(0, nl + 1));
      buf.erase(0, nl + 1);
    } else if (buf.size() >= kReadBlock) {
      // One line longer than a block: no receipt line is this long.
      best.feed(buf);
      buf.clear();
    }
  }
  // What is left is a last line without a newline, or nothing.
  best.feed(buf);
  return true;
}

}  // namespace

// Nothing is checked here: a tag or seal that is empty or not lower-case hex gives a line
// receiptPattern cannot read back whole. For example, tag ab12, height 3, seal 9f, fingerprint c0
// and count 2 give "RAVO-WITNESS t=ab12 h=3 id=9f b=c0 n=2".
std::string line(std::string_view tag, int64_t height, std::string_view seal, std::string_view fingerprint,
                 int64_t count) {
  std::string out = fmt::format("{} t={} h={} id={} b={}", kPrefix, tag, height, seal, fingerprint);
  if (count > 0) out += fmt::format(" n={}", count);
  return out;
}

bool Available() { return PlatformLog().CanWrite(); }
bool Readable() { return PlatformLog().CanRead(); }

Status Record(std::string_view tag, int64_t height, std::string_view seal, std::string_view fingerprint,
              int64_t count) {
  return PlatformLog().Write(line(tag, height, seal, fingerprint, count));
}

Receipt highestUpTo(std::string_view text, std::string_view tag, int64_t bound) {
  Best b(tag, bound);
  b.feed(text);
  return b.receipt();
}

int64_t receiptsFor(std::string_view text, std::string_view tag) {
  Best b(tag, 0);
  b.feed(text);
  return b.count();
}

// With heights 1, 2 and 900 in the log the count is 3, so 900 is passed over and 2 is returned.
Receipt Newest(std::string_view tag, std::chrono::nanoseconds span) {
  LogText log = PlatformLog().Read(span);
  // Any local user can write to the system log: a height above the number of
  // receipts it holds for the tag is not believed, as for the witness folder.
  Receipt r = highestUpTo(log.text, tag, receiptsFor(log.text, tag));
  r.Log = log.access;
  return r;
}

std::string UnreadLogSays(LogAccess access) {
  switch (access) {
    case LogAccess::Denied: return "this account cannot read the system log: ask with sudo";
    case LogAccess::Absent: return "this machine keeps no log ravo can read";
    case LogAccess::Read: break;
  }
  return "";
}

// One unit is added to the whole units, so the window is never shorter than the span: 30 minutes
// gives "31m", exactly 1 hour "2h", 48 hours "3d". The journal reader parses this text back into
// seconds, so it must stay a number followed by one letter, m, h or d.
std::string macWindow(std::chrono::nanoseconds span) {
  using namespace std::chrono;
  if (span <= nanoseconds::zero()) return "5m";
  int64_t mins = duration_cast<minutes>(span).count();
  int64_t hrs = duration_cast<hours>(span).count();
  if (span < hours(1)) return fmt::format("{}m", mins + 1);
  if (span < hours(48)) return fmt::format("{}h", hrs + 1);
  return fmt::format("{}d", hrs / 24 + 1);
}

// A missing home folder, an unreadable or malformed file and an absent key all look the same as no
// setting.
std::string ExternalDir() {
  std::string user = store::UserDir();
  if (user.empty()) return "";
  auto text = ReadFileNoFollow(configPath(user), kMaxConfig);
  if (!text) return "";
  auto v = json::Parse(*text);
  if (!v || !v->isObject()) return "";
  std::string dir;
  if (!json::ReadString(*v, "witnessDir", &dir)) return "";
  return dir;
}

Status SetExternalDir(const std::string& dir) {
  std::string user = store::UserDir();
  if (user.empty()) return Error("cannot find a home folder to remember this in");
  std::string abs;
  if (!dir.empty()) {
    auto a = store::Absolute(dir);
    if (!a) return a.error();
    abs = *a;
    // Made before the setting is saved, so a folder that cannot be created leaves config.json as
    // it was.
    if (Status s = store::MakeDirs(abs, 0755); !s) return Error::Wrap(fmt::format("cannot write to {}", abs), s.error());
  }
  if (Status s = store::MakeDirs(user, 0755); !s) return s;
  // The object is built from nothing, so other keys in an existing config.json are not carried
  // over.
  json::Writer w(2);
  w.BeginObject();
  if (!abs.empty()) {
    w.Key("witnessDir");
    w.String(abs);
  }
  w.EndObject();
  std::string out = w.take();
  out += '\n';
  return WriteFileAtomic(configPath(user), out, WriteOptions{0644, true});
}

bool ExternalReachable(const std::string& dir) {
  if (dir.empty()) return false;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::string probe = dir + "/.ravo-write-probe";
  // Without O_EXCL, a probe file left by an interrupted run does not make the folder look
  // unreachable.
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

Status AppendExternal(const std::string& dir, std::string_view tag, const Time& when, int64_t height,
                      std::string_view seal, std::string_view fingerprint, int64_t count) {
  if (dir.empty()) return Ok();
  std::string path = logPath(dir, tag);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error::Sys(errno, "open", path);
  // The stamp may stand before the receipt because receiptPattern matches anywhere in a line.
  std::string text = FormatRFC3339(Time{when.sec, 0, 0}) + " " + line(tag, height, seal, fingerprint, count) + "\n";
  Status s = WriteAll(fd, text, path);
  ::close(fd);
  return s;
}

Receipt NewestExternal(const std::string& dir, std::string_view tag) {
  if (dir.empty()) return {};
  std::string path = logPath(dir, tag);
  struct stat st {};
  // lstat does not follow links, so a link, folder or pipe under the log's name reads as no
  // receipt.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  auto f = File::OpenRead(path);
  if (!f) return {};
  // First the number of receipts of this tag, then the best one not above it:
  // a height larger than the receipts the file holds is not believed.
  Best counter(tag, 0);
  if (!feedFile(f->fd(), counter)) return {};
  Best best(tag, counter.count());
  if (!feedFile(f->fd(), best)) return {};
  return best.receipt();
}

}  // namespace ravo::witness
