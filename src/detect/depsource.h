// Dependency sources of a package.json: the dependencies fetched from a git
// host or a URL instead of a registry (one taken from a local folder or file
// fetches nothing and is none). Each becomes a
// destination of the manifest's entry (its name, "@" and its spec), and the
// entry gains the power fetch. A spec loses its URL user information and its
// query first, so no token sits in a record or a report.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ravo::detect {

// For the base name "package.json" whose content reads as a JSON object (as
// npm reads it): name "@" spec for every dependency of "dependencies",
// "optionalDependencies", "bundledDependencies", "bundleDependencies",
// "overrides" (nested objects too) and "resolutions" whose trimmed spec names
// a git host or a URL; each once, in no fixed order. An entry
// of another shape is passed over alone. Empty for any other file.
std::vector<std::string> depSources(std::string_view path, std::string_view content);

// Whether a trimmed spec is fetched from elsewhere than a registry.
bool isDepSource(std::string_view spec);

// A dependency spec without the user information of its URL and without its query
// ("?" up to "#" or the end); the fragment stays.
std::string redactSpec(std::string_view spec);

// A start-up step (startup/steps.cpp), building its table.
void StartupDepSourcePattern();

}  // namespace ravo::detect
