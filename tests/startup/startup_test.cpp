#include "startup/steps.h"
#include "util/startup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "containers/registry.h"
#include "detect/caps.h"
#include "detect/markerobf.h"

namespace ravo::startup {

using namespace ravo::inv;
using namespace ravo::detect;
using namespace ravo::containers;

namespace {

TEST(Startup, StepsRunInTheirFixedOrderAndCountWhatTheyBuild) {
  const auto steps = startupSteps();
  ASSERT_EQ(steps.size(), 41u);
  for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i].Number, static_cast<int>(i + 1));
  const StartupCounts c = startupCounts();
  // 19 plain patterns named by the rules, and one of ours beside the four
  // source-rule patterns of step 12 (where a comparison call begins).
  EXPECT_EQ(c.PlainPatterns, 20);
  EXPECT_EQ(c.ScrambledPatterns, 59);
  // 6 boundary markers and 1 no-dot marker, 6 decoder names, 29 command
  // names, 17 split-call keys.
  EXPECT_EQ(c.ScrambledStrings, 59);
  EXPECT_EQ(firstUseTables().size(), 11u);
}

TEST(Startup, EveryStoredStringRestoresToSomething) {
  size_t n = 0;
  for (size_t t = 0; t < gen::kObfTableCount; ++t) {
    const gen::ObfTable& table = gen::kObfTables[t];
    for (size_t g = 0; g < table.count; ++g) {
      for (size_t i = 0; i < table.groups[g].count; ++i, ++n) {
        EXPECT_FALSE(deobf(table.groups[g].items[i].text).empty())
            << table.name << " " << table.groups[g].label << " #" << i;
      }
    }
  }
  // 576 stored strings as the rules count them, plus 71: a pattern of several
  // alternatives is stored one alternative an entry (the build-run pattern
  // 21, the alias-call pattern 11, ten source-rule patterns 3 to 16 each).
  EXPECT_EQ(n, 647u);
}

TEST(StartupDeathTest, OpenersAreFoundWhileAnotherThreadStartsUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a fresh process: one thread runs the start-up while this one keeps
  // asking for an opener. The registries are made empty by an early step and
  // filled only at the end, so every answer must wait for the whole start-up.
  auto body = [] {
    std::atomic<bool> done{false};
    std::thread a([&] {
      Startup();
      done = true;
    });
    // An answer asked for before the registries exist waits anyway; ask
    // from a little later on, while the pattern steps after them still run.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    bool allFound = true;
    while (!done.load())
      if (!containerFor("x.squashfs", nullptr)) allFound = false;
    a.join();
    std::_Exit(allFound && containerFor("x.squashfs", nullptr) ? 0 : 1);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

TEST(StartupDeathTest, TwoThreadsBuildAFirstUseTableOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a fresh process, so that the table is not built yet.
  auto body = [&] {
    Startup();
    if (firstUseBuilds("psCapRows") != 0) std::_Exit(3);
    std::barrier start(2);
    const std::vector<PsCapRow>* seen[2] = {nullptr, nullptr};
    auto use = [&](int i) {
      start.arrive_and_wait();
      seen[i] = &psCapRows();
    };
    std::thread a(use, 0), b(use, 1);
    a.join();
    b.join();
    std::_Exit(seen[0] == seen[1] && !seen[0]->empty() && firstUseBuilds("psCapRows") == 1 ? 0 : 1);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ravo::startup
