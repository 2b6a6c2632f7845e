// Untrusted texts of the schedule: a schedule record (decoded and checked),
// an index, `df -P` output and a crontab listing with its upkeep. The first
// byte picks the reader.
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/schedule/backends.h"
#include "cmd/schedule/sched.h"
#include "cmd/schedule/status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  using namespace ravo::cmd;
  switch (data[0] % 4) {
    case 0: {
      auto s = decodeSched(text);
      if (!s) break;
      s->store = "/var/rec";
      if (s->validate()) {
        // What a valid record yields must be writable and read back the same.
        const std::string again = encodeSched(*s);
        auto back = decodeSched(again);
        if (!back || encodeSched(*back) != again) __builtin_trap();
        (void)systemdServiceUnit(*s);
        (void)systemdTimerUnit(*s);
        (void)launchdPlist(*s, {s->target});
        (void)cronCommand(s->runner);
        (void)cronExpr(s->seconds);
      }
      break;
    }
    case 1:
      (void)parseIndex(text);
      break;
    case 2:
      (void)mountFromDf(text);
      break;
    default: {
      auto lines = crontabLines(text);
      auto kept = dropCronLines(lines, "ravo 0badf00d");
      if (kept.size() > lines.size()) __builtin_trap();
      break;
    }
  }
  return 0;
}
