#include <gtest/gtest.h>

#include "app/Check.h"

using namespace carwatch;

TEST(Check, NextTenPmIsTodayUntilItComesThenTomorrow) {
  struct Case {
    int day, hour, minute;
    const char* expected;
  } cases[] = {
      {15, 0, 0, "2026-12-15 22:00, in 22 h 0 min"},
      {15, 18, 40, "2026-12-15 22:00, in 3 h 20 min"},
      {15, 21, 59, "2026-12-15 22:00, in 0 h 1 min"},
      {15, 22, 0, "2026-12-16 22:00, in 24 h 0 min"},
      {31, 23, 30, "2027-01-01 22:00, in 22 h 30 min"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check::nextTenPm(fromLocal(2026, 12, c.day, c.hour, c.minute, 0)), c.expected)
        << c.day << " " << c.hour << ":" << c.minute;
}

TEST(Check, LinesShowAMarkAndAVinOnlyByItsLastFourCharacters) {
  EXPECT_EQ(check::line(check::Mark::Pass, "bot", "@x"), "[ OK ] bot: @x");
  EXPECT_EQ(check::line(check::Mark::Fail, "token", "refused"), "[FAIL] token: refused");
  EXPECT_EQ(check::line(check::Mark::Skip, "reading", "asleep"), "[ -- ] reading: asleep");
  EXPECT_EQ(check::vinTail("5YJ3E7EB0KF012345"), "…2345");
  EXPECT_EQ(check::vinTail("AB"), "…AB");
  EXPECT_EQ(check::vinTail(""), "none");
}
