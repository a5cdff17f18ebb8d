// The logbook's texts: number formats, the "기록" lines, month boundaries in the local zone, the
// month's totals with costs, and the CSV files.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "logbook/LogTexts.h"

using namespace carwatch;
using namespace std::chrono_literals;

namespace {

// Sets the zone for one test and puts the old one back.
class Zone {
 public:
  explicit Zone(const char* tz) {
    if (const char* old = std::getenv("TZ")) _old = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~Zone() {
    if (_old) setenv("TZ", _old->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> _old;
};

DriveRecord drive(WallTime start, Micros length, double km, double from, double to) {
  DriveRecord d;
  d.start = start;
  d.end = start + length;
  d.startKm = 1000;
  d.endKm = 1000 + km;
  d.startLevel = from;
  d.endLevel = to;
  d.endedBy = "locked";
  return d;
}

ChargeRecord charge(WallTime start, Micros length, double kwh, double from, double to,
                    std::optional<double> cost = std::nullopt) {
  ChargeRecord c;
  c.start = start;
  c.end = start + length;
  c.energyAddedKwh = kwh;
  c.startLevel = from;
  c.endLevel = to;
  c.costWon = cost;
  return c;
}

}  // namespace

TEST(LogTexts, Numbers) {
  EXPECT_EQ(durationText(0min), "0분");
  EXPECT_EQ(durationText(59min + 59s), "59분");
  EXPECT_EQ(durationText(60min), "1시간 0분");
  EXPECT_EQ(durationText(125min), "2시간 5분");
  EXPECT_EQ(oneDecimal(12.34), "12.3");
  EXPECT_EQ(oneDecimal(0.04), "0.0");
  EXPECT_EQ(oneDecimal(7), "7.0");
  EXPECT_EQ(levelText(80.9), "80%");
  EXPECT_EQ(levelText(std::nullopt), "?%");
  EXPECT_EQ(levelText(1e300), "?%");
  EXPECT_EQ(levelText(-1e19), "?%");
  EXPECT_EQ(levelText(-0.5), "0%");
  struct Won {
    double value;
    const char* text;
  };
  const Won wons[] = {{0, "0원"},         {0.49, "0원"},          {0.5, "1원"},
                      {999.5, "1,000원"}, {1234567.4, "1,234,567원"}, {1.15 * 10, "12원"},
                      {12.345 * 200, "2,469원"}};
  for (const Won& w : wons) EXPECT_EQ(wonText(w.value), w.text) << w.value;
}

// "기록": newest first across drives and charges, at most 10, open entries marked.
TEST(LogTexts, History) {
  Zone zone("KST-9");
  const WallTime morning = fromLocal(2026, 12, 15, 8, 5, 0);
  LogEntries e;
  e.drives.push_back(drive(morning, 35min, 23.46, 80.6, 71));
  e.charges.push_back(charge(morning - 10h, 2h + 5min, 30.25, 40, 90, 6050.4));
  EXPECT_EQ(historyText(e, morning + 1h, std::nullopt, std::nullopt),
            "12/15 08:05 운행 35분 23.5km 80%→71%\r\n"
            "12/14 22:05 충전 2시간 5분 30.2kWh 40%→90%");
  // With a price, the charge's stored cost.
  EXPECT_EQ(historyText(e, morning + 1h, std::nullopt, 100.0),
            "12/15 08:05 운행 35분 23.5km 80%→71%\r\n"
            "12/14 22:05 충전 2시간 5분 30.2kWh 40%→90% 6,050원");
  // An open drive: its duration and distance so far.
  DriveRecord open = e.drives.front();
  open.start = morning + 2h;
  open.end.reset();
  open.endLevel.reset();
  e.drives.insert(e.drives.begin(), open);
  const BatterySample latest{morning + 2h + 12min, 79, 1004.44};
  const std::string text = historyText(e, morning + 2h + 14min, latest, std::nullopt);
  EXPECT_EQ(text.substr(0, text.find("\r\n")), "12/15 10:05 운행 14분 4.4km 80%→ (진행 중)");
  // At most ten lines.
  LogEntries many;
  for (int i = 0; i < 8; ++i) many.drives.push_back(drive(morning - i * 1h, 10min, 1, 50, 49));
  for (int i = 0; i < 8; ++i) many.charges.push_back(charge(morning - i * 1h - 30min, 10min, 1, 49, 50));
  const std::string ten = historyText(many, morning + 1h, std::nullopt, std::nullopt);
  EXPECT_EQ(std::count(ten.begin(), ten.end(), '\n'), 9);
  EXPECT_TRUE(ten.starts_with("12/15 08:05 운행"));
  EXPECT_EQ(historyText({}, morning, std::nullopt, std::nullopt), "기록이 없습니다.");
  // A drive seen only by the odometer between two readings is marked as an estimate.
  LogEntries seen;
  seen.drives.push_back(drive(morning, 35min, 23.5, 80, 71));
  seen.drives.back().endedBy = "distance";
  EXPECT_EQ(historyText(seen, morning + 1h, std::nullopt, std::nullopt),
            "12/15 08:05 운행 35분 23.5km 80%→71% (추정)");
}

// Months begin at local midnight of the 1st: in Seoul, 31 Oct 15:30 UTC is already November;
// across a change to summer time the month still starts at local midnight.
TEST(LogTexts, MonthBoundariesInTheLocalZone) {
  {
    Zone zone("KST-9");
    const WallTime t = WallTime(std::chrono::seconds(1793460600));  // 2026-10-31 15:30 UTC
    const Month m = monthOf(t);
    EXPECT_EQ(m.year, 2026);
    EXPECT_EQ(m.month, 11);
    EXPECT_EQ(isoLocal(m.from), "2026-11-01T00:00:00+09:00");
    EXPECT_EQ(isoLocal(m.to), "2026-12-01T00:00:00+09:00");
    const Month last = monthOf(fromLocal(2027, 1, 10, 12, 0, 0), 1);
    EXPECT_EQ(last.year, 2026);
    EXPECT_EQ(last.month, 12);
  }
  {
    Zone zone("EST5EDT,M3.2.0,M11.1.0");
    const Month m = monthOf(fromLocal(2026, 11, 20, 12, 0, 0));
    EXPECT_EQ(isoLocal(m.from), "2026-11-01T00:00:00-04:00");
    EXPECT_EQ(isoLocal(m.to), "2026-12-01T00:00:00-05:00");
    EXPECT_EQ(m.to - m.from, 30 * 24h + 1h);
  }
}

// The month's totals: closed rows only, km per kWh charged, the cost with a price.
TEST(LogTexts, MonthTotals) {
  Zone zone("KST-9");
  const Month m = monthOf(fromLocal(2026, 12, 15, 12, 0, 0));
  LogEntries e;
  e.drives.push_back(drive(fromLocal(2026, 12, 2, 8, 0, 0), 40min, 30.04, 80, 70));
  e.drives.push_back(drive(fromLocal(2026, 12, 3, 8, 0, 0), 50min, 45.0, 70, 58));
  DriveRecord open = drive(fromLocal(2026, 12, 4, 8, 0, 0), 1min, 5, 58, 57);
  open.end.reset();
  e.drives.push_back(open);
  e.charges.push_back(charge(fromLocal(2026, 12, 3, 22, 0, 0), 3h, 12.5, 58, 80, 2500.4));
  e.charges.push_back(charge(fromLocal(2026, 12, 5, 22, 0, 0), 2h, 2.5, 70, 75));
  EXPECT_EQ(monthText(m, e, std::nullopt),
            "2026년 12월\r\n운행 2회 75.0km 1시간 30분\r\n충전 2회 15.0kWh\r\n전비 5.0km/kWh");
  // The first charge's stored cost, the second at today's price: 2500.4 + 2.5 × 200.3.
  EXPECT_EQ(monthText(m, e, 200.3),
            "2026년 12월\r\n운행 2회 75.0km 1시간 30분\r\n충전 2회 15.0kWh 3,001원\r\n"
            "전비 5.0km/kWh");
  EXPECT_EQ(monthText(m, {}, 100.0),
            "2026년 12월\r\n운행 0회 0.0km 0분\r\n충전 0회 0.0kWh 0원\r\n전비 -");

  // Drives seen only by their distance (a night between two readings, days with carwatch
  // stopped): counted, their distance too, but not their length; the text says how many.
  DriveRecord gap = drive(fromLocal(2026, 12, 6, 8, 0, 0), 72h, 800, 80, 20);
  gap.endedBy = distanceDriveMark;
  e.drives.push_back(gap);
  EXPECT_EQ(monthText(m, e, std::nullopt),
            "2026년 12월\r\n운행 3회 (추정 1회 포함) 875.0km 1시간 30분\r\n충전 2회 15.0kWh\r\n"
            "전비 58.3km/kWh");
  LogEntries gapsOnly;
  gapsOnly.drives = {gap, gap};
  EXPECT_EQ(monthText(m, gapsOnly, std::nullopt),
            "2026년 12월\r\n운행 2회 (추정 2회 포함) 1600.0km 0분\r\n충전 0회 0.0kWh\r\n전비 -");
}

TEST(LogTexts, CsvFiles) {
  Zone zone("KST-9");
  const WallTime start = fromLocal(2026, 12, 15, 8, 5, 0);
  LogEntries e;
  e.drives.push_back(drive(start, 35min, 23.456, 80, 71));
  DriveRecord older = drive(start - 24h, 10min, 1, 81, 80);
  older.startKm.reset();
  older.endedBy = "standing";
  e.drives.push_back(older);
  ChargeRecord c = charge(start + 10h, 90min, 10.5, 71, 85);
  c.maxPowerKw = 11;
  c.fastCharger = true;
  e.charges.push_back(c);
  EXPECT_EQ(drivesCsv(e),
            "start,end,minutes,start_odometer_km,end_odometer_km,distance_km,start_level,"
            "end_level,ended_by\r\n"
            "2026-12-14T08:05:00+09:00,2026-12-14T08:15:00+09:00,10,,1001.000,,81,80,standing\r\n"
            "2026-12-15T08:05:00+09:00,2026-12-15T08:40:00+09:00,35,1000.000,1023.456,23.456,80,"
            "71,locked\r\n");
  EXPECT_EQ(chargesCsv(e, 150.0),
            "start,end,minutes,start_level,end_level,energy_kwh,max_power_kw,fast_charger,"
            "cost_won\r\n"
            "2026-12-15T18:05:00+09:00,2026-12-15T19:35:00+09:00,90,71,85,10.50,11,true,1575\r\n");
  // An open charge: no end, no minutes.
  e.charges.front().end.reset();
  e.charges.front().endLevel.reset();
  EXPECT_EQ(chargesCsv(e, std::nullopt).substr(chargesCsv(e, std::nullopt).find("\r\n") + 2),
            "2026-12-15T18:05:00+09:00,,,71,,10.50,11,true,\r\n");
}
