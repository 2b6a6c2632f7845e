// The progress line of a walk: on standard error, only when standard error is
// a terminal, one line redrawn in place at most every 100 ms and always for
// the last file, so the final count is exact. The walk's workers report from
// several threads at once; a mutex serialises them.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "walk/walk.h"

namespace ravo::cmd {

// Start-up: the progress output is standard error.
void initProgress();

// Whether standard error is a terminal (replaceable for tests).
bool stderrIsTerminal();

// The line state of one walk.
class ScanWatch {
 public:
  ScanWatch(std::FILE* out, bool on) : out_(out), on_(on) {}
  void step(const walk::Progress& p);
  void done();
  bool on() const { return on_; }

 private:
  std::mutex mu_;
  std::FILE* out_;
  bool on_;
  bool dirt_ = false;
  // Monotonic nanoseconds of the last draw; 0: never. Read without mu_ so
  // that a file with no draw due takes no lock; written under it.
  std::atomic<int64_t> last_{0};
};

struct ScanHandle {
  walk::ProgressFunc step;      // empty when standard error is not a terminal
  std::function<void()> done;  // always callable
};

// Prints the header ("Scanning", the path, the first-check line, the hint)
// and returns the step to hand to the walk and the done to run when it
// returns. Nothing is printed when standard error is not a terminal. The
// path is shown through screenSafe.
ScanHandle watchScan(const std::string& path, bool first);

namespace testing {
void SetStderrTerminal(std::function<bool()> fn);
void SetProgressOut(std::FILE* f);
}  // namespace testing

}  // namespace ravo::cmd
