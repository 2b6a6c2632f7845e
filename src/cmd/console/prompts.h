// Console questions and word wrap. Every question reads from one buffered
// reader over standard input (4,096 bytes), made at start-up. A read from an
// input that is not a terminal waits at most 5 seconds; after that input
// counts as closed for the rest of the process, so an unattended run never
// hangs on a question: confirm says no, askChoice gives 1, askPathLine gives
// the empty text.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <cstdint>

namespace ravo::cmd {

// Start-up: makes the shared reader over standard input (idempotent).
void initPrompts();

// One line of input with its line end; end is set at the end of input or
// after a wait that timed out (text then holds what came before, if anything).
struct InputLine {
  std::string text;
  bool end = false;
};
InputLine readLine();

// Asks on standard output; returns the answer and whether it was answered.
std::pair<std::string, bool> askLine(std::string_view question, std::string_view def);
bool confirm(std::string_view question, bool defYes);
bool yes(std::string_view text);
std::pair<int, bool> askChoice(std::string_view question, int n);
std::string askPathLine(std::string_view question, std::string_view hint);

// Whether standard input is a terminal.
bool attended();

// Word-wraps text to width (widened to COLUMNS when that is larger); later
// lines begin with indent; no line end after the last line.
std::string wrap(std::string_view text, size_t width, std::string_view indent);

namespace testing {
// Replaces the terminal test of standard input and the answer wait; resets the
// closed flag and the reader (so a test can point standard input elsewhere).
void SetAttended(std::function<bool()> fn);
void SetAnswerWait(int64_t ms);
void ResetInput();
}  // namespace testing

}  // namespace ravo::cmd
