/*
 * Draws and wipes the progress line of a walk. watchScan prints the header and hands out two
 * callbacks that share one ScanWatch: step redraws the line when enough time has passed, and done
 * blanks it once the walk is over. Without a terminal, step stays empty and done does nothing.
 */
#include "cmd/console/scanprogress.h"

#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "cmd/console/ui.h"

namespace ravo::cmd {

namespace {

std::FILE* g_out = nullptr;
std::function<bool()> g_stderrTerminal = [] { return isTerminal(STDERR_FILENO); };

int64_t monoNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::FILE* progressOut() { return g_out != nullptr ? g_out : stderr; }

void put(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

}  // namespace

void initProgress() {
  if (g_out == nullptr) g_out = stderr;
}

bool stderrIsTerminal() { return g_stderrTerminal(); }

void ScanWatch::step(const walk::Progress& p) {
  if (!on_) return;
  const int64_t now = monoNow();
  // The last file is always drawn; while the listing goes on, workers that
  // catch up with it reach the count listed so far many times.
  const bool final = p.Listed && p.Done == p.Total;
  auto due = [&] {
    const int64_t last = last_.load(std::memory_order_relaxed);
    // Zero marks a line not drawn yet, so the first report draws at once. After that a gap of
    // 100000000 ns, which is 100 ms, is enough.
    return final || last == 0 || now - last > 99999999;
  };
  if (!due()) return;
  std::lock_guard<std::mutex> lk(mu_);
  // Asked again under the lock, since another worker may have drawn while this one waited; last_
  // is read afresh.
  if (!due()) return;
  last_.store(now, std::memory_order_relaxed);
  dirt_ = true;
  std::string text = fmt::format("  read {} of {} files", p.Done, p.Total);
  if (!p.Path.empty()) text += "   " + screenSafe(trim(p.Path, 44));
  // Padding to 100 columns covers what is left of a longer line drawn before.
  put(out_, fmt::format("\r{:<100}", text));
}

void ScanWatch::done() {
  std::lock_guard<std::mutex> lk(mu_);
  // When nothing was drawn there is nothing to blank, and a second call writes nothing.
  if (!dirt_) return;
  put(out_, "\r" + std::string(100, ' ') + "\r");
  dirt_ = false;
}

ScanHandle watchScan(const std::string& path, bool first) {
  ScanHandle h;
  if (!stderrIsTerminal()) {
    h.done = [] {};
    return h;
  }
  std::FILE* out = progressOut();
  std::string head = fmt::format("\n  {}  {}\n", bold("Scanning"), screenSafe(path));
  if (first) head += "  " + dim("first check of this folder, so there is nothing to compare against yet") + "\n";
  head += "\n  " + bold("While this runs") + "\n";
  head += fmt::format("    {:<24} {}\n\n", "keep the report", dim("add --report <file.html>"));
  put(out, head);
  // Both callbacks own the watch, so it lives until the last copy of either is gone.
  auto w = std::make_shared<ScanWatch>(out, true);
  h.step = [w](const walk::Progress& p) { w->step(p); };
  h.done = [w] { w->done(); };
  return h;
}

namespace testing {
void SetStderrTerminal(std::function<bool()> fn) { g_stderrTerminal = std::move(fn); }
void SetProgressOut(std::FILE* f) { g_out = f; }
}  // namespace testing

}  // namespace ravo::cmd
