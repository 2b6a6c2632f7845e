// The helper of scripts/check-x86-lengths: reads the output of
// `objdump -d -z --insn-width=16` on standard input, puts the listed bytes of
// each run of adjacent instructions back together, decodes at every start
// objdump lists (its "(bad)" and ".byte" lines and data shown as bytes aside)
// and writes tallies the script merges:
//   count total|agree|evex N
//   dis KEY N EXAMPLE   (KEY is the map and opcode objdump decoded)
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "detect/disasm.h"

namespace {

struct Start {
  size_t off;
  size_t len;
  bool skip;  // "(bad)" or ".byte": objdump found no instruction here
  std::string text;
};

struct Tally {
  uint64_t total = 0, agree = 0, evex = 0;
  std::map<std::string, std::pair<uint64_t, std::string>> dis;  // key -> count, first example
};

bool isPrefix(uint8_t b) {
  switch (b) {
    case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65: case 0x66: case 0x67:
    case 0xF0: case 0xF2: case 0xF3:
      return true;
    default:
      return false;
  }
}

std::string hex(uint8_t b) {
  static const char* d = "0123456789abcdef";
  return {d[b >> 4], d[b & 15]};
}

// The map and opcode of the instruction at the start of b, read the way the
// hardware does, for grouping; "evex" for EVEX instructions.
std::string keyOf(std::string_view b) {
  size_t i = 0;
  auto at = [&](size_t k) { return k < b.size() ? static_cast<uint8_t>(b[k]) : uint8_t{0}; };
  while (i < b.size() && isPrefix(at(i))) ++i;
  if (at(i) == 0x62) return "evex";
  if (at(i) == 0xC5) return "vex1 " + hex(at(i + 2));
  if (at(i) == 0xC4) return "vex" + std::to_string(at(i + 1) & 0x1F) + " " + hex(at(i + 3));
  if ((at(i) & 0xF0) == 0x40) ++i;
  if (at(i) != 0x0F) return "1b " + hex(at(i));
  if (at(i + 1) == 0x38) return "0f38 " + hex(at(i + 2));
  if (at(i + 1) == 0x3A) return "0f3a " + hex(at(i + 2));
  return "0f " + hex(at(i + 1));
}

void flush(std::string& run, std::vector<Start>& starts, const std::string& file, Tally& t) {
  for (const auto& s : starts) {
    if (s.skip) continue;
    const std::string_view inst = std::string_view(run).substr(s.off, s.len);
    const std::string key = keyOf(inst);
    if (key == "evex") {
      ++t.evex;
      continue;
    }
    ++t.total;
    ravo::detect::x86Inst in;
    const bool ok = ravo::detect::decodeX86(std::string_view(run).substr(s.off, 16), s.off, &in);
    if (ok && static_cast<size_t>(in.len) == s.len) {
      ++t.agree;
      continue;
    }
    auto& d = t.dis[key];
    if (d.first++ == 0) {
      std::string ex;
      for (char c : inst) ex += hex(static_cast<uint8_t>(c)) + " ";
      ex += "[" + s.text + "] objdump " + std::to_string(s.len) + ", ours " +
            (ok ? std::to_string(in.len) : std::string("none")) + " in " + file;
      d.second = ex;
    }
  }
  run.clear();
  starts.clear();
}

// Data kept in a code section (an object symbol there): objdump shows its
// bytes with their printable form instead of an instruction.
bool isDataDump(std::string_view bytes, std::string_view text) {
  std::string shown;
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    shown.push_back(b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.');
  }
  auto trim = [](std::string_view v) {
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
    return v;
  };
  return !trim(shown).empty() && trim(shown) == trim(text);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  Tally t;
  std::string line, run, file;
  std::vector<Start> starts;
  uint64_t next = 0;
  while (std::getline(std::cin, line)) {
    // "  401000:\t48 89 e5             \tmov    %rsp,%rbp"
    const size_t colon = line.find(":\t");
    size_t p = 0;
    while (p < line.size() && line[p] == ' ') ++p;
    uint64_t addr = 0;
    bool isInst = colon != std::string::npos && colon > p;
    for (size_t k = p; isInst && k < colon; ++k) {
      const int d = hexDigit(line[k]);
      if (d < 0) isInst = false;
      addr = addr << 4 | static_cast<uint64_t>(d);
    }
    if (!isInst) {
      const bool format = line.find("file format") != std::string::npos;
      if (format || line.rfind("Disassembly of section", 0) == 0) flush(run, starts, file, t);
      if (format) file = line.substr(0, line.find(':'));
      continue;
    }
    if (addr != next) flush(run, starts, file, t);
    Start s{run.size(), 0, false, {}};
    size_t k = colon + 2;
    while (k + 1 < line.size() && hexDigit(line[k]) >= 0 && hexDigit(line[k + 1]) >= 0) {
      run.push_back(static_cast<char>(hexDigit(line[k]) << 4 | hexDigit(line[k + 1])));
      ++s.len;
      k += 2;
      if (k < line.size() && line[k] == ' ') ++k;
    }
    while (k < line.size() && (line[k] == ' ' || line[k] == '\t')) ++k;
    s.text = line.substr(k);
    s.skip = s.text.find("(bad)") != std::string::npos || s.text.rfind(".byte", 0) == 0 || s.len == 0 ||
             isDataDump(std::string_view(run).substr(s.off, s.len), s.text);
    next = addr + s.len;
    starts.push_back(std::move(s));
  }
  flush(run, starts, file, t);
  std::printf("count total %llu\ncount agree %llu\ncount evex %llu\n", static_cast<unsigned long long>(t.total),
              static_cast<unsigned long long>(t.agree), static_cast<unsigned long long>(t.evex));
  for (const auto& [key, d] : t.dis)
    std::printf("dis %s\t%llu\t%s\n", key.c_str(), static_cast<unsigned long long>(d.first), d.second.c_str());
  return 0;
}
