#include "cmd/setup/state.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iterator>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "cmd/console/prompts.h"
#include "cmd/console/ui.h"
#include "cmd/schedule/recordfields.h"
#include "cmd/setup/enroll.h"
#include "store/record.h"
#include "util/file.h"
#include "util/json.h"
#include "util/jsonparse.h"

namespace ravo::cmd {
namespace {

constexpr const char* kStateName = "setup-state.json";
// The state is a few hundred bytes; anything far larger is not ours.
constexpr int64_t kMaxStateBytes = 1 << 20;

std::string trimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// The terminal settings to put back if a signal ends the process while a
// secret is typed; only tcsetattr and raise run in the handler.
termios g_echoSaved{};
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void restoreEchoAndDie(int sig) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &g_echoSaved);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Standard input's echo, off while a secret is typed at a terminal and put
// back when the object goes, or when a signal ends the process first (an
// interrupted prompt must not leave the shell typing blind).
class EchoOff {
 public:
  EchoOff() {
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    g_echoSaved = saved_;
    struct sigaction sa {};
    sa.sa_handler = restoreEchoAndDie;
    ::sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) ::sigaction(kEndingSignals[i], &sa, &old_[i]);
    termios quiet = saved_;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    quiet.c_lflag |= ECHONL;  // the line end still shows, so the screen moves on
    active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
    if (!active_) restoreHandlers();
  }
  ~EchoOff() {
    if (!active_) return;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    restoreHandlers();
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  void restoreHandlers() {
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) ::sigaction(kEndingSignals[i], &old_[i], nullptr);
  }
  termios saved_{};
  struct sigaction old_[std::size(kEndingSignals)] {};
  bool active_ = false;
};

// askPathLine for a secret: the same question, hint and closed-input answer,
// with the typing not shown.
std::string askSecretLine(std::string_view question, std::string_view hint) {
  for (;;) {
    out(fmt::format("\n  {} ", question));
    std::fflush(stdout);
    InputLine l;
    {
      EchoOff quiet;
      l = readLine();
    }
    const std::string t = trimSpace(l.text);
    if (l.end && t.empty()) {
      out("\n");
      return {};
    }
    if (!t.empty()) return t;
    out("  " + dim(hint) + "\n");
  }
}

FieldSetter step(SetupStep* st) {
  return [st](const json::Value& v) {
    if (v.isNull()) return true;
    return decodeFields(v, {{"done", boolField(&st->done)}, {"why", textField(&st->why)}});
  };
}

void row(std::string_view label, std::string_view value) { out(fmt::format("    {:<14} {}\n", label, value)); }

std::string stepValue(const SetupStep& s) {
  if (s.done) return green("done");
  return red(s.why.empty() ? "not reached" : screenSafe(s.why));
}

}  // namespace

void askFleet(SetupFlags& f) {
  if (!f.team.empty()) return;
  out("\n  " + bold("Is this machine part of a fleet you manage?") + "\n\n");
  out("   1. No, it stands on its own.\n");
  out("   2. Yes, I have a join token from 'ravo team token'.\n");
  auto [choice, answered] = askChoice("Pick a number:", 2);
  if (!answered || choice != 2) return;
  std::string token = askSecretLine("  Join token:", "Run 'ravo team token' on the machine you manage from.");
  if (token.empty()) return;
  f.team = std::move(token);
  f.to = askPathLine("  Folder this machine writes its receipts into:",
                     "A local folder your own sync client pushes up, or a share.");
  if (f.to.empty()) f.team.clear();
}

Status applyFleet(const SetupFlags& f) {
  if (f.team.empty()) return Ok();
  if (trimSpace(f.to).empty()) return Error("--team needs --to: the folder this machine writes its receipts into");
  // In this process: the token never reaches a command line.
  Status st = enrollCmd({"--team", f.team, "--to", f.to, "--every", f.every});
  if (!st) return Error::Wrap("the machine did not join the fleet, and nothing was scheduled", st.error());
  return Ok();
}

std::string setupStatePath() {
  const std::string machine = store::MachineDir();
  if (store::MakeMachineDir()) {
    const std::string path = machine + "/" + kStateName;
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
  }
  const std::string user = store::UserDir();
  return user.empty() ? "" : user + "/" + kStateName;
}

std::string encodeSetupState(const SetupState& s) {
  json::Writer w(2);
  w.BeginObject();
  w.Key("when");
  w.String(FormatRFC3339Nano(s.when.UTC()));
  auto opt = [&](std::string_view k, const std::string& v) {
    if (v.empty()) return;
    w.Key(k);
    w.String(v);
  };
  auto stepOut = [&](std::string_view k, const SetupStep& st) {
    w.Key(k);
    w.BeginObject();
    w.Key("done");
    w.Bool(st.done);
    opt("why", st.why);
    w.EndObject();
  };
  opt("target", s.target);
  opt("every", s.every);
  stepOut("fleet", s.fleet);
  stepOut("schedule", s.schedule);
  opt("retry", s.retry);
  w.EndObject();
  std::string text = w.take();
  text += '\n';
  return text;
}

std::optional<SetupState> decodeSetupState(std::string_view textIn) {
  auto doc = json::Parse(textIn);
  if (!doc) return std::nullopt;
  SetupState s;
  if (doc->isNull()) return s;
  const bool ok = decodeFields(*doc, {
                                         {"when", timeField(&s.when)},
                                         {"target", textField(&s.target)},
                                         {"every", textField(&s.every)},
                                         {"fleet", step(&s.fleet)},
                                         {"schedule", step(&s.schedule)},
                                         {"retry", textField(&s.retry)},
                                     });
  if (!ok) return std::nullopt;
  return s;
}

Status saveSetupState(SetupState& s) {
  s.when = Time::Now();
  const std::string path = setupStatePath();
  if (path.empty()) return Error("cannot find a home folder to keep the setup state in");
  const std::string dir = path.substr(0, path.rfind('/'));
  if (Status st = store::MakeDirs(dir, 0755); !st) return st;
  return WriteFileAtomic(path, encodeSetupState(s), {0644, true});
}

std::optional<SetupState> loadSetupState() {
  // A query makes nothing: the machine file when it is there and could take
  // a save, else the account's. (Where the machine file is missing, a save
  // would make it there only when it could, and until then there is no
  // state in it to read.)
  std::string path = store::MachineDir() + "/" + kStateName;
  if (int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
    ::close(fd);
  } else {
    const std::string user = store::UserDir();
    path = user.empty() ? "" : user + "/" + kStateName;
  }
  if (path.empty()) return std::nullopt;
  auto text = ReadFileNoFollow(path, kMaxStateBytes);
  if (!text) return std::nullopt;
  return decodeSetupState(*text);
}

void printSetupState() {
  auto s = loadSetupState();
  if (!s) return;
  if (s->complete()) {
    out("\n  " + bold("Last install") + "\n");
    row("finished", stampText(s->when));
    return;
  }
  out("\n  " + bold("Last install did not finish") + "\n");
  row("started", stampText(s->when));
  row("fleet", stepValue(s->fleet));
  row("schedule", stepValue(s->schedule));
  if (!s->retry.empty()) {
    out("\n    " + dim("finish it with:") + "\n");
    out("    " + screenSafe(s->retry) + "\n");
  }
}

}  // namespace ravo::cmd
