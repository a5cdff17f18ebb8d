#pragma once
// A commuter's week as the logbook would hand it out, made from fixed numbers: a drive to work
// and one back on weekdays, a longer outing on Saturday, a charge after 23:00 whenever the
// evening finds the battery under half, readings every minute on the road and every five while
// charging, none while the car sleeps. It ends at 23:40 on the last evening with a charge still
// going. The picture's tests and the README's picture are drawn from it.

#include <cmath>
#include <vector>

#include "logbook/LogRecords.h"
#include "platform/Clock.h"

namespace carwatch::test {

struct ExampleWeek {
  std::vector<BatterySample> samples;
  std::vector<DriveRecord> drives;
  std::vector<ChargeRecord> charges;
  WallTime from, to;
};

// Local times: call with TZ set as the test wants it.
inline ExampleWeek exampleWeek(int year = 2026, int month = 12, int firstDay = 7) {
  ExampleWeek w;
  w.to = fromLocal(year, month, firstDay + 7, 23, 40, 0);
  w.from = w.to - std::chrono::days(7);
  double level = 78, km = 21'480;
  std::int64_t id = 0;
  auto at = [&](int day, int hour, int minute) {
    return fromLocal(year, month, firstDay + day, hour, minute, 0);
  };
  auto sample = [&](WallTime t) { w.samples.push_back({t, std::round(level), km}); };
  // Parked and asleep: a little drain, one reading as the car wakes.
  auto wake = [&](WallTime t) {
    level -= 0.6;
    sample(t);
  };
  auto drive = [&](WallTime start, int minutes, double distance) {
    DriveRecord d{++id, start, start + std::chrono::minutes(minutes), km, {}, level, {}, "locked"};
    const double use = distance * 0.17 / 75 * 100;  // 170 Wh/km from a 75 kWh pack
    for (int m = 0; m <= minutes; ++m) {
      sample(start + std::chrono::minutes(m));
      level -= use / minutes;
      km += distance / minutes;
    }
    level += use / minutes;
    km -= distance / minutes;
    d.endKm = km;
    d.endLevel = level;
    w.drives.push_back(d);
  };
  auto charge = [&](WallTime start, double upTo, bool open) {
    ChargeRecord c{++id, start, {}, level, {}, 0, 7.4, false, {}};
    WallTime t = start;
    for (; level < upTo && (!open || t <= w.to); t += std::chrono::minutes(5)) {
      sample(t);
      level += 7.2 / 75 * 100 / 12;  // 7.2 kW, five minutes
      c.energyAddedKwh += 7.2 / 12;
    }
    if (!open) {
      c.end = t;
      c.endLevel = level;
      sample(t);
    }
    w.charges.push_back(c);
  };
  for (int day = -1; day <= 7; ++day) {
    const WallTime morning = at(day, 7, 35 + day % 3 * 5);
    const bool weekend = day == 5 || day == 6;  // the 7th of December 2026 is a Monday
    wake(morning - std::chrono::minutes(2));
    if (!weekend) {
      drive(morning, 38 + day % 4 * 4, 24.5);
      wake(at(day, 18, 5));
      drive(at(day, 18, 10), 46 + day % 3 * 6, 25.1);
    } else if (day == 5) {
      drive(at(day, 10, 20), 82, 96.0);
      wake(at(day, 16, 35));
      drive(at(day, 16, 40), 95, 97.5);
    } else {
      drive(at(day, 14, 0), 20, 8.2);
    }
    if (day == 7)
      charge(at(day, 23, 5), 80, true);
    else if (level < 50)
      charge(at(day, 23, 5), 80, false);
  }
  return w;
}

}  // namespace carwatch::test
