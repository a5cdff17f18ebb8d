#include "logbook/LogDecision.h"

#include <algorithm>

#include "monitor/Notices.h"

namespace carwatch {
namespace {

std::optional<double> number(const Json& reading, std::string_view group, std::string_view key) {
  const Json* v = json::member(&reading, group, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<double> odometerKm(const Json& reading) {
  const auto miles = number(reading, "vehicle_state", "odometer");
  if (!miles) return std::nullopt;
  return *miles * kmPerMile;
}

// A gear that means the car may be moving.
bool inGear(const Json& reading) {
  const Json* gear = json::member(&reading, "drive_state", "shift_state");
  if (!gear || !gear->is_string()) return false;
  const auto& g = gear->get_ref<const std::string&>();
  return g == "D" || g == "R" || g == "N";
}

bool chargeOver(const Json& reading) {
  const Json* state = json::member(&reading, "charge_state", "charging_state");
  return state && state->is_string() &&
         (*state == "Complete" || *state == "Disconnected");
}

// The larger of two optional values.
std::optional<double> larger(std::optional<double> a, std::optional<double> b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

// The charge's largest values with this reading's; nothing when none of them grew.
std::optional<ChargeRecord> grownCharge(const ChargeRecord& open, const Json& reading) {
  ChargeRecord grown = open;
  grown.energyAddedKwh = std::max(
      open.energyAddedKwh, number(reading, "charge_state", "charge_energy_added").value_or(0));
  grown.maxPowerKw = larger(open.maxPowerKw, number(reading, "charge_state", "charger_power"));
  const Json* fast = json::member(&reading, "charge_state", "fast_charger_present");
  grown.fastCharger = open.fastCharger || (fast && fast->is_boolean() && fast->get<bool>());
  if (grown.energyAddedKwh == open.energyAddedKwh && grown.maxPowerKw == open.maxPowerKw &&
      grown.fastCharger == open.fastCharger)
    return std::nullopt;
  return grown;
}

// The odometer shows a distance since `last` that no drive row holds.
bool movedSince(const std::optional<ReadingMark>& last, std::optional<double> km) {
  return last && last->odometerKm && km && *km - *last->odometerKm >= distanceDriveKm - 1e-9;
}

}  // namespace

LogChanges logChanges(const LogState& state, const Json& reading, WallTime now,
                      const WatcherVerdict& verdict, std::optional<double> kwhPrice) {
  LogChanges c;
  const auto level = number(reading, "charge_state", "battery_level");
  const auto km = odometerKm(reading);

  // Drives.
  bool driveGoesOn = false;
  if (state.drive) {
    if (verdict.driving) {
      c.takeUpDrive = state.driveCarried;
      driveGoesOn = true;
    } else if (state.driveCarried && inGear(reading)) {
      driveGoesOn = true;
    } else {
      DriveRecord closed = *state.drive;
      closed.end = now;
      closed.endKm = km;
      closed.endLevel = level;
      // A drive whose end the watcher did not see (it ended while the process was down) is
      // named after the state the car is found in.
      const DriveEnd how =
          verdict.driveEnded.value_or(endsDrive(reading) ? DriveEnd::Locked : DriveEnd::Standing);
      closed.endedBy = how == DriveEnd::Locked ? "locked" : "standing";
      c.closeDrive = std::move(closed);
    }
  } else if (verdict.driving) {
    DriveRecord opened;
    opened.start = now;
    opened.startKm = km;
    opened.startLevel = level;
    // The car had moved before a reading saw it drive (a reading a minute or more apart on a
    // billed road): the drive's distance and energy count from the reading before.
    if (movedSince(state.lastReading, km)) {
      opened.startKm = state.lastReading->odometerKm;
      opened.startLevel = state.lastReading->level;
    }
    c.openDrive = std::move(opened);
  } else if (movedSince(state.lastReading, km) && state.lastDrive && state.lastDrive->end &&
             now - *state.lastDrive->end <= lateDistanceWindow) {
    DriveRecord longer = *state.lastDrive;
    longer.endKm = km;
    if (level) longer.endLevel = level;
    c.lengthenDrive = std::move(longer);
  } else if (movedSince(state.lastReading, km)) {
    // A drive between two readings that showed none (an errand while the car was awake, or
    // while carwatch was stopped): bounded by the two readings, told to nobody.
    DriveRecord seen;
    seen.start = state.lastReading->time;
    seen.end = now;
    seen.startKm = state.lastReading->odometerKm;
    seen.endKm = km;
    seen.startLevel = state.lastReading->level;
    seen.endLevel = level;
    seen.endedBy = distanceDriveMark;
    c.distanceDrive = std::move(seen);
  }
  if (km) c.reading = ReadingMark{now, level, km};

  // Charges.
  if (state.charge) {
    if (verdict.charging || (state.chargeCarried && !chargeOver(reading))) {
      c.takeUpCharge = verdict.charging && state.chargeCarried;
      c.updateCharge = grownCharge(*state.charge, reading);
    } else {
      ChargeRecord closed = grownCharge(*state.charge, reading).value_or(*state.charge);
      closed.end = now;
      closed.endLevel = level;
      closed.costWon = chargeCost(closed.energyAddedKwh, kwhPrice);
      c.closeCharge = std::move(closed);
    }
  } else if (verdict.charging) {
    ChargeRecord opened;
    opened.start = now;
    opened.startLevel = level;
    c.openCharge = grownCharge(opened, reading).value_or(opened);
  }

  // The battery sample: a reading that moves the level or the odometer, and during a drive at
  // most one a minute (the drive's first and last readings always count).
  if (level) {
    const auto& last = state.lastSample;
    const bool moved = !last || last->level != *level || last->odometerKm != km;
    const bool spaced = !driveGoesOn || !last || now - last->time >= driveSampleSpacing;
    if (moved && spaced) c.sample = BatterySample{now, *level, km};
  }
  return c;
}

LogState applyChanges(LogState state, const LogChanges& c) {
  if (c.openDrive) {
    state.drive = c.openDrive;
    state.driveCarried = false;
  }
  if (c.openDrive || c.distanceDrive) state.lastDrive.reset();
  if (c.takeUpDrive) state.driveCarried = false;
  if (c.closeDrive) {
    state.drive.reset();
    state.driveCarried = false;
    state.lastDrive = c.closeDrive;
  }
  if (c.lengthenDrive) state.lastDrive = c.lengthenDrive;
  if (c.openCharge) {
    state.charge = c.openCharge;
    state.chargeCarried = false;
  }
  if (c.takeUpCharge) state.chargeCarried = false;
  if (c.updateCharge) state.charge = c.updateCharge;
  if (c.closeCharge) {
    state.charge.reset();
    state.chargeCarried = false;
  }
  if (c.sample) state.lastSample = c.sample;
  if (c.reading) state.lastReading = c.reading;
  return state;
}

}  // namespace carwatch
