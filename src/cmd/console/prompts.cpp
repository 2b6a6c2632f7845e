/*
 * Writes a question, takes one line of standard input and turns it into text, a number or a yes.
 * The question functions go through askLine, which calls readLine, which draws on one shared
 * reader so that bytes buffered during one question are still there for the next. On a terminal
 * the read may block for as long as the person needs; otherwise a detached thread reads while the
 * caller waits with a limit. Once that wait runs out, a flag makes later reads report the end at
 * once. wrap stands apart and only formats text.
 */
#include "cmd/console/prompts.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "cmd/console/ui.h"

namespace ravo::cmd {

namespace {

// One buffered reader over standard input, shared by every question.
class StdinReader {
 public:
  InputLine line() {
    InputLine l;
    for (;;) {
      // One read can bring in several lines; what follows the first line end stays in buf_ for the
      // next call.
      if (pos_ == len_) {
        ssize_t n = ::read(STDIN_FILENO, buf_, sizeof buf_);
        if (n < 0 && errno == EINTR) continue;
        // End of input and a read error both end the line here, keeping the text gathered so far.
        if (n <= 0) {
          l.end = true;
          return l;
        }
        pos_ = 0;
        len_ = static_cast<size_t>(n);
      }
      char c = buf_[pos_++];
      l.text += c;
      if (c == '\n') return l;
    }
  }

 private:
  char buf_[4096];
  size_t pos_ = 0, len_ = 0;
};

std::mutex g_mu;
std::shared_ptr<StdinReader> g_reader;
std::atomic<bool> g_closed{false};
std::function<bool()> g_attended = [] { return isTerminal(STDIN_FILENO); };
int64_t g_waitMs = 5000;

std::shared_ptr<StdinReader> reader() {
  std::lock_guard<std::mutex> lk(g_mu);
  if (!g_reader) g_reader = std::make_shared<StdinReader>();
  return g_reader;
}

std::string trimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

void say(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// The hand-over from a background read: one slot, so a reader left behind
// after a time-out never blocks.
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  bool filled = false;
  InputLine line;
};

}  // namespace

void initPrompts() { (void)reader(); }

bool attended() { return g_attended(); }

InputLine readLine() {
  if (g_closed.load()) return InputLine{"", true};
  auto r = reader();
  if (attended()) return r->line();
  // The thread and the caller share ownership of the slot and the reader, so both outlive a caller
  // that has given up waiting.
  auto slot = std::make_shared<Slot>();
  std::thread([r, slot] {
    InputLine l = r->line();
    std::lock_guard<std::mutex> lk(slot->mu);
    slot->line = std::move(l);
    slot->filled = true;
    slot->cv.notify_one();
  }).detach();
  std::unique_lock<std::mutex> lk(slot->mu);
  // Testing filled covers a line that arrives before the wait begins, and wake-ups without one.
  if (slot->cv.wait_for(lk, std::chrono::milliseconds(g_waitMs), [&] { return slot->filled; })) {
    return slot->line;
  }
  // The thread left behind may still be inside the reader, which has no lock of its own; closing
  // input keeps later questions away from it.
  g_closed.store(true);
  return InputLine{"", true};
}

std::pair<std::string, bool> askLine(std::string_view question, std::string_view def) {
  if (!def.empty()) {
    say(fmt::format("\n  {} {} ", question, dim("[" + std::string(def) + "]")));
  } else {
    say(fmt::format("\n  {} ", question));
  }
  InputLine l = readLine();
  std::string t = trimSpace(l.text);
  // A last line without a line end still counts: "y" and then the end of input is an answer, while
  // the end alone gives the default marked as unanswered.
  if (l.end && t.empty()) {
    say("\n");
    return {std::string(def), false};
  }
  if (!t.empty()) return {t, true};
  return {std::string(def), true};
}

bool yes(std::string_view text) {
  std::string t = trimSpace(text);
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t == "y" || t == "yes";
}

bool confirm(std::string_view question, bool defYes) {
  auto [answer, answered] = askLine(question, defYes ? "y" : "n");
  // Without an answer the result is no, even when defYes is true; the default applies only to an
  // empty line.
  if (!answered) return false;
  return yes(answer);
}

std::pair<int, bool> askChoice(std::string_view question, int n) {
  for (;;) {
    auto [answer, answered] = askLine(question, "1");
    if (!answered) return {1, false};
    std::string t = trimSpace(answer);
    size_t i = 0;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
      neg = t[i] == '-';
      ++i;
    }
    size_t digits = i;
    long long v = 0;
    // The bound stops the loop before v can overflow: 999999999 may take one more digit, giving at
    // most 9999999999. Text after the digits is ignored, so "2x" picks 2.
    while (i < t.size() && t[i] >= '0' && t[i] <= '9' && v < 1000000000) {
      v = v * 10 + (t[i] - '0');
      ++i;
    }
    if (i > digits) {
      if (neg) v = -v;
      if (v >= 1 && v <= n) return {static_cast<int>(v), true};
    }
    say("  " + dim(fmt::format("Type a number from 1 to {}.", n)) + "\n");
  }
}

std::string askPathLine(std::string_view question, std::string_view hint) {
  for (;;) {
    auto [answer, answered] = askLine(question, "");
    if (!answered) return {};
    std::string t = trimSpace(answer);
    if (!t.empty()) return t;
    say("  " + dim(hint) + "\n");
  }
}

std::string wrap(std::string_view text, size_t width, std::string_view indent) {
  if (const char* c = std::getenv("COLUMNS")) {
    std::string t = trimSpace(c);
    // Fewer than ten digits keeps std::stoul within range; other values of COLUMNS are ignored.
    bool digits = !t.empty() && t.size() < 10;
    for (char ch : t) digits = digits && ch >= '0' && ch <= '9';
    if (digits) {
      size_t cols = static_cast<size_t>(std::stoul(t));
      if (cols > width) width = cols;
    }
  }
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t b = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > b) words.push_back(text.substr(b, i - b));
  }
  if (words.empty()) return {};
  std::string result, cur(words[0]);
  for (size_t w = 1; w < words.size(); ++w) {
    // The 1 is the joining space. With width 10, "aaaa bbbb" fills 9 and adding "cc" would make
    // 12, so "cc" starts a new line. A word longer than width is left whole on its own line.
    if (cur.size() + 1 + words[w].size() > width) {
      result += cur;
      result += "\n";
      result.append(indent);
      cur = std::string(words[w]);
    } else {
      cur += " ";
      cur.append(words[w]);
    }
  }
  return result + cur;
}

namespace testing {
void SetAttended(std::function<bool()> fn) { g_attended = std::move(fn); }
void SetAnswerWait(int64_t ms) { g_waitMs = ms; }
void ResetInput() {
  std::lock_guard<std::mutex> lk(g_mu);
  g_reader = std::make_shared<StdinReader>();
  g_closed.store(false);
}
}  // namespace testing

}  // namespace ravo::cmd
