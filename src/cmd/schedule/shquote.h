// Shell quoting for every path or label the tool writes into shell text
// (runner scripts, cron lines and files, hooks, npm scripts, printed
// commands).
#pragma once

#include <string>
#include <string_view>

namespace ravo::cmd {

// The text between single quotes for the POSIX shell, each "'" inside it
// written as '\''. Every byte is taken literally by the shell.
std::string shQuote(std::string_view s);

// The text as one shell word for a line printed to be pasted: unchanged when
// every byte is one the shell takes as it stands (letters, digits, bytes of
// other scripts and _@%+=:,./-), else shQuote of it.
std::string quoteIfNeeded(std::string_view text);
// Whether the shell takes every byte of the text as it stands.
bool shellPlain(std::string_view text);

}  // namespace ravo::cmd
