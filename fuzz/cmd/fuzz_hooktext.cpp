// Untrusted texts of the hooks: a git config file (core.hooksPath), a user's
// hook file (our block put in and taken out), an npm script (our step taken
// out) and a package.json (re-encoded as hook npm writes it). The first byte
// picks the reader; each checks the round trip it promises.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/hook/hook.h"
#include "detect/gitconfig.h"

namespace {

const std::vector<std::string> kLines = {"# a comment", "'/opt/ravo' hook check --dir . || true"};
const std::string kCommand = "'/opt/ravo' hook snapshot";
const std::string kStep = kCommand + " --budget none || true";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  using namespace ravo::cmd;
  switch (data[0] % 4) {
    case 0:
      (void)ravo::detect::gitHooksPath(text);
      break;
    case 1: {
      // A file without our markers comes back byte for byte, unless it is
      // a lone "#!" line with no line break (which gains one).
      auto [stripped, found] = stripBlock(text);
      const std::string placed = insertBlock(stripped, kLines);
      auto [back, again] = stripBlock(placed);
      if (!again) __builtin_trap();
      const bool markers = stripped.find("# >>> ravo >>>") != std::string::npos ||
                           stripped.find("# <<< ravo <<<") != std::string::npos;
      const bool loneShebang = stripped.substr(0, 2) == "#!" && stripped.find('\n') == std::string::npos;
      if (!markers && !loneShebang && back != stripped) __builtin_trap();
      (void)found;
      break;
    }
    case 2: {
      // The user's own text survives our step going in and out.
      const std::string stripped = stripNpmHook(text, kCommand);
      if (stripped.find(kCommand) == std::string::npos &&
          stripNpmHook(joinNpmHook(stripped, kStep), kCommand) != stripped)
        __builtin_trap();
      break;
    }
    default: {
      // What hook npm writes reads back to itself.
      auto once = encodePackageJSON(text, nullptr);
      if (!once) break;
      auto twice = encodePackageJSON(*once, nullptr);
      if (!twice || *twice != *once) __builtin_trap();
      npmScriptMap scripts;
      scripts["preinstall"] = kStep;
      auto edited = encodePackageJSON(text, &scripts);
      if (!edited) __builtin_trap();
      break;
    }
  }
  return 0;
}
