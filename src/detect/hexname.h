// Encoded command names: encoded-command for a text that calls a decoder
// (base64, hexadecimal) and holds a literal whose content decodes to the
// name of a shell, interpreter or system tool: code that hides what it starts.
// The literal pattern, one decoder's name and the 29 command names are stored
// scrambled in data/markers-assembled.txt.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ravo::detect {

// Only this many literals of a text are decoded.
inline constexpr int kHexNameLiterals = 4096;

// {"encoded-command"} or nothing.
std::vector<std::string> hexNameCaps(std::string_view text);

// The literal pattern and the command names are built by the start-up step
// (util/startup.h); the decoder-call pattern on first use.

// The decoder-call pattern as compiled.
const std::string& decoderCallPattern();

namespace hexname_testing {
// The contents (group 1) of the literal pattern's matches: by the
// hand-written matcher, or by RE2 over the stored pattern when plain is set.
std::vector<std::string_view> literals(std::string_view text, bool plain);
// Whether the stored pattern is the one the hand-written matcher reads.
bool HandMatched();
}  // namespace hexname_testing

// Start-up steps (startup/steps.cpp), each building its tables.
void StartupHexNameLiteral();
void StartupCommandNames();

}  // namespace ravo::detect
