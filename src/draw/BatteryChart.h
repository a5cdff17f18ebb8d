#pragma once
// The logbook's picture: the battery level over a span of time, each drive and each charge marked,
// as PNG bytes to send as a photo. A pure function of the rows: no clock, no store, no network.

#include <optional>
#include <string>
#include <vector>

#include "logbook/LogRecords.h"
#include "platform/Clock.h"

namespace carwatch {

// The battery level (%) from `from` to `to` as a line over day gridlines labelled in local time,
// drives and charges as bands behind it (an open one reaches `to`). Rows outside the span are
// clipped away. Nothing when the span is empty or the picture cannot be made.
std::optional<std::string> batteryChartPng(const std::vector<BatterySample>& samples,
                                           const std::vector<DriveRecord>& drives,
                                           const std::vector<ChargeRecord>& charges,
                                           WallTime from, WallTime to);

}  // namespace carwatch
