// Image settings texts and their change lines.
//
// A saved container image decides at start-up what runs, as whom, where, with
// which environment, ports and folders. The image reader records two short
// texts per image as synthetic members, "(image)/settings" and
// "(image)/environment", keeping each text in the member's Note, so a changed
// setting changes the member's SHA-256; settingLines says, key by key, what
// changed between two such texts in plain words.
//
// Settings text, five lines each ending in "\n":
//   runs <Entrypoint joined by " ">   then <Cmd joined by " ">
//   as <User, or "root" when empty>   in <WorkingDir>
//   on <os> <architecture>
// Environment text: "env X" per Env string, "port P" per ExposedPorts key,
// "volume V" per Volumes key, each group sorted in byte order; values are
// written as they stand (a value holding a line feed splits into two lines).
#pragma once

#include <map>
#include <string>
#include <vector>


namespace ravo::containers {

// The fields of an image configuration that the two texts read.
struct ImageConfig {
  std::string User;
  std::vector<std::string> Env;
  std::vector<std::string> Cmd;
  std::vector<std::string> Entrypoint;
  std::string WorkingDir;
  std::vector<std::string> ExposedPorts;  // the object's keys
  std::vector<std::string> Volumes;       // the object's keys
  std::string Architecture;
  std::string OS;
};

std::string settingsText(const ImageConfig& c);
std::string environmentText(const ImageConfig& c);

// The change lines between two texts, in key order (old text's keys first,
// then new ones, each once). Lines read like "what it runs on start-up changed
// from /bin/sh -c to /entry.sh".
std::vector<std::string> settingLines(const std::string& oldText, const std::string& newText);

// Key to value; a repeated key appends ", " and its value.
std::map<std::string, std::string> settingMap(const std::string& text);

// The value, or "nothing" when it is empty or only white space.
std::string quoteEmpty(const std::string& value);

// A start-up step (startup/steps.cpp), building its table.
void StartupSettingDescriptions();

}  // namespace ravo::containers
