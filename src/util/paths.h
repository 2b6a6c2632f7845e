// Paths as "/"-separated byte strings, handled lexically: no call here but
// absPath touches the file system, none resolves a link, and a name that is
// not UTF-8 is bytes like any other. Only "/" separates; "\" is an ordinary
// byte.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace ravo {

// The shortest path that names what p names, lexically: repeated "/" made
// one, "." elements dropped, each ".." dropped with the element before it;
// a ".." at the front stays in a relative path and is dropped after the root
// ("/.." gives "/"). No trailing "/" except the root's own. An empty result
// gives ".", so "" and "a/.." give ".".
std::string cleanPath(std::string_view p);

// p made absolute and cleaned, links kept: an absolute p is only cleaned
// (the working folder is not read); a relative one, "" included, is joined to
// the working folder first. Fails with "getwd: ..." only when the working
// folder cannot be read.
Result<std::string> absPath(std::string_view p);

// dir and name joined with one "/", nothing cleaned: an empty dir gives name
// as it is, a dir that ends in "/" is not given a second one ("/" and "a"
// give "/a"), and an empty name gives dir and "/" ("a" and "" give "a/").
std::string joinPath(std::string_view dir, std::string_view name);

// cleanPath(dir + "/" + name): "a/b" and "../c" give "a/c". An empty dir
// stands for the root ("" and "a" give "/a"), and an empty name gives the
// cleaned dir.
std::string joinClean(std::string_view dir, std::string_view name);

// The bytes after the last "/" of p, p itself when it has none. When that is
// empty (p is "", the root "/" or ends in "/") the result is ifEmpty: pass
// "/" to name the root's base "/" as a target's shown name does. The view
// points into p (or ifEmpty).
std::string_view baseName(std::string_view p, std::string_view ifEmpty = {});
// The last element of p as a person names it: trailing "/" dropped first
// ("a/b/" gives "b"), the root ("/", "//"…) gives ifRoot, "" gives "". The
// view points into p (or ifRoot).
std::string_view lastElement(std::string_view p, std::string_view ifRoot);

// The bytes before the last "/" of p: "." when p has no "/", "/" when the
// only "/" leads ("/a" gives "/"). A trailing "/" is the last one ("a/b/"
// gives "a/b"). Not cleaned.
std::string dirName(std::string_view p);

}  // namespace ravo
