// What the benchmark programs share: splitting their own words from Google
// Benchmark's flags, and loading a folder's files into memory.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/file.h"

namespace ravo::bench {

struct Args {
  std::vector<std::string> words;  // arguments that are not flags, in order
  std::set<std::string> flags;     // the program's own flags that were given
};

// Takes the program's own flags and its words out of argv and hands the rest
// to Google Benchmark. Returns false (after printing usage) when fewer than
// minWords words were given.
inline bool Init(int argc, char** argv, std::initializer_list<std::string_view> own, size_t minWords,
                 std::string_view usage, Args* out) {
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    bool mine = false;
    for (std::string_view f : own) mine = mine || a == f;
    if (mine) {
      out->flags.emplace(a);
    } else if (!a.empty() && a[0] != '-') {
      out->words.emplace_back(a);
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (out->words.size() < minWords) {
    std::fprintf(stderr, "usage: %.*s\n", static_cast<int>(usage.size()), usage.data());
    return false;
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  return true;
}

// The regular files below dir, read whole, until maxTotal bytes are held.
inline std::vector<std::string> LoadFiles(const std::string& dir, int64_t maxTotal) {
  std::vector<std::string> out;
  int64_t total = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(
           dir, std::filesystem::directory_options::skip_permission_denied, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    auto r = ReadFileNoFollow(it->path().string(), 64 << 20);
    if (!r) continue;
    total += static_cast<int64_t>(r->size());
    out.push_back(std::move(*r));
    if (total >= maxTotal) break;
  }
  return out;
}

}  // namespace ravo::bench
