// What a reading means for the logbook: drives and charges open, go on and close with the
// watcher's verdict, rows carried over a restart are continued or closed, samples are spaced.

#include <gtest/gtest.h>

#include "logbook/LogDecision.h"

using namespace carwatch;
using namespace std::chrono_literals;

namespace {

const WallTime t0 = WallTime(std::chrono::seconds(1'700'000'000));

// A reading: gear, power, locked, level, odometer (miles), charging state, energy, power kW.
Json reading(const char* text) { return Json::parse(text); }

const Json parkedLocked = reading(
    R"({"drive_state":{"shift_state":null,"power":0},"vehicle_state":{"locked":true,"odometer":100},
        "charge_state":{"battery_level":70}})");
const Json parkedOpen = reading(
    R"({"drive_state":{"shift_state":"P","power":0},"vehicle_state":{"locked":false,"odometer":100},
        "charge_state":{"battery_level":70}})");
const Json inDrive = reading(
    R"({"drive_state":{"shift_state":"D","power":20},"vehicle_state":{"locked":false,"odometer":90},
        "charge_state":{"battery_level":75}})");
const Json inReverse = reading(
    R"({"drive_state":{"shift_state":"R","power":2},"vehicle_state":{"odometer":90},
        "charge_state":{"battery_level":75}})");
const Json charging = reading(
    R"({"charge_state":{"charging_state":"Charging","battery_level":60,"charge_energy_added":5.5,
        "charger_power":11,"fast_charger_present":false}})");
const Json chargeStopped = reading(
    R"({"charge_state":{"charging_state":"Stopped","battery_level":62,"charge_energy_added":6}})");
const Json chargeDone = reading(
    R"({"charge_state":{"charging_state":"Complete","battery_level":80,"charge_energy_added":4.0,
        "charger_power":0}})");

DriveRecord openDrive() {
  DriveRecord d;
  d.id = 7;
  d.start = t0 - 20min;
  d.startKm = 80 * kmPerMile;
  d.startLevel = 78;
  return d;
}

ChargeRecord openCharge() {
  ChargeRecord c;
  c.id = 9;
  c.start = t0 - 1h;
  c.startLevel = 50;
  c.energyAddedKwh = 8;
  c.maxPowerKw = 7;
  return c;
}

enum class Row { None, Open, Carried };

// The watcher's verdicts the cases use, each with every member named.
const WatcherVerdict holdsNothing{.driving = false, .charging = false, .driveEnded = {}};
const WatcherVerdict watcherDrives{.driving = true, .charging = false, .driveEnded = {}};
const WatcherVerdict watcherCharges{.driving = false, .charging = true, .driveEnded = {}};
WatcherVerdict driveEndedBy(DriveEnd how) {
  return {.driving = false, .charging = false, .driveEnded = how};
}

}  // namespace

// Drives: the watcher's verdict opens, continues and closes; a carried-over drive waits for the
// watcher or for a reading that shows it over.
TEST(LogDecision, Drives) {
  struct Case {
    const char* name;
    Row row;
    const Json& reading;
    WatcherVerdict verdict;
    enum { Nothing, Opens, GoesOn, Closes } outcome;
    const char* endedBy;
  };
  const Case cases[] = {
      {"watcher starts a drive", Row::None, inDrive, watcherDrives, Case::Opens, ""},
      {"watcher drives on", Row::Open, inDrive, watcherDrives, Case::GoesOn, ""},
      {"watcher ends it locked", Row::Open, parkedLocked,
       driveEndedBy(DriveEnd::Locked), Case::Closes, "locked"},
      {"watcher ends it standing", Row::Open, parkedOpen,
       driveEndedBy(DriveEnd::Standing), Case::Closes, "standing"},
      {"no drive, none held", Row::None, parkedLocked, {}, Case::Nothing, ""},
      {"after a restart the watcher takes it up", Row::Carried, inDrive, watcherDrives,
       Case::GoesOn, ""},
      {"after a restart, in reverse: still going on", Row::Carried, inReverse, {}, Case::GoesOn,
       ""},
      {"after a restart, parked and locked", Row::Carried, parkedLocked, {}, Case::Closes,
       "locked"},
      {"after a restart, parked unlocked", Row::Carried, parkedOpen, {}, Case::Closes,
       "standing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogState state;
    if (c.row != Row::None) state.drive = openDrive();
    state.driveCarried = c.row == Row::Carried;
    const LogChanges ch = logChanges(state, c.reading, t0, c.verdict, std::nullopt);
    EXPECT_EQ(ch.openDrive.has_value(), c.outcome == Case::Opens);
    EXPECT_EQ(ch.closeDrive.has_value(), c.outcome == Case::Closes);
    const LogState after = applyChanges(state, ch);
    EXPECT_EQ(after.drive.has_value(), c.outcome == Case::Opens || c.outcome == Case::GoesOn);
    // Once the watcher holds the drive, the row is its own.
    if (c.verdict.driving) {
      EXPECT_FALSE(after.driveCarried);
    }
    if (ch.openDrive) {
      EXPECT_EQ(ch.openDrive->start, t0);
      EXPECT_DOUBLE_EQ(*ch.openDrive->startKm, 90 * kmPerMile);
      EXPECT_EQ(ch.openDrive->startLevel, 75);
    }
    if (ch.closeDrive) {
      EXPECT_EQ(ch.closeDrive->id, 7);
      EXPECT_EQ(ch.closeDrive->end, t0);
      EXPECT_DOUBLE_EQ(*ch.closeDrive->endKm, 100 * kmPerMile);
      EXPECT_EQ(ch.closeDrive->endLevel, 70);
      EXPECT_EQ(ch.closeDrive->endedBy, c.endedBy);
    }
  }
}

// Charges: energy is the largest seen (it can drop back), the power the largest, the cost at
// the price when one is set.
TEST(LogDecision, Charges) {
  struct Case {
    const char* name;
    Row row;
    const Json& reading;
    WatcherVerdict verdict;
    std::optional<double> price;
    enum { Nothing, Opens, Updates, Closes } outcome;
    double energy;
    std::optional<double> cost;
  };
  const Case cases[] = {
      {"watcher starts a charge", Row::None, charging, watcherCharges, {}, Case::Opens, 5.5,
       {}},
      {"energy dropped back: nothing to write", Row::Open, chargeStopped, watcherCharges, {},
       Case::Nothing, 8, {}},
      {"energy grows", Row::Open, reading(R"({"charge_state":{"charge_energy_added":9.25}})"),
       watcherCharges, {}, Case::Updates, 9.25, {}},
      {"nothing grew", Row::Open, reading(R"({"charge_state":{"charge_energy_added":7.5,
       "charger_power":6}})"), watcherCharges, {}, Case::Nothing, 8, {}},
      {"ends; energy dropped back, the largest kept", Row::Open, chargeDone, holdsNothing,
       200.0, Case::Closes, 8, 1600.0},
      {"ends without a price", Row::Open, chargeDone, holdsNothing, {}, Case::Closes, 8,
       {}},
      {"after a restart, stopped: still going on", Row::Carried, chargeStopped, {},
       {}, Case::Nothing, 8, {}},
      {"after a restart, complete", Row::Carried, chargeDone, {}, 100.0, Case::Closes, 8, 800.0},
      {"after a restart, charging again", Row::Carried, charging, watcherCharges, {},
       Case::Updates, 8, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogState state;
    if (c.row != Row::None) state.charge = openCharge();
    state.chargeCarried = c.row == Row::Carried;
    const LogChanges ch = logChanges(state, c.reading, t0, c.verdict, c.price);
    EXPECT_EQ(ch.openCharge.has_value(), c.outcome == Case::Opens);
    EXPECT_EQ(ch.closeCharge.has_value(), c.outcome == Case::Closes);
    EXPECT_EQ(ch.updateCharge.has_value(), c.outcome == Case::Updates);
    const LogState after = applyChanges(state, ch);
    EXPECT_EQ(after.charge.has_value(), c.outcome != Case::Closes &&
                                            (c.row != Row::None || c.outcome == Case::Opens));
    const ChargeRecord* row = ch.closeCharge ? &*ch.closeCharge
                              : after.charge ? &*after.charge
                                             : nullptr;
    ASSERT_NE(row, nullptr);
    EXPECT_DOUBLE_EQ(row->energyAddedKwh, c.energy);
    EXPECT_EQ(row->costWon, c.cost);
    if (ch.closeCharge) {
      EXPECT_EQ(ch.closeCharge->end, t0);
      EXPECT_EQ(ch.closeCharge->endLevel, 80);
      EXPECT_EQ(ch.closeCharge->maxPowerKw, 7);
    }
  }
  // A fast charger seen once marks the charge.
  LogState state;
  state.charge = openCharge();
  const auto ch = logChanges(state, reading(R"({"charge_state":{"fast_charger_present":true}})"),
                             t0, watcherCharges, {});
  ASSERT_TRUE(ch.updateCharge);
  EXPECT_TRUE(ch.updateCharge->fastCharger);
}

// Samples: every reading that moves the level or the odometer, during a drive at most one a
// minute; a reading that changes nothing writes nothing.
TEST(LogDecision, Samples) {
  const BatterySample last{t0 - 30s, 75, 90 * kmPerMile};
  struct Case {
    const char* name;
    bool driving;
    Micros sinceLast;
    const Json& reading;
    bool sampled;
  };
  const Json moved = reading(
      R"({"drive_state":{"shift_state":"D"},"vehicle_state":{"odometer":90.5},
          "charge_state":{"battery_level":75}})");
  const Case cases[] = {
      {"the same level and odometer", false, 30s, inDrive, false},
      {"a new level, parked", false, 5s, parkedLocked, true},
      {"driving, moved, 30 s after the last", true, 30s, moved, false},
      {"driving, moved, a minute after the last", true, 60s, moved, true},
      {"no battery level", false, 60s, reading(R"({"vehicle_state":{"odometer":3}})"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogState state;
    state.lastSample = BatterySample{t0 - c.sinceLast, last.level, last.odometerKm};
    if (c.driving) state.drive = openDrive();
    const auto ch = logChanges(state, c.reading, t0, c.driving ? watcherDrives : holdsNothing, {});
    EXPECT_EQ(ch.sample.has_value(), c.sampled);
    EXPECT_EQ(ch.empty(), !c.sampled);
  }
  // The reading that ends a drive is sampled however soon it comes.
  LogState state;
  state.drive = openDrive();
  state.lastSample = BatterySample{t0 - 5s, 75, 90 * kmPerMile};
  EXPECT_TRUE(logChanges(state, parkedLocked, t0, driveEndedBy(DriveEnd::Locked), {}).sample);
}

// The odometer between two readings: a distance that no drive row holds becomes a drive bounded
// by the two readings, marked as seen only by its distance; a drive first seen after the car had
// moved counts from the reading before.
TEST(LogDecision, DistanceBetweenReadings) {
  const ReadingMark before{t0 - 25min, 80, 100 * kmPerMile};
  auto parkedAt = [](double miles, int level) {
    Json r = parkedLocked;
    r["vehicle_state"]["odometer"] = miles;
    r["charge_state"]["battery_level"] = level;
    return r;
  };
  struct Case {
    const char* name;
    std::optional<ReadingMark> last;
    bool driveOpen;
    Json reading;
    WatcherVerdict verdict;
    enum { Nothing, DistanceDrive, OpensFromBefore, OpensHere } outcome;
  };
  const Case cases[] = {
      {"parked where it was", before, false, parkedAt(100, 80), {}, Case::Nothing},
      {"moved 0.05 mi (0.08 km): below the mark", before, false, parkedAt(100.05, 80), {},
       Case::Nothing},
      {"moved 0.0622 mi (0.1 km): a drive", before, false, parkedAt(100.0622, 80), {},
       Case::DistanceDrive},
      {"moved 12 mi", before, false, parkedAt(112, 74), {}, Case::DistanceDrive},
      {"no reading before (first start)", std::nullopt, false, parkedAt(112, 74), {},
       Case::Nothing},
      {"a drive is open: its own distance", before, true, parkedAt(112, 74), watcherDrives,
       Case::Nothing},
      {"odometer went back (a replaced unit): nothing", before, false, parkedAt(90, 74), {},
       Case::Nothing},
      {"the watcher opens a drive, the odometer behind: no distance", before, false, inDrive,
       watcherDrives, Case::Nothing},
      {"the watcher opens a drive where the car stood", before, false,
       [] { Json r = inDrive; r["vehicle_state"]["odometer"] = 100; return r; }(),
       watcherDrives, Case::OpensHere},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogState state;
    state.lastReading = c.last;
    if (c.driveOpen) state.drive = openDrive();
    const LogChanges ch = logChanges(state, c.reading, t0, c.verdict, std::nullopt);
    EXPECT_EQ(ch.distanceDrive.has_value(), c.outcome == Case::DistanceDrive);
    if (ch.distanceDrive) {
      const DriveRecord& d = *ch.distanceDrive;
      EXPECT_EQ(d.start, before.time);
      EXPECT_EQ(d.end, t0);
      EXPECT_EQ(d.startKm, before.odometerKm);
      EXPECT_DOUBLE_EQ(*d.endKm, c.reading["vehicle_state"]["odometer"].get<double>() * kmPerMile);
      EXPECT_EQ(d.startLevel, 80);
      EXPECT_EQ(d.endLevel, c.reading["charge_state"]["battery_level"].get<double>());
      EXPECT_EQ(d.endedBy, "distance");
      EXPECT_FALSE(ch.empty());
    }
    if (ch.openDrive) {
      EXPECT_EQ(ch.openDrive->start, t0);
    }
    if (c.outcome == Case::OpensHere) {
      EXPECT_EQ(ch.openDrive->startKm, 100 * kmPerMile);
    }
    // Every reading with an odometer is the next one's "before".
    EXPECT_EQ(applyChanges(state, ch).lastReading->time, t0);
  }
  // The reading before was 10 mi further back than the drive's first reading: 90 mi.
  LogState state;
  state.lastReading = ReadingMark{t0 - 2min, 81, 85 * kmPerMile};
  const LogChanges opened = logChanges(state, inDrive, t0, watcherDrives, std::nullopt);
  ASSERT_TRUE(opened.openDrive);
  EXPECT_EQ(opened.openDrive->startKm, 85 * kmPerMile);
  EXPECT_EQ(opened.openDrive->startLevel, 81);
}

// A streaming car sends its odometer and level at most once a minute: their last change after
// the gear went to Park comes after the drive was closed. Soon after, it is the drive's; later,
// or once a drive has opened since, a drive of its own.
TEST(LogDecision, DistanceJustAfterADriveIsItsOwn) {
  DriveRecord closed = openDrive();
  closed.end = t0 - 40s;
  closed.endKm = 100 * kmPerMile;
  closed.endLevel = 72;
  closed.endedBy = "locked";
  Json later = parkedLocked;
  later["vehicle_state"]["odometer"] = 100.6;
  later["charge_state"]["battery_level"] = 71;
  struct Case {
    const char* name;
    Micros sinceEnd;
    bool lengthens;
  };
  const Case cases[] = {
      {"40 s after the end", 40s, true},
      {"3 minutes after: still the drive's", lateDistanceWindow, true},
      {"a second more: a drive of its own", lateDistanceWindow + 1s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogState state;
    state.lastDrive = closed;
    state.lastDrive->end = t0 - c.sinceEnd;
    state.lastReading = ReadingMark{t0 - c.sinceEnd, 72, 100 * kmPerMile};
    const LogChanges ch = logChanges(state, later, t0, {}, std::nullopt);
    EXPECT_EQ(ch.lengthenDrive.has_value(), c.lengthens);
    EXPECT_EQ(ch.distanceDrive.has_value(), !c.lengthens);
    if (!ch.lengthenDrive) continue;
    const DriveRecord& d = *ch.lengthenDrive;
    EXPECT_EQ(d.id, closed.id);
    EXPECT_EQ(d.end, t0 - c.sinceEnd);  // the drive still ended when the gear said so
    EXPECT_EQ(d.endedBy, "locked");
    EXPECT_DOUBLE_EQ(*d.endKm, 100.6 * kmPerMile);
    EXPECT_EQ(d.endLevel, 71);
    EXPECT_FALSE(ch.empty());
    // A further late change within the window lengthens it again.
    if (c.sinceEnd + 1s > lateDistanceWindow) continue;
    const LogState after = applyChanges(state, ch);
    Json further = later;
    further["vehicle_state"]["odometer"] = 100.8;
    const LogChanges again = logChanges(after, further, t0 + 1s, {}, std::nullopt);
    ASSERT_TRUE(again.lengthenDrive);
    EXPECT_DOUBLE_EQ(*again.lengthenDrive->endKm, 100.8 * kmPerMile);
  }
  // Closing a drive remembers it; a drive that opens, or one seen by its distance, forgets it.
  LogState state;
  state.drive = openDrive();
  const LogState ended =
      applyChanges(state, logChanges(state, parkedLocked, t0, driveEndedBy(DriveEnd::Locked),
                                     std::nullopt));
  ASSERT_TRUE(ended.lastDrive);
  EXPECT_EQ(ended.lastDrive->id, 7);
  const LogState driving =
      applyChanges(ended, logChanges(ended, inDrive, t0 + 10s, watcherDrives, std::nullopt));
  EXPECT_FALSE(driving.lastDrive);
}
