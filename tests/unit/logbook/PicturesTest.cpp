// The battery picture's span and the request the drawer gets for it.

#include "logbook/Pictures.h"

#include <cmath>

#include <gtest/gtest.h>

#include "logbook/LogDecision.h"
#include "platform/Json.h"

namespace carwatch {
namespace {

using namespace std::chrono_literals;

TEST(BatteryChartSpan, AWeekOrWhatIsKeptButNeverUnderAnHour) {
  const WallTime now = WallTime(1'765'000'000s);
  struct Case {
    const char* what;
    std::optional<WallTime> earliest;
    WallTime from;
  };
  const std::vector<Case> cases = {
      {"nothing kept", std::nullopt, now - 7 * 24h},
      {"a month kept", now - 30 * 24h, now - 7 * 24h},
      {"exactly a week", now - 7 * 24h, now - 7 * 24h},
      {"three days", now - 72h, now - 72h},
      {"an owner's first two hours", now - 2h, now - 2h},
      {"an hour and a minute", now - 1h - 1min, now - 1h - 1min},
      {"one hour", now - 1h, now - 1h},
      {"twenty minutes", now - 20min, now - 1h},
      {"a first sample just now", now, now - 1h},
      {"a clock behind the rows", now + 1h, now - 1h},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(batteryChartFrom(c.earliest, now), c.from);
  }
}

TEST(BatteryPictureRequest, CarriesTheRowsAsTheDrawerReadsThem) {
  const WallTime t = WallTime(1'765'000'000s);
  const std::vector<BatterySample> samples = {
      {t, 80, 1000.0}, {t + 1min, 79.5, std::nullopt}, {t + 2min, std::nan(""), std::nullopt}};
  DriveRecord drive;
  drive.start = t;
  drive.end = t + 30min;
  ChargeRecord charge;
  charge.start = t + 1h;  // still charging
  const std::string text = batteryPictureRequest(samples, {drive}, {charge}, t - 1h, t + 2h);
  const auto request = json::parse(text);
  ASSERT_TRUE(request);
  const std::int64_t us = t.time_since_epoch().count();
  const std::int64_t minute = 60'000'000, hour = 60 * minute;
  EXPECT_EQ(*request, Json::parse(R"({"picture": "battery", "from": )" + std::to_string(us - hour) +
                                  R"(, "to": )" + std::to_string(us + 2 * hour) +
                                  R"(, "samples": [[)" + std::to_string(us) + R"(, 80.0], [)" +
                                  std::to_string(us + minute) + R"(, 79.5]], "drives": [[)" +
                                  std::to_string(us) + ", " + std::to_string(us + 30 * minute) +
                                  R"(]], "charges": [[)" + std::to_string(us + hour) +
                                  R"(, null]]})"));
}

// A drive seen only by its distance spans the gap between two readings, not a drive: no band.
TEST(BatteryPictureRequest, LeavesOutDrivesSeenOnlyByTheirDistance) {
  const WallTime t = WallTime(1'765'000'000s);
  DriveRecord seen, gap;
  seen.start = t;
  seen.end = t + 30min;
  gap.start = t + 1h;
  gap.end = t + 73h;
  gap.endedBy = distanceDriveMark;
  const auto request = json::parse(batteryPictureRequest({}, {gap, seen, gap}, {}, t - 6h, t));
  ASSERT_TRUE(request);
  const std::int64_t us = t.time_since_epoch().count();
  EXPECT_EQ(request->at("drives"), Json::array({Json::array({us, us + 30 * 60'000'000LL})}));
}

TEST(BatteryPictureRequest, NothingKeptIsEmptyLists) {
  const WallTime t = WallTime(1'765'000'000s);
  const auto request = json::parse(batteryPictureRequest({}, {}, {}, t - 6h, t));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->at("samples"), Json::array());
  EXPECT_EQ(request->at("drives"), Json::array());
  EXPECT_EQ(request->at("charges"), Json::array());
}

// The capacity picture gets each estimate as [time, kWh, median, left out]; a row that is no
// number (an estimate from a charge with a broken energy figure) is left out, not sent as null.
TEST(CapacityPictureRequest, RowsInOrderAndNoNonNumbers) {
  const WallTime t = WallTime(1'765'000'000s);
  std::vector<CapacityEstimate> estimates(3);
  estimates[0] = {t, 75.5, 60, false, 75.5};
  estimates[1] = {t + 24h, 95, 40, true, 75.5};
  estimates[2] = {t + 48h, NAN, 40, false, 75.5};
  const auto request = json::parse(capacityPictureRequest(estimates));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->at("picture"), "capacity");
  const std::int64_t us = std::chrono::duration_cast<Micros>(t.time_since_epoch()).count();
  EXPECT_EQ(request->at("estimates"),
            Json::array({Json::array({us, 75.5, 75.5, false}),
                         Json::array({us + 86'400'000'000, 95.0, 75.5, true})}));
}

}  // namespace
}  // namespace carwatch
