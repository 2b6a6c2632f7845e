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

}  // namespace ravo::cmd
