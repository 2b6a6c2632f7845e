// A comparison of identification with the file(1) tool over real folders, run
// only when asked (scripts/check-identify): every file that file(1) calls ELF,
// gzip, zip, xz, zstd, PNG, JPEG, PDF or SQLite must be identified as that
// format too. Not an exact oracle: only the formats listed are compared.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "containers/identify.h"

namespace ravo::containers {

namespace {

namespace fs = std::filesystem;

struct Class {
  std::set<std::string> mimes;  // as file --mime-type prints them
  std::set<std::string> types;  // the table's types that agree
};

// JPEG accepts several type names because the signature table splits the format by variant. The
// map is static, so the references taken from it stay valid for the whole test.
const std::map<std::string, Class>& classes() {
  static const std::map<std::string, Class> c = {
      {"ELF",
       {{"application/x-executable", "application/x-sharedlib", "application/x-pie-executable",
         "application/x-object", "application/x-coredump"},
        {"ELF"}}},
      {"gzip", {{"application/gzip"}, {"GZIP"}}},
      {"zip", {{"application/zip"}, {"ZIP"}}},
      {"xz", {{"application/x-xz"}, {"XZ"}}},
      {"zstd", {{"application/zstd"}, {"ZSTD"}}},
      {"PNG", {{"image/png"}, {"PNG"}}},
      {"JPEG", {{"image/jpeg"}, {"JFIF", "EXIF", "JPEG", "JEPG"}}},
      {"PDF", {{"application/pdf"}, {"PDF"}}},
      {"SQLite", {{"application/vnd.sqlite3", "application/x-sqlite3"}, {"DB"}}},
  };
  return c;
}

std::vector<std::string> listFiles(const std::string& dirs) {
  std::vector<std::string> out;
  std::stringstream ss(dirs);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    std::error_code ec;
    // With the error code overload, a folder that is missing or cannot be opened gives an end
    // iterator and adds no files, where the other overload would throw.
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
         it != end; it.increment(ec)) {
      if (ec) break;
      // is_regular_file follows links, so a link to a file would pass without the second test.
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      const std::string p = it->path().string();
      // The list handed to file(1) has one path per line; a name with a newline would count as two
      // and shift every later answer.
      if (p.find('\n') == std::string::npos) out.push_back(p);
    }
  }
  return out;
}

TEST(IdentifySanity, AgreesWithFileOnSystemFolders) {
  const char* dirs = std::getenv("RAVO_CHECK_IDENTIFY_DIRS");
  if (!dirs || !*dirs) GTEST_SKIP() << "set RAVO_CHECK_IDENTIFY_DIRS (scripts/check-identify)";
  const auto files = listFiles(dirs);
  ASSERT_FALSE(files.empty());

  // mkstemp writes the chosen name over the X characters, so this must be a writable array.
  char tmpl[] = "/tmp/ravo-check-identify-XXXXXX";
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    // The enclosing block closes the stream, and so flushes the list, before file(1) reads it.
    std::ofstream list(tmpl);
    for (const auto& f : files) list << f << "\n";
  }
  // With -b and -N each output line is the bare mime type, without path or padding. Answers are
  // therefore matched to paths by position alone.
  const std::string cmd = std::string("file -b -N --mime-type -f '") + tmpl + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  ASSERT_TRUE(p);

  std::map<std::string, std::string> classOf;  // mime -> class
  for (const auto& [name, c] : classes()) {
    for (const auto& m : c.mimes) classOf[m] = name;
  }
  std::map<std::string, int> seen, agreed;
  std::map<std::string, std::vector<std::string>> misses;
  char* line = nullptr;
  size_t cap = 0;
  size_t i = 0;
  ssize_t n;
  while ((n = getline(&line, &cap, p.get())) > 0 && i < files.size()) {
    std::string mime(line, static_cast<size_t>(n));
    while (!mime.empty() && (mime.back() == '\n' || mime.back() == '\r')) mime.pop_back();
    // The index moves on before uninteresting types are skipped, so that line and path stay in
    // step.
    const std::string& path = files[i++];
    auto it = classOf.find(mime);
    // The comparison runs one way: a file that ravo identifies but file(1) puts in no listed class
    // is not counted.
    if (it == classOf.end()) continue;
    const std::string& cls = it->second;
    ++seen[cls];
    const Signature* s = Identify(path);
    // Identify gives null for an unknown file, which counts as a miss just like a wrong type.
    if (s && classes().at(cls).types.count(s->Type)) {
      ++agreed[cls];
    } else {
      misses[cls].push_back(path + " (" + (s ? s->Type : "not identified") + ")");
    }
  }
  free(line);
  std::remove(tmpl);
  // A shortfall means the pairing ended early and the remaining files were never compared.
  EXPECT_EQ(i, files.size()) << "file(1) answered for fewer files than listed";

  std::printf("%-8s %10s %10s\n", "format", "file(1)", "ravo");
  for (const auto& [name, c] : classes()) {
    std::printf("%-8s %10d %10d\n", name.c_str(), seen[name], agreed[name]);
    const auto& m = misses[name];
    // Prints at most ten misses per format; the totals above still count them all.
    for (size_t k = 0; k < m.size() && k < 10; ++k) std::printf("    miss: %s\n", m[k].c_str());
    EXPECT_EQ(agreed[name], seen[name]) << name;
  }
}

}  // namespace
}  // namespace ravo::containers
