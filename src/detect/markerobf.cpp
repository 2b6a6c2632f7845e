// The descrambler of the stored tables.
#include "detect/markerobf.h"
#include "util/startup.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace ravo::detect {

namespace {

// Restores text that is kept scrambled in the program's generated tables. deobf does the work for
// one entry: strict base64 first, then exclusive-or with the key; deobfStr, hiddenMap, hiddenRe
// and storedTable build lists, maps, compiled patterns and whole tables on it. deobf reports bad
// input as an empty string, and hiddenRe and storedTable turn that into a program stop. The
// replacement map, guarded by g_damagedMu, must be filled before storedTable reads the table
// concerned.
int b64val(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard padded base64; false for anything else.
bool decodeBase64(std::string_view in, std::string* out) {
  // An empty input passes this test and succeeds with empty output. On failure, out may hold the
  // groups decoded so far, so the caller must discard it.
  if (in.size() % 4 != 0) return false;
  out->clear();
  out->reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(in[i + k]);
      if (c == '=') {
        // Padding only in the last group, only in its last two places, and
        // never followed by a data character.
        if (i + 4 != in.size() || k < 2) return false;
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return false;
      v[k] = b64val(c);
      if (v[k] < 0) return false;
    }
    // "TWE=" gives 19, 22, 4 and a padding zero, so n is 0x4D6100; with pad 1 the bytes 4D and 61
    // ("Ma") are kept and the last is dropped.
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out->push_back(static_cast<char>(n >> 16));
    if (pad < 2) out->push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out->push_back(static_cast<char>(n & 0xFF));
  }
  return true;
}

}  // namespace

std::string deobf(std::string_view text) {
  std::string out;
  if (!decodeBase64(text, &out)) return {};
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ gen::kObfKey[i % 26]);
  return out;
}

std::vector<std::string> deobfStr(const std::vector<std::string_view>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (auto t : texts) out.push_back(deobf(t));
  return out;
}

std::map<std::string, std::string> hiddenMap(const std::vector<std::string_view>& texts) {
  std::map<std::string, std::string> out;
  for (size_t i = 0; i + 1 < texts.size(); i += 2) out[deobf(texts[i])] = std::string(texts[i + 1]);
  return out;
}

void stopOnBrokenTable(const std::string& message) {
  std::fprintf(stderr, "ravo: %s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(2);
}

std::unique_ptr<re2::RE2> hiddenRe(std::string_view text) {
  std::string pat = deobf(text);
  // An empty pattern is valid for RE2 and matches every input, so the ok() test below would let it
  // through.
  if (pat.empty()) stopOnBrokenTable("a stored pattern descrambles to nothing");
  RE2::Options o;
  // In Latin-1 each byte is one character, so bytes from 0x80 up need not form valid UTF-8.
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(pat, o);
  if (!re->ok()) stopOnBrokenTable("a stored pattern does not compile: " + re->error());
  return re;
}

namespace {
// Test seam: restored texts that replace the first entry of a group.
std::mutex g_damagedMu;
// The map is built on first use, so it exists even for a call made during static initialization.
// Callers hold g_damagedMu.
std::map<std::pair<std::string, std::string>, std::string>& damaged() {
  static std::map<std::pair<std::string, std::string>, std::string> m;
  return m;
}
}  // namespace

namespace startup_testing {
void damageStoredEntry(std::string_view table, std::string_view label, std::string text) {
  std::lock_guard lock(g_damagedMu);
  damaged()[{std::string(table), std::string(label)}] = std::move(text);
}
}  // namespace startup_testing

std::vector<PlainGroup> storedTable(std::string_view name) {
  const gen::ObfTable* end = gen::kObfTables + gen::kObfTableCount;
  const gen::ObfTable* t = std::lower_bound(gen::kObfTables, end, name,
                                            [](const gen::ObfTable& a, std::string_view n) { return a.name < n; });
  // lower_bound gives the first name not less than the wanted one: among "a" and "c", a search for
  // "b" lands on "c", hence the name test.
  if (t == end || t->name != name) stopOnBrokenTable("the stored table " + std::string(name) + " is missing");
  std::vector<PlainGroup> out;
  out.reserve(t->count);
  for (size_t g = 0; g < t->count; ++g) {
    PlainGroup pg;
    pg.label = t->groups[g].label;
    for (size_t i = 0; i < t->groups[g].count; ++i) {
      const gen::ObfItem& it = t->groups[g].items[i];
      std::string s = deobf(it.text);
      if (s.empty()) stopOnBrokenTable("an entry of the stored table " + std::string(name) + " descrambles to nothing");
      pg.items.push_back(std::move(s));
      // A null pointer must not reach std::string; pushing "" also keeps values[i] beside
      // items[i].
      pg.values.push_back(it.value ? it.value : "");
    }
    {
      // This runs after the emptiness check, so a replacement text, even an empty one, reaches the
      // caller as it stands.
      std::lock_guard lock(g_damagedMu);
      auto d = damaged().find({std::string(name), pg.label});
      if (d != damaged().end() && !pg.items.empty()) pg.items[0] = d->second;
    }
    out.push_back(std::move(pg));
  }
  return out;
}

}  // namespace ravo::detect
