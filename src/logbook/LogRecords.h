#pragma once
// What the logbook keeps, as its store hands it out: a drive, a charge, a battery sample. Plain
// values, so that the texts, the picture and the export are functions of them.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Clock.h"

namespace carwatch {

struct DriveRecord {
  std::int64_t id = 0;
  WallTime start{};
  std::optional<WallTime> end;                 // none while the drive goes on
  std::optional<double> startKm, endKm;        // odometer, km
  std::optional<double> startLevel, endLevel;  // battery_level, %
  std::string endedBy;                         // "locked" or "standing"; "" while open
};

struct ChargeRecord {
  std::int64_t id = 0;
  WallTime start{};
  std::optional<WallTime> end;                 // none while the charge goes on
  std::optional<double> startLevel, endLevel;  // battery_level, %
  double energyAddedKwh = 0;                   // the largest charge_energy_added seen
  std::optional<double> maxPowerKw;            // the largest charger_power seen
  bool fastCharger = false;                    // fast_charger_present was true
  std::optional<double> costWon;               // with a price per kWh set
};

struct BatterySample {
  WallTime time{};
  double level = 0;                 // battery_level, %
  std::optional<double> odometerKm;
};

}  // namespace carwatch
