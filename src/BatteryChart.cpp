#include "BatteryChart.h"

namespace carwatch {

std::optional<std::string> batteryChartPng(const std::vector<BatterySample>&,
                                           const std::vector<DriveRecord>&,
                                           const std::vector<ChargeRecord>&, WallTime, WallTime) {
  return std::nullopt;
}

}  // namespace carwatch
