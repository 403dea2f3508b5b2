// The platform layer's pages and fibers (os_fibers_pages_cases.h), and
// that its guards and reserved pages fault when touched.
#include "os_fibers_pages_cases.h"

#include <gtest/gtest.h>

#include <ostream>

namespace os_cases {
void PrintTo(const named_case &c, std::ostream *out) { *out << c.name; }
}  // namespace os_cases

namespace {

class OsFibersPages : public ::testing::TestWithParam<os_cases::named_case> {};

TEST_P(OsFibersPages, Holds) {
  const char *why = GetParam().run();
  EXPECT_EQ(why, nullptr) << why;
}

INSTANTIATE_TEST_SUITE_P(Cases, OsFibersPages, ::testing::ValuesIn(os_cases::all_cases),
                         [](const ::testing::TestParamInfo<os_cases::named_case> &info) {
                           return std::string(info.param.name);
                         });

// Which page of a reservation is touched: one never committed, and one
// committed and then guarded.
enum touched { RESERVED_ONLY, GUARDED };

void touch(touched which) {
  const size_t page = os_page_size();
  char *range = static_cast<char *>(os_pages_reserve(4 * page));
  ASSERT_NE(range, nullptr);
  ASSERT_TRUE(os_pages_commit(range, 4 * page - (which == RESERVED_ONLY ? page : 0)));
  range[0] = 1;
  if (which == GUARDED) {
    ASSERT_TRUE(os_pages_guard(range + 3 * page, page));
  }
  *(volatile char *)(range + 3 * page) = 1;
}

TEST(OsPagesDeathTest, AnUncommittedPageFaults) { EXPECT_DEATH(touch(RESERVED_ONLY), ""); }

TEST(OsPagesDeathTest, AGuardPageFaults) { EXPECT_DEATH(touch(GUARDED), ""); }

}  // namespace
