#include "hook/run.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <stdexcept>

#include "testutil/childoutput.h"

namespace ravo::hooktest {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

Ran runIn(const std::string& cwd, const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int outp[2], errp[2];
  if (::pipe2(outp, O_CLOEXEC) != 0 || ::pipe2(errp, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> a = argv, e = env;
  std::vector<char*> av, ev;
  for (auto& s : a) av.push_back(s.data());
  av.push_back(nullptr);
  for (auto& s : e) ev.push_back(s.data());
  ev.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(outp[1], 1);
    ::dup2(errp[1], 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execve(av[0], av.data(), ev.data());
    ::_exit(127);
  }
  ::close(outp[1]);
  ::close(errp[1]);
  auto got = testutil::drainAndWait(pid, outp[0], errp[0]);
  Ran r;
  r.code = got.code;
  r.out = std::move(got.out);
  r.err = std::move(got.err);
  return r;
}

}  // namespace ravo::hooktest
