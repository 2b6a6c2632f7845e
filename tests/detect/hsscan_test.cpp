#include "detect/hsscan.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "detect/textgate.h"

namespace ravo::detect {

namespace {

// Two pages, the second unreadable: a text copied to the end of the first
// ends where any read past it faults.
struct GuardedText {
  explicit GuardedText(std::string_view s) {
    page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    base = static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base == MAP_FAILED) return;
    mprotect(base + page, page, PROT_NONE);
    std::memcpy(base + page - s.size(), s.data(), s.size());
    text = std::string_view(base + page - s.size(), s.size());
  }
  ~GuardedText() {
    if (base != MAP_FAILED) munmap(base, 2 * page);
  }
  size_t page = 0;
  char* base = static_cast<char*>(MAP_FAILED);
  std::string_view text;
};

int countMatch(unsigned, unsigned long long, unsigned long long, unsigned, void* ctx) {
  ++*static_cast<int*>(ctx);
  return 0;
}

TEST(HsScanBlock, TextEndingAtAPageEdgeIsScannedWithoutReadingPastIt) {
  // Many short literals without case: the shape that takes the library's
  // wide literal matcher, which loads past the buffer's end.
  const char* pattern = "bat|cat|mat|rat|fat|sat|pat|hat|vat";
  hs_database_t* db = nullptr;
  hs_compile_error_t* err = nullptr;
  ASSERT_EQ(hs_compile(pattern, HS_FLAG_CASELESS, HS_MODE_BLOCK, nullptr, &db, &err), HS_SUCCESS);
  hs_scratch_t* scratch = nullptr;
  ASSERT_EQ(hs_alloc_scratch(db, &scratch), HS_SUCCESS);
  for (std::string_view corpus : {"VAt hat pat sat fat rat mat ca", "x", "hat", "pat sat fat rat mat cat bat vat hat "
                                                                             "pat sat fat rat mat cat bat vat hat"}) {
    GuardedText g(corpus);
    ASSERT_NE(g.base, MAP_FAILED);
    EXPECT_TRUE(hsScanCopies(g.text));
    int fromGuard = 0, fromHeap = 0;
    ASSERT_EQ(hsScanBlock(db, g.text, scratch, countMatch, &fromGuard), HS_SUCCESS);
    const std::string copy(corpus);
    ASSERT_EQ(hs_scan(db, copy.data(), static_cast<unsigned>(copy.size()), 0, scratch, countMatch, &fromHeap),
              HS_SUCCESS);
    EXPECT_EQ(fromGuard, fromHeap) << corpus;
  }
  hs_free_scratch(scratch);
  hs_free_database(db);
}

TEST(HsScanBlock, OnlyTextsEndingNearAPageEdgeAreCopied) {
  alignas(4096) static char page[3 * 4096];
  EXPECT_FALSE(hsScanCopies(std::string_view(page, 100)));
  EXPECT_FALSE(hsScanCopies(std::string_view(page + 100, 4096 - 64 - 100)));
  EXPECT_TRUE(hsScanCopies(std::string_view(page + 100, 4096 - 63 - 100)));
  EXPECT_TRUE(hsScanCopies(std::string_view(page, 4096)));
  EXPECT_FALSE(hsScanCopies(std::string_view(page, 4097)));
}

TEST(HsScanBlock, PatternGateReadsATextAtAPageEdge) {
  const PatternGate gate({"(?i)bat", "(?i)cat", "(?i)mat", "(?i)rat", "(?i)fat", "(?i)sat", "(?i)pat", "(?i)hat",
                          "(?i)vat"});
  GuardedText g("VAt hat pat sat fat rat mat ca");
  ASSERT_NE(g.base, MAP_FAILED);
  const auto may = gate.Scan(g.text);
  EXPECT_TRUE(may[8]);   // vat
  EXPECT_FALSE(may[0]);  // bat
  EXPECT_FALSE(may[1]);  // only "ca" at the end
}

}  // namespace
}  // namespace ravo::detect
