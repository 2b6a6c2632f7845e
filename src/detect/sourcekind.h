// The kind of a source file, told from its path alone (its extension,
// lower-cased, A-Z only): the languages the source-code rules and the text
// gate each read. Pure functions of the path; safe from any thread.
#pragma once

#include <string_view>

namespace ravo::detect {

bool isNativeSource(std::string_view path);  // .c .h .cc .cpp .cxx .hpp .hh .m .mm .go .rs .java .cs
bool isJSFile(std::string_view path);        // .js .ts .mjs .cjs .mts .cts .tsx .jsx
bool isPyFile(std::string_view path);        // .py .pyw

// The input-exec languages.
enum class IeLang { kNone, kPHP, kPerl, kJavaScript, kPython };
IeLang ieLangFor(std::string_view path);

}  // namespace ravo::detect
