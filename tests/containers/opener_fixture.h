// Helpers for the tests of the registered openers: open a file as the walk
// does, list it, and read a member whole.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "containers/registry.h"
#include "formats/fixture.h"
#include "util/file.h"

namespace ravo::testfx {

using namespace ravo::inv;
using namespace ravo::formats;
using namespace ravo::containers;

inline std::shared_ptr<const File> openShared(const std::string& path) {
  auto f = File::OpenRead(path);
  EXPECT_TRUE(f) << path << ": " << (f ? "" : f.error().what());
  if (!f) return nullptr;
  return std::make_shared<const File>(std::move(*f));
}

// A member's bytes, or "<error: ...>" when it does not open or read.
inline std::string readMember(const Member& m) {
  auto s = safeMemberOpen(m);
  if (!s) return "<error: " + s.error().what() + ">";
  std::string out;
  char buf[65536];
  for (;;) {
    auto r = (*s)->Read(buf, sizeof buf);
    if (!r) return "<error: " + r.error().what() + ">";
    if (*r == 0) return out;
    out.append(buf, *r);
  }
}

inline std::vector<std::string> names(const std::vector<Member>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.Name);
  return out;
}

// name -> bytes of every member.
inline std::map<std::string, std::string> contents(const std::vector<Member>& ms) {
  std::map<std::string, std::string> out;
  for (const auto& m : ms) out[m.Name] = readMember(m);
  return out;
}

// Little- and big-endian integers for hand-written headers.
inline std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
  return s;
}
inline std::string be32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(3 - i)] = static_cast<char>(v >> (8 * i));
  return s;
}
inline std::string be64(uint64_t v) { return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v)); }
inline std::string be16(uint16_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v)}; }

}  // namespace ravo::testfx
