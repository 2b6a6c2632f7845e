#include "witness/syslog.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "util/jsonparse.h"
#include "witness/witness.h"

namespace ravo::witness {

namespace {

// The reader's output is kept up to this size; receipts are one short line a
// run, so this holds years of them.
constexpr size_t kMaxLogOutput = size_t{256} << 20;
constexpr size_t kMaxWriterOutput = 64 << 10;

testing::Runner runnerOverride = nullptr;
testing::CanRunCheck canRunOverride = nullptr;

RunResult run(const std::string& path, const std::vector<std::string>& args, size_t maxOutput) {
  if (runnerOverride) return runnerOverride(path, args, maxOutput);
  return RunProgram(path, args, maxOutput);
}

bool canRun(const std::string& path) {
  if (canRunOverride) return canRunOverride(path);
  return CanRun(path);
}

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

Status writeWithLogger(std::string_view line) {
  RunResult r = run(kLoggerPath, {"-t", "ravo", std::string(line)}, kMaxWriterOutput);
  if (r.started && r.exitCode == 0) return Ok();
  return Error(fmt::format("{}: {}", kLoggerPath, trim(r.output)));
}

// The look-back span in seconds, rounded up the way the macOS reader's
// argument is (one unit more than the whole units of the span).
int64_t windowSeconds(std::chrono::nanoseconds span) {
  std::string w = macWindow(span);
  int64_t n = std::stoll(w.substr(0, w.size() - 1));
  switch (w.back()) {
    case 'm': return n * 60;
    case 'h': return n * 3600;
    default: return n * 86400;
  }
}

class Journal final : public SystemLog {
 public:
  bool CanWrite() const override { return canRun(kLoggerPath); }
  bool CanRead() const override { return canRun(kJournalctlPath); }
  Status Write(std::string_view line) const override { return writeWithLogger(line); }
  LogText Read(std::chrono::nanoseconds span) const override {
    if (!CanRead()) return {"", LogAccess::Absent};
    RunResult probe = run(kJournalctlPath, {"--no-pager", "--lines=0"}, kMaxWriterOutput);
    if (!probe.started) return {"", LogAccess::Absent};
    LogAccess access = JournalAccess(probe.output);
    if (access == LogAccess::Absent) return {"", access};
    int64_t since = static_cast<int64_t>(std::time(nullptr)) - windowSeconds(span);
    unsigned me = static_cast<unsigned>(::geteuid());
    // The journal itself keeps only lines from root and from us (matches on
    // one field are alternatives), so lines other users flood it with can
    // neither count nor push ours past the output bound.
    std::vector<std::string> args = {"--no-pager", "--quiet", "--output=json", "--identifier=ravo",
                                     fmt::format("--since=@{}", since), "_UID=0"};
    if (me != 0) args.push_back(fmt::format("_UID={}", me));
    RunResult r = run(kJournalctlPath, args, kMaxLogOutput);
    if (!r.started) return {"", LogAccess::Absent};
    if (r.exitCode != 0 && access == LogAccess::Read)
      access = JournalAccess(r.output) == LogAccess::Denied ? LogAccess::Denied : LogAccess::Absent;
    return {TrustedJournalText(r.output, me), access};
  }
};

class Mac final : public SystemLog {
 public:
  bool CanWrite() const override { return canRun(kLoggerPath); }
  bool CanRead() const override { return canRun(kMacLogPath); }
  Status Write(std::string_view line) const override { return writeWithLogger(line); }
  LogText Read(std::chrono::nanoseconds span) const override {
    if (!CanRead()) return {"", LogAccess::Absent};
    // The compact style does not name the sender; the caller's count bound
    // is what limits a forged line here.
    RunResult r = run(kMacLogPath,
                      {"show", "--last", macWindow(span), "--style", "compact", "--process", "logger"},
                      kMaxLogOutput);
    return {r.output, LogAccess::Read};
  }
};

}  // namespace

const SystemLog& JournalLog() {
  static const Journal j;
  return j;
}

const SystemLog& MacLog() {
  static const Mac m;
  return m;
}

const SystemLog& PlatformLog() {
#ifdef __APPLE__
  return MacLog();
#else
  return JournalLog();
#endif
}

bool CanRun(const std::string& path) { return ravo::CanRun(path); }

RunResult RunProgram(const std::string& path, const std::vector<std::string>& args, size_t maxOutput) {
  RunOptions opt;
  opt.maxOutput = maxOutput;
  return ravo::RunProgram(path, args, opt);
}

LogAccess JournalAccess(std::string_view notices) {
  if (notices.find("No journal files were found") != std::string_view::npos) return LogAccess::Absent;
  if (notices.find("insufficient permissions") != std::string_view::npos ||
      notices.find("not seeing messages from") != std::string_view::npos)
    return LogAccess::Denied;
  return LogAccess::Read;
}

std::string TrustedJournalText(std::string_view journalJson, unsigned trustedUid) {
  std::string out;
  while (!journalJson.empty()) {
    size_t nl = journalJson.find('\n');
    std::string_view rec = journalJson.substr(0, nl);
    journalJson.remove_prefix(nl == std::string_view::npos ? journalJson.size() : nl + 1);
    if (rec.find("RAVO-WITNESS") == std::string_view::npos) continue;
    auto v = json::Parse(rec);
    if (!v || !v->isObject()) continue;
    const json::Value* ident = v->get("SYSLOG_IDENTIFIER");
    const json::Value* uid = v->get("_UID");
    const json::Value* msg = v->get("MESSAGE");
    if (!ident || !ident->isString() || ident->str() != "ravo") continue;
    // _UID is set by the journal from the sender's credentials; a record
    // without it says nothing about who wrote it.
    if (!uid || !uid->isString() || !msg || !msg->isString()) continue;
    const std::string& u = uid->str();
    if (u.empty() || u.size() > 10 || u.find_first_not_of("0123456789") != std::string::npos) continue;
    unsigned long n = std::stoul(u);
    if (n != 0 && n != trustedUid) continue;
    out += msg->str();
    out += '\n';
  }
  return out;
}

namespace testing {
void SetRunner(Runner r) { runnerOverride = r; }
void SetCanRun(CanRunCheck c) { canRunOverride = c; }
}  // namespace testing

}  // namespace ravo::witness
