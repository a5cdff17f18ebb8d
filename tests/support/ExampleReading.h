#pragma once
// The reading behind the example status report: online and charging, pressures 2.9, 2.9, 2.875
// and 3.0 bar, a soft warning on the rear left tyre only, battery at 80 %.

namespace carwatch::test {

inline constexpr const char* exampleVehicleData = R"({
  "charge_state": {"charging_state": "Charging", "battery_level": 80},
  "vehicle_state": {
    "tpms_pressure_fl": 2.9, "tpms_pressure_fr": 2.9,
    "tpms_pressure_rl": 2.875, "tpms_pressure_rr": 3.0,
    "tpms_soft_warning_fl": false, "tpms_soft_warning_fr": false,
    "tpms_soft_warning_rl": true, "tpms_soft_warning_rr": false
  }
})";

}  // namespace carwatch::test
