// Package manifests: reading a package.json as npm reads it, and the manifest
// narrowing that cuts a package.json or pyproject.toml down to the parts that
// run something or pull something in (scripts, entry points, build settings,
// dependency lists), so that the power scan of such a file looks only at
// those. Nothing here runs a script or fetches anything.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/jsonparse.h"

namespace ravo::detect {

// The part of a path after its last "/" or "\" (the whole path without either).
std::string_view pathBase(std::string_view path);

// The manifest narrowing: the bytes of a package manifest that can run, or
// nothing when rel is no manifest or nothing in it runs.
std::optional<std::string> manifestExecBytes(std::string_view rel, std::string_view content);

// Whether manifestExecBytes narrows a file of this path (a package.json or a
// pyproject.toml).
bool narrowsManifest(std::string_view path);

// A package.json as npm reads it: a leading UTF-8 byte-order mark stripped,
// bytes that are not UTF-8 read as U+FFFD, then JSON.parse's grammar, the
// last of a repeated key winning. Root views into text.
struct PackageJSON {
  std::unique_ptr<std::string> text;
  json::Raw root;  // an object
};
// Nothing when the content does not read as a JSON object.
std::optional<PackageJSON> readPackageJSON(std::string_view content);

// An object's members with a repeated key kept once, at its first place,
// with its last value (as a JavaScript object holds them). Empty for any
// other value. Like the other readers here it stops early, with what it has,
// once the walk's deadline passed (timeup.h).
std::vector<std::pair<std::string, json::Raw>> lastMembers(const json::Raw& obj);

// The members of an object whose values are strings, read entry by entry: a
// member of another shape is passed over alone. Empty for any other value.
std::vector<std::pair<std::string, std::string>> stringMembers(const json::Raw& obj);

// The narrowed text of a package.json: its scripts (sorted by name, the npm-run
// words made blanks), then the raw JSON text of each narrowed key it has, one
// line feed between pieces. Content that is no JSON object comes back whole.
std::string packageJSONExec(std::string_view content);

// The lines of a pyproject.toml under its run tables, or the whole content
// when none of those lines holds anything.
std::string pyprojectExec(std::string_view content);
// A header line's table name: brackets, blanks, tabs and carriage returns
// stripped from both ends, lower-cased, blanks, tabs and quotes removed.
std::string pyprojectTable(std::string_view header);
// Whether the table is one whose lines run something or pull something in.
bool pyprojectRuns(std::string_view table);

// The npm-run words of a script replaced by one blank each, left to right,
// without overlaps.
std::string replaceRunWords(std::string_view script);

}  // namespace ravo::detect
