#include "cmd/harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "testutil/childoutput.h"

namespace ravo::cmdtest {

namespace {

const std::string& privateHome() {
  static const TempDir home;
  return home.path();
}

}  // namespace

const std::string& home() { return privateHome(); }

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "ravo-cmdtest-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& rel, const std::string& content, int mode) const {
  std::filesystem::path p = std::filesystem::path(path_) / rel;
  std::filesystem::create_directories(p.parent_path());
  {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
  }
  ::chmod(p.c_str(), static_cast<mode_t>(mode));
  return p.string();
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

Run ravo(const std::vector<std::string>& args, const RunOpts& opts) { return ravoUnder({}, args, opts); }

Run ravoUnder(const std::vector<std::string>& starter, const std::vector<std::string>& args, const RunOpts& opts) {
  int in[2], outp[2], errp[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(outp, O_CLOEXEC) != 0 || ::pipe2(errp, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + privateHome(), "TERM=xterm"};
  for (const auto& e : opts.env) env.push_back(e);
  std::vector<char*> argv, envp;
  std::string bin = RAVO_BINARY;
  std::vector<std::string> a = starter;
  if (!a.empty()) {
    a.push_back(bin);
    bin = a.front();
    a.erase(a.begin());
  }
  argv.push_back(bin.data());
  a.insert(a.end(), args.begin(), args.end());
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(outp[1], 1);
    ::dup2(errp[1], 2);
    if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) ::_exit(127);
    ::execve(bin.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(outp[1]);
  ::close(errp[1]);
  // Standard input is small in these tests; a closed reader only loses it.
  ::signal(SIGPIPE, SIG_IGN);
  if (!opts.input.empty()) {
    ssize_t w = ::write(in[1], opts.input.data(), opts.input.size());
    (void)w;
  }
  ::close(in[1]);
  auto got = testutil::drainAndWait(pid, outp[0], errp[0]);
  Run r;
  r.code = got.code;
  r.out = std::move(got.out);
  r.err = std::move(got.err);
  return r;
}

}  // namespace ravo::cmdtest
