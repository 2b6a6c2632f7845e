// Files that cannot run: type declarations and source maps are never
// executed, so whatever markers they hold say nothing; their powers and
// evidence are cleared and they are flagged CannotRun. A declaration is known
// by its name, after the walk (quietenFilesThatCannotRun). A source map only
// by its name and its content, while the content is at hand: Node runs a
// required file of an unknown suffix as JavaScript, so a ".js.map" that is no
// JSON object may well run.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ravo::inv {
struct Entry;
}

namespace ravo::analysis {

using inv::Entry;

// Whether the lower-cased path ends in .d.ts, .d.mts or .d.cts, or in one of
// the source-map suffixes (.js.map, .mjs.map, .cjs.map, .ts.map, .tsx.map,
// .jsx.map, .css.map, .mts.map, .cts.map).
bool cannotRun(std::string_view path);

// Whether the lower-cased path ends in ".map" and one of the source-map
// suffixes.
bool isSourceMap(std::string_view path);

// For an entry with powers whose path is a source map and whose content (a
// byte-order mark aside) is a JSON object: clears its powers, counts,
// triggers and bands and sets CannotRun. Content not held (nullopt) is never
// judged a map.
void quietenSourceMap(Entry& e, std::string_view path, std::optional<std::string_view> content);
}  // namespace ravo::analysis
