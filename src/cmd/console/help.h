// The short usage and the full help of the program, and one command's usage
// taken from the full help, so the two never differ.
#pragma once

#include <string>
#include <string_view>

namespace ravo::cmd {

// The two help texts.
std::string_view shortUsage();
std::string_view fullHelp();
// One command's usage, taken from the full help so the two never differ:
// "Usage:", its synopsis lines, a blank line and its paragraph.
std::string commandUsage(std::string_view word);

}  // namespace ravo::cmd
