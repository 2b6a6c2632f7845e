// Helpers of the executable tests: fixtures made by the real compilers, the
// peers' listings parsed, and our readers run over a file's bytes.
#pragma once

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "detect/binary.h"
#include "formats/fixture.h"
#include "util/readerat.h"

namespace ravo::execfx {

using namespace ravo::inv;
using namespace ravo::formats;
using namespace ravo::detect;

using testfx::sh;
using testfx::TempDir;

inline bool have(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

inline BinaryAnswer readBytes(const std::string& bytes) {
  return ReadBinary(BytesAt(bytes), static_cast<int64_t>(bytes.size()));
}

struct PeerSection {
  std::string name;
  std::string type;
  uint64_t offset = 0;
  uint64_t size = 0;
  std::string flags;
};

// The section table as `readelf -S -W` prints it, in header order.
inline std::vector<PeerSection> readelfSections(const std::string& dir, const std::string& file) {
  std::vector<PeerSection> out;
  static const std::regex line(
      R"(^\s*\[\s*(\d+)\] (\S*)\s+(\S+)\s+([0-9a-f]+) ([0-9a-f]+) ([0-9a-f]+) ([0-9a-f]+)\s+([A-Za-z]*)\s)");
  std::istringstream in(sh(dir, "readelf -S -W " + file));
  std::string l;
  while (std::getline(in, l)) {
    std::smatch m;
    if (!std::regex_search(l, m, line)) continue;
    out.push_back(PeerSection{m[2], m[3], std::stoull(m[5], nullptr, 16), std::stoull(m[6], nullptr, 16), m[8]});
  }
  return out;
}

// The names of the UND entries of `readelf --dyn-syms -W`, versions stripped.
inline std::vector<std::string> readelfImports(const std::string& dir, const std::string& file) {
  std::vector<std::string> out;
  std::istringstream in(sh(dir, "readelf --dyn-syms -W " + file));
  std::string l;
  while (std::getline(in, l)) {
    std::istringstream f(l);
    std::vector<std::string> t;
    std::string w;
    while (f >> w) t.push_back(w);
    // Num: Value Size Type Bind Vis Ndx Name
    if (t.size() < 8 || t[0].back() != ':' || t[6] != "UND") continue;
    std::string name = t[7];
    if (auto at = name.find('@'); at != std::string::npos) name.resize(at);
    out.push_back(name);
  }
  return out;
}

}  // namespace ravo::execfx
