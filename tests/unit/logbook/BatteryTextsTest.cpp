// The texts of "배터리" and "충전", and the month texts' idle-loss line.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "logbook/BatteryTexts.h"
#include "logbook/LogTexts.h"

using namespace carwatch;
using namespace std::chrono_literals;

namespace {

// Pins the process to one time zone, so that the clock times and dates in the expected texts match
// on a machine set to any zone. The environment is shared by the whole process, so TearDown puts
// the former zone back for the tests that run after it.
class BatteryTexts : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string because the pointer from getenv may no longer hold it once
    // setenv has run.
    if (const char* old = std::getenv("TZ")) _old = old;
    setenv("TZ", "Asia/Seoul", 1);
    // Makes the C library take up the changed TZ; setenv alone only changes the environment.
    tzset();
  }
  void TearDown() override {
    // A TZ that was unset is removed again rather than set to an empty string, which would mean
    // UTC instead of the system's zone.
    if (_old) setenv("TZ", _old->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  static WallTime at(int month, int day, int hour, int minute) {
    return fromLocal(2024, month, day, hour, minute, 0);
  }

 private:
  std::optional<std::string> _old;
};

CapacitySummary summary(std::size_t kept, std::size_t leftOut, std::optional<double> kwh,
                        std::optional<CapacityEstimate> first) {
  CapacitySummary s;
  s.kept = kept;
  s.leftOut = leftOut;
  s.kwh = kwh;
  s.first = first;
  return s;
}

}  // namespace

TEST_F(BatteryTexts, Battery) {
  const CapacityEstimate march{at(3, 2, 7, 0), 78, 50, false, 78};
  const IdleLoss idle{0.84, 72h, 3};
  struct Case {
    CapacitySummary capacity;
    std::optional<IdleLoss> idle;
    const char* text;
  };
  // The counts and changes are worked out from the summary: with 1 kept, 3 - 1 = 2 more charges
  // are asked for, whatever was left out. From 78 to 74 is -4 / 78 = -5.1%, and to 79 it is +1.3%.
  // With 7 kept the median still names 5 charges, with 3 or 4 kept just those.
  const Case cases[] = {
      {summary(0, 0, std::nullopt, std::nullopt), std::nullopt,
       "배터리 용량을 추정하려면 20% 이상 충전한 기록이 3회 더 필요합니다."},
      {summary(1, 2, std::nullopt, march), idle,
       "배터리 용량을 추정하려면 20% 이상 충전한 기록이 2회 더 필요합니다.\r\n"
       "대기 소모 0.8%/일 (최근 30일)"},
      {summary(7, 1, 74, march), idle,
       "배터리 용량 추정 74.0kWh (최근 5회 충전의 중앙값)\r\n"
       "처음 78.0kWh (2024년 3월 2일), 변화 -5.1%\r\n"
       "충전 7회 기준, 크게 벗어난 1회 제외\r\n"
       "대기 소모 0.8%/일 (최근 30일)"},
      {summary(3, 0, 78, march), std::nullopt,
       "배터리 용량 추정 78.0kWh (최근 3회 충전의 중앙값)\r\n"
       "처음 78.0kWh (2024년 3월 2일), 변화 0.0%\r\n"
       "충전 3회 기준"},
      {summary(4, 0, 79, march), std::nullopt,
       "배터리 용량 추정 79.0kWh (최근 4회 충전의 중앙값)\r\n"
       "처음 78.0kWh (2024년 3월 2일), 변화 +1.3%\r\n"
       "충전 4회 기준"},
  };
  for (const Case& c : cases) EXPECT_EQ(batteryText(c.capacity, c.idle), c.text);
}

TEST_F(BatteryTexts, ChargeOver) {
  ChargeRecord c;
  c.start = at(5, 10, 22, 0);
  c.end = at(5, 11, 6, 30);
  c.startLevel = 35;
  c.endLevel = 80;
  c.energyAddedKwh = 32.14;
  c.maxPowerKw = 11;
  // At the price of 100 passed below, 32.14 kWh would cost 3,214, so 8,035 in the text shows that
  // the stored cost wins.
  c.costWon = 8035;
  const WallTime now = at(5, 12, 9, 0);
  // A cost as stored when it closed, whatever today's price.
  EXPECT_EQ(chargeText(c, std::nullopt, now, 100),
            "마지막 충전 05/10 22:00 ~ 05/11 06:30 (8시간 30분)\r\n배터리 35%→80%\r\n"
            "충전량 32.1kWh, 최대 11kW\r\n요금 8,035원");
  // No price then or now, no power seen: those parts are left out.
  c.costWon.reset();
  c.maxPowerKw.reset();
  EXPECT_EQ(chargeText(c, std::nullopt, now, std::nullopt),
            "마지막 충전 05/10 22:00 ~ 05/11 06:30 (8시간 30분)\r\n배터리 35%→80%\r\n"
            "충전량 32.1kWh");
  EXPECT_EQ(chargeText(std::nullopt, std::nullopt, now, 100), "충전 기록이 없습니다.");
}

TEST_F(BatteryTexts, ChargeGoingOn) {
  ChargeRecord c;
  c.start = at(5, 10, 21, 3);
  c.startLevel = 30;
  c.energyAddedKwh = 12.34;
  c.maxPowerKw = 11;
  ChargeReading r;
  // One minute before `now`: the elapsed time runs to `now` (21:03 to 22:40 is 1 h 37 min), while
  // the last line gives the reading's own time.
  r.time = at(5, 10, 22, 39);
  r.state = "Charging";
  r.level = 45;
  r.limit = 80;
  r.powerKw = 7.5;
  r.minutesToFull = 130;
  const WallTime now = at(5, 10, 22, 40);
  // The open charge has no stored cost, so it is 12.34 × 250 = 3,085. The level is the reading's
  // 45, not the row's 30.
  EXPECT_EQ(chargeText(c, r, now, 250),
            "충전 중 (05/10 21:03 시작, 1시간 37분째)\r\n배터리 45% (목표 80%)\r\n"
            "충전량 12.3kWh, 현재 7.5kW, 최대 11kW\r\n완료까지 2시간 10분\r\n요금 3,085원\r\n"
            "05/10 22:39 기준");
  // A reading from before the charge began says nothing about it; nothing to full is no line.
  r.time = at(5, 10, 21, 0);
  // The level falls back to the row's start level, and the limit, present power, time left and
  // reading time all go; the 11 kW maximum stays because it comes from the row.
  EXPECT_EQ(chargeText(c, r, now, std::nullopt),
            "충전 중 (05/10 21:03 시작, 1시간 37분째)\r\n배터리 30%\r\n충전량 12.3kWh, 최대 11kW");
  // The car's estimate at its extreme reads as the longest a charge can last, never wrapped.
  r.time = at(5, 10, 22, 39);
  r.minutesToFull =
      chargeReadingOf(Json::parse(R"({"charge_state":{"minutes_to_full_charge":1e18}})"), r.time)
          .minutesToFull;
  EXPECT_EQ(chargeText(c, r, now, std::nullopt),
            "충전 중 (05/10 21:03 시작, 1시간 37분째)\r\n배터리 45% (목표 80%)\r\n"
            "충전량 12.3kWh, 현재 7.5kW, 최대 11kW\r\n완료까지 100시간 0분\r\n05/10 22:39 기준");
  r.minutesToFull = 0;
  r.limit.reset();
  r.powerKw.reset();
  c.maxPowerKw.reset();
  EXPECT_EQ(chargeText(c, r, now, std::nullopt),
            "충전 중 (05/10 21:03 시작, 1시간 37분째)\r\n배터리 45%\r\n충전량 12.3kWh\r\n"
            "05/10 22:39 기준");
}

// With idle spans in the month, one line more; without, the text is the month's as always.
TEST_F(BatteryTexts, MonthWithIdleLoss) {
  const Month may = monthOf(at(5, 15, 12, 0));
  const std::string plain = monthText(may, {}, std::nullopt);
  EXPECT_EQ(monthText(may, {}, std::nullopt, std::nullopt), plain);
  // Unlike the battery text, the line names no 30-day range.
  EXPECT_EQ(monthText(may, {}, std::nullopt, IdleLoss{0.84, 48h, 2}), plain + "\r\n대기 소모 0.8%/일");
}
