#pragma once
// The logbook's picture: the battery level over a span of time, each drive and each charge marked,
// as PNG bytes to send as a photo. A pure function of the rows: no clock, no store, no network.

#include <optional>
#include <string>
#include <vector>

#include "draw/Lettering.h"
#include "platform/Clock.h"

namespace carwatch {

// A battery level (%) read at a time.
struct LevelSample {
  WallTime time{};
  double level = 0;
};

// A drive or a charge: its start and, once over, its end.
struct Stretch {
  WallTime start{};
  std::optional<WallTime> end;
};

// The battery level (%) from `from` to `to` as a line over day gridlines labelled in local time,
// drives and charges as bands behind it (an open one reaches `to`). Rows outside the span are
// clipped away. Nothing when the span is empty or the picture cannot be made.
std::optional<std::string> batteryChartPng(const std::vector<LevelSample>& samples,
                                           const std::vector<Stretch>& drives,
                                           const std::vector<Stretch>& charges, WallTime from,
                                           WallTime to, const Lettering& lettering = {});

// One capacity estimate as its picture shows it (the logbook's estimate, less what is not drawn).
struct CapacityPoint {
  WallTime time{};       // the charge's end
  double kwh = 0;        // the estimate
  double median = 0;     // the median the owner was told after this charge
  bool leftOut = false;  // kept, but left out of the median
};
// The capacity estimates over time: each a dot (a left-out one a ring), the median the owner was
// told after each charge as a line, dates along the bottom; oldest first. Nothing when there is
// none or the picture cannot be made.
std::optional<std::string> capacityChartPng(const std::vector<CapacityPoint>& estimates,
                                            const Lettering& lettering = {});

}  // namespace carwatch
