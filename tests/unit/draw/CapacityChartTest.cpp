// The picture of "배터리": a wide PNG under 200 KB over a year of charges, with the estimates,
// the left-out ones and the median each drawn in its own colour.

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "draw/BatteryChart.h"
#include "support/DecodedPng.h"

namespace carwatch {
namespace {

using namespace std::chrono_literals;

const WallTime start = WallTime(std::chrono::seconds(1'700'000'000));

// A charge every eight days for a year: a capacity slowly falling, two odd charges left out.
std::vector<CapacityPoint> aYearOfEstimates() {
  std::vector<CapacityPoint> out;
  for (int i = 0; i < 45; ++i) {
    const double median = 75 - i * 0.06;
    const bool odd = i == 15 || i == 31;
    out.push_back({start + i * 192h + 6h, (odd ? 95 : median) + (i % 3) * 0.4, median, odd});
  }
  return out;
}

TEST(CapacityChart, AYearIsAWidePngUnder200KB) {
  const auto estimates = aYearOfEstimates();
  const auto png = capacityChartPng(estimates);
  ASSERT_TRUE(png);
  EXPECT_LT(png->size(), 200u * 1024);
  const test::DecodedPng picture(*png);
  ASSERT_TRUE(picture.ok());
  EXPECT_GE(picture.width(), 1000);
  EXPECT_GT(picture.count(23, 92, 181), 1000) << "the estimates' dots";
  EXPECT_GT(picture.count(204, 84, 51), 50) << "the left-out rings";
  EXPECT_GT(picture.count(41, 143, 77), 500) << "the median line";
}

// Korean labels where a font has Hangul, as on the week's picture; English ones otherwise.
TEST(CapacityChart, KoreanLabelsWhereAFontHasHangul) {
  const Lettering found = findLettering();
  const auto estimates = aYearOfEstimates();
  const auto english = capacityChartPng(estimates);
  const auto korean = capacityChartPng(estimates, found);
  ASSERT_TRUE(english && korean);
  EXPECT_TRUE(test::DecodedPng(*korean).ok());
  EXPECT_LT(korean->size(), 200u * 1024);
  EXPECT_EQ(*english == *korean, !found.korean);
}

// Charges a few days apart write each date once, under its day's middle: never the same date
// under two ticks.
TEST(CapacityChart, EachDateIsWrittenOnce) {
  setenv("TZ", "UTC", 1);
  tzset();
  const WallTime morning = fromLocal(2026, 12, 19, 8, 0, 0);
  const auto png = capacityChartPng({{morning, 74.8, 74.8, false},
                                     {morning + 12h, 75.4, 75.1, false}});
  ASSERT_TRUE(png);
  const test::DecodedPng picture(*png);
  // The span is a day either side: 12/18 08:00 to 12/20 20:00, 60 hours over x 118 to 1164.
  const auto inkAt = [&](double hoursIn) {
    const int x = int(118 + (1164 - 118) * hoursIn / 60), base = 672 + 12 + int(32 * 1.2);
    return picture.countIn(x - 30, base - 26, x + 30, base + 4, 51, 56, 66);
  };
  for (const double noon : {4.0, 28.0, 52.0}) EXPECT_GT(inkAt(noon), 20) << noon << " h in";
  // Where five evenly spread labels stood (18:00 and midnight), two of them the same date.
  for (const double between : {10.0, 40.0}) EXPECT_EQ(inkAt(between), 0) << between << " h in";
  unsetenv("TZ");
  tzset();
}

// One estimate (or several at one moment) still has a span and a scale to be drawn on; bad
// numbers and no rows make no picture.
TEST(CapacityChart, EdgeCases) {
  CapacityPoint one{start, 75, 75, false};
  EXPECT_TRUE(capacityChartPng({one}));
  EXPECT_TRUE(capacityChartPng({one, one}));
  EXPECT_FALSE(capacityChartPng({}));
  one.kwh = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(capacityChartPng({one}));
}

}  // namespace
}  // namespace carwatch
