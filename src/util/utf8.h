// UTF-8 decoding with the usual strict rules (no surrogates, no overlong forms,
// at most U+10FFFF): an invalid sequence decodes as U+FFFD of length 1, so every
// bad byte is replaced by one U+FFFD.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ravo::utf8 {

inline constexpr uint32_t kRuneError = 0xFFFD;

// Decodes the first character of s; *size gets its length (1 for a bad byte,
// 0 for an empty s, which returns kRuneError).
uint32_t DecodeRune(std::string_view s, size_t* size);

bool Valid(std::string_view s);

// s with each byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string Sanitize(std::string_view s);

// Appends the UTF-8 form of r (U+FFFD for a value that is no character).
void AppendRune(std::string& out, uint32_t r);

// A text between double quotes with backslash escapes for quotes,
// backslashes and every character that cannot be printed (Go's %q); safe to
// show on a terminal whatever the text holds.
std::string Quoted(std::string_view s);

}  // namespace ravo::utf8
