// Build files: the build descriptions of make, Ant, Maven, Gradle, CMake and
// MSBuild, known by name, and the build-run rule: a build file that makes the
// build fetch and run, or load, foreign code (a download piped into a shell, a
// build event starting a fetched program, a script applied from a URL) gains
// the power hijack-loader. The pattern is stored scrambled
// (data/markers-buildrun.txt, one alternative a line) and compiled once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ravo::detect {

// Whether the base name, "\" turned into "/" and lower-cased, is one of
// makefile, gnumakefile, ant.xml, pom.xml, build.xml, nbbuild.xml,
// build.xml.in, build-impl.xml, build.gradle, build.gradle.kts,
// cmakelists.txt, or ends in .csproj, .vbproj, .vcxproj, .targets, .props or
// .mk.
bool buildFile(std::string_view path);

// "hijack-loader" when path is a build file, the content is 1 byte to 8 MiB
// and the build-run pattern matches anywhere in it; else nothing.
std::vector<std::string> buildRunCaps(std::string_view path, std::string_view content);

// Restores and compiles the build-run pattern (a start-up step, util/startup.h).
// A stored pattern that does not compile stops the program.
void StartupBuildRunPattern();

}  // namespace ravo::detect
