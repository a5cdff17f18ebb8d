#pragma once
// What one reading means for the logbook: a drive or a charge opens, goes on or closes, and a
// battery sample is kept or not. Pure: the open rows and the watcher's verdict in, the changes
// out; the store only records them.
//
// The logbook follows the drive and charge watcher: a drive row is open while the watcher holds
// a drive, a charge row while it holds a charge. Rows left open by a process that stopped
// (carried over) wait for the first readings after the restart: the watcher taking up a drive or
// a charge again continues the row; a reading that shows it over closes it.

#include <optional>

#include "logbook/LogRecords.h"
#include "monitor/ReadingLog.h"
#include "platform/Clock.h"
#include "platform/Json.h"

namespace carwatch {

// Where and when a reading found the car.
struct ReadingMark {
  WallTime time{};
  std::optional<double> level;  // battery_level, %
  std::optional<double> odometerKm;
};

// The logbook's memory between readings: its open rows and the newest sample kept.
struct LogState {
  std::optional<DriveRecord> drive;
  bool driveCarried = false;  // opened before a restart, not yet taken up by the watcher
  std::optional<ChargeRecord> charge;
  bool chargeCarried = false;
  std::optional<BatterySample> lastSample;
  // The previous reading that had an odometer, whether or not it was kept as a sample: where a
  // drive that no reading saw began. After a restart, the newest sample.
  std::optional<ReadingMark> lastReading;
  // The drive closed last, until a drive opens or one is seen by its distance.
  std::optional<DriveRecord> lastDrive;
};

// What one reading changes; each member is a row to write.
struct LogChanges {
  std::optional<DriveRecord> openDrive;
  std::optional<DriveRecord> closeDrive;   // the open drive with its end filled in
  bool takeUpDrive = false;                // a carried-over drive is the watcher's again
  std::optional<ChargeRecord> openCharge;
  std::optional<ChargeRecord> updateCharge;  // the open charge's new largest values
  std::optional<ChargeRecord> closeCharge;
  bool takeUpCharge = false;
  std::optional<BatterySample> sample;
  // A drive that happened between two readings, seen only by the odometer: a whole row.
  std::optional<DriveRecord> distanceDrive;
  // The drive closed last with the distance and level that came after its end: its row again.
  std::optional<DriveRecord> lengthenDrive;
  std::optional<ReadingMark> reading;  // this reading, when it has an odometer

  // Nothing to write (taking a row up, or the reading itself, is memory only).
  bool empty() const {
    return !openDrive && !closeDrive && !openCharge && !updateCharge && !closeCharge && !sample &&
           !distanceDrive && !lengthenDrive;
  }
};

inline constexpr double kmPerMile = 1.609344;

// A drive seen only by its distance: the odometer moved at least this far between two readings
// while no drive was open. Marked so in `ended_by`; the texts show it as an estimate.
inline constexpr double distanceDriveKm = 0.1;
inline constexpr const char* distanceDriveMark = "distance";
// Such a row's times are the two readings', not the drive's: its distance and energy count, its
// length (a night, or days with carwatch stopped) is no driving time and no drive in a picture.
inline bool seenByDistanceOnly(const DriveRecord& d) { return d.endedBy == distanceDriveMark; }

// The odometer and the level that grow this soon after a drive's end, with no drive seen, are
// that drive's last: a streaming car sends each at most once a minute, so the last change after
// it shifted to Park comes up to a minute after the gear. Later, it is a drive of its own.
inline constexpr Micros lateDistanceWindow = std::chrono::minutes(3);

// During a drive, at most one sample in this time.
inline constexpr Micros driveSampleSpacing = std::chrono::minutes(1);

LogChanges logChanges(const LogState& state, const Json& reading, WallTime now,
                      const WatcherVerdict& verdict, std::optional<double> kwhPrice);

// The state once `changes` are stored; a new row's id is given by the store.
LogState applyChanges(LogState state, const LogChanges& changes);

// The cost of `kwh` at `price` won per kWh, unrounded.
inline std::optional<double> chargeCost(double kwh, std::optional<double> price) {
  if (!price) return std::nullopt;
  return kwh * *price;
}

}  // namespace carwatch
