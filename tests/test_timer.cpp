/*
 * Checks that raw tick counts split into seconds and truncated microseconds, and that two such
 * stamps subtract to a microsecond count. The split and difference cases use fixed inputs; the
 * elapsed and sleep cases read the real clock, so they assert only bounds.
 */
#include <gtest/gtest.h>

#include "host/common/timer.h"

TEST(ClockSplit, TenTicksPerMicrosecond) {
  clock_stamp s;
  clock_split(10000000LL * 5 + 10, 10000000, &s);
  EXPECT_EQ(s.seconds, 5);
  EXPECT_EQ(s.microseconds, 1);
  clock_split(10000000LL * 5 + 19, 10000000, &s);
  EXPECT_EQ(s.microseconds, 1);  // truncated, not rounded
  clock_split(10000000LL * 5 + 9999999, 10000000, &s);
  EXPECT_EQ(s.seconds, 5);
  EXPECT_EQ(s.microseconds, 999999);  // never 1000000
}

TEST(ClockSplit, NanosecondCounter) {
  clock_stamp s;
  clock_split(7LL * 1000000000 + 999999999, 1000000000, &s);
  EXPECT_EQ(s.seconds, 7);
  EXPECT_EQ(s.microseconds, 999999);
  clock_split(7LL * 1000000000 + 1999, 1000000000, &s);
  EXPECT_EQ(s.microseconds, 1);
}

TEST(ClockDifference, AcrossASecond) {
  // The microsecond parts alone give 1 - 999999 = -999998; the one-second step adds 1000000,
  // leaving 2.
  clock_stamp start = {5, 999999}, now = {6, 1};
  EXPECT_EQ(clock_difference(&start, &now), 2u);
}

TEST(ClockDifference, SecondsWrapInThirtyTwoBits) {
  // Modulo 2^32, INT32_MIN is one past INT32_MAX, so equal microsecond parts leave exactly one
  // second.
  clock_stamp start = {INT32_MAX, 500000}, now = {INT32_MIN, 500000};
  EXPECT_EQ(clock_difference(&start, &now), 1000000u);
}

TEST(Timer, ElapsedRightAfterStartIsSmall) {
  clock_stamp t;
  timer_start(&t);
  uint64_t e = timer_elapsed(&t);
  EXPECT_LT(e, 1000000u);
  EXPECT_GE(timer_elapsed(&t), e);  // the timer is not changed by reading it
}

TEST(Sleep, WholeMilliseconds) {
  const struct {
    uint32_t us, ms;
  } cases[] = {{0, 0}, {999, 0}, {1000, 1}, {1999, 1}, {500000, 500}};
  for (const auto &c : cases) EXPECT_EQ(sleep_milliseconds(c.us), c.ms) << c.us;
}

TEST(Sleep, SleepsAtLeastTheWholeMilliseconds) {
  clock_stamp t;
  timer_start(&t);
  // 20999 holds 20 whole milliseconds, hence the 20000 lower bound below.
  my_usleep(20999);
  EXPECT_GE(timer_elapsed(&t), 20000u);
}
