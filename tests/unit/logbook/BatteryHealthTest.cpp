// The battery's decisions: which charges give a capacity estimate, which estimates are left out
// of the median, what the owner is told; the idle spans between drives and charges, and their
// loss per day.

#include <gtest/gtest.h>

#include "logbook/BatteryHealth.h"

using namespace carwatch;
using namespace std::chrono_literals;

namespace {

const WallTime day0 = WallTime(std::chrono::seconds(1'700'000'000));

ChargeRecord charge(int day, std::optional<double> from, std::optional<double> to, double kwh,
                    bool closed = true) {
  ChargeRecord c;
  c.start = day0 + day * 24h;
  if (closed) c.end = c.start + 5h;
  c.startLevel = from;
  c.endLevel = to;
  c.energyAddedKwh = kwh;
  return c;
}

// One estimate per charge: `kwh` added over 50 points, so the estimate is 2 × kwh.
std::vector<ChargeRecord> charges(const std::vector<double>& estimates) {
  std::vector<ChargeRecord> out;
  for (std::size_t i = 0; i < estimates.size(); ++i)
    out.push_back(charge(static_cast<int>(i), 30, 80, estimates[i] / 2));
  return out;
}

}  // namespace

TEST(CapacityEstimate, WhichChargesCount) {
  struct Case {
    const char* what;
    ChargeRecord c;
    std::optional<double> kwh;
  };
  const Case cases[] = {
      {"20 points exactly", charge(0, 50, 70, 15), 75},
      {"19 points", charge(0, 50, 69, 15), std::nullopt},
      {"a long charge", charge(0, 10, 90, 60), 75},
      {"levels with fractions", charge(0, 20.5, 60.5, 30), 75},
      {"no energy", charge(0, 10, 90, 0), std::nullopt},
      {"a level that fell", charge(0, 90, 10, 60), std::nullopt},
      {"no start level", charge(0, std::nullopt, 90, 60), std::nullopt},
      {"no end level", charge(0, 10, std::nullopt, 60), std::nullopt},
      {"still open", charge(0, 10, 90, 60, false), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto estimates = capacityEstimates({c.c});
    ASSERT_EQ(estimates.size(), c.kwh ? 1u : 0u);
    if (c.kwh) {
      EXPECT_DOUBLE_EQ(estimates[0].kwh, *c.kwh);
      EXPECT_EQ(estimates[0].time, *c.c.end);
      EXPECT_FALSE(estimates[0].leftOut);
    }
  }
}

TEST(CapacityEstimate, Median) {
  EXPECT_EQ(median({}), std::nullopt);
  EXPECT_EQ(median({3}), 3);
  EXPECT_EQ(median({5, 1, 3}), 3);
  EXPECT_EQ(median({4, 1, 3, 2}), 2.5);
}

// Estimates in time order, whichever order the rows come in (the store gives newest first).
TEST(CapacityEstimate, OldestFirstWhateverTheRowOrder) {
  auto rows = charges({70, 72, 74});
  std::reverse(rows.begin(), rows.end());
  const auto estimates = capacityEstimates(rows);
  ASSERT_EQ(estimates.size(), 3u);
  EXPECT_DOUBLE_EQ(estimates[0].kwh, 70);
  EXPECT_DOUBLE_EQ(estimates[2].kwh, 74);
}

// Each sequence of estimates: which are left out, and the median the owner is told after each.
TEST(CapacityEstimate, OutliersAndTheRunningMedian) {
  struct Case {
    const char* what;
    std::vector<double> kwh;
    std::vector<bool> leftOut;
    std::vector<double> medians;
  };
  const Case cases[] = {
      {"steady", {75, 74, 76, 75, 73, 74},
       {false, false, false, false, false, false}, {75, 74.5, 75, 75, 75, 74}},
      {"one jump after a firmware update is left out", {75, 75, 75, 90, 75},
       {false, false, false, true, false}, {75, 75, 75, 75, 75}},
      {"within 15 % is kept", {80, 80, 80, 91},
       {false, false, false, false}, {80, 80, 80, 80}},
      {"a low one is left out too", {80, 80, 80, 60, 80},
       {false, false, false, true, false}, {80, 80, 80, 80, 80}},
      {"more than 15 % off is left out", {80, 80, 80, 93},
       {false, false, false, true}, {80, 80, 80, 80}},
      // The new level moves the running median of the newest five estimates: a lasting change
      // is followed rather than left out for ever.
      {"a lasting change is followed", {80, 80, 60, 60, 60, 60},
       {false, false, true, false, false, false}, {80, 80, 80, 80, 70, 60}},
      // The first charge recorded badly is judged against the first three, and is not the
      // yardstick of the ones after it.
      {"a bad first estimate is left out", {120, 75, 76, 75, 74},
       {true, false, false, false, false}, {76, 75, 75.5, 75, 75}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto estimates = capacityEstimates(charges(c.kwh));
    ASSERT_EQ(estimates.size(), c.kwh.size());
    for (std::size_t i = 0; i < estimates.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(estimates[i].leftOut, c.leftOut[i]);
      EXPECT_DOUBLE_EQ(estimates[i].median, c.medians[i]);
    }
  }
}

TEST(CapacityEstimate, Summary) {
  EXPECT_EQ(capacitySummary({}).kwh, std::nullopt);
  {
    const auto s = capacitySummary(capacityEstimates(charges({75, 90})));
    EXPECT_EQ(s.kept, 2u);
    EXPECT_EQ(s.kwh, std::nullopt) << "two kept estimates are too few";
  }
  {
    // Left-out ones do not count towards the three.
    const auto s = capacitySummary(capacityEstimates(charges({75, 75, 100, 110})));
    EXPECT_EQ((std::pair{s.kept, s.leftOut}), (std::pair{std::size_t{2}, std::size_t{2}}));
    EXPECT_EQ(s.kwh, std::nullopt);
  }
  {
    // The median of the newest five kept; the first kept is the one the change is measured from.
    const auto s = capacitySummary(capacityEstimates(charges({78, 77, 100, 76, 75, 74, 73, 72})));
    EXPECT_EQ(s.kept, 7u);
    EXPECT_EQ(s.leftOut, 1u);
    ASSERT_TRUE(s.kwh && s.first);
    EXPECT_DOUBLE_EQ(*s.kwh, 74);
    EXPECT_DOUBLE_EQ(s.first->kwh, 78);
  }
}

namespace {

DriveRecord drive(WallTime start, Micros length, double fromLevel, double toLevel,
                  double fromKm = 100, double toKm = 120) {
  DriveRecord d;
  d.start = start;
  d.end = start + length;
  d.startLevel = fromLevel;
  d.endLevel = toLevel;
  d.startKm = fromKm;
  d.endKm = toKm;
  return d;
}

ChargeRecord plugged(WallTime start, Micros length, double fromLevel, double toLevel) {
  ChargeRecord c;
  c.start = start;
  c.end = start + length;
  c.startLevel = fromLevel;
  c.endLevel = toLevel;
  return c;
}

BatterySample sample(WallTime t, double level, std::optional<double> km = std::nullopt) {
  return BatterySample{t, level, km};
}

const WallTime evening = day0 + 18h;

}  // namespace

TEST(IdleSpans, BetweenDrivesAndCharges) {
  struct Case {
    const char* what;
    std::vector<DriveRecord> drives;
    std::vector<ChargeRecord> charges;
    std::vector<BatterySample> samples;
    std::vector<IdleSpan> expected;
  };
  const WallTime morning = evening + 14h;  // 08:00 the next day
  const Case cases[] = {
      {"a night between two drives, from the rows' own levels",
       {drive(evening - 30min, 30min, 70, 60, 100, 120), drive(morning, 30min, 58, 50, 120, 140)},
       {},
       {},
       {{evening, morning, 60, 58}}},
      {"a night between a charge and a drive",
       {drive(morning, 30min, 79, 70, 120, 140)},
       {plugged(evening - 5h, 5h, 30, 80)},
       {},
       {{evening, morning, 80, 79}}},
      {"shorter than six hours tells nothing",
       {drive(evening - 30min, 30min, 70, 60), drive(evening + 5h + 59min, 30min, 60, 50)},
       {},
       {},
       {}},
      {"six hours exactly counts",
       {drive(evening - 30min, 30min, 70, 60, 100, 120),
        drive(evening + 6h, 30min, 59, 50, 120, 140)},
       {},
       {},
       {{evening, evening + 6h, 60, 59}}},
      {"the level rose: a charge carwatch did not see",
       {drive(evening - 30min, 30min, 70, 60), drive(morning, 30min, 90, 80, 120, 140)},
       {},
       {},
       {}},
      {"a point up as the battery warms is noise",
       {drive(evening - 30min, 30min, 70, 60, 100, 120), drive(morning, 30min, 61, 50, 120, 140)},
       {},
       {},
       {{evening, morning, 60, 61}}},
      {"a sample inside shows an unseen charge",
       {drive(evening - 30min, 30min, 70, 60, 100, 120), drive(morning, 30min, 58, 50, 120, 140)},
       {},
       {sample(evening + 5h, 85)},
       {}},
      {"the odometer moved: a drive carwatch did not see",
       {drive(evening - 30min, 30min, 70, 60, 100, 120), drive(morning, 30min, 50, 40, 135, 150)},
       {},
       {},
       {}},
      {"a sample's odometer moved",
       {drive(evening - 30min, 30min, 70, 60, 100, 120), drive(morning, 30min, 50, 40, 120, 150)},
       {},
       {sample(evening + 3h, 55, 131)},
       {}},
      {"levels missing from the rows come from the samples inside",
       {drive(morning, 30min, 58, 50, 120, 140)},
       {[] {
         auto c = plugged(evening - 5h, 5h, 30, 80);
         c.endLevel.reset();
         return c;
       }()},
       {sample(evening, 80), sample(evening + 1h, 79), sample(morning - 1h, 77)},
       {{evening, morning, 80, 58}}},
      {"no level at all",
       {[&] {
         auto d = drive(morning, 30min, 58, 50, 120, 140);
         d.startLevel.reset();
         return d;
       }()},
       {[] {
         auto c = plugged(evening - 5h, 5h, 30, 80);
         c.endLevel.reset();
         return c;
       }()},
       {},
       {}},
      {"a charge inside a drive's end does not open a span",
       {drive(evening - 30min, 30min, 70, 60, 100, 120), drive(morning, 30min, 57, 50, 120, 140)},
       {plugged(evening - 10min, 20min, 60, 62)},
       {},
       {{evening + 10min, morning, 62, 57}}},
      {"an open row ends the search",
       {drive(evening - 30min, 30min, 70, 60, 100, 120),
        [&] {
          auto d = drive(morning, 30min, 58, 50, 120, 140);
          d.end.reset();
          return d;
        }(),
        drive(morning + 2 * 24h, 30min, 40, 30, 160, 170)},
       {},
       {},
       {{evening, morning, 60, 58}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto spans = idleSpans(c.drives, c.charges, c.samples);
    ASSERT_EQ(spans.size(), c.expected.size());
    for (std::size_t i = 0; i < spans.size(); ++i) {
      EXPECT_EQ(spans[i].from, c.expected[i].from);
      EXPECT_EQ(spans[i].to, c.expected[i].to);
      EXPECT_EQ(spans[i].fromLevel, c.expected[i].fromLevel);
      EXPECT_EQ(spans[i].toLevel, c.expected[i].toLevel);
    }
  }
}

// All the spans' points over all their time, not the mean of each span's rate: a short span's
// whole point would weigh as much as a long weekend's.
TEST(IdleSpans, LossPerDay) {
  const std::vector<IdleSpan> spans = {
      {evening, evening + 12h, 60, 59},             // 1 point in half a day
      {evening + 24h, evening + 24h + 36h, 59, 56},  // 3 points in a day and a half
      {evening + 5 * 24h, evening + 5 * 24h + 12h, 56, 57},  // a point up as it warmed
  };
  const auto all = idleLoss(spans, evening, evening + 30 * 24h);
  ASSERT_TRUE(all);
  EXPECT_DOUBLE_EQ(all->pointsPerDay, 3.0 / 2.5);
  EXPECT_EQ(all->spans, 3u);
  EXPECT_EQ(all->measured, 60h);
  // Only the spans that begin in the range.
  const auto first = idleLoss(spans, evening, evening + 24h);
  ASSERT_TRUE(first);
  EXPECT_DOUBLE_EQ(first->pointsPerDay, 2.0);
  EXPECT_EQ(idleLoss(spans, evening + 6 * 24h, evening + 30 * 24h), std::nullopt);
  // A gain overall is no loss.
  const auto gain = idleLoss({spans[2]}, evening, evening + 30 * 24h);
  ASSERT_TRUE(gain);
  EXPECT_EQ(gain->pointsPerDay, 0);
}

TEST(ChargeReading, FromAReading) {
  const auto r = chargeReadingOf(
      Json::parse(R"({"charge_state":{"charging_state":"Charging","battery_level":55,
                       "charge_limit_soc":80,"charger_power":7,"minutes_to_full_charge":95}})"),
      day0);
  EXPECT_EQ(r.time, day0);
  EXPECT_EQ(r.state, "Charging");
  EXPECT_EQ(r.level, 55);
  EXPECT_EQ(r.limit, 80);
  EXPECT_EQ(r.powerKw, 7);
  EXPECT_EQ(r.minutesToFull, 95);
  // Hours when the minutes are missing; nothing of a group that is not there.
  EXPECT_EQ(chargeReadingOf(Json::parse(R"({"charge_state":{"time_to_full_charge":1.5}})"), day0)
                .minutesToFull,
            90);
  // A duration from the car beyond what a charge can last is taken as 100 hours; below 0 as 0.
  struct Extreme {
    const char* chargeState;
    std::optional<double> minutes;
  };
  const Extreme extremes[] = {
      {R"({"minutes_to_full_charge":1e18})", 6000},
      {R"({"minutes_to_full_charge":1e308})", 6000},
      {R"({"minutes_to_full_charge":-1e18})", 0},
      {R"({"minutes_to_full_charge":9223372036854775807})", 6000},
      {R"({"minutes_to_full_charge":18446744073709551615})", 6000},
      {R"({"time_to_full_charge":1e18})", 6000},
      {R"({"time_to_full_charge":-3})", 0},
      {R"({"time_to_full_charge":99.5})", 5970},
      {R"({"minutes_to_full_charge":"1e18"})", std::nullopt},
  };
  for (const Extreme& e : extremes) {
    SCOPED_TRACE(e.chargeState);
    EXPECT_EQ(chargeReadingOf(Json::parse(std::string(R"({"charge_state":)") + e.chargeState + "}"),
                              day0)
                  .minutesToFull,
              e.minutes);
  }
  const auto none = chargeReadingOf(Json::parse(R"({"charge_state":null})"), day0);
  EXPECT_EQ((std::tuple{none.state, none.level, none.limit, none.powerKw, none.minutesToFull}),
            (std::tuple{std::string(), std::optional<double>(), std::optional<double>(),
                        std::optional<double>(), std::optional<double>()}));
}
