#include "draw/BatteryChart.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include "draw/Pictures.h"
#include "support/DecodedPng.h"
#include "support/ExampleWeek.h"

namespace carwatch {
namespace {

using namespace std::chrono_literals;

struct PngHeader {
  bool valid = false;
  std::uint32_t width = 0, height = 0;
};

// The signature and the first chunk, which a PNG must open with: IHDR, 13 bytes.
PngHeader readHeader(const std::string& png) {
  static const std::string signature = "\x89PNG\r\n\x1a\n";
  if (png.size() < 33 || png.compare(0, 8, signature) != 0 ||
      png.compare(8, 8, std::string("\0\0\0\x0dIHDR", 8)) != 0)
    return {};
  const auto be32 = [&](std::size_t at) {
    const auto* b = reinterpret_cast<const unsigned char*>(png.data() + at);
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) |
           b[3];
  };
  return {true, be32(16), be32(20)};
}

// The most pixels of the level line's blue found in any one row of the plot (y 96 to 672, below
// the legend's row and the latest level written in it): how long the longest horizontal stretch
// of a flat level line is.
int longestBlueRow(const std::string& png) {
  const test::DecodedPng picture(png);
  int best = 0;
  for (int y = 96; y <= 672; ++y)
    best = std::max(best, picture.countIn(0, y, picture.width(), y + 1, 23, 92, 181, 12));
  return best;
}

// The logbook's example week as the drawer gets it.
struct ChartRows {
  std::vector<LevelSample> samples;
  std::vector<Stretch> drives, charges;
  WallTime from, to;
};
ChartRows rowsOf(const test::ExampleWeek& week) {
  ChartRows rows{{}, {}, {}, week.from, week.to};
  for (const auto& s : week.samples) rows.samples.push_back({s.time, s.level});
  for (const auto& d : week.drives) rows.drives.push_back({d.start, d.end});
  for (const auto& c : week.charges) rows.charges.push_back({c.start, c.end});
  return rows;
}

class BatteryChartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    _savedTz = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "Asia/Seoul", 1);
    tzset();
  }
  void TearDown() override {
    if (_savedTz)
      setenv("TZ", _savedTz->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

  const WallTime to = fromLocal(2026, 12, 14, 21, 0, 0);
  const WallTime from = to - std::chrono::days(7);

  std::string draw(const std::vector<LevelSample>& samples,
                   const std::vector<Stretch>& drives = {},
                   const std::vector<Stretch>& charges = {}) {
    auto png = batteryChartPng(samples, drives, charges, from, to);
    EXPECT_TRUE(png);
    return png.value_or("");
  }

  static Stretch drive(WallTime start, std::optional<WallTime> end) { return {start, end}; }
  static Stretch charge(WallTime start, std::optional<WallTime> end) { return {start, end}; }

 private:
  std::optional<std::string> _savedTz;
};

// A commuter's week comes out as a PNG a phone shows well and Telegram takes as a photo.
TEST_F(BatteryChartTest, ARealisticWeekIsAWidePngUnder200KB) {
  const ChartRows week = rowsOf(test::exampleWeek());
  const auto png = batteryChartPng(week.samples, week.drives, week.charges, week.from, week.to);
  ASSERT_TRUE(png);
  const PngHeader h = readHeader(*png);
  ASSERT_TRUE(h.valid);
  EXPECT_GE(h.width, 1000u);
  EXPECT_GT(h.width, h.height);
  EXPECT_LT(png->size(), 200u * 1024);
  test::DecodedPng decoded(*png);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.width(), static_cast<int>(h.width));
}

// The worst the store can hand over: a reading every minute for the whole week, the level jumping
// about, a drive and a charge every hour, levels outside 0..100 and not numbers at all.
TEST_F(BatteryChartTest, AWeekOfNoiseStaysUnder200KB) {
  std::mt19937 random(7);
  std::vector<LevelSample> samples;
  for (WallTime t = from; t <= to; t += 1min)
    samples.push_back({t, std::uniform_real_distribution<double>(-20, 120)(random)});
  samples[100].level = std::nan("");
  samples[200].level = INFINITY;
  std::vector<Stretch> drives;
  std::vector<Stretch> charges;
  for (WallTime t = from; t < to; t += 1h) {
    drives.push_back(drive(t, t + 20min));
    charges.push_back(charge(t + 30min, t + 50min));
  }
  const auto png = batteryChartPng(samples, drives, charges, from, to);
  ASSERT_TRUE(png);
  EXPECT_TRUE(readHeader(*png).valid);
  EXPECT_LT(png->size(), 200u * 1024);
}

// Nothing kept yet still draws the empty frame: axes, days, legend.
TEST_F(BatteryChartTest, EmptyInputIsAnEmptyFrame) {
  const std::string png = draw({});
  const PngHeader h = readHeader(png);
  ASSERT_TRUE(h.valid);
  EXPECT_GE(h.width, 1000u);
  EXPECT_TRUE(test::DecodedPng(png).ok());
}

TEST_F(BatteryChartTest, AnEmptyOrBackwardSpanDrawsNothing) {
  EXPECT_FALSE(batteryChartPng({}, {}, {}, to, to));
  EXPECT_FALSE(batteryChartPng({}, {}, {}, to, from));
}

// A drive or charge is drawn exactly as the part of it inside the span; an open one as if it had
// ended at the span's end; one wholly outside, or ending before it starts, not at all.
TEST_F(BatteryChartTest, RecordsAreClippedToTheSpan) {
  const WallTime lastDay = to - 10h;
  struct Case {
    const char* what;
    std::vector<Stretch> drives, sameDrives;
    std::vector<Stretch> charges, sameCharges;
  };
  const std::vector<Stretch> none;
  const std::vector<Case> cases = {
      {"open drive", {drive(lastDay, std::nullopt)}, {drive(lastDay, to)}, none, none},
      {"open charge from the day before", none, none, {charge(from - 2h, {})}, {charge(from, to)}},
      {"drive across the start", {drive(from - 2h, from + 1h)}, {drive(from, from + 1h)}, none,
       none},
      {"charge across the end", none, none, {charge(to - 1h, to + 5h)}, {charge(to - 1h, to)}},
      {"drive before the span", {drive(from - 5h, from - 1h)}, none, none, none},
      {"charge after the span", none, none, {charge(to + 1h, to + 2h)}, none},
      {"drive ending before its start", {drive(lastDay, lastDay - 1h)}, none, none, none},
  };
  const std::vector<LevelSample> samples = {{from + 1h, 60}, {to - 1h, 40}};
  const std::string bare = draw(samples);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string png = draw(samples, c.drives, c.charges);
    EXPECT_EQ(png, draw(samples, c.sameDrives, c.sameCharges));
    EXPECT_EQ(png == bare, c.sameDrives.empty() && c.sameCharges.empty());
  }
}

// Samples a night apart are joined; more than a day apart (carwatch was stopped) the solid line
// stops, and does not invent the level in between.
TEST_F(BatteryChartTest, ALongGapInSamplesBreaksTheLine) {
  const WallTime a = from + 24h;
  const int joined =
      longestBlueRow(draw({{a, 50}, {a + 20h, 50}, {to - 1min, 30}}));
  const int broken =
      longestBlueRow(draw({{a, 50}, {a + 30h, 50}, {to - 1min, 30}}));
  // 20 hours of a 7-day span on a picture over 1000 pixels wide: well over 100 pixels of line.
  EXPECT_GT(joined, 100);
  EXPECT_LT(broken, 60);
}

// Samples just outside the span carry the line to its edges, so a level that has not moved all
// week is a line across the whole picture.
TEST_F(BatteryChartTest, NeighboursOutsideTheSpanCarryTheLineToItsEdges) {
  std::vector<LevelSample> still;
  for (WallTime t = from - 2h; t <= to + 2h; t += 12h) still.push_back({t, 50});
  EXPECT_GT(longestBlueRow(draw(still)), 900);
  // Ones further out than the nearest are not needed and change nothing.
  EXPECT_EQ(draw({{from - 2h, 50}, {to + 2h, 50}}),
            draw({{from - 9h, 10}, {from - 2h, 50}, {to + 2h, 50}, {to + 9h, 90}}));
}

// An owner's first hours are labelled by the time under each tick (by the hour over eight hours,
// by the quarter over one), the day's name a row lower.
TEST_F(BatteryChartTest, AShortSpanIsLabelledByTheTime) {
  const WallTime noon = fromLocal(2026, 12, 15, 12, 0, 0);
  for (const auto& [length, labels] : {std::pair{8h, 8}, std::pair{1h, 4}}) {
    SCOPED_TRACE(std::to_string(labels) + " labels");
    const auto png =
        batteryChartPng({{noon, 80}, {noon + length, 64}}, {}, {}, noon, noon + length);
    ASSERT_TRUE(png);
    const test::DecodedPng picture(*png);
    // The picture's plot runs from x 118 to 1164 and ends at y 672; its labels are 32 px high.
    const auto inkNear = [&](double x, int row) {
      const int base = 672 + 12 + int(32 * (row == 1 ? 1.2 : 2.45));
      return picture.countIn(int(x) - 30, base - 26, int(x) + 30, base + 4, 51, 56, 66);
    };
    for (int i = 1; i < labels; ++i) {
      EXPECT_GT(inkNear(118 + (1164 - 118) * i / double(labels), 1), 20) << i << " ticks in";
      // Nothing half-way between two labels.
      const double between = 118 + (1164 - 118) * (i - 0.5) / labels;
      EXPECT_EQ(picture.countIn(int(between) - 8, 684, int(between) + 8, 728, 51, 56, 66), 0)
          << i << " ticks in";
    }
    EXPECT_GT(inkNear(641, 2), 20) << "the day's name";
  }
}

// The latest level is written at the right end of the legend's row, clear of the plot: a charge
// going on at the end covers the right edge, and a label beside the line's end would sit on it.
TEST_F(BatteryChartTest, TheLatestLevelStaysClearOfTheData) {
  const WallTime start = to - 6h;
  std::vector<LevelSample> samples;
  for (int i = 0; i <= 12; ++i) samples.push_back({start + i * 30min, 70.0 + i * 20 / 12.0});
  const auto png = batteryChartPng(samples, {}, {charge(to - 2h, std::nullopt)}, start, to);
  ASSERT_TRUE(png);
  const test::DecodedPng picture(*png);
  // The charge band runs from x 815 to the plot's right edge, 1164; the plot from y 96 to 672.
  EXPECT_EQ(picture.countIn(820, 100, 1160, 668, 255, 255, 255, 14), 0)
      << "something light drawn over the charge band";
  EXPECT_GT(picture.countIn(1000, 20, 1170, 92, 23, 92, 181), 100) << "the level in the legend row";
}

// Korean labels only with a font that has Hangul; whichever the machine has, the week comes out
// as a picture, and the Korean one differs from the English one only where the machine can show it.
TEST_F(BatteryChartTest, KoreanLabelsWhereAFontHasHangul) {
  const Lettering found = findLettering();
  if (found.korean) {
    FcInit();
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(found.family.c_str()));
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcCharSet* chars = nullptr;
    ASSERT_EQ(FcPatternGetCharSet(match, FC_CHARSET, 0, &chars), FcResultMatch);
    EXPECT_TRUE(FcCharSetHasChar(chars, U'\uBC30'));  // 배
    FcPatternDestroy(match);
    FcPatternDestroy(pattern);
  } else {
    EXPECT_EQ(found.family, "sans-serif");
  }
  const ChartRows week = rowsOf(test::exampleWeek());
  const auto english = batteryChartPng(week.samples, week.drives, week.charges, week.from, week.to);
  const auto korean = batteryChartPng(week.samples, week.drives, week.charges, week.from, week.to,
                                      found);
  ASSERT_TRUE(english && korean);
  EXPECT_TRUE(test::DecodedPng(*korean).ok());
  EXPECT_LT(korean->size(), 200u * 1024);
  EXPECT_EQ(*english == *korean, !found.korean);
  if (!found.korean) return;
  // Every whole day of the week carries its name, the two-digit dates (a little wider than a
  // day's 149 px at full size) too: ink under the middle of each.
  const test::DecodedPng picture(*korean);
  for (const int middle : {195, 344, 494, 643, 792, 942, 1090})
    EXPECT_GT(picture.countIn(middle - 30, 692, middle + 30, 728, 51, 56, 66), 20)
        << "the day under x " << middle;
}

// A request as the logbook sends it draws what the rows drawn directly give; anything else is no
// picture at all.
TEST_F(BatteryChartTest, ARequestDrawsItsRowsAndAnythingElseNothing) {
  const auto us = [](WallTime t) { return t.time_since_epoch().count(); };
  const Json request = {{"picture", "battery"},
                        {"from", us(from)},
                        {"to", us(to)},
                        {"samples", {{us(from + 1h), 60}, {us(to - 1h), 40.5}}},
                        {"drives", {{us(to - 5h), us(to - 4h)}}},
                        {"charges", {{us(to - 2h), nullptr}}}};
  const auto drawn = drawPicture(request, {});
  ASSERT_TRUE(drawn);
  EXPECT_EQ(*drawn, draw({{from + 1h, 60}, {to - 1h, 40.5}}, {drive(to - 5h, to - 4h)},
                         {charge(to - 2h, std::nullopt)}));

  const auto without = [&](const char* key) {
    Json r = request;
    r.erase(key);
    return r;
  };
  const auto with = [&](const char* key, Json value) {
    Json r = request;
    r[key] = std::move(value);
    return r;
  };
  const std::vector<std::pair<const char*, Json>> bad = {
      {"unknown picture", with("picture", "weather")},
      {"no picture named", without("picture")},
      {"picture not a text", with("picture", 1)},
      {"no samples", without("samples")},
      {"a sample without its level", with("samples", {{us(from)}})},
      {"a time as text", with("from", "yesterday")},
      {"a drive not a pair", with("drives", {us(to)})},
      {"an empty span", with("to", us(from))},
      {"not an object", Json::array()},
  };
  for (const auto& [what, r] : bad) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(drawPicture(r, {}));
  }
}

}  // namespace
}  // namespace carwatch
