#pragma once
// The logbook's pictures, drawn by carwatch-draw in a process of its own (cairo and its font
// caches never enter the service's memory): the request each picture's rows make, the spans they
// cover, and the drawer that turns a request into PNG bytes.

#include <optional>
#include <string>
#include <vector>

#include "logbook/BatteryHealth.h"
#include "logbook/LogRecords.h"
#include "platform/Async.h"
#include "platform/Clock.h"

namespace carwatch {

// The battery picture's span ends now and reaches back seven days, or, with less kept, to the
// first row inside them (`earliest`), so a new owner's first day fills the picture instead of
// its right edge; never less than an hour.
WallTime batteryChartFrom(std::optional<WallTime> earliest, WallTime now);

// The battery picture's request (the drawer's draw/Pictures.h): levels, drives and charges.
std::string batteryPictureRequest(const std::vector<BatterySample>& samples,
                                  const std::vector<DriveRecord>& drives,
                                  const std::vector<ChargeRecord>& charges, WallTime from,
                                  WallTime to);

// The capacity picture's request: the estimates, oldest first (a row that is no number is left out).
std::string capacityPictureRequest(const std::vector<CapacityEstimate>& estimates);

// carwatch-draw, run for each picture.
class Drawer {
 public:
  // How long a drawing may take: a week's picture takes a fraction of a second.
  static constexpr Micros timeLimit = std::chrono::minutes(2);

  // The drawer beside this executable (/proc/self/exe).
  static std::string besideThisProgram();

  explicit Drawer(std::string path) : _path(std::move(path)) {}
  const std::string& path() const { return _path; }

  // The PNG bytes, or nothing after one log line: the drawer missing, failing, killed at the
  // time limit, or answering with something other than a PNG.
  Task<std::optional<std::string>> draw(std::string request) const;

 private:
  std::string _path;
};

}  // namespace carwatch
