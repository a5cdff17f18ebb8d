// The picture of "배터리": a wide PNG under 200 KB over a year of charges, with the estimates,
// the left-out ones and the median each drawn in its own colour.

#include <gtest/gtest.h>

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
