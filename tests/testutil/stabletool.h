// Commands that install a job or a hook refuse a ravo that lies in a
// temporary folder, since the folder gets cleared under the job. Tests of
// those commands skip in a checkout built in such a folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "cmd/schedule/toolpath.h"

namespace ravo::testutil {

inline std::optional<std::string> builtRavoUnstable() {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(RAVO_BINARY, nullptr), &std::free);
  return cmd::unstableTool(real ? real.get() : RAVO_BINARY);
}

}  // namespace ravo::testutil

#define SKIP_IF_BUILT_RAVO_UNSTABLE()                                  \
  if (auto unstable_ = ::ravo::testutil::builtRavoUnstable())         \
  GTEST_SKIP() << "the built ravo cannot be installed from here: " << *unstable_
