/*
 * Turns a system's identity sources into a short fixed-length name for the machine. SystemSources
 * bundles file paths and callables into one struct, and FingerprintFrom walks it, moving to the
 * next source while the text found is still empty, then hashes what it has. The platform step
 * starts a child process through RunCaptured and hands its output to platformUUID, so a failed run
 * just leaves the source empty.
 */
#include "fleet/machine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "fleet/team.h"
#include "util/file.h"
#include "util/hash.h"

extern char** environ;

namespace ravo::fleet::machine {

namespace {
constexpr int kIoregTimeoutMs = 3000;
constexpr size_t kMaxOutput = 1 << 20;
constexpr int64_t kMaxIdFile = 1 << 16;

std::string trimQuotes(std::string s) {
  size_t a = 0, b = s.size();
  while (a < b && s[a] == '"') ++a;
  while (b > a && s[b - 1] == '"') --b;
  return s.substr(a, b - a);
}
}  // namespace

std::string Hostname() {
  // The zeroed buffer and the byte held back keep the text terminated even when the name fills the
  // space.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::optional<std::string> RunCaptured(const std::string& path, const std::vector<std::string>& args,
                                       int timeoutMs) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Both pipe ends are close-on-exec; the copy made on descriptor 1 is what the child keeps.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
  // The parent's write end is closed right after this, since read reports end of file only once no
  // writer is left.
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  bool timedOut = false;
  // One deadline spans the whole loop, so a child that trickles output gains no extra time with
  // each read.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    struct pollfd p {fds[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      timedOut = n == 0;
      break;
    }
    char buf[4096];
    ssize_t r = ::read(fds[0], buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    // Past the cap the output is still read and dropped, so the child does not block on a full
    // pipe.
    if (out.size() < kMaxOutput) out.append(buf, std::min(static_cast<size_t>(r), kMaxOutput - out.size()));
  }
  ::close(fds[0]);
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

std::string platformUUID(std::string_view output) {
  size_t start = 0;
  // A last line without a line feed sets start to size + 1, which ends the loop: 5 bytes of output
  // leave it at 6.
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    size_t eq = line.find('=');
    if (line.find("IOPlatformUUID") != std::string_view::npos && eq != std::string_view::npos) {
      std::string v = trimQuotes(trimSpace(line.substr(eq + 1)));
      if (!v.empty()) return v;
    }
    start = end + 1;
  }
  return "";
}

Sources SystemSources() {
  Sources s;
  s.idFiles = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
#ifdef __APPLE__
  s.ioreg = "/usr/sbin/ioreg";
#endif
  s.run = [](const std::string& path, const std::vector<std::string>& args) {
    return RunCaptured(path, args, kIoregTimeoutMs);
  };
  s.hostname = Hostname;
  return s;
}

std::string FingerprintFrom(const Sources& s) {
  std::string source;
  for (const auto& path : s.idFiles) {
    auto text = ReadFileFollow(path, kMaxIdFile);
    if (!text) continue;
    // A blank file leaves source empty, so the next path is tried.
    source = trimSpace(*text);
    if (!source.empty()) break;
  }
  if (source.empty() && !s.ioreg.empty() && s.run && ::access(s.ioreg.c_str(), X_OK) == 0) {
    if (auto out = s.run(s.ioreg, {"-rd1", "-c", "IOPlatformExpertDevice"})) source = platformUUID(*out);
  }
  if (source.empty()) source = "host:" + (s.hostname ? s.hostname() : std::string());
  return Sha256Hex(source).substr(0, 32);
}

std::string Fingerprint() { return FingerprintFrom(SystemSources()); }

}  // namespace ravo::fleet::machine
