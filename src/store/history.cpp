#include "store/history.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "inv/loadopen.h"
#include "store/record.h"
#include "util/file.h"
#include "util/hash.h"
#include "util/json.h"
#include "util/jsonparse.h"
#include "util/paths.h"
#include "util/utf8.h"

namespace ravo::store {

namespace {

// Record files are small next to their inventories; these bounds only stop a
// planted giant from being read whole.
constexpr int64_t kMaxHistory = int64_t{256} << 20;
constexpr int64_t kMaxSmallFile = int64_t{16} << 20;
constexpr int64_t kMaxInventory = int64_t{4} << 30;
// How long a change of anchors.json waits for another process's change.
constexpr auto kAnchorLockWait = std::chrono::seconds(10);

// Written while an Append is under way; names the height being appended, so
// a run file left by an Append that never finished is not taken for an edit.
constexpr const char* kPendingName = ".append-pending";

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

void writeTime(json::Writer& w, const Time& t) {
  // Times are written in local time, with the zone offset; the zero time stays
  // 0001-01-01T00:00:00Z.
  w.String(FormatRFC3339Nano(t.IsZero() ? t : t.Local()));
}

Status readTime(const json::Value& obj, std::string_view key, Time* out) {
  std::string s;
  if (Status st = json::ReadString(obj, key, &s); !st) return st;
  if (s.empty()) return Ok();
  auto t = ParseRFC3339(s);
  if (!t) return Error::Wrap(fmt::format("{}", key), t.error());
  *out = *t;
  return Ok();
}

// A target is its own bytes, but its written text has U+FFFD for each byte
// that is not UTF-8: such a target is also written as "target_hex", its
// bytes in hex, which a reader prefers. Files without it read as before.
void writeTarget(json::Writer& w, const std::string& target) {
  w.Key("target");
  w.String(target);
  if (utf8::Valid(target)) return;
  w.Key("target_hex");
  w.String(HexEncode(target));
}

// The target of obj: "target_hex" when present, else "target". *kept tells
// which (a file written before the hex form was kept holds only the text).
Status readTarget(const json::Value& obj, std::string* out, bool* kept = nullptr) {
  if (Status s = json::ReadString(obj, "target", out); !s) return s;
  std::string hex;
  if (Status s = json::ReadString(obj, "target_hex", &hex); !s) return s;
  const json::Value* v = obj.get("target_hex");
  if (kept) *kept = v && !v->isNull();
  if (!v || v->isNull()) return Ok();
  auto bytes = HexDecode(hex);
  if (!bytes) return Error("json: field \"target_hex\" is not hex");
  *out = std::move(*bytes);
  return Ok();
}

Result<std::vector<Run>> decodeRuns(const json::Value& v) {
  std::vector<Run> runs;
  const json::Value* list = v.get("runs");
  if (!list || list->isNull()) return runs;
  if (!list->isArray()) return Error("runs: not a list");
  for (const json::Value& item : list->items()) {
    if (!item.isObject()) return Error("runs: a run is not an object");
    Run r;
    if (Status s = json::ReadInt(item, "height", &r.Height); !s) return s.error();
    if (Status s = readTime(item, "when", &r.When); !s) return s.error();
    if (Status s = readTarget(item, &r.Target); !s) return s.error();
    if (Status s = json::ReadString(item, "file", &r.File); !s) return s.error();
    if (Status s = json::ReadString(item, "seal", &r.Seal); !s) return s.error();
    if (Status s = json::ReadInt(item, "files", &r.Files); !s) return s.error();
    runs.push_back(std::move(r));
  }
  return runs;
}

struct HistoryFile {
  std::string target;
  bool targetKept = false;  // the target came from "target_hex"
  std::vector<Run> runs;
};

Result<HistoryFile> decodeHistory(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return v.error();
  if (!v->isObject()) return Error("the history is not a JSON object");
  HistoryFile h;
  if (Status s = readTarget(*v, &h.target, &h.targetKept); !s) return s.error();
  auto runs = decodeRuns(*v);
  if (!runs) return runs.error();
  h.runs = std::move(*runs);
  return h;
}

std::string encodeHistory(const History& h) {
  json::Writer w(2);
  w.BeginObject();
  writeTarget(w, h.Target);
  w.Key("runs");
  if (h.Runs.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const Run& r : h.Runs) {
      w.BeginObject();
      w.Key("height");
      w.Int(r.Height);
      w.Key("when");
      writeTime(w, r.When);
      writeTarget(w, r.Target);
      w.Key("file");
      w.String(r.File);
      w.Key("seal");
      w.String(r.Seal);
      w.Key("files");
      w.Int(r.Files);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  std::string out = w.take();
  out += '\n';
  return out;
}

// --- last answer ---

struct Answer {
  Time when;
  int64_t height = 0;
  int64_t accepted = 0;
  Time scheduled;
  std::string failed;  // why the last scheduled run ended with an error; empty when it did not
};

std::string answerPath(const std::string& dir) { return joinPath(dir, "last-answer.json"); }

std::optional<Answer> readAnswer(const std::string& dir) {
  auto text = ReadFileNoFollow(answerPath(dir), kMaxSmallFile);
  if (!text) return std::nullopt;
  auto v = json::Parse(*text);
  if (!v || !v->isObject()) return std::nullopt;
  Answer a;
  if (!readTime(*v, "when", &a.when) || !json::ReadInt(*v, "height", &a.height) ||
      !json::ReadInt(*v, "accepted", &a.accepted) || !readTime(*v, "scheduled", &a.scheduled) ||
      !json::ReadString(*v, "failed", &a.failed))
    return std::nullopt;
  if (a.when.IsZero()) return std::nullopt;
  return a;
}

Status writeAnswer(const std::string& dir, const Answer& a) {
  json::Writer w(2);
  w.BeginObject();
  w.Key("when");
  writeTime(w, a.when);
  w.Key("height");
  w.Int(a.height);
  if (a.accepted != 0) {
    w.Key("accepted");
    w.Int(a.accepted);
  }
  w.Key("scheduled");
  writeTime(w, a.scheduled);
  if (!a.failed.empty()) {
    w.Key("failed");
    w.String(a.failed);
  }
  w.EndObject();
  std::string out = w.take();
  out += '\n';
  return WriteFileAtomic(answerPath(dir), out, WriteOptions{0644, true});
}

// --- anchors ---

std::string anchorsPath(const std::string& userDir) { return joinPath(userDir, "anchors.json"); }

std::map<std::string, Anchor> readAnchors(const std::string& userDir) {
  std::map<std::string, Anchor> out;
  auto text = ReadFileNoFollow(anchorsPath(userDir), kMaxSmallFile);
  if (!text) return out;
  auto v = json::Parse(*text);
  if (!v || !v->isObject()) return out;
  for (const auto& [tag, val] : v->members()) {
    if (!val.isObject()) return {};
    Anchor a;
    if (!json::ReadInt(val, "height", &a.Height) || !json::ReadString(val, "seal", &a.Seal) ||
        !readTarget(val, &a.Target))
      return {};
    out[tag] = std::move(a);
  }
  return out;
}

Status writeAnchors(const std::string& userDir, const std::map<std::string, Anchor>& anchors) {
  json::Writer w(2);
  w.BeginObject();
  for (const auto& [tag, a] : anchors) {
    w.Key(tag);
    w.BeginObject();
    w.Key("height");
    w.Int(a.Height);
    w.Key("seal");
    w.String(a.Seal);
    writeTarget(w, a.Target);
    w.EndObject();
  }
  w.EndObject();
  std::string out = w.take();
  out += '\n';
  return WriteFileAtomic(anchorsPath(userDir), out, WriteOptions{0644, true});
}

// The lock that makes a read-change-write of anchors.json one step between
// processes. A lock file that cannot be opened goes on without the lock (the
// write then fails on its own); a lock still held after the wait is an error,
// so an update is never silently lost.
class AnchorLock {
 public:
  explicit AnchorLock(const std::string& userDir) {
    fd_ = ::open(joinPath(userDir, "anchors.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0) return;
    auto deadline = std::chrono::steady_clock::now() + kAnchorLockWait;
    for (;;) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
      if (errno != EWOULDBLOCK && errno != EINTR) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        held_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~AnchorLock() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the lock
  }
  AnchorLock(const AnchorLock&) = delete;
  AnchorLock& operator=(const AnchorLock&) = delete;
  // Another process kept the lock past the wait.
  bool heldElsewhere() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

const Error kAnchorsBusy = Error::Named("another process kept the anchors file locked; the anchor was not changed");

// A run's file name comes from history.json, which anybody who can write the
// record can edit: only a plain name inside the record folder is used.
bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Test hook between the steps of Append.
void (*appendHook)(int stage) = nullptr;

}  // namespace

namespace testing {
void SetAppendHook(void (*hook)(int stage)) { appendHook = hook; }
}  // namespace testing

std::string HistoryPath(const std::string& dir) { return joinPath(dir, "history.json"); }
std::string RunFileName(int64_t height) { return fmt::format("run-{:04d}.json", height); }
std::string SealFileName(int64_t height) { return fmt::format("seal-{:04d}.json", height); }

Result<History> Load(const std::string& dir, const std::string& target) {
  return Load(dir, TargetOrGiven(target));
}

Result<History> Load(const std::string& dir, const Target& target) {
  History h;
  h.Target = target.Abs;
  h.Dir = dir;
  auto text = ReadFileNoFollow(HistoryPath(dir), kMaxHistory);
  if (!text) {
    if (ChainErrno(text.error()) == ENOENT) return h;
    return text.error();
  }
  auto file = decodeHistory(*text);
  if (!file) return Error::Wrap("the history file is damaged", file.error());
  std::string fileTarget = file->target.empty() ? h.Target : file->target;
  // A file written before targets kept their bytes names a target that is
  // not UTF-8 by its text alone; at the folder named from this target's
  // bytes, that text is this target's.
  const std::string lossy = utf8::Sanitize(h.Target);
  const bool written = !file->targetKept && lossy != h.Target && fileTarget == lossy;
  // The other way round, a caller that names the target by that text (from
  // such a file of its own, like a schedule record) is given the history of
  // the bytes kept at this folder.
  const bool named = file->targetKept && fileTarget != h.Target && utf8::Sanitize(fileTarget) == h.Target;
  if (!written && !named && !samePath(fileTarget, h.Target)) return h;
  if (named) h.Target = fileTarget;
  h.Runs = std::move(file->runs);
  if (written) {
    for (Run& r : h.Runs) {
      if (r.Target == lossy) r.Target = h.Target;
    }
  }
  std::stable_sort(h.Runs.begin(), h.Runs.end(), [](const Run& a, const Run& b) { return a.Height < b.Height; });
  return h;
}

const Run* History::Last() const { return Runs.empty() ? nullptr : &Runs.back(); }

std::vector<std::string> History::Damage() const {
  std::vector<std::string> out;
  int64_t next = 1;
  for (const Run& r : Runs) {
    for (int64_t n = next; n < r.Height; ++n) out.push_back(fmt::format("run {} is gone from the record", n));
    next = std::max(next, r.Height + 1);
  }
  for (const Run& r : Runs) {
    if (!plainName(r.File) || !exists(joinPath(Dir, r.File))) out.push_back(fmt::format("run {} is listed but its record file is gone", r.Height));
  }
  for (const Run& r : Runs) {
    if (!r.Seal.empty() && !exists(joinPath(joinPath(Dir, "seals"), SealFileName(r.Height))))
      out.push_back(fmt::format("run {} is listed but its receipt is gone", r.Height));
  }
  std::set<int64_t> seen;
  for (const Run& r : Runs) {
    if (!seen.insert(r.Height).second) out.push_back(fmt::format("run {} is listed twice", r.Height));
  }
  return out;
}

Result<inv::Inventory> History::LoadInventory(const Run& run) const {
  std::optional<File> file;
  return LoadInventory(run, nullptr, &file);
}

Result<inv::Inventory> History::LoadInventory(const Run& run, inv::Brief* brief, std::optional<File>* file) const {
  if (!plainName(run.File))
    return Error(fmt::format("the record names {} as the file of run {}, which is not a file of the record folder",
                             run.File, run.Height));
  std::string path = joinPath(Dir, run.File);
  auto f = File::OpenRead(path);
  if (!f) return f.error();
  file->emplace(std::move(*f));
  return inv::LoadOpen(**file, path, kMaxInventory, brief);
}

Result<Run> History::Append(const inv::Inventory& inventory, const store::Seal* seal, const Time& when) {
  return Append(inventory, [seal] { return seal; }, when);
}

Result<Run> History::Append(const inv::Inventory& inventory,
                            const std::function<const store::Seal*()>& sealOnceWritten, const Time& when) {
  int64_t height = Runs.empty() ? 1 : Runs.back().Height + 1;
  std::string runName = RunFileName(height);
  std::string runPath = joinPath(Dir, runName);
  std::string pendingPath = joinPath(Dir, kPendingName);
  std::string heightText = fmt::format("{}\n", height);

  if (exists(runPath)) {
    // A run file of the next height that an unfinished Append of that same
    // height left behind is replaced; any other is an edit of the record.
    auto pending = ReadFileNoFollow(pendingPath, 64);
    if (!pending || *pending != heightText)
      return Error(fmt::format(
          "run {} is already on disk but not in the list of runs. Somebody edited {}. Compare against a copy you "
          "hold yourself",
          height, HistoryPath(Dir)));
  }
  if (Status s = WriteFileAtomic(pendingPath, heightText, WriteOptions{0644, false}); !s) return s.error();

  std::string sealPath;
  auto undo = [&](const Error& e) -> Error {
    ::unlink(runPath.c_str());
    if (!sealPath.empty()) ::unlink(sealPath.c_str());
    ::unlink(pendingPath.c_str());
    return e;
  };
  auto hook = [](int stage) {
    if (appendHook) appendHook(stage);
  };

  if (Status s = inventory.Write(runPath); !s) return undo(s.error());
  hook(1);
  const store::Seal* seal = nullptr;
  try {
    seal = sealOnceWritten();
  } catch (...) {
    undo(Error("the seal could not be made"));
    throw;
  }
  if (seal) {
    std::string sealsDir = joinPath(Dir, "seals");
    // A machine record is read by every account, whatever root's umask.
    if (underSystemRecords(Dir)) {
      if (Status m = MakeMachineDirs(sealsDir); !m) return undo(m.error());
    } else if (::mkdir(sealsDir.c_str(), 0755) != 0 && errno != EEXIST) {
      return undo(Error::Sys(errno, "mkdir", sealsDir));
    }
    sealPath = joinPath(sealsDir, SealFileName(height));
    if (Status s = store::WriteSeal(*seal, sealPath); !s) return undo(s.error());
  }
  hook(2);

  Run run;
  run.Height = height;
  run.When = when;
  run.Target = Target;
  run.File = runName;
  run.Seal = seal ? seal->ID : "";
  run.Files = static_cast<int64_t>(inventory.Entries.size());
  Runs.push_back(run);
  Status s = WriteFileAtomic(HistoryPath(Dir), encodeHistory(*this), WriteOptions{RecordMode(Dir), true});
  if (!s) {
    Runs.pop_back();
    return undo(s.error());
  }
  hook(3);
  ::unlink(pendingPath.c_str());
  return run;
}

Status History::Settle() const {
  const std::string pendingPath = joinPath(Dir, kPendingName);
  auto pending = ReadFileNoFollow(pendingPath, 64);
  if (!pending) return ChainErrno(pending.error()) == ENOENT ? Status(Ok()) : Status(pending.error());
  const int64_t listed = Runs.empty() ? 0 : Runs.back().Height;
  int64_t height = 0;
  // An Append names the height it adds, the one after the last listed run;
  // when history.json lists it, the Append finished all but this note.
  if (*pending == fmt::format("{}\n", listed + 1)) height = listed + 1;
  if (height > 0) {
    for (const std::string& path : {joinPath(joinPath(Dir, "seals"), SealFileName(height)), joinPath(Dir, RunFileName(height))}) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::Sys(errno, "remove", path);
    }
  }
  if (::unlink(pendingPath.c_str()) != 0 && errno != ENOENT) return Error::Sys(errno, "remove", pendingPath);
  return Ok();
}

Result<std::string> History::SetAside(const Time& when) {
  std::string aside = joinPath(Dir, fmt::format("set-aside-{}", when.UnixNanos() / 1000000000));
  for (int n = 2; ::mkdir(aside.c_str(), 0700) != 0; ++n) {
    if (errno != EEXIST || n > 100) return Error::Sys(errno, "mkdir", aside);
    aside = joinPath(Dir, fmt::format("set-aside-{}-{}", when.UnixNanos() / 1000000000, n));
  }
  auto names = ReadDirNames(Dir);
  if (!names) return names.error();
  std::vector<std::string> moving;
  for (const std::string& name : *names) {
    const bool runFile = name.size() > 9 && name.compare(0, 4, "run-") == 0 &&
                         name.compare(name.size() - 5, 5, ".json") == 0;
    if (runFile || name == "seals" || name == kPendingName) moving.push_back(name);
  }
  // history.json goes last: a move stopped part way shows as missing runs.
  if (exists(HistoryPath(Dir))) moving.push_back("history.json");
  for (const std::string& name : moving) {
    if (::rename(joinPath(Dir, name).c_str(), joinPath(aside, name).c_str()) != 0)
      return Error::Sys(errno, "rename", joinPath(Dir, name));
  }
  Runs.clear();
  return aside;
}

Result<std::vector<store::Seal>> History::Seals() const {
  std::string dir = joinPath(Dir, "seals");
  if (!exists(dir)) return std::vector<store::Seal>{};
  auto seals = store::LoadLedger(dir, false);
  if (!seals) return seals;
  // A seal written before a release kept its bytes holds the U+FFFD text of
  // a name that is not UTF-8, while its id was made over the bytes. A run's
  // release is the target's base name: when those bytes give the seal's own
  // id, they are the seal's.
  const std::string base(baseName(Target));
  const std::string lossy = utf8::Sanitize(base);
  if (lossy == base) return seals;
  for (store::Seal& seal : *seals) {
    if (seal.Release != lossy) continue;
    store::Seal bytes = seal;
    bytes.Release = base;
    if (bytes.computeID() == seal.ID) seal.Release = base;
  }
  return seals;
}

Status StampAnswer(const std::string& dir, const Time& when, int64_t height, bool scheduled, std::string_view failed) {
  Answer a;
  a.when = when;
  a.height = height;
  if (auto old = readAnswer(dir)) {
    a.accepted = old->accepted;
    a.scheduled = old->scheduled;
    a.failed = std::move(old->failed);
  }
  if (scheduled) {
    a.scheduled = when;
    a.failed = failed;
  }
  return writeAnswer(dir, a);
}

Status MarkAccepted(const std::string& dir, int64_t height) {
  Answer a = readAnswer(dir).value_or(Answer{});
  if (a.accepted >= height) return Ok();
  a.accepted = height;
  if (a.when.IsZero()) a.when = Time::NowLocal();
  return writeAnswer(dir, a);
}

LastAnswerInfo LastAnswer(const std::string& dir) {
  if (auto a = readAnswer(dir)) return LastAnswerInfo{a->when, a->height, true};
  auto text = ReadFileNoFollow(HistoryPath(dir), kMaxHistory);
  if (!text) return {};
  auto file = decodeHistory(*text);
  if (!file || file->runs.empty()) return {};
  const Run& last = file->runs.back();
  return LastAnswerInfo{last.When, last.Height, true};
}

int64_t Accepted(const std::string& dir) {
  auto a = readAnswer(dir);
  return a ? a->accepted : 0;
}

std::optional<Time> LastScheduled(const std::string& dir) {
  auto a = readAnswer(dir);
  if (!a || a->scheduled.IsZero()) return std::nullopt;
  return a->scheduled;
}

std::string LastScheduledFailure(const std::string& dir) {
  auto a = readAnswer(dir);
  if (!a || a->scheduled.IsZero()) return {};
  return a->failed;
}

std::string Tag(const std::string& target) { return TargetOrGiven(target).Tag; }

std::optional<Anchor> ReadAnchor(const std::string& target) { return ReadAnchor(TargetOrGiven(target)); }

std::optional<Anchor> ReadAnchor(const Target& target) {
  std::string user = UserDir();
  if (user.empty()) return std::nullopt;
  auto anchors = readAnchors(user);
  auto it = anchors.find(target.Tag);
  if (it == anchors.end()) return std::nullopt;
  return it->second;
}

Status WriteAnchor(const std::string& target, int64_t height, const std::string& seal) {
  return WriteAnchor(TargetOrGiven(target), height, seal);
}

Status WriteAnchor(const Target& target, int64_t height, const std::string& seal) {
  std::string user = UserDir();
  if (user.empty()) return Ok();
  if (Status s = MakeDirs(user, 0755); !s) return s;
  AnchorLock lock(user);
  if (lock.heldElsewhere()) return kAnchorsBusy;
  auto anchors = readAnchors(user);
  const std::string& tag = target.Tag;
  if (auto it = anchors.find(tag); it != anchors.end() && it->second.Height > height) return Ok();
  anchors[tag] = Anchor{height, seal, target.Abs};
  return writeAnchors(user, anchors);
}

Status ForgetAnchor(const std::string& target) {
  std::string user = UserDir();
  if (user.empty()) return Ok();
  AnchorLock lock(user);
  if (lock.heldElsewhere()) return kAnchorsBusy;
  auto anchors = readAnchors(user);
  anchors.erase(Tag(target));
  return writeAnchors(user, anchors);
}

}  // namespace ravo::store
