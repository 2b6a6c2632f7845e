// Install hooks: the npm scripts of a package.json that run when the package
// is installed ("preinstall", "install", "postinstall"). An entry that has
// one gains the power install-hook.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ravo::detect {

// For the base name "package.json" whose content reads as a JSON object (as
// npm reads it) with a "scripts" object: each install-time script as its
// name, ": " and its command with every run of white space made one blank and
// none at either end; sorted. A script of another shape is passed over alone.
// Empty for any other file.
std::vector<std::string> installHooks(std::string_view path, std::string_view content);

}  // namespace ravo::detect
