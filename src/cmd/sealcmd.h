// The seal chain commands: `seal` folds a release into the next seal of a
// ledger (a folder of seal files) and can file a copy inside the release;
// `compare` raises an alarm when a release's output changed while every input
// stayed the same; `verify` walks a chain of seals; `audit` checks a download
// against the seal shipped inside it and, optionally, the seals the user kept.
//
// Results are plain lines on standard output: an alarm as "ALARM  " and a
// heading, then each problem as its subject (indented 2) and its reason
// (indented 4); success as a line beginning "ok  ". An alarm ends the process
// with exit code 1; refusals and errors are returned (exit code 2). Release
// names come from seal files, which may be downloaded: every one is escaped
// for the terminal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace ravo::cmd {

Status seal(std::vector<std::string> args);
Status compare(std::vector<std::string> args);
Status verify(std::vector<std::string> args);
Status audit(std::vector<std::string> args);

// The release name as a file name: every character that is not an ASCII
// letter, a digit, "-", "." or "_" becomes one "-" (a character of several
// bytes, or a byte that is not valid text, becomes one "-" too).
std::string safeName(std::string_view name);

// text, or "none" when it is empty.
std::string orNone(const std::string& text);

}  // namespace ravo::cmd
